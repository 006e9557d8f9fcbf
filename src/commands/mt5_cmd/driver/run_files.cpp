#include "commands/mt5_cmd/driver/run_files.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "commands/mt5_cmd/driver/file_io.hpp"
#include "commands/mt5_cmd/driver/models.hpp"
#include "commands/mt5_cmd/driver/process.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
#include "platform/files.hpp"

namespace quorvex::commands::mt5_cmd {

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

std::string build_tester_ini_text(const Mt5BacktestConfig& config, bool is_mt5, std::string_view set_path) {
  std::int64_t deposit = deposit_number(config.initial_deposit);
  std::int32_t model = tester_model_number(config.backtest_model.value_or("MT-Precision"), is_mt5);
  std::string text = fmt::format(
      "[Tester]\nExpert={}\nSymbol={}\nPeriod={}\nFromDate={}\nToDate={}\nInitialDeposit={}\nModel={}\n"
      "ExecutionMode=0\nOptimization=0\nDeposit={}\nCurrency=USD\nLeverage=100\nUseCustomSettings=true\n"
      "CustomSettingsPath={}\nVisual=0\nShutdownTerminal=1\nReport={}{}\nReplaceReport=1\n",
      config.ea_name, config.symbol, config.timeframe, config.date_from, config.date_to, deposit, model, deposit,
      set_path, report_base_name(config.ea_name, config.symbol), is_mt5 ? ".xml" : "");
  if (config.login) {
    text += fmt::format("\n[Common]\nLogin={}\n", *config.login);
    if (config.server) text += fmt::format("Server={}\n", *config.server);
    if (config.password) text += fmt::format("Password={}\n", *config.password);
    text += "KeepPrivate=1\n";
  }
  return text;
}

std::vector<std::string> build_terminal_args(std::string_view ini_path, bool portable,
                                             const std::optional<std::int64_t>& login) {
  std::vector<std::string> args{fmt::format("/config:{}", ini_path)};
  if (portable) args.emplace_back("/portable");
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

std::expected<std::uint32_t, std::string> launch_backtest(const Mt5BacktestConfig& config) {
  auto terminal = find_terminal(config.mt5_path);
  if (!terminal) return std::unexpected(terminal.error());
  if (!stays_inside_folder(config.ea_name) || !stays_inside_folder(config.symbol))
    return std::unexpected(std::string("EA名称或品种包含非法路径"));

  auto profile = tester_profile_dir(terminal->is_mt5, config.mt5_path);
  if (auto r = detail::create_folders(profile); !r) return std::unexpected(fmt::format("创建目录失败: {}", r.error()));
  auto reports = tester_reports_dir(terminal->is_mt5, config.mt5_path);
  if (auto r = detail::create_folders(reports); !r)
    return std::unexpected(fmt::format("创建报告目录失败: {}", r.error()));

  std::string profile_text = profile.string();
  std::string set_path = join_path(profile_text, fmt::format("{}_{}.set", config.ea_name, config.symbol));
  if (auto r = platform::write_text_file(set_path, build_run_set_text(config.parameters)); !r)
    return std::unexpected(fmt::format("写入set文件失败: {}", r.error()));

  std::string ini_path = join_path(profile_text, fmt::format("{}_{}_tester.ini", config.ea_name, config.symbol));
  if (auto r = platform::write_text_file(ini_path, build_tester_ini_text(config, terminal->is_mt5, set_path),
                                       platform::FileAccess::owner_only);
      !r)
    return std::unexpected(fmt::format("写入ini文件失败: {}", r.error()));

  auto args = build_terminal_args(ini_path, is_portable_install(config.mt5_path), config.login);
  return launch_terminal_hidden(terminal->exe_path, args, config.mt5_path);
}

std::expected<std::string, std::string> start_mt5_backtest(const Mt5BacktestConfig& config) {
  auto pid = launch_backtest(config);
  if (!pid) return std::unexpected(pid.error());
  return fmt::format("回测已启动(PID:{})", *pid);
}

}  // namespace quorvex::commands::mt5_cmd
