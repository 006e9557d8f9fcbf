#include "commands/mt5_cmd/driver/file_io.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "commands/mt5_cmd/driver/text.hpp"
#include "platform/files.hpp"

namespace quorvex::commands::mt5_cmd::detail {

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  errno = 0;
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (!file) return std::unexpected(platform::os_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  bool failed = std::ferror(file) != 0;
  int read_error = errno;
  std::fclose(file);
  if (failed) return std::unexpected(platform::os_error_text(read_error));
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  return {};
}

}  // namespace quorvex::commands::mt5_cmd::detail
