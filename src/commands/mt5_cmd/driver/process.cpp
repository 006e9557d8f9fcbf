/*
 * Starts, observes and stops terminals through the platform's child-process calls, adding the
 * error text and the log line. A caller launches by path, turns the returned id into a start
 * record, and hands that record to the later calls.
 */
#include "commands/mt5_cmd/driver/process.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace quorvex::commands::mt5_cmd {

std::expected<std::uint32_t, std::string> launch_terminal_hidden(const std::string& exe,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& working_dir) {
  auto pid = platform::spawn_detached(exe, args, working_dir);
  if (!pid) return std::unexpected(fmt::format("启动MT5失败: {}", pid.error()));
  log::info(log::target::mt5, "MT5已隐藏启动, PID={}", *pid);
  return *pid;
}

std::optional<StartedTerminal> started_terminal(std::uint32_t pid) { return platform::live_child(pid); }

void kill_process(std::uint32_t pid) { platform::kill_child(pid); }

std::optional<StartedTerminal> last_terminal_start(std::uint32_t pid) { return platform::last_start(pid); }

bool terminal_running(const std::optional<StartedTerminal>& start) {
  // Comparing the whole record rejects another child that now has the same id. The marked
  // processes are searched only when the terminal itself is gone.
  return start && (started_terminal(start->pid) == start || !platform::marked_processes(*start).empty());
}

bool terminal_itself_running(const std::optional<StartedTerminal>& start) {
  return start && started_terminal(start->pid) == start;
}

bool await_terminal_end(const std::optional<StartedTerminal>& start, std::chrono::steady_clock::time_point deadline) {
  // Without a start there is nothing to wait for, so it returns at once.
  return !start || platform::await_child_end(*start, deadline);
}

bool kill_process(const StartedTerminal& terminal) { return platform::kill_child(terminal); }

}  // namespace quorvex::commands::mt5_cmd
