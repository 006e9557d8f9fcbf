// The files of one backtest (run .set and tester .ini), its command line, and launch_backtest,
// which writes them and starts the terminal hidden.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mt5_cmd/driver/backtest_config.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
#include "common/types.hpp"

namespace quorvex::commands::mt5_cmd::driver {

// "{}={}\n" per input, in the set's order; empty for no inputs.
std::string build_run_set_text(const ParameterSet& parameters);

// The deposit as the .ini carries it: truncated toward zero, saturating, NaN as 0.
std::int64_t deposit_number(double initial_deposit);

// The report base name "{ea}_{symbol}_report" (shared with the report reader).
std::string report_base_name(std::string_view ea_name, std::string_view symbol);

// The run files' names: "{ea}_{symbol}.set" and "{ea}_{symbol}_tester.ini".
std::string run_set_name(std::string_view ea_name, std::string_view symbol);
std::string tester_ini_name(std::string_view ea_name, std::string_view symbol);

// The tester .ini text of `config`. `set_path` is the run .set's full path as the terminal
// sees it; `set_name` its bare file name, which the real terminals look up in their tester
// profile folder ("ExpertParameters=" on MetaTrader 5; the flat "Test*" keys that MetaTrader 4
// reads lead the file on MetaTrader 4).
std::string build_tester_ini_text(const Mt5BacktestConfig& config, bool is_mt5, std::string_view set_path,
                                  std::string_view set_name);

// Arguments of the terminal's command line: "/config:{ini}", "/portable" when portable, on
// MetaTrader 4 the .ini path once more as a plain argument, "/login:{n}" with a login.
std::vector<std::string> build_terminal_args(std::string_view ini_path, bool is_mt5, bool portable,
                                             const std::optional<std::int64_t>& login);

// Whether `name` may enter a file name inside a folder: not absolute, no drive, no "..".
bool stays_inside_folder(std::string_view name);

// The refusal of an EA name or symbol that cannot be a file name part: one that leads out
// of its folder, or holds a NUL, CR or LF. Error: "EA名称或品种包含非法路径".
std::expected<void, std::string> check_file_name_part(std::string_view name);

// The refusal of a value that would start a new line (and so a new key or section) in an
// .ini or .set file: "{what}不能包含换行符".
std::expected<void, std::string> check_line_value(std::string_view what, std::string_view value);

// The refusal of an input name that would not read back as itself from a .set line: one with a
// line break ("参数名不能包含换行符") or an "=" ("参数名不能包含等号: {}").
std::expected<void, std::string> check_parameter_name(std::string_view name);

// Writes the run files and starts the terminal hidden (under Wine for a Windows terminal on
// another host); returns its process id. The terminal given is the one found for
// config.mt5_path; the overload without it looks it up.
std::expected<std::uint32_t, std::string> launch_backtest(const Mt5BacktestConfig& config,
                                                          const TerminalInfo& terminal);
std::expected<std::uint32_t, std::string> launch_backtest(const Mt5BacktestConfig& config);

// Command body of start_mt5_backtest: "回测已启动(PID:{})".
std::expected<std::string, std::string> start_mt5_backtest(const Mt5BacktestConfig& config);

}  // namespace quorvex::commands::mt5_cmd::driver
