// Whole-file reads and folder creation of the driver, with the system's error texts (writes
// are platform::write_text_file).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvex::commands::mt5_cmd::detail {

// The whole file as UTF-8; "stream did not contain valid UTF-8" for other bytes.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents; an existing folder is no error.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

}  // namespace quorvex::commands::mt5_cmd::detail
