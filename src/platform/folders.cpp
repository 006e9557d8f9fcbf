#include "platform/folders.hpp"

#include <cstdlib>
#include <string_view>

namespace quorvex::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
  // XDG requires an absolute path; a relative value is treated as unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace quorvex::platform
