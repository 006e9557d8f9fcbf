/*
 * Ties a process id to its start time, and on Linux also to the boot id, so that a recycled id
 * compares unequal to the recorded process. Windows reads these facts through a process handle,
 * Linux through /proc. Checking whether a process runs means taking a fresh identity for its id
 * and comparing the two. Ending one repeats that check before signalling, then waits up to five
 * seconds.
 */
#include "platform/process_identity.hpp"

#include "platform/proc_stat.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>
#endif

namespace quorvex::platform {

#ifdef _WIN32

namespace {

std::optional<std::uint64_t> creation_time(HANDLE h) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return std::nullopt;
  // The two 32-bit halves form one number: high 1 and low 2 give 4294967298.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A zero timeout turns the wait into a poll; a failed wait also counts as not running.
bool still_active(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }

}  // namespace

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  // SYNCHRONIZE is needed for the wait in still_active. An ended process can still be opened while
  // other handles to it exist, so a creation time alone does not prove that it runs.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (!h) return std::nullopt;
  std::optional<ProcessIdentity> out;
  // The creation time is absolute: it tells boots apart by itself.
  if (auto start = creation_time(h); start && still_active(h)) out = ProcessIdentity{pid, "", *start};
  CloseHandle(h);
  return out;
}

bool process_running(const ProcessIdentity& identity) { return process_identity(identity.pid) == identity; }

std::optional<ProcessIdentity> own_process_identity() { return process_identity(GetCurrentProcessId()); }

bool end_process(const ProcessIdentity& identity, bool) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, identity.pid);
  if (!h) return false;
  // A creation time that could not be read is an empty optional, which never equals the recorded
  // number, so the process is left alone.
  bool running = still_active(h) && creation_time(h) == identity.start;
  if (running) {
    TerminateProcess(h, 1);
    // TerminateProcess only starts the end, hence the bounded wait; its outcome does not change
    // the result.
    WaitForSingleObject(h, 5000);
  }
  CloseHandle(h);
  return running;
}

#else

namespace {

// A /proc file of a process that ends while it is read fails the read (ESRCH): that reads as
// what came before it, where a stream's buffer would throw.
std::string read_small(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

const std::string& boot_id() {
  static const std::string id = [] {
    std::string text = read_small("/proc/sys/kernel/random/boot_id");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

std::optional<ProcStat> read_stat(std::uint32_t pid) {
  return parse_proc_stat(read_small("/proc/" + std::to_string(pid) + "/stat"));
}

int open_pidfd(std::uint32_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto stat = read_stat(pid);
  // Z is a zombie and X a dead process: both still have a stat entry but no longer run.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return ProcessIdentity{pid, boot_id(), stat->start};
}

bool process_running(const ProcessIdentity& identity) { return process_identity(identity.pid) == identity; }

std::optional<ProcessIdentity> own_process_identity() {
  return process_identity(static_cast<std::uint32_t>(::getpid()));
}

bool end_process(const ProcessIdentity& identity, bool group) {
  using namespace std::chrono_literals;
  // The pidfd holds the process that has the id now; it is signalled only once it is known to
  // be the one recorded.
  int fd = open_pidfd(identity.pid);
  // Read after the pidfd is opened: a matching start time then proves that the process already
  // held the id at that moment, so the descriptor refers to it.
  auto stat = read_stat(identity.pid);
  if (!stat || stat->state == 'Z' || boot_id() != identity.boot || stat->start != identity.start) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  // While its leader runs, no other process can hold the group's id.
  if (group && stat->group == static_cast<long>(identity.pid)) ::kill(-static_cast<pid_t>(identity.pid), SIGKILL);
#ifdef SYS_pidfd_send_signal
  if (fd >= 0)
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  else
    ::kill(static_cast<pid_t>(identity.pid), SIGKILL);
#else
  ::kill(static_cast<pid_t>(identity.pid), SIGKILL);
#endif
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process_running(identity) && std::chrono::steady_clock::now() < deadline) {
    if (fd >= 0) {
      // A pidfd becomes readable when its process ends; the 100 ms limit lets the loop look at the
      // deadline again.
      pollfd ended{fd, POLLIN, 0};
      ::poll(&ended, 1, 100);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (fd >= 0) ::close(fd);
  return true;
}

#endif

}  // namespace quorvex::platform
