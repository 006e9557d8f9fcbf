// Starting the terminal hidden and stopping it by force, as the driver and the engine use it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quorvex::commands::mt5_cmd {

// Starts `exe` with `args` in `working_dir`, hidden and not waited for; logs
// "MT5已隐藏启动, PID={}" at Info. Error: "启动MT5失败: {}". Callers: launch_backtest,
// auto_extract_set_from_ea.
std::expected<std::uint32_t, std::string> launch_terminal_hidden(const std::string& exe,
                                                                 const std::vector<std::string>& args,
                                                                 const std::string& working_dir);

// Ends a terminal this program started; ids that are not (or no longer) its own live
// children are left alone. Never fails. Callers: the extraction, the engine's task control
// and its worker after a report wait that timed out.
void kill_process(std::uint32_t pid);

}  // namespace quorvex::commands::mt5_cmd
