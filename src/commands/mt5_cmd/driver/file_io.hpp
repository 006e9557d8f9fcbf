// Whole-file reads and writes of the driver with the system's error texts: files the terminal
// wrote are decoded by their byte-order mark; files written into the terminal's folders are
// opened without following a symbolic link at their name.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvex::commands::mt5_cmd::driver::detail {

// Largest report read; a bigger file is refused before it is read.
inline constexpr std::uintmax_t max_report_bytes = 256u << 20;

// The whole file decoded to UTF-8 (decode_terminal_text). Only a regular file is read, and
// only after its size was found within `max_bytes`: "文件过大(超过{}字节)" when larger,
// "不是普通文件" for a folder, a FIFO or a device at the name.
std::expected<std::string, std::string> read_terminal_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Creates or truncates `path` and writes `text`; a symbolic link at `path` is an error, never
// followed. `owner_only` files are created readable by their owner alone.
std::expected<void, std::string> write_file_no_follow(const std::filesystem::path& path, std::string_view text,
                                                      bool owner_only);

// Creates `folder` and its missing parents; an existing folder is no error.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

}  // namespace quorvex::commands::mt5_cmd::driver::detail
