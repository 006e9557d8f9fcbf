// Whole-file writes and the system's error texts, shared by every module that writes files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvex::platform {

enum class FileAccess { shared, owner_only };

// Creates or truncates `path` and writes all of `text`. `owner_only` files (they may hold the
// trading account's password) are readable by their owner alone from the start; `shared` files
// get the usual 0644 less the umask. The error is the system's code, for the caller's text.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view text,
                                                FileAccess access = FileAccess::shared);

// The same, with the error as os_error_text gives it.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text,
                                                 FileAccess access = FileAccess::shared);

// Writes `text` into a new file beside `path` and renames it over `path`: a write that fails
// part-way (a full disk) leaves the previous file as it was and no partial one behind.
std::expected<void, std::string> replace_text_file(const std::filesystem::path& path, std::string_view text,
                                                   FileAccess access = FileAccess::shared);

// Creates or truncates `path` and writes `text`; a symbolic link at `path` is an error, never
// followed. `owner_only` files are created readable by their owner alone.
std::expected<void, std::error_code> write_file_no_follow(const std::filesystem::path& path, std::string_view text,
                                                          FileAccess access = FileAccess::shared);

// Why read_regular_file refused a file, besides the system's own errors.
enum class ReadRefusal { none, not_regular, too_large };

struct ReadError {
  ReadRefusal refusal = ReadRefusal::none;
  std::error_code code;  // the system's error when refusal is none
};

// The whole content of a regular file of at most `max_bytes`. The file is opened without
// blocking (a FIFO at the name never holds the caller) and, unless `follow_links`, without
// following a link at its name; its type and size are checked on the open file before a byte
// is read, and the read stops once more than `max_bytes` arrive (a file that grows meanwhile).
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                                        bool follow_links = true);

// Up to `head` bytes from the start and up to `tail` bytes from the end of a regular file, its
// tail starting on an even offset (a whole UTF-16 unit), and its size; opened and checked as by
// read_regular_file, so a FIFO or a device at the name is refused without waiting.
struct FileEnds {
  std::string head;
  std::string tail;
  std::uintmax_t size = 0;
};
std::expected<FileEnds, ReadError> read_regular_file_ends(const std::filesystem::path& path, std::size_t head,
                                                          std::size_t tail);

// Creates `path` empty when missing, and makes it readable and writable by its owner alone
// (0600) either way; the contents are left as they are. Does not follow a symbolic link.
std::expected<void, std::error_code> make_private_file(const std::filesystem::path& path);

// Narrows an existing file to its owner alone (0600); a missing file is no error.
std::expected<void, std::error_code> restrict_to_owner(const std::filesystem::path& path);

// Whether `path` is a regular file this process may run.
bool is_executable_file(const std::filesystem::path& path);

// The running program's own executable file; none when the system does not say.
std::optional<std::filesystem::path> executable_path();

// The system's text for an error, as "{message} (os error {code})".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& error);

}  // namespace quorvex::platform
