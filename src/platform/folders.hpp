// Host folders: where the program keeps its per-user data.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvex::platform {

// The user's roaming application-data folder: on Linux $XDG_DATA_HOME, else
// $HOME/.local/share; none when neither is set (callers then use the current folder).
std::optional<std::filesystem::path> roaming_app_data_dir();

}  // namespace quorvex::platform
