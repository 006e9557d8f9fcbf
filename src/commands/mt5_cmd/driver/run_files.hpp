// The files of one backtest (run .set and tester .ini), its command line, and launch_backtest,
// which writes them and starts the terminal hidden.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mt5_cmd/driver/backtest_config.hpp"
#include "common/types.hpp"

namespace quorvex::commands::mt5_cmd {

// "{}={}\n" per input, in the set's order; empty for no inputs.
std::string build_run_set_text(const ParameterSet& parameters);

// The deposit as the .ini carries it: truncated toward zero, saturating, NaN as 0.
std::int64_t deposit_number(double initial_deposit);

// The report base name "{ea}_{symbol}_report" (shared with the report reader and the engine).
std::string report_base_name(std::string_view ea_name, std::string_view symbol);

// The tester .ini text of `config`; `set_path` is the run .set's full path.
std::string build_tester_ini_text(const Mt5BacktestConfig& config, bool is_mt5, std::string_view set_path);

// Arguments of the terminal's command line for one run.
std::vector<std::string> build_terminal_args(std::string_view ini_path, bool portable,
                                             const std::optional<std::int64_t>& login);

// Whether `name` may enter a file name inside a folder: not absolute, no drive, no "..".
bool stays_inside_folder(std::string_view name);

// Writes the run files and starts the terminal hidden; returns its process id.
// Callers: start_mt5_backtest and the engine's worker (one call per candidate).
std::expected<std::uint32_t, std::string> launch_backtest(const Mt5BacktestConfig& config);

// Command body of start_mt5_backtest: "回测已启动(PID:{})".
std::expected<std::string, std::string> start_mt5_backtest(const Mt5BacktestConfig& config);

}  // namespace quorvex::commands::mt5_cmd
