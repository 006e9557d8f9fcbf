#include "commands/mt5_cmd/driver/report.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "commands/mt5_cmd/driver/file_io.hpp"
#include "commands/mt5_cmd/driver/run_files.hpp"
#include "commands/mt5_cmd/driver/text.hpp"
#include "common/regex.hpp"

namespace quorvex::commands::mt5_cmd {

namespace fs = std::filesystem;

namespace detail {

constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

// Group 1 of the first match of `pattern`; `missing` names the failure when there is none.
std::expected<std::string_view, std::string> first_capture(std::string_view text, std::string_view pattern,
                                                           const std::string& missing) {
  auto regex = Regex::compile(pattern);
  if (!regex) return std::unexpected(regex.error());
  auto match = regex->find(text);
  if (!match || !match->group(1)) return std::unexpected(missing);
  return *match->group(1);
}

std::string without_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

std::string tag_pattern(std::string_view tag) { return fmt::format("<{}>([^<]+)</{}>", tag, tag); }

// A value that may be missing: any failure counts as missing.
template <class T>
std::optional<T> optional_value(const std::expected<T, std::string>& r) {
  return r ? std::optional<T>(*r) : std::nullopt;
}

}  // namespace detail

std::vector<std::string> report_extensions(bool is_mt5) {
  if (is_mt5) return {"xml", "htm", "html"};
  return {"htm", "html"};
}

std::expected<double, std::string> capture_float(std::string_view text, std::string_view pattern) {
  auto cap = detail::first_capture(text, pattern, fmt::format("未匹配到浮点数: {}", pattern));
  if (!cap) return std::unexpected(cap.error());
  return detail::parse_float(detail::without_spaces(*cap));
}

std::expected<std::int32_t, std::string> capture_int(std::string_view text, std::string_view pattern) {
  auto cap = detail::first_capture(text, pattern, fmt::format("未匹配到整数: {}", pattern));
  if (!cap) return std::unexpected(cap.error());
  auto v = detail::parse_integer(*cap, detail::i32_min, detail::i32_max);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

std::expected<double, std::string> xml_tag_float(std::string_view text, std::string_view tag) {
  auto cap = detail::first_capture(text, detail::tag_pattern(tag), fmt::format("XML标签未匹配: {}", tag));
  if (!cap) return std::unexpected(cap.error());
  return detail::parse_float(detail::without_spaces(detail::trim(*cap)));
}

std::expected<std::int32_t, std::string> xml_tag_int(std::string_view text, std::string_view tag) {
  auto cap = detail::first_capture(text, detail::tag_pattern(tag), fmt::format("XML标签未匹配: {}", tag));
  if (!cap) return std::unexpected(cap.error());
  auto v = detail::parse_integer(detail::trim(*cap), detail::i32_min, detail::i32_max);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

namespace detail {

// The shared tail of both formats: defaults and the derived values.
BacktestMetrics finish(double profit, std::optional<double> drawdown, std::optional<double> drawdown_percent,
                       std::int32_t total_trades, std::optional<std::int32_t> profit_trades,
                       std::optional<std::int32_t> loss_trades, std::optional<double> deposit) {
  BacktestMetrics m;
  m.profit = profit;
  m.drawdown = std::fabs(drawdown.value_or(0.0));
  m.drawdown_percent = drawdown_percent.value_or(0.0);
  m.total_trades = total_trades;
  m.profit_trades = profit_trades.value_or(0);
  // Wrapping like the two's-complement arithmetic of the counts themselves.
  m.loss_trades = loss_trades.value_or(static_cast<std::int32_t>(static_cast<std::uint32_t>(total_trades) -
                                                                 static_cast<std::uint32_t>(m.profit_trades)));
  m.win_rate =
      total_trades > 0 ? static_cast<double>(m.profit_trades) / static_cast<double>(total_trades) * 100.0 : 0.0;
  double dep = deposit.value_or(10000.0);
  m.profit_percent = dep > 0 ? profit / dep * 100.0 : 0.0;
  return m;
}

std::expected<BacktestMetrics, std::string> parse_xml(std::string_view text) {
  auto profit = xml_tag_float(text, "TotalNetProfit");
  if (!profit) return std::unexpected(profit.error());
  auto drawdown = optional_value(xml_tag_float(text, "MaximalDrawdown"));
  auto drawdown_percent = optional_value(xml_tag_float(text, "MaximalDrawdownPercent"));
  auto total = xml_tag_int(text, "TotalTrades");
  if (!total) return std::unexpected(total.error());
  auto profit_trades = optional_value(xml_tag_int(text, "ProfitTrades"));
  auto loss_trades = optional_value(xml_tag_int(text, "LossTrades"));
  auto deposit = optional_value(xml_tag_float(text, "InitialDeposit"));
  BacktestMetrics m = finish(*profit, drawdown, drawdown_percent, *total, profit_trades, loss_trades, deposit);
  m.profit_factor = optional_value(xml_tag_float(text, "ProfitFactor"));
  m.recovery_factor = optional_value(xml_tag_float(text, "RecoveryFactor"));
  m.sharpe_ratio = optional_value(xml_tag_float(text, "SharpeRatio"));
  m.sortino_ratio = optional_value(xml_tag_float(text, "SortinoRatio"));
  m.avg_profit = optional_value(xml_tag_float(text, "AverageProfit"));
  if (!m.avg_profit) m.avg_profit = optional_value(xml_tag_float(text, "AvgProfit"));
  m.avg_loss = optional_value(xml_tag_float(text, "AverageLoss"));
  if (!m.avg_loss) m.avg_loss = optional_value(xml_tag_float(text, "AvgLoss"));
  m.max_consecutive_wins = optional_value(xml_tag_int(text, "MaxConsecutiveWins"));
  m.max_consecutive_losses = optional_value(xml_tag_int(text, "MaxConsecutiveLosses"));
  return m;
}

std::expected<BacktestMetrics, std::string> parse_html(std::string_view text) {
  auto profit = capture_float(text, "Total Net Profit[^\\d]*?([\\d\\.\\-]+)");
  if (!profit) return std::unexpected(profit.error());
  auto drawdown = capture_float(text, "Maximal Drawdown[^\\d]*?([\\d\\.\\-]+)");
  if (!drawdown) return std::unexpected(drawdown.error());
  auto drawdown_percent =
      optional_value(capture_float(text, "Maximal Drawdown[^\\d]*?[\\d\\.\\-]+\\s*\\(([\\d\\.\\-]+)%\\)"));
  auto total = capture_int(text, "Total Trades[^\\d]*?(\\d+)");
  if (!total) return std::unexpected(total.error());
  auto profit_trades = optional_value(capture_int(text, "Profit Trades[^\\d]*?(\\d+)"));
  auto loss_trades = optional_value(capture_int(text, "Loss Trades[^\\d]*?(\\d+)"));
  auto deposit = optional_value(capture_float(text, "Initial Deposit[^\\d]*?([\\d\\.\\-]+)"));
  BacktestMetrics m = finish(*profit, *drawdown, drawdown_percent, *total, profit_trades, loss_trades, deposit);
  m.profit_factor = optional_value(capture_float(text, "Profit Factor[^\\d]*?([\\d\\.\\-]+)"));
  m.recovery_factor = optional_value(capture_float(text, "Recovery Factor[^\\d]*?([\\d\\.\\-]+)"));
  m.sharpe_ratio = optional_value(capture_float(text, "Sharpe Ratio[^\\d]*?([\\d\\.\\-]+)"));
  m.sortino_ratio = optional_value(capture_float(text, "Sortino Ratio[^\\d]*?([\\d\\.\\-]+)"));
  m.avg_profit = optional_value(capture_float(text, "Average Profit[^\\d]*?([\\d\\.\\-]+)"));
  if (!m.avg_profit) m.avg_profit = optional_value(capture_float(text, "Avg Profit[^\\d]*?([\\d\\.\\-]+)"));
  m.avg_loss = optional_value(capture_float(text, "Average Loss[^\\d]*?([\\d\\.\\-]+)"));
  if (!m.avg_loss) m.avg_loss = optional_value(capture_float(text, "Avg Loss[^\\d]*?([\\d\\.\\-]+)"));
  m.max_consecutive_wins = optional_value(capture_int(text, "Max Consecutive Wins[^\\d]*?(\\d+)"));
  m.max_consecutive_losses = optional_value(capture_int(text, "Max Consecutive Losses[^\\d]*?(\\d+)"));
  return m;
}

// The newest file with an accepted extension, judged by whole seconds; first listed wins ties.
std::optional<fs::path> newest_report(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::int64_t best_seconds = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // Case-sensitive; a name without extension (or ending in ".") is no report.
    std::string ext = path.extension().string();
    if (ext != ".xml" && ext != ".htm" && ext != ".html") continue;
    std::error_code time_ec;
    auto written = fs::last_write_time(path, time_ec);
    if (time_ec) continue;
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    if (since_epoch.count() < 0) continue;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    if (seconds > best_seconds) {
      best_seconds = seconds;
      best = path;
    }
  }
  return best;
}

}  // namespace detail

std::expected<BacktestMetrics, std::string> parse_report_text(std::string_view text, bool is_xml) {
  return is_xml ? detail::parse_xml(text) : detail::parse_html(text);
}

std::expected<BacktestMetrics, std::string> parse_report_file(const fs::path& path) {
  auto text = detail::read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("读取报告失败: {}", text.error()));
  return parse_report_text(*text, path.extension() == ".xml");
}

std::expected<BacktestMetrics, std::string> parse_backtest_report(std::string_view mt5_path, std::string_view ea_name,
                                                                  std::string_view symbol) {
  auto terminal = find_terminal(mt5_path);
  if (!terminal) return std::unexpected(terminal.error());
  fs::path folder = tester_reports_dir(terminal->is_mt5, mt5_path);
  if (!path_exists(folder)) return std::unexpected(std::string("回测报告目录不存在"));
  std::string base = report_base_name(ea_name, symbol);
  for (const auto& ext : report_extensions(terminal->is_mt5)) {
    fs::path candidate = join_path(folder.string(), fmt::format("{}.{}", base, ext));
    if (path_exists(candidate)) return parse_report_file(candidate);
  }
  auto newest = detail::newest_report(folder);
  if (!newest) return std::unexpected(std::string("未找到回测报告文件"));
  return parse_report_file(*newest);
}

json to_json(const BacktestMetrics& m) {
  json j = json::object();
  j["profit"] = json_float(m.profit);
  j["profit_percent"] = json_float(m.profit_percent);
  j["drawdown"] = json_float(m.drawdown);
  j["drawdown_percent"] = json_float(m.drawdown_percent);
  j["win_rate"] = json_float(m.win_rate);
  j["total_trades"] = m.total_trades;
  j["profit_trades"] = m.profit_trades;
  j["loss_trades"] = m.loss_trades;
  j["sharpe_ratio"] = json_float(m.sharpe_ratio);
  j["sortino_ratio"] = json_float(m.sortino_ratio);
  j["profit_factor"] = json_float(m.profit_factor);
  j["recovery_factor"] = json_float(m.recovery_factor);
  j["avg_profit"] = json_float(m.avg_profit);
  j["avg_loss"] = json_float(m.avg_loss);
  j["max_consecutive_wins"] = json_optional(m.max_consecutive_wins);
  j["max_consecutive_losses"] = json_optional(m.max_consecutive_losses);
  return j;
}

}  // namespace quorvex::commands::mt5_cmd
