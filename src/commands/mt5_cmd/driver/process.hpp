// Starting the terminal hidden and stopping it by force, as the driver and the engine use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quorvex::commands::mt5_cmd {

// Starts `exe` with `args` in `working_dir`, hidden and not waited for; its output goes to
// standard error. Logs "MT5已隐藏启动, PID={}" at Info. Error: "启动MT5失败: {}".
std::expected<std::uint32_t, std::string> launch_terminal_hidden(const std::string& exe,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& working_dir);

// One start of a terminal, told apart from any later process given the same id.
using StartedTerminal = platform::ChildProcess;

// The terminal of this program's that runs under `pid` now; none when the id is not (or no
// longer) one of its running children.
std::optional<StartedTerminal> started_terminal(std::uint32_t pid);

// The latest start under `pid`, also once it has ended (see platform::last_start).
std::optional<StartedTerminal> last_terminal_start(std::uint32_t pid);

// Whether the terminal of that start, or anything it started, still runs (a terminal may hand
// its work to a process it starts and end before it).
bool terminal_running(const std::optional<StartedTerminal>& start);
// Whether the terminal of that start itself still runs, whatever it started aside.
bool terminal_itself_running(const std::optional<StartedTerminal>& start);

// Waits until the terminal of that start itself has ended (true; also when there is no start)
// or `deadline` has passed (false): the wake of a sleep that ends as the terminal does.
bool await_terminal_end(const std::optional<StartedTerminal>& start, std::chrono::steady_clock::time_point deadline);

// Ends a terminal this program started, with every process it started in turn (its process
// group); ids that are not (or no longer) its own live children are left alone. Never fails.
void kill_process(std::uint32_t pid);
// The same for exactly that start, with every process it started (also those that left its
// group, and after the start itself has ended); a process id given to another child since is
// never signalled. Returns whether anything was signalled.
bool kill_process(const StartedTerminal& terminal);

}  // namespace quorvex::commands::mt5_cmd
