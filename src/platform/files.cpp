/*
 * Reads, writes and replaces files with the system's own calls, in a Windows and a POSIX variant
 * of the same functions. Reads refuse what is not a regular file; on POSIX the check is made on
 * the opened descriptor, which the reading then uses. Plain writes truncate the file where it is,
 * while replace_text_file fills a temporary file beside the target and renames it over, so the old
 * content stays until the new is complete. The POSIX variant falls back to writing in place where
 * a rename would break hard links or is refused. Low-level helpers return error codes, which the
 * text functions turn into messages through os_error_text.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/random.hpp"

namespace quorvex::platform {

namespace {

std::error_code last_error(int code) { return {code, std::generic_category()}; }

}  // namespace

// The code is read as an errno value: on Linux, 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// The message comes from the error's own category, so codes set by std::filesystem keep their
// meaning.
std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

#ifdef _WIN32

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view text, FileAccess) {
  errno = 0;
  std::FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) return std::unexpected(last_error(errno));
  bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // errno is kept before fclose, which may change it. fclose runs even after a failed write, and
  // its own failure counts too, as it flushes what is still buffered.
  int write_error = errno;
  bool closed = std::fclose(file) == 0;
  if (!written) return std::unexpected(last_error(write_error));
  if (!closed) return std::unexpected(last_error(errno));
  return {};
}

std::expected<void, std::error_code> write_file_no_follow(const std::filesystem::path& path, std::string_view text,
                                                          FileAccess access) {
  return write_file(path, text, access);
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                                        bool) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(ReadError{ReadRefusal::none, ec});
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(ReadError{ReadRefusal::not_regular, {}});
  // On failure file_size returns the largest possible number, which would look too large; `!ec`
  // leaves such a case to the open below.
  if (std::filesystem::file_size(path, ec) > max_bytes && !ec)
    return std::unexpected(ReadError{ReadRefusal::too_large, {}});
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ReadError{ReadRefusal::none, last_error(EIO)});
  std::string bytes;
  char buffer[65536];
  // The last, shorter read puts the stream in a failed state but still delivers bytes, hence the
  // gcount test. A file of 70000 bytes gives 65536, then 4464, then none.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > max_bytes) return std::unexpected(ReadError{ReadRefusal::too_large, {}});
  }
  return bytes;
}

std::expected<FileEnds, ReadError> read_regular_file_ends(const std::filesystem::path& path, std::size_t head,
                                                          std::size_t tail) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(ReadError{ReadRefusal::none, ec});
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(ReadError{ReadRefusal::not_regular, {}});
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ReadError{ReadRefusal::none, last_error(EIO)});
  FileEnds ends;
  in.seekg(0, std::ios::end);
  ends.size = static_cast<std::uintmax_t>(in.tellg());
  in.seekg(0);
  ends.head.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(head, ends.size)));
  in.read(ends.head.data(), static_cast<std::streamsize>(ends.head.size()));
  ends.head.resize(static_cast<std::size_t>(in.gcount()));
  // A head read that came up short leaves the stream failed, and the seek to the tail would then
  // do nothing.
  in.clear();
  std::uintmax_t from = ends.size > tail ? (ends.size - tail) & ~std::uintmax_t{1} : 0;
  in.seekg(static_cast<std::streamoff>(from));
  ends.tail.resize(static_cast<std::size_t>(ends.size - from));
  in.read(ends.tail.data(), static_cast<std::streamsize>(ends.tail.size()));
  ends.tail.resize(static_cast<std::size_t>(in.gcount()));
  return ends;
}

// Per-user files live in the user's own profile folder, which only its owner can read.
std::expected<void, std::error_code> make_private_file(const std::filesystem::path& path) {
  // Append mode creates a missing file and leaves the content of an existing one alone.
  std::FILE* file = _wfopen(path.c_str(), L"ab");
  if (!file) return std::unexpected(last_error(errno));
  std::fclose(file);
  return {};
}

std::expected<void, std::error_code> restrict_to_owner(const std::filesystem::path&) { return {}; }

std::optional<std::filesystem::path> executable_path() {
  wchar_t buffer[32768];
  DWORD size = GetModuleFileNameW(nullptr, buffer, 32768);
  // A path that does not fit is cut and reported with the full buffer size, so that value counts
  // as a failure, not as a path.
  if (size == 0 || size >= 32768) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer, size));
}

#else

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view text,
                                                FileAccess access) {
  // The mode applies only to a file the open creates, and the umask is taken off it.
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error(errno));
  auto fail = [fd](int code) {
    ::close(fd);
    return std::unexpected(last_error(code));
  };
  // An existing file keeps its mode on open: narrow it before anything is written.
  if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0) return fail(errno);
  // write may take fewer bytes than offered, so the part already written is dropped from the front
  // of the view and the rest tried again.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result belongs to the outcome.
  if (::close(fd) != 0) return std::unexpected(last_error(errno));
  return {};
}

std::expected<void, std::error_code> write_file_no_follow(const std::filesystem::path& path, std::string_view text,
                                                          FileAccess access) {
  const bool owner_only = access == FileAccess::owner_only;
  // Differs from write_file by O_NOFOLLOW: a symbolic link as the last part of the path fails the
  // open, and its target is neither truncated nor written. Links in the folders before it are
  // still followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0644);
  if (fd < 0) return std::unexpected(last_error(errno));
  auto fail = [fd](int code) {
    ::close(fd);
    return std::unexpected(last_error(code));
  };
  // An existing file keeps its mode from before; one that may hold a password is narrowed.
  if (owner_only && ::fchmod(fd, 0600) != 0) return fail(errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(last_error(errno));
  return {};
}

namespace {

// A regular file opened for reading, closed when the object goes.
struct OpenRegular {
  int fd = -1;
  struct stat st {};
  OpenRegular() = default;
  // The descriptor moves out of the source, so that the destructor of the temporary left behind by
  // open_regular's return does not close it.
  OpenRegular(OpenRegular&& other) noexcept : fd(std::exchange(other.fd, -1)), st(other.st) {}
  OpenRegular& operator=(OpenRegular&&) = delete;
  ~OpenRegular() {
    if (fd >= 0) ::close(fd);
  }
};

// A failed system call is ReadRefusal::none with its errno; a refusal by this code carries an
// empty error code.
ReadError read_error(ReadRefusal refusal, int code = 0) {
  return ReadError{refusal, code ? last_error(code) : std::error_code()};
}

// Opens `path` without blocking (a FIFO at the name never holds the caller) and checks on the
// open file that it is a regular one before a byte is read.
std::expected<OpenRegular, ReadError> open_regular(const std::filesystem::path& path, bool follow_links) {
  OpenRegular file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (file.fd < 0) return std::unexpected(read_error(ReadRefusal::none, errno));
  // The open file is examined, not the path, so the type and size belong to the very file that is
  // read later, even if the name is given to another one meanwhile. On early returns `file` closes
  // the descriptor.
  if (::fstat(file.fd, &file.st) != 0) return std::unexpected(read_error(ReadRefusal::none, errno));
  if (!S_ISREG(file.st.st_mode)) return std::unexpected(read_error(ReadRefusal::not_regular));
  return file;
}

}  // namespace

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                                        bool follow_links) {
  auto file = open_regular(path, follow_links);
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd;
  const struct stat& st = file->st;
  auto fail = [](ReadRefusal refusal, int code) { return std::unexpected(read_error(refusal, code)); };
  // The limit is inclusive: with max_bytes 10, a file of 10 bytes is read and one of 11 refused.
  // Checking the reported size first also bounds the reserve below.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(ReadRefusal::too_large, 0);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ReadRefusal::none, errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked again while reading, because a file can grow after fstat, and files under /proc
    // report a size of 0 yet have content.
    if (bytes.size() > max_bytes) return fail(ReadRefusal::too_large, 0);
  }
  return bytes;
}

std::expected<FileEnds, ReadError> read_regular_file_ends(const std::filesystem::path& path, std::size_t head,
                                                          std::size_t tail) {
  auto file = open_regular(path, true);
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd;
  auto fail = [](ReadRefusal refusal, int code) { return std::unexpected(read_error(refusal, code)); };
  FileEnds ends;
  ends.size = static_cast<std::uintmax_t>(file->st.st_size);
  // Fills `out` from offset `at` and returns 0 or an errno value. pread may deliver less than
  // asked, so it repeats until `count` or the end of the file, and `out` is then cut to what
  // really arrived.
  auto read_at = [fd](std::string& out, std::uintmax_t at, std::size_t count) -> int {
    out.resize(count);
    std::size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;  // cut short meanwhile
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return 0;
  };
  if (int code = read_at(ends.head, 0, static_cast<std::size_t>(std::min<std::uintmax_t>(head, ends.size))))
    return fail(ReadRefusal::none, code);
  // The start of the tail is rounded down to an even offset, so two-byte units counted from the
  // start of the file are not split; the tail can be one byte longer than asked. Size 1001 with
  // tail 100 gives 901, rounded to 900, and 101 bytes. In a short file head and tail overlap: size
  // 100 with 80 each gives bytes 0 to 79 and 20 to 99.
  std::uintmax_t from = ends.size > tail ? (ends.size - tail) & ~std::uintmax_t{1} : 0;
  if (int code = read_at(ends.tail, from, static_cast<std::size_t>(ends.size - from)))
    return fail(ReadRefusal::none, code);
  return ends;
}

std::expected<void, std::error_code> make_private_file(const std::filesystem::path& path) {
  // There is no O_TRUNC, so an existing file keeps its content and has only its mode narrowed by
  // the fchmod.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error(errno));
  int result = ::fchmod(fd, 0600);
  // Kept before close, which may overwrite errno.
  int code = errno;
  ::close(fd);
  if (result != 0) return std::unexpected(last_error(code));
  return {};
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

std::expected<void, std::error_code> restrict_to_owner(const std::filesystem::path& path) {
  // A missing file counts as success, as there is nothing to narrow.
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) return std::unexpected(last_error(errno));
  return {};
}

#endif

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Folders often carry the execute bit as well, so the type is checked before access. Links are
  // followed, and an error such as a missing file gives false.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
#ifdef _WIN32
  return true;
#else
  return ::access(path.c_str(), X_OK) == 0;
#endif
}

#ifdef _WIN32

std::expected<void, std::string> replace_text_file(const std::filesystem::path& path, std::string_view text,
                                                   FileAccess access) {
  // A name of its own per write, so two writers of one file never share the new file.
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temp = path;
  temp += ".part-" + std::to_string(serial.fetch_add(1));
  if (auto written = write_file_no_follow(temp, text, access); !written) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(os_error_text(written.error()));
  }
  std::error_code ec;
  // The rename replaces an existing file at the path. Up to here that file is untouched, so a
  // failed write costs only the temporary.
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(os_error_text(ec));
  }
  return {};
}

#else

namespace {

// The file a name leads to: links followed to their final target (one that does not exist yet
// included), so the link stays and its target gets the new content.
std::filesystem::path link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // The bound ends a circle of links, such as a to b and back to a. A name that does not exist is
  // not a link, so it ends the loop and is returned as the target to create.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec)) || ec) break;
    auto to = std::filesystem::read_symlink(at, ec);
    if (ec) break;
    // A relative link counts from the folder that holds it: /a/conf pointing to ../b/real becomes
    // /a/../b/real.
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return at;
}

// Shared by the code that makes the names and the code that clears them away; the two must agree
// on the format.
constexpr std::string_view part_infix = ".part-";

// "<name>.part-<pid>-<16 hex digits>": whose it is, and unpredictable.
std::string temporary_name(const std::string& name) {
  std::array<std::byte, 8> random{};
  std::uint64_t value = 0;
  if (os_random_bytes(random))
    for (auto b : random) value = (value << 8) | static_cast<std::uint64_t>(b);
  static std::atomic<std::uint64_t> serial{0};
  // Without random bytes the value is 0 and the serial alone keeps names of this process apart:
  // the factor is odd, so different serials give different 64-bit products.
  value ^= serial.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
  return name + std::string(part_infix) + std::to_string(::getpid()) + "-" + hex;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists under another
// user. The pid must be above 0, as kill takes zero and negative values for process groups.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Temporaries of this name left by processes that no longer run (killed part-way).
void remove_dead_temporaries(const std::filesystem::path& target) {
  const std::string prefix = target.filename().string() + std::string(part_infix);
  std::error_code ec;
  std::filesystem::directory_iterator it(target.parent_path().empty() ? "." : target.parent_path(), ec);
  // Clearing up is a side task, so its failures are dropped and the caller's write goes ahead.
  if (ec) return;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    auto dash = rest.find('-');
    // Only names of the exact shape are considered. For "1234-00ff00ff00ff00ff" the dash is at 4
    // and the length 21, leaving 21 - 4 - 1 = 16 digits.
    if (dash == std::string_view::npos || rest.size() - dash - 1 != 16) continue;
    pid_t pid = 0;
    auto [p, err] = std::from_chars(rest.data(), rest.data() + dash, pid);
    // The number must fill all the space before the dash. This process's own pid is passed over,
    // because another of its threads may be writing that file right now.
    if (err != std::errc() || p != rest.data() + dash || pid <= 0 || pid == ::getpid() || process_alive(pid)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

// Leaves the descriptor open on failure too; the caller closes it and removes the temporary.
std::expected<void, std::error_code> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> replace_text_file(const std::filesystem::path& path, std::string_view text,
                                                   FileAccess access) {
  const std::filesystem::path target = link_target(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  const bool regular = exists && S_ISREG(old.st_mode);
  // The fallback truncates the target, so a reader may meet it half written, but its owner and
  // hard links stay, and its mode too unless owner_only narrows it.
  auto in_place = [&]() -> std::expected<void, std::string> {
    if (auto written = write_file(target, text, access); !written)
      return std::unexpected(os_error_text(written.error()));
    return {};
  };
  // A file with other names (hard links) keeps them all: it is written where it is.
  if (regular && old.st_nlink > 1) return in_place();

  remove_dead_temporaries(target);
  // The temporary lies in the target's own folder, since a rename cannot cross file systems.
  const std::filesystem::path temp = target.parent_path() / temporary_name(target.filename().string());
  // owner_only wins over the old mode. Otherwise the mask drops the file type bits: 0100640
  // becomes 0640.
  const mode_t mode = access == FileAccess::owner_only ? 0600 : regular ? (old.st_mode & 07777) : 0644;
  // A new file gets 0644 less the umask from the open itself; the others their mode exactly.
  const bool exact = regular || access == FileAccess::owner_only;
  // O_EXCL fails on a name already taken instead of writing into that file. Where an exact mode
  // follows, the file starts at 0600, so others cannot open it before its final mode is set.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exact ? 0600 : mode);
  if (fd < 0) {
    int code = errno;
    // A folder the user may not write, holding a file they may: written in place as before.
    if (regular && (code == EACCES || code == EPERM || code == EROFS)) return in_place();
    return std::unexpected(os_error_text(code));
  }
  auto discard = [&](const std::error_code& error) -> std::expected<void, std::string> {
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(os_error_text(error));
  };
  // The previous file's owner, as far as the system allows (a file of another user kept theirs).
  if (regular) (void)!::fchown(fd, old.st_uid, old.st_gid);
  // This comes after fchown, because a change of owner can clear the set-user-ID and set-group-ID
  // bits.
  if (exact && ::fchmod(fd, mode) != 0) return discard(last_error(errno));
  if (auto written = write_all(fd, text); !written) return discard(written.error());
  if (::close(fd) != 0) {
    fd = -1;
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(os_error_text(errno));
  }
  // The rename swaps the name in one step: whoever opens the target gets the whole old content or
  // the whole new one. It comes after the close, so a write error reported there still leaves the
  // old file in place.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int code = errno;
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    // A file bind-mounted at the name, or one a rename cannot replace: written in place.
    if (regular && (code == EBUSY || code == EXDEV || code == EACCES || code == EPERM)) return in_place();
    return std::unexpected(os_error_text(code));
  }
  return {};
}

#endif

// Writes straight into the file, without a temporary, so a failure part-way can leave it cut
// short; replace_text_file is the one that keeps the old content until the end.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text,
                                                 FileAccess access) {
  if (auto written = write_file(path, text, access); !written) return std::unexpected(os_error_text(written.error()));
  return {};
}

}  // namespace quorvex::platform
