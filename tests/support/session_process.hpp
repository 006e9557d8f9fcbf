// A quorvex-invoke --session child driven line by line: requests are written to its standard
// input while it runs, and its output lines (events and answers) are collected as they come.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/hang_limit.hpp"
#include "support/run_process.hpp"

namespace quorvex::testing {

// Keeps a child running behind two pipes: the caller's thread writes requests into one, while a
// reader thread cuts the other's output into lines, parses them and appends them to m_lines.
// Waiting callers search m_lines under m_mutex and sleep on m_changed until a match turns up, the
// output ends or the limit passes. Lines stay for the object's life, so a wait also finds one that
// came before it began. finish() gives the exit status; without it the destructor kills the child.
class SessionProcess {
 public:
  // `env` as for merged_environment.
  SessionProcess(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& stderr_file) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child; a child holding the write end of its
    // own input would never see it end. The copies dup2 makes on 0 and 1 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env_strings = merged_environment(env);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program.string(), flag = "--session";
    char* argv[] = {path.data(), flag.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After a failed spawn the reader still starts, but with out[1] closed it meets the end of
    // output at once, so waits return empty without using up their limit.
    if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_stdin = in[1];
    m_reader = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  ~SessionProcess() {
    close_input();
    // The kill comes before the join, because the reader ends only when the child's side of the
    // pipe closes. A child already reaped by finish() is skipped, as its pid may belong to another
    // process.
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_reader.joinable()) m_reader.join();
  }

  bool started() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }

  // Writes `text` to the session's input as it is, whole.
  void send_raw(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(m_stdin, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void send(const json& request) {
    std::string line = dump_json(request) + "\n";
    (void)!::write(m_stdin, line.data(), line.size());
  }

  // Sends {"id":id,"cmd":cmd,"args":args} and waits for its answer line.
  std::optional<json> call(int id, const std::string& cmd, const json& args,
                           std::chrono::milliseconds limit = hang_limit) {
    // Use a fresh id for each call: the search starts at the oldest line, so a second call with id
    // 1 would get the first one's answer.
    send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    return wait_for([id](const json& line) { return line.contains("id") && line["id"] == id; }, limit);
  }

  // The first collected line (from the start) that satisfies `match`, waiting for it.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match,
                               std::chrono::milliseconds limit = hang_limit) {
    std::unique_lock lock(m_mutex);
    std::optional<json> found;
    // The lines are searched before m_eof is looked at, so a match among the last ones still
    // counts. `match` runs with m_mutex held and must not call back into methods that lock it.
    m_changed.wait_for(lock, limit, [&] {
      for (const auto& line : m_lines) {
        if (match(line)) {
          found = line;
          return true;
        }
      }
      return m_eof;
    });
    return found;
  }

  // Events "optimization-progress" so far, payloads in order.
  std::vector<json> progress_events() const {
    std::lock_guard lock(m_mutex);
    std::vector<json> out;
    for (const auto& line : m_lines) {
      if (line.contains("event")) out.push_back(line["payload"]);
    }
    return out;
  }

  void close_input() {
    if (m_stdin >= 0) ::close(m_stdin);
    m_stdin = -1;
  }

  // Closes the input and waits for the exit status.
  int finish() {
    close_input();
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_exited = true;
    // Joining puts the child's last lines into m_lines before the status is returned.
    if (m_reader.joinable()) m_reader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        // With exceptions off, text that is not JSON becomes a discarded value, for which
        // contains() is false, so it matches neither an id nor an event.
        json line = json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(m_mutex);
    m_eof = true;
    m_changed.notify_all();
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  bool m_exited = false;
  // Started in the constructor's body, when the mutex and condition variable declared below
  // already exist; an initializer here would run too early.
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<json> m_lines;
  bool m_eof = false;
};

}  // namespace quorvex::testing
