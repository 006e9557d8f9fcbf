// Reading another process's /proc files from a test. That process may end (or be in the middle
// of an exec) while its file is read: the read then fails with ESRCH, which a stream's buffer
// turns into an exception. Here a failed read ends the text instead.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace quorvex::testing {

// The file's text as far as it could be read; empty when it cannot be opened.
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The file /proc/<pid>/<name>.
inline std::string read_proc_file(long pid, const char* name) {
  return read_proc_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), 0 when there is no such process.
inline char proc_state(long pid) {
  const std::string text = read_proc_file(pid, "stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

// The parent's id from /proc/<pid>/stat, 0 when there is no such process.
inline long proc_parent(long pid) {
  const std::string text = read_proc_file(pid, "stat");
  const auto close = text.rfind(')');
  char state = 0;
  long parent = 0;
  if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return 0;
  return parent;
}

// Running, or ended and not reaped yet counts as not running.
inline bool proc_running(long pid) {
  const char state = proc_state(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

}  // namespace quorvex::testing
