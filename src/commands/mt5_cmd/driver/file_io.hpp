// Whole-file reads and writes of the driver, with the system's error texts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvex::commands::mt5_cmd::detail {

enum class FileAccess { shared, owner_only };

// Creates or truncates `path` and writes `text` in one go. `owner_only` files (they may hold
// the trading account's password) are readable by their owner alone from the start.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text,
                                                 FileAccess access = FileAccess::shared);

// The whole file as UTF-8; "stream did not contain valid UTF-8" for other bytes.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents; an existing folder is no error.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// The system's text for an errno value, as "{message} (os error {code})".
std::string os_error_text(int code);

}  // namespace quorvex::commands::mt5_cmd::detail
