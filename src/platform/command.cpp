#include "platform/command.hpp"

#ifdef _WIN32
namespace quorvex::platform {
std::expected<int, std::string> run_with_input(const std::vector<std::string>&,
                                               const std::vector<std::pair<std::string, std::string>>&,
                                               std::string_view) {
  return std::unexpected(std::string("running a command with input is not supported on this system"));
}
std::size_t raise_open_file_limit(std::size_t wanted) { return wanted; }
}  // namespace quorvex::platform
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorvex::platform {

std::expected<int, std::string> run_with_input(const std::vector<std::string>& argv,
                                               const std::vector<std::pair<std::string, std::string>>& env,
                                               std::string_view input) {
  if (argv.empty()) return std::unexpected(std::string("no command given"));
  // Between fork and exec a child of a many-threaded process may only make async-signal-safe
  // calls (an allocation could wait for ever on a lock another thread held at the fork), so
  // the environment and arguments are built here.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& v) {
      return entry.size() > v.first.size() && entry.starts_with(v.first) && entry[v.first.size()] == '=';
    });
    if (!replaced) env_texts.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Close-on-exec, so a command another thread starts meanwhile cannot hold the write end open
  // (the reader would never see the end of its input); dup2 clears it on the child's fd 0.
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  const int fork_error = errno;
  close(in[0]);
  if (pid < 0) {
    close(in[1]);
    return std::unexpected(std::string(std::strerror(fork_error)));
  }
  // A command that ends without reading all its input makes the write fail: SIGPIPE is held
  // back on this thread meanwhile (and a pending one taken), so it cannot end this process.
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  bool broken = false;
  std::size_t done = 0;
  while (done < input.size()) {
    auto n = write(in[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  close(in[1]);
  if (broken && !sigismember(&before, SIGPIPE)) {
    const timespec none{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t raise_open_file_limit(std::size_t wanted) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < wanted) {
    rlim_t target = r.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, r.rlim_max);
    if (target > r.rlim_cur) {
      rlimit raised{target, r.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r.rlim_cur = target;
    }
  }
  return r.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(r.rlim_cur);
}

}  // namespace quorvex::platform
#endif
