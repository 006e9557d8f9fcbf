// Advisory locks on whole files, held through an open file: released when the holder lets go,
// closes it, or its process ends in any way (a crash or kill -9 included). Other processes see
// them; open files are not passed on to children, so a child never keeps a lock alive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvex::platform {

class FileLock {
 public:
  // Shared holders may be many at once; an exclusive one excludes every other holder.
  enum class Mode { shared, exclusive };

  // Opens the file (created readable by its owner only when missing) and waits for the lock.
  static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path, Mode mode);
  // The same without waiting: none when another holder keeps a lock that conflicts.
  static std::expected<std::optional<FileLock>, std::string> try_acquire(const std::filesystem::path& path, Mode mode);

  // The locked file's whole content, and replacing it (a holder's note to the next holder).
  std::expected<std::string, std::string> read_content() const;
  std::expected<void, std::string> replace_content(const std::string& text) const;

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : m_handle(handle) {}
  void release();

  std::intptr_t m_handle = -1;
};

}  // namespace quorvex::platform
