/*
 * Holds a whole-file lock for as long as an object owns the open handle, once with Windows calls
 * and once with flock. acquire and try_acquire open or create the file, give the handle to a
 * FileLock at once and then ask for the lock, so a failed attempt closes it through the
 * destructor. The holder reads and rewrites its note through that same handle. A handle of -1
 * means nothing is held, and release leaves the file itself on disk.
 */
#include "platform/file_lock.hpp"

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "platform/files.hpp"

namespace quorvex::platform {

namespace {
// A note is a line or two: a larger file is not one this program wrote.
constexpr std::size_t max_content = 64 * 1024;
}  // namespace

// The source is left at -1, so its destructor does not close the handle this object now owns.
FileLock::FileLock(FileLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far goes before the new handle comes in, or it would stay open without an
    // owner. The self check keeps an assignment to itself from dropping the lock.
    release();
    m_handle = std::exchange(other.m_handle, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

#ifdef _WIN32

void FileLock::release() {
  if (m_handle == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(m_handle));  // closing the handle releases its locks
  m_handle = -1;
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const std::filesystem::path& path,
                                                                          Mode mode) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  OVERLAPPED at{};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == Mode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (!LockFileEx(h, flags, 0, 1, 0, &at)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
  }
  return std::optional<FileLock>(std::move(lock));
}

std::expected<std::string, std::string> FileLock::read_content() const {
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
    return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &got, nullptr))
      return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
    if (got == 0) return text;
    text.append(buffer, got);
    if (text.size() > max_content) return text;
  }
}

std::expected<void, std::string> FileLock::replace_content(const std::string& text) const {
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  DWORD wrote = 0;
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h) ||
      !WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote != text.size())
    return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
  return {};
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path, Mode mode) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  OVERLAPPED at{};
  if (!LockFileEx(h, mode == Mode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, 1, 0, &at)) {
    return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
  }
  return lock;
}

#else

void FileLock::release() {
  if (m_handle == -1) return;
  ::close(static_cast<int>(m_handle));  // closing the only open file releases its lock
  m_handle = -1;
}

namespace {

std::expected<int, std::string> open_lock_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Mode 0600
  // counts only at creation, and without O_TRUNC an earlier holder's note survives the open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return fd;
}

// A signal can interrupt a waiting flock with EINTR, which says nothing about the lock, so the
// call is repeated. On a non-zero return errno is still flock's, and the callers read it.
int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const std::filesystem::path& path,
                                                                          Mode mode) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(fd.error());
  FileLock lock(*fd);
  // LOCK_NB turns waiting into EWOULDBLOCK, which comes back as an empty optional, while other
  // failures become the error. In both cases `lock` closes the file on return.
  if (flock_retrying(*fd, (mode == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return std::unexpected(os_error_text(errno));
  }
  return std::optional<FileLock>(std::move(lock));
}

std::expected<std::string, std::string> FileLock::read_content() const {
  const int fd = static_cast<int>(m_handle);
  std::string text;
  char buffer[4096];
  for (;;) {
    // Reading at an explicit offset leaves the file position out of it, so each call starts from
    // the first byte.
    ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error_text(errno));
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    // Past max_content the loop stops and returns what it has, without an error. With full reads
    // that happens at 69632 bytes, since 65536 is not yet over the limit.
    if (text.size() > max_content) return text;
  }
}

std::expected<void, std::string> FileLock::replace_content(const std::string& text) const {
  const int fd = static_cast<int>(m_handle);
  // The note is rewritten in the open file, not swapped in by a rename: the lock belongs to this
  // file, and a new one under the name would be unlocked.
  if (::ftruncate(fd, 0) != 0) return std::unexpected(os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(os_error_text(errno));
    done += static_cast<std::size_t>(put);
  }
  return {};
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path, Mode mode) {
  auto fd = open_lock_file(path);
  if (!fd) return std::unexpected(fd.error());
  FileLock lock(*fd);
  if (flock_retrying(*fd, mode == Mode::exclusive ? LOCK_EX : LOCK_SH) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return lock;
}

#endif

}  // namespace quorvex::platform
