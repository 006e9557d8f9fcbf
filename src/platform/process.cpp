#include "platform/process.hpp"

#ifdef _WIN32
#include <windows.h>

#include <string_view>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

extern char** environ;
#endif

#include "platform/files.hpp"
#include "platform/proc_stat.hpp"

namespace quorvex::platform {

#ifdef _WIN32

namespace detail {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The standard quoting: an argument with a blank or a tab goes between double quotes.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

std::string last_error_text() {
  DWORD code = GetLastError();
  char* buffer = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  std::string text = buffer ? buffer : "unknown error";
  LocalFree(buffer);
  return text;
}

}  // namespace detail

std::expected<std::uint32_t, std::string> spawn_detached(const std::string& exe, const std::vector<std::string>& args,
                                                         const std::string& working_dir) {
  std::wstring line;
  detail::append_quoted(line, detail::widen(exe));
  for (const auto& a : args) detail::append_quoted(line, detail::widen(a));
  std::wstring wexe = detail::widen(exe), wdir = detail::widen(working_dir);
  // No input, and output to our standard error: the child never touches the protocol stream.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(wexe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      wdir.empty() ? nullptr : wdir.c_str(), &startup, &info)) {
    return std::unexpected(detail::last_error_text());
  }
  DWORD pid = GetProcessId(info.hProcess);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<std::uint32_t>(pid);
}

bool child_running(std::uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// No handle is kept here, so a start is known by its id alone.
std::optional<ChildProcess> live_child(std::uint32_t pid) {
  if (!child_running(pid)) return std::nullopt;
  return ChildProcess{pid, 0};
}

void kill_child(std::uint32_t pid) {
  // "/T": the process and every process it started.
  std::wstring line = L"taskkill /F /T /PID " + std::to_wstring(pid);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info)) {
    return;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

bool kill_child(const ChildProcess& child) {
  if (!child_running(child.pid)) return false;
  kill_child(child.pid);
  return true;
}

bool await_child_end(const ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, child.pid);
  if (!h) return true;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const long long ms = left.count();
  DWORD wait = ms <= 0 ? 0 : ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  bool ended = WaitForSingleObject(h, wait) != WAIT_TIMEOUT;
  CloseHandle(h);
  return ended;
}

std::optional<ChildProcess> last_start(std::uint32_t pid) { return live_child(pid); }

InputHeldChild::~InputHeldChild() = default;

// Only a host that runs Windows programs through Wine needs it.
std::expected<InputHeldChild, std::string> spawn_holding_input(const std::string&, const std::vector<std::string>&,
                                                               const std::string&) {
  return std::unexpected(std::string("not supported on Windows"));
}

// taskkill /T walks the tree itself.
std::vector<std::uint32_t> marked_processes(const ChildProcess&) { return {}; }

// A start's processes carry no mark here: what a host left is found by its process tree.
std::size_t end_starts_of_ended_host(const ProcessIdentity&) { return 0; }

bool run_to_end(const std::string& exe, const std::vector<std::string>& args) {
  std::wstring line;
  detail::append_quoted(line, detail::widen(exe));
  for (const auto& a : args) detail::append_quoted(line, detail::widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info))
    return false;
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

#else

namespace detail {

using namespace std::chrono_literals;

// How long a kill waits for its child to end; a child stuck in the kernel is reaped later.
constexpr auto kill_wait_limit = 5s;

struct Child {
  std::uint64_t serial = 0;
  int pidfd = -1;  // -1 where the kernel has no pidfd_open
};

// Children started and not reaped yet. While an id is in here its zombie holds it (and its
// process group's id), so the system cannot hand it to another process: signalling it is safe
// under the mutex. The mutex is held only for quick steps, never while waiting for a child.
struct Children {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<pid_t, Child> live;
  std::map<pid_t, std::uint64_t> ended;  // the serial of recently ended starts, by their id
  std::uint64_t next_serial = 1;
  bool reaper_started = false;
};

// Never destroyed: the detached reaper may still run while static objects are torn down.
Children& children() {
  static Children* c = new Children;
  return *c;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

void forget(Children& c, std::map<pid_t, Child>::iterator it) {
  if (it->second.pidfd >= 0) ::close(it->second.pidfd);
  c.ended[it->first] = it->second.serial;
  if (c.ended.size() > 1024) c.ended.erase(c.ended.begin());
  c.live.erase(it);
}

// Reaps the child if it has ended; true when it is gone (reaped now or earlier by someone).
bool reap_if_ended(Children& c, std::map<pid_t, Child>::iterator it) {
  int status = 0;
  pid_t r = ::waitpid(it->first, &status, WNOHANG);
  if (r == it->first || (r < 0 && errno == ECHILD)) {
    forget(c, it);
    return true;
  }
  return false;
}

void reap_finished(Children& c) {
  for (auto it = c.live.begin(); it != c.live.end();) {
    auto next = std::next(it);
    reap_if_ended(c, it);
    it = next;
  }
}

void reaper_loop() {
  Children& c = children();
  std::unique_lock lock(c.mutex);
  for (;;) {
    // Sleeps until there is a child, then looks every 200 ms; the lock is free meanwhile.
    if (c.live.empty()) {
      c.wake.wait(lock, [&] { return !c.live.empty(); });
    } else {
      c.wake.wait_for(lock, 200ms);
    }
    reap_finished(c);
  }
}

// Signals the child's whole group when `pid` is still held by the start `serial` (any start
// when serial is 0). Returns the start signalled and a pidfd of it to wait on (-1: none).
std::optional<std::pair<std::uint64_t, int> > signal_group(pid_t pid, std::uint64_t serial) {
  Children& c = children();
  std::lock_guard lock(c.mutex);
  auto it = c.live.find(pid);
  if (pid <= 0 || it == c.live.end() || (serial != 0 && it->second.serial != serial)) return std::nullopt;
  // The leader first; the rest of its group follows (kill_group_members).
  ::kill(pid, SIGKILL);
  int fd = it->second.pidfd >= 0 ? ::fcntl(it->second.pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  return std::pair{it->second.serial, fd};
}

// Waits, without the lock, until the start has ended, and reaps it.
void await_end(pid_t pid, std::uint64_t serial, int pidfd) {
  Children& c = children();
  const auto deadline = std::chrono::steady_clock::now() + kill_wait_limit;
  bool polled = false;
  for (;;) {
    {
      std::lock_guard lock(c.mutex);
      auto it = c.live.find(pid);
      if (it == c.live.end() || it->second.serial != serial || reap_if_ended(c, it)) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    if (pidfd >= 0 && !polled) {
      // Readable once the child has ended; should it still not be ours to reap (a tracer
      // holds it), the short sleeps below take over.
      pollfd readable{pidfd, POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(left.count()));
      polled = true;
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 5ms));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

// The environment entry every process of one start inherits: this program's id and the serial.
constexpr std::string_view mark_key = "QUORVEX_TERMINAL_START=";

std::string mark_of(std::uint64_t serial) {
  return std::string(mark_key) + std::to_string(::getpid()) + "-" + std::to_string(serial);
}

// Reads the files of /proc for the sweeps: one buffer, reused, and no read past what is needed.
class ProcReader {
 public:
  ProcReader() : m_proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~ProcReader() {
    if (m_proc >= 0) ::close(m_proc);
  }
  ProcReader(const ProcReader&) = delete;
  ProcReader& operator=(const ProcReader&) = delete;
  int folder() const { return m_proc; }

  // Calls `entry` with each entry of the environment of `pid` until it returns true. Returns
  // whether anything could be read (not so for a process gone, another user's, a zombie, or
  // one in the middle of an exec).
  template <typename Entry>
  bool scan_environ(const char* pid, Entry&& entry) {
    int fd = open_file(pid, "environ");
    m_open_failed = fd < 0;
    if (fd < 0) return false;
    std::size_t used = 0, scanned = 0;
    bool stopped = false;
    for (;;) {
      if (m_buffer.size() - used < chunk) {
        if (m_buffer.size() >= environ_limit) break;
        m_buffer.resize(m_buffer.size() + chunk);
      }
      ssize_t n = ::read(fd, m_buffer.data() + used, m_buffer.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
      // Entries end with a NUL; an entry not yet ended is looked at after the next read.
      std::string_view text(m_buffer.data(), used);
      while (scanned < used) {
        auto end = text.find('\0', scanned);
        if (end == std::string_view::npos) break;
        if (entry(text.substr(scanned, end - scanned))) {
          stopped = true;
          break;
        }
        scanned = end + 1;
      }
      if (stopped) break;
    }
    if (!stopped && scanned < used) entry(std::string_view(m_buffer.data() + scanned, used - scanned));
    ::close(fd);
    return used > 0;
  }

  // Whether the environment of `pid` holds `mark` as a whole entry. Reading stops at the mark,
  // which a start puts first, so a marked process costs one short read.
  bool has_entry(const char* pid, const std::string& mark) {
    bool found = false;
    scan_environ(pid, [&](std::string_view e) { return found = e == mark; });
    return found;
  }

  // Whether the last environment read found the file there but nothing in it: a process in the
  // middle of an exec (or a zombie), which a later look may read. Not so for another user's
  // process, whose file cannot be opened.
  bool read_nothing() const { return !m_open_failed; }

  // The text of a short file of `pid` (its command line, its name), at most `limit` bytes.
  std::string_view small_file(const char* pid, const char* file, std::size_t limit = 4096) {
    if (m_buffer.size() < limit) m_buffer.resize(limit);
    int fd = open_file(pid, file);
    if (fd < 0) return {};
    ssize_t n = 0;
    do n = ::read(fd, m_buffer.data(), limit);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 ? std::string_view(m_buffer.data(), static_cast<std::size_t>(n)) : std::string_view();
  }

  // The target of the link `file` of `pid` ("exe"), empty when it cannot be read.
  std::string link(const char* pid, const char* file) {
    char path[64], target[4096];
    std::snprintf(path, sizeof path, "%s/%s", pid, file);
    ssize_t n = ::readlinkat(m_proc, path, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  static constexpr std::size_t chunk = 16 * 1024;
  bool m_open_failed = false;
  static constexpr std::size_t environ_limit = 1u << 20;

  int open_file(const char* pid, const char* file) const {
    if (m_proc < 0) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "%s/%s", pid, file);
    return ::openat(m_proc, path, O_RDONLY | O_CLOEXEC);
  }

  int m_proc;
  std::vector<char> m_buffer;
};

// Calls `visit(pid, name, inode)` for each process in `proc`'s listing but this one; false when
// the listing cannot be read.
template <class Visit>
bool for_each_process(const ProcReader& proc, Visit&& visit) {
  int listing_fd = proc.folder() >= 0 ? ::openat(proc.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (!listing) {
    if (listing_fd >= 0) ::close(listing_fd);
    return false;
  }
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    pid_t pid = 0;
    auto [p, err] = std::from_chars(name, name + std::strlen(name), pid);
    if (err != std::errc() || *p != '\0' || pid == self) continue;
    visit(pid, name, entry->d_ino);
  }
  ::closedir(listing);
  return true;
}

// SIGKILL to the process a pidfd holds (to `pid` where the system has no such call).
bool kill_through(int pidfd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
  (void)pid;
  return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
#else
  (void)pidfd;
  return ::kill(pid, SIGKILL) == 0;
#endif
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
    if (c != prefix[i]) return false;
  }
  return true;
}

// A process of a Wine prefix as a whole, not of the start that happened to boot the prefix:
// its server (the wineserver program, under whichever name the package gives it) and the
// system processes it runs from the Windows folder (services, device hosts, the desktop, RPC,
// svchost and whatever else the prefix starts). They inherit the mark of the first Windows
// program of the prefix, yet they serve every program of it, the user's own too: never ours to
// end; the server winds them down once the prefix's last program has ended.
bool shared_wine_process(ProcReader& proc, const char* pid) {
  std::string exe = proc.link(pid, "exe");
  std::string_view name = exe;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.starts_with("wineserver")) return true;
  // No executable to read (a process ending): its name tells the server too.
  if (exe.empty() && proc.small_file(pid, "comm", 64).starts_with("wineserver")) return true;
  // A Windows program shows its Windows command line; the system's live in its Windows folder.
  return starts_with_no_case(proc.small_file(pid, "cmdline"), "c:\\windows\\");
}

bool carries_mark(ProcReader& proc, const char* pid, const std::string& mark) {
  return proc.has_entry(pid, mark) && !shared_wine_process(proc, pid);
}

bool carries_mark(pid_t pid, const std::string& mark) {
  ProcReader proc;
  char name[16];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  return carries_mark(proc, name, mark);
}

// What the sweeps have read of each process's environment (the start marks in it), so a sweep
// reads only the processes it has not seen yet. A process is known by its id and the inode
// number the listing of /proc gives its folder: the folder's inode is made for that process
// when it is first looked up and stays bound to it, so a later process given the same id gets
// a new one, and so does the same process whose inode was dropped meanwhile (it is read again).
// The environment is the block the process's last exec was given. Every process of a start
// has the mark from birth (a fork copies its marked parent's block) and keeps it through its
// execs unless a program drops it, so what was read holds for the life of the process, but for
// the start itself: its mark comes with the exec that follows spawn_child's fork, which keeps
// the id, so a sweep (for another start) may have read it unmarked; its entry is dropped once
// that exec is done. Only unmarked verdicts save work: a process remembered as marked is read
// again before it counts, and whether it is a Wine prefix's shared one is looked at in every
// sweep (its command line shows it only some time after it starts). Reads that saw nothing
// (mid-exec, a zombie, another user's process) are not kept, but for a kernel thread's.
struct MarkMemory {
  struct Known {
    ino_t inode = 0;
    std::vector<std::string> marks;
    std::uint64_t sweep = 0;  // the last sweep that listed it
  };
  std::mutex mutex;
  std::unordered_map<pid_t, Known> known;
  std::uint64_t sweep = 0;
};

MarkMemory& mark_memory() {
  static MarkMemory* m = new MarkMemory;
  return *m;
}

void forget_marks_of(pid_t pid) {
  auto& memory = mark_memory();
  std::lock_guard lock(memory.mutex);
  memory.known.erase(pid);
}

std::vector<pid_t> processes_with_mark(const std::string& mark, bool* unsure = nullptr) {
  std::vector<pid_t> found;
  ProcReader proc;
  auto& memory = mark_memory();
  std::lock_guard lock(memory.mutex);
  const std::uint64_t sweep = ++memory.sweep;
  std::vector<std::string> marks;
  bool listed = for_each_process(proc, [&](pid_t pid, const char* name, ino_t inode) {
    bool marked = false;
    if (auto it = memory.known.find(pid); it != memory.known.end() && inode != 0 && it->second.inode == inode) {
      it->second.sweep = sweep;
      const auto& known = it->second.marks;
      const bool was_marked = std::find(known.begin(), known.end(), mark) != known.end();
      marked = was_marked && proc.has_entry(name, mark);
      if (was_marked && !marked && unsure && proc.read_nothing()) *unsure = true;
    } else {
      marks.clear();
      bool read = proc.scan_environ(name, [&](std::string_view e) {
        if (e.starts_with(mark_key)) marks.emplace_back(e);
        return false;
      });
      // A kernel thread has no environment to read, now or later.
      if (!read) {
        const bool nothing = proc.read_nothing();
        auto stat = parse_proc_stat(proc.small_file(name, "stat", 1024));
        read = stat && (stat->flags & proc_kernel_thread);
        // A zombie has ended and stays unreadable: another look would not change what it is.
        if (!read && nothing && unsure && !(stat && stat->state == 'Z')) *unsure = true;
      }
      if (read && inode != 0) memory.known[pid] = MarkMemory::Known{inode, marks, sweep};
      marked = std::find(marks.begin(), marks.end(), mark) != marks.end();
    }
    if (marked && !shared_wine_process(proc, name)) found.push_back(pid);
  });
  if (listed) std::erase_if(memory.known, [sweep](const auto& known) { return known.second.sweep != sweep; });
  return found;
}

// Kills `pid` only while it still carries `mark`: the pidfd holds that very process, so an id
// given to another process in the meantime is never signalled.
bool kill_marked(pid_t pid, const std::string& mark) {
  int fd = open_pidfd(pid);
  if (fd < 0) return carries_mark(pid, mark) && ::kill(pid, SIGKILL) == 0;
  bool killed = carries_mark(pid, mark) && kill_through(fd, pid);
  ::close(fd);
  return killed;
}

// Every marked process still running, in rounds, as one may start another while it is ended.
bool kill_marked_processes(std::uint64_t serial) {
  const std::string mark = mark_of(serial);
  bool any = false;
  for (int round = 0; round < 8; ++round) {
    // A process caught between two execs reads as empty: it may be one of the start's (a
    // helper that left the group with setsid), so another round looks at it again.
    bool unsure = false;
    auto found = processes_with_mark(mark, &unsure);
    if (found.empty() && !unsure) break;
    for (pid_t pid : found) any = kill_marked(pid, mark) || any;
    std::this_thread::sleep_for(5ms);
  }
  return any;
}

// The processes that carry a mark of the program instance `host` and began while it ran, each
// with the mark it carries.
std::vector<std::pair<pid_t, std::string> > starts_of_host(const ProcessIdentity& host,
                                                           const std::optional<ProcessIdentity>& later) {
  std::vector<std::pair<pid_t, std::string> > found;
  ProcReader proc;
  const std::string prefix = std::string(mark_key) + std::to_string(host.pid) + "-";
  for_each_process(proc, [&](pid_t pid, const char* name, ino_t) {
    std::string mark;
    proc.scan_environ(name, [&](std::string_view e) {
      if (!e.starts_with(prefix)) return false;
      mark = e;
      return true;
    });
    if (mark.empty()) return;
    // Begun in the host's lifetime: not before it, and not since its id went to another process
    // (whose own starts carry the same id in their marks).
    auto id = process_identity(static_cast<std::uint32_t>(pid));
    if (!id || id->boot != host.boot || id->start < host.start) return;
    if (later && later->boot == id->boot && id->start >= later->start) return;
    if (shared_wine_process(proc, name)) return;
    found.emplace_back(pid, std::move(mark));
  });
  return found;
}

// The members of the process group `pgid` but a Wine prefix's shared processes: the prefix's
// boot runs in the group of the Windows program that started it, and ending it half-way leaves
// the prefix unable to start any program. Called while the group's leader is not reaped, so the
// group's id is still its own.
bool kill_group_members(pid_t pgid) {
  ProcReader proc;
  bool any = false;
  bool listed = for_each_process(proc, [&](pid_t pid, const char* name, ino_t) {
    if (pid == pgid) return;
    auto stat = parse_proc_stat(proc.small_file(name, "stat", 1024));
    if (!stat || stat->group != pgid || shared_wine_process(proc, name)) return;
    // Held by a pidfd while its group is looked at again, so a recycled id is never signalled.
    int fd = open_pidfd(pid);
    if (fd < 0) {
      any = ::kill(pid, SIGKILL) == 0 || any;
      return;
    }
    if (::getpgid(pid) == pgid) any = kill_through(fd, pid) || any;
    ::close(fd);
  });
  // No listing: the whole group, as the system offers it.
  if (!listed) return ::kill(-pgid, SIGKILL) == 0;
  return any;
}

bool kill_start(pid_t pid, std::uint64_t serial) {
  auto signalled = signal_group(pid, serial);
  bool any = signalled.has_value();
  if (signalled) any = kill_group_members(pid) || any;
  if (serial == 0 && signalled) serial = signalled->first;
  if (serial != 0) any = kill_marked_processes(serial) || any;
  if (signalled) await_end(pid, signalled->first, signalled->second);
  return any;
}

}  // namespace detail

namespace detail {

// spawn_detached, with standard input from `input` (-1: /dev/null) and, when `quiet`, standard
// output and error to /dev/null.
std::expected<std::uint32_t, std::string> spawn_child(const std::string& exe_text, const std::vector<std::string>& args,
                                                      const std::string& working_dir, int input, bool quiet) {
  // The child changes folder before exec: a relative executable path is meant from ours.
  std::string exe = exe_text;
  if (exe.find('/') != std::string::npos && exe.front() != '/') {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(exe, ec);
    if (!ec) exe = absolute.string();
  }
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output may be the host's protocol stream and standard input its requests: the
  // child reads nothing and writes its lines to standard error.
  if (input >= 0)
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session, led by the child: no controlling terminal, so the terminal's signals never
  // reach it, and one process group for it and everything it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  auto& c = detail::children();
  pid_t pid = -1;
  int rc = 0;
  {
    // Registered under the same lock as the start, so the reaper cannot miss the child.
    std::lock_guard lock(c.mutex);
    // The start's mark, which every descendant inherits (one left by an outer start is replaced).
    std::vector<std::string> env_text{detail::mark_of(c.next_serial)};
    for (char** e = environ; e && *e; ++e)
      if (!std::string_view(*e).starts_with(detail::mark_key)) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc == 0) {
      c.live[pid] = detail::Child{c.next_serial++, detail::open_pidfd(pid)};
      c.ended.erase(pid);
      if (!c.reaper_started) {
        c.reaper_started = true;
        std::thread(detail::reaper_loop).detach();
      }
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  // A sweep that read the child before its exec saw it unmarked; the exec is done by now.
  detail::forget_marks_of(pid);
  c.wake.notify_all();
  return static_cast<std::uint32_t>(pid);
}

}  // namespace detail

std::expected<std::uint32_t, std::string> spawn_detached(const std::string& exe, const std::vector<std::string>& args,
                                                         const std::string& working_dir) {
  return detail::spawn_child(exe, args, working_dir, -1, false);
}

InputHeldChild::~InputHeldChild() {
  if (m_input >= 0) ::close(m_input);
}

std::expected<InputHeldChild, std::string> spawn_holding_input(const std::string& exe,
                                                               const std::vector<std::string>& args,
                                                               const std::string& working_dir) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  auto pid = detail::spawn_child(exe, args, working_dir, ends[0], true);
  ::close(ends[0]);
  if (!pid) {
    ::close(ends[1]);
    return std::unexpected(pid.error());
  }
  InputHeldChild held;
  held.m_pid = *pid;
  held.m_input = ends[1];
  return held;
}

std::optional<ChildProcess> live_child(std::uint32_t pid) {
  auto& c = detail::children();
  std::lock_guard lock(c.mutex);
  auto it = c.live.find(static_cast<pid_t>(pid));
  if (it == c.live.end() || detail::reap_if_ended(c, it)) return std::nullopt;
  return ChildProcess{pid, it->second.serial};
}

bool kill_child(const ChildProcess& child) {
  if (child.serial == 0) return false;  // not a start of ours
  return detail::kill_start(static_cast<pid_t>(child.pid), child.serial);
}

void kill_child(std::uint32_t pid) { detail::kill_start(static_cast<pid_t>(pid), 0); }

bool await_child_end(const ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  auto& c = detail::children();
  const auto pid = static_cast<pid_t>(child.pid);
  // Whether that start has ended (reaped now or before); its pidfd, duplicated, when it runs.
  auto ended = [&](int* fd) {
    std::lock_guard lock(c.mutex);
    auto it = c.live.find(pid);
    if (it == c.live.end() || it->second.serial != child.serial || detail::reap_if_ended(c, it)) return true;
    if (fd && it->second.pidfd >= 0) *fd = ::fcntl(it->second.pidfd, F_DUPFD_CLOEXEC, 0);
    return false;
  };
  int fd = -1;
  if (child.serial == 0 || ended(&fd)) return true;
  if (fd >= 0) {
    // Readable once the child has ended; the lock is free meanwhile.
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec limit{static_cast<time_t>(secs.count()),
                     static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
      pollfd readable{fd, POLLIN, 0};
      int r = ::ppoll(&readable, 1, &limit, nullptr);
      if (r >= 0 || errno != EINTR) break;
    }
    ::close(fd);
  }
  // Without a pidfd, or should the ended child still not be ours to reap (a tracer holds it):
  // short looks until the deadline.
  for (;;) {
    if (ended(nullptr)) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(5)));
  }
}

std::optional<ChildProcess> last_start(std::uint32_t pid) {
  auto& c = detail::children();
  std::lock_guard lock(c.mutex);
  if (auto it = c.live.find(static_cast<pid_t>(pid)); it != c.live.end()) return ChildProcess{pid, it->second.serial};
  if (auto it = c.ended.find(static_cast<pid_t>(pid)); it != c.ended.end()) return ChildProcess{pid, it->second};
  return std::nullopt;
}

std::size_t end_starts_of_ended_host(const ProcessIdentity& host) {
  if (host.pid == 0 || process_running(host)) return 0;
  const auto later = process_identity(host.pid);
  std::size_t ended = 0;
  // In rounds, as one may start another while it is ended.
  for (int round = 0; round < 8; ++round) {
    auto found = detail::starts_of_host(host, later);
    if (found.empty()) break;
    for (const auto& [pid, mark] : found) ended += detail::kill_marked(pid, mark) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ended;
}

std::vector<std::uint32_t> marked_processes(const ChildProcess& child) {
  std::vector<std::uint32_t> out;
  if (child.serial == 0) return out;
  const std::string mark = detail::mark_of(child.serial);
  std::vector<pid_t> found;
  for (int round = 0; round < 8; ++round) {
    // A process caught between two execs reads as empty: it may be one of the start's (a
    // helper the terminal has just started), so another round looks at it again.
    bool unsure = false;
    found = detail::processes_with_mark(mark, &unsure);
    if (!unsure) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (pid_t pid : found) out.push_back(static_cast<std::uint32_t>(pid));
  return out;
}

bool run_to_end(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its output goes to standard error, never to standard output (a protocol stream).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = 0;
  bool started = ::posix_spawnp(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

bool child_running(std::uint32_t pid) {
  auto& c = detail::children();
  std::lock_guard lock(c.mutex);
  detail::reap_finished(c);
  return c.live.contains(static_cast<pid_t>(pid));
}

#endif

}  // namespace quorvex::platform
