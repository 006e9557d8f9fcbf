// Finding the tester report in the terminal's report folder and reading its statistics.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mt5_cmd/driver/terminal.hpp"
#include "common/json.hpp"

namespace quorvex::commands::mt5_cmd {

struct BacktestMetrics {
  double profit = 0.0;
  double profit_percent = 0.0;
  double drawdown = 0.0;
  double drawdown_percent = 0.0;
  double win_rate = 0.0;
  std::int32_t total_trades = 0;
  std::int32_t profit_trades = 0;
  std::int32_t loss_trades = 0;
  std::optional<double> sharpe_ratio;
  std::optional<double> sortino_ratio;
  std::optional<double> profit_factor;
  std::optional<double> recovery_factor;
  std::optional<double> avg_profit;
  std::optional<double> avg_loss;
  std::optional<std::int32_t> max_consecutive_wins;
  std::optional<std::int32_t> max_consecutive_losses;
};

// Report extensions in the order they are tried: "xml", "htm", "html" on MetaTrader 5,
// "htm", "html" on MetaTrader 4. Also used by the engine's report wait.
std::vector<std::string> report_extensions(bool is_mt5);

// The four value readers (first match only; errors are the texts the pages see).
std::expected<double, std::string> capture_float(std::string_view text, std::string_view pattern);
std::expected<std::int32_t, std::string> capture_int(std::string_view text, std::string_view pattern);
std::expected<double, std::string> xml_tag_float(std::string_view text, std::string_view tag);
std::expected<std::int32_t, std::string> xml_tag_int(std::string_view text, std::string_view tag);

// Statistics of a report text already read: XML tags when `is_xml`, else HTML labels.
std::expected<BacktestMetrics, std::string> parse_report_text(std::string_view text, bool is_xml);

// Reads one report file (UTF-8) and parses it by its extension ("xml" exactly means XML).
std::expected<BacktestMetrics, std::string> parse_report_file(const std::filesystem::path& path);

// Locates the report of `ea_name` on `symbol` (named files, then the newest report) and
// parses it. Callers: the command parse_backtest_report and the engine after its wait.
std::expected<BacktestMetrics, std::string> parse_backtest_report(std::string_view mt5_path, std::string_view ea_name,
                                                                  std::string_view symbol);

// The reply object: 16 keys in declared order; absent and non-finite values are null.
json to_json(const BacktestMetrics& metrics);

}  // namespace quorvex::commands::mt5_cmd
