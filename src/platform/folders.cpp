#include "platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir) {
  std::error_code error;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), error);
  if (error) return std::unexpected(error);
#ifdef _WIN32
  std::filesystem::create_directory(dir, error);
  if (error) return std::unexpected(error);
#else
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  // mkdir's mode is narrowed by the umask only; a folder left by an older version is narrowed too.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
#endif
  return {};
}

}  // namespace quorvex::platform
