#include "platform/process.hpp"

#ifdef _WIN32
#include <windows.h>

#include <string_view>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;
#endif

#include "platform/files.hpp"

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
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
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

void kill_child(std::uint32_t pid) {
  std::wstring line = L"taskkill /F /PID " + std::to_wstring(pid);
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

bool child_running(std::uint32_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

#else

namespace detail {

// Children started and not reaped yet. While an id is in here its zombie holds it, so the
// system cannot hand it to another process: signalling it is safe under the mutex.
struct Children {
  std::mutex mutex;
  std::condition_variable wake;
  std::set<pid_t> live;
  bool reaper_started = false;
};

// Never destroyed: the detached reaper may still run while static objects are torn down.
Children& children() {
  static Children* c = new Children;
  return *c;
}

void reap_finished(Children& c) {
  for (auto it = c.live.begin(); it != c.live.end();) {
    int status = 0;
    pid_t r = ::waitpid(*it, &status, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD)) {
      it = c.live.erase(it);
    } else {
      ++it;
    }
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
      c.wake.wait_for(lock, std::chrono::milliseconds(200));
    }
    reap_finished(c);
  }
}

}  // namespace detail

std::expected<std::uint32_t, std::string> spawn_detached(const std::string& exe_text,
                                                         const std::vector<std::string>& args,
                                                         const std::string& working_dir) {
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
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session: no controlling terminal, so the terminal's signals never reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  auto& c = detail::children();
  pid_t pid = -1;
  int rc = 0;
  {
    // Registered under the same lock as the start, so the reaper cannot miss the child.
    std::lock_guard lock(c.mutex);
    rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    if (rc == 0) {
      c.live.insert(pid);
      if (!c.reaper_started) {
        c.reaper_started = true;
        std::thread(detail::reaper_loop).detach();
      }
    }
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  c.wake.notify_all();
  return static_cast<std::uint32_t>(pid);
}

void kill_child(std::uint32_t pid) {
  auto& c = detail::children();
  std::lock_guard lock(c.mutex);
  auto id = static_cast<pid_t>(pid);
  if (id <= 0 || !c.live.contains(id)) return;
  int status = 0;
  if (::waitpid(id, &status, WNOHANG) == 0) {
    ::kill(id, SIGKILL);
    while (::waitpid(id, &status, 0) < 0 && errno == EINTR) {
    }
  }
  c.live.erase(id);
}

bool child_running(std::uint32_t pid) {
  auto& c = detail::children();
  std::lock_guard lock(c.mutex);
  detail::reap_finished(c);
  return c.live.contains(static_cast<pid_t>(pid));
}

#endif

}  // namespace quorvex::platform
