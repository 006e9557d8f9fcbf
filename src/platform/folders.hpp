// Host folders: where the program keeps its per-user data.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quorvex::platform {

// The user's roaming application-data folder: on Linux $XDG_DATA_HOME, else
// $HOME/.local/share; none when neither is set (callers then use the current folder).
std::optional<std::filesystem::path> roaming_app_data_dir();

// Creates `dir` (and missing parents, with the usual modes) as a folder only its owner can
// enter (0700); an existing `dir` is narrowed to that mode.
std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir);

}  // namespace quorvex::platform
