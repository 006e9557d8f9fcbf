#include "commands/mt5_cmd/driver/file_io.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "commands/mt5_cmd/driver/text.hpp"

namespace quorvex::commands::mt5_cmd::detail {

std::string os_error_text(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::FILE* open_for_writing(const std::filesystem::path& path, FileAccess access) {
#ifndef _WIN32
  if (access == FileAccess::owner_only) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // An existing file keeps its mode on open: narrow it before anything is written.
    if (::fchmod(fd, 0600) != 0) {
      int error = errno;
      ::close(fd);
      errno = error;
      return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
      int error = errno;
      ::close(fd);
      errno = error;
    }
    return file;
  }
#endif
  (void)access;
  return std::fopen(path.string().c_str(), "wb");
}

std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text,
                                                 FileAccess access) {
  errno = 0;
  std::FILE* file = open_for_writing(path, access);
  if (!file) return std::unexpected(os_error_text(errno));
  bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), file) == text.size();
  int write_error = errno;
  bool closed = std::fclose(file) == 0;
  if (!written) return std::unexpected(os_error_text(write_error));
  if (!closed) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  errno = 0;
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (!file) return std::unexpected(os_error_text(errno));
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
  if (failed) return std::unexpected(os_error_text(read_error));
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return {};
}

}  // namespace quorvex::commands::mt5_cmd::detail
