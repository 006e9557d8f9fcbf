#include "commands/mt5_cmd/driver/file_io.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/files.hpp"
#include "tester_files/text.hpp"

namespace quorvex::commands::mt5_cmd::driver::detail {

std::expected<std::string, std::string> read_terminal_file(const std::filesystem::path& path,
                                                           std::uintmax_t max_bytes) {
  errno = 0;
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (!file) return std::unexpected(platform::os_error_text(errno));
  std::string bytes;
  char buffer[65536];
  bool too_big = false;
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    bytes.append(buffer, n);
    if (bytes.size() > max_bytes) {
      too_big = true;
      break;
    }
    if (n < sizeof buffer) break;
  }
  bool failed = std::ferror(file) != 0;
  int read_error = errno;
  std::fclose(file);
  if (too_big) return std::unexpected(fmt::format("文件过大(超过{}字节)", max_bytes));
  if (failed) return std::unexpected(platform::os_error_text(read_error));
  return tester_files::decode_terminal_text(bytes);
}

std::expected<void, std::string> write_file_no_follow(const std::filesystem::path& path, std::string_view text,
                                                      bool owner_only) {
#ifdef _WIN32
  return platform::write_text_file(path, text,
                                   owner_only ? platform::FileAccess::owner_only : platform::FileAccess::shared);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0644);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  // An existing file keeps its mode from before; one that may hold the password is narrowed.
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(platform::os_error_text(e));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(platform::os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
#endif
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  return {};
}

}  // namespace quorvex::commands::mt5_cmd::driver::detail
