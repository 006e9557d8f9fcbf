#include "commands/mt5_cmd/driver/run_files.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "commands/mt5_cmd/driver/file_io.hpp"
#include "commands/mt5_cmd/driver/models.hpp"
#include "commands/mt5_cmd/driver/process.hpp"
#include "commands/mt5_cmd/driver/run_claim.hpp"
#include "common/log.hpp"
#include "tester_files/text.hpp"

namespace quorvex::commands::mt5_cmd::driver {

std::string build_run_set_text(const ParameterSet& parameters) {
  std::string text;
  for (const auto& [name, value] : parameters) text += fmt::format("{}={}\n", name, value);
  return text;
}

std::int64_t deposit_number(double initial_deposit) {
  if (std::isnan(initial_deposit)) return 0;
  constexpr double two_63 = 9223372036854775808.0;
  if (initial_deposit >= two_63) return std::numeric_limits<std::int64_t>::max();
  if (initial_deposit <= -two_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(initial_deposit);
}

std::string report_base_name(std::string_view ea_name, std::string_view symbol) {
  return fmt::format("{}_{}_report", ea_name, symbol);
}

std::string run_set_name(std::string_view ea_name, std::string_view symbol) {
  return fmt::format("{}_{}.set", ea_name, symbol);
}

std::string tester_ini_name(std::string_view ea_name, std::string_view symbol) {
  return fmt::format("{}_{}_tester.ini", ea_name, symbol);
}

std::string build_tester_ini_text(const Mt5BacktestConfig& config, bool is_mt5, std::string_view set_path,
                                  std::string_view set_name) {
  std::int64_t deposit = deposit_number(config.initial_deposit);
  std::int32_t model = tester_model_number(config.backtest_model.value_or("MT-Precision"), is_mt5);
  std::string base = report_base_name(config.ea_name, config.symbol);
  std::string text;
  if (!is_mt5) {
    // MetaTrader 4 reads these keys before any section; it adds ".htm" to the report name.
    text = fmt::format(
        "TestExpert={}\nTestExpertParameters={}\nTestSymbol={}\nTestPeriod={}\nTestModel={}\nTestFromDate={}\n"
        "TestToDate={}\nTestReport={}\nTestReplaceReport=true\nTestShutdownTerminal=true\n",
        config.ea_name, set_name, config.symbol, config.timeframe, model, config.date_from, config.date_to, base);
  }
  text += fmt::format(
      "[Tester]\nExpert={}\nSymbol={}\nPeriod={}\nFromDate={}\nToDate={}\nInitialDeposit={}\nModel={}\n"
      "ExecutionMode=0\nOptimization=0\nDeposit={}\nCurrency=USD\nLeverage=100\nUseCustomSettings=true\n"
      "CustomSettingsPath={}\nVisual=0\nShutdownTerminal=1\nReport={}{}\nReplaceReport=1\n",
      config.ea_name, config.symbol, config.timeframe, config.date_from, config.date_to, deposit, model, deposit,
      set_path, base, is_mt5 ? ".xml" : "");
  // The inputs of the real MetaTrader 5 tester: a file name in its tester profile folder.
  if (is_mt5) text += fmt::format("ExpertParameters={}\n", set_name);
  if (config.login) {
    text += fmt::format("\n[Common]\nLogin={}\n", *config.login);
    if (config.server) text += fmt::format("Server={}\n", *config.server);
    if (config.password) text += fmt::format("Password={}\n", *config.password);
    text += "KeepPrivate=1\n";
  }
  return text;
}

std::vector<std::string> build_terminal_args(std::string_view ini_path, bool is_mt5, bool portable,
                                             const std::optional<std::int64_t>& login) {
  std::vector<std::string> args{fmt::format("/config:{}", ini_path)};
  if (portable) args.emplace_back("/portable");
  if (!is_mt5) args.emplace_back(ini_path);
  if (login) args.push_back(fmt::format("/login:{}", *login));
  return args;
}

bool stays_inside_folder(std::string_view name) {
  // Both separators count on every host: a name must be safe wherever the files go.
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return false;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<void, std::string> check_file_name_part(std::string_view name) {
  // A NUL would cut the name where the system opens the file; CR and LF would start new
  // lines in the .ini that names it.
  if (!stays_inside_folder(name) || name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return std::unexpected(std::string("EA名称或品种包含非法路径"));
  return {};
}

std::expected<void, std::string> check_line_value(std::string_view what, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(fmt::format("{}不能包含换行符", what));
  return {};
}

std::expected<void, std::string> check_parameter_name(std::string_view name) {
  if (auto ok = check_line_value("参数名", name); !ok) return ok;
  // "A=B" as a name would be read back as the input A with the value "B=...".
  if (name.find('=') != std::string_view::npos) return std::unexpected(fmt::format("参数名不能包含等号: {}", name));
  return {};
}

namespace detail {

// Every value the run files carry, before anything is written.
std::expected<void, std::string> check_config_values(const Mt5BacktestConfig& c) {
  for (auto [what, value] : {std::pair<std::string_view, std::string_view>{"mt5_path", c.mt5_path},
                             {"timeframe", c.timeframe},
                             {"date_from", c.date_from},
                             {"date_to", c.date_to}})
    if (auto ok = check_line_value(what, value); !ok) return ok;
  if (c.password)
    if (auto ok = check_line_value("password", *c.password); !ok) return ok;
  if (c.server)
    if (auto ok = check_line_value("server", *c.server); !ok) return ok;
  for (const auto& [name, value] : c.parameters) {
    if (auto ok = check_parameter_name(name); !ok) return ok;
    if (auto ok = check_line_value(fmt::format("参数{}", name), value); !ok) return ok;
  }
  return {};
}

}  // namespace detail

std::expected<std::uint32_t, std::string> launch_backtest(const Mt5BacktestConfig& config,
                                                          const TerminalInfo& terminal) {
  if (auto ok = check_file_name_part(config.ea_name); !ok) return std::unexpected(ok.error());
  if (auto ok = check_file_name_part(config.symbol); !ok) return std::unexpected(ok.error());
  if (auto ok = detail::check_config_values(config); !ok) return std::unexpected(ok.error());
  auto launch = terminal_launch(terminal);
  if (!launch) return std::unexpected(launch.error());

  auto profile = tester_profile_dir(terminal.is_mt5, config.mt5_path);
  if (auto r = detail::create_folders(profile); !r) return std::unexpected(fmt::format("创建目录失败: {}", r.error()));
  auto reports = tester_reports_dir(terminal.is_mt5, config.mt5_path);
  if (auto r = detail::create_folders(reports); !r)
    return std::unexpected(fmt::format("创建报告目录失败: {}", r.error()));

  std::string profile_text = profile.string();
  std::string set_name = run_set_name(config.ea_name, config.symbol);
  std::string set_path = join_path(profile_text, set_name);
  if (auto r = detail::write_file_no_follow(set_path, build_run_set_text(config.parameters), false); !r)
    return std::unexpected(fmt::format("写入set文件失败: {}", r.error()));

  std::string ini_path = join_path(profile_text, tester_ini_name(config.ea_name, config.symbol));
  std::string ini_text = build_tester_ini_text(config, terminal.is_mt5, terminal_path(*launch, set_path), set_name);
  // MetaTrader 5 reads its .ini files in the encoding it writes them in: a path that is not
  // ASCII (a folder named in the user's language) only arrives whole in UTF-16.
  if (terminal.is_mt5) ini_text = tester_files::utf16le_with_mark(ini_text);
  if (auto r = detail::write_file_no_follow(ini_path, ini_text, true); !r)
    return std::unexpected(fmt::format("写入ini文件失败: {}", r.error()));

  auto args = launch->leading_args;
  for (auto& a : build_terminal_args(terminal_path(*launch, ini_path), terminal.is_mt5,
                                     is_portable_install(config.mt5_path), config.login))
    args.push_back(std::move(a));
  if (auto ok = check_wine_arguments(*launch, args); !ok) return std::unexpected(ok.error());
  return launch_terminal_hidden(launch->program, args, config.mt5_path);
}

std::expected<std::uint32_t, std::string> launch_backtest(const Mt5BacktestConfig& config) {
  auto terminal = find_terminal(config.mt5_path);
  if (!terminal) return std::unexpected(terminal.error());
  return launch_backtest(config, *terminal);
}

std::expected<std::string, std::string> start_mt5_backtest(const Mt5BacktestConfig& config) {
  auto terminal = find_terminal(config.mt5_path);
  if (!terminal) return std::unexpected(terminal.error());
  // Refused before the claim creates anything.
  if (auto ok = check_file_name_part(config.ea_name); !ok) return std::unexpected(ok.error());
  if (auto ok = check_file_name_part(config.symbol); !ok) return std::unexpected(ok.error());
  if (auto ok = detail::check_config_values(config); !ok) return std::unexpected(ok.error());
  // A run or another single backtest on the same three would share the run files and report.
  auto attempt = RunClaim::try_claim(*terminal, config.ea_name, config.symbol);
  if (!attempt.refused.empty()) return std::unexpected(attempt.refused);
  if (!attempt.error.empty()) log::warn(log::target::mt5, "run claim warning: {}", attempt.error);
  // Should this program end before it has noted its terminal, the next claim ends what it started.
  if (attempt.claim) attempt.claim->record_host();
  auto pid = launch_backtest(config, *terminal);
  if (!pid) {
    if (attempt.claim) attempt.claim->clear();
    return std::unexpected(pid.error());
  }
  // The terminal keeps the three after this command has answered, until it ends.
  if (attempt.claim) {
    auto launch = terminal_launch(*terminal);
    attempt.claim->record(*pid, RunClaim::Use::single, !(launch && launch->under_wine));
  }
  return fmt::format("回测已启动(PID:{})", *pid);
}

}  // namespace quorvex::commands::mt5_cmd::driver
