/*
 * Formats the current local time through a fixed stack buffer.
 */
#include "platform/local_time.hpp"

#include <ctime>

namespace quorvex::platform {

std::string local_time_text(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buffer[64];
  // A result over 63 characters gives n = 0, hence an empty string.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace quorvex::platform
