// CSV text of tasks and backtest results, built in memory and written in one go.
#include "db/local_db/csv_export.hpp"

#include <fmt/format.h>

#include <string_view>

#include "common/number_format.hpp"
#include "db/local_db/results.hpp"
#include "db/local_db/tasks.hpp"
#include "platform/files.hpp"

namespace quorvex::db::local_db {
namespace {

constexpr std::string_view tasks_header =
    "id,name,ea_name,symbol,timeframe,status,optimization_algorithm,progress,best_profit,created_at\n";
constexpr std::string_view results_header =
    "id,task_id,iteration,profit,profit_percent,total_trades,win_rate,max_drawdown,drawdown_percent,sharpe_ratio,"
    "sortino_ratio,profit_factor,parameters,created_at\n";

constexpr std::int64_t export_task_limit = 1000;

// A text that a spreadsheet would take for a formula (it starts with "=", "+", "-" or "@", or
// with a tab or carriage return that a spreadsheet skips before such a sign) gets a leading
// apostrophe, which spreadsheets show as text. Numbers never pass through here.
std::string inert(std::string_view text) {
  std::string out;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) out += '\'';
  out += text;
  return out;
}

// Written as is, unless it holds a separator, a quote or a line break that would shift the
// columns of its line; such a field is quoted.
std::string raw(std::string_view text) {
  std::string cell = inert(text);
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  return csv_quoted(cell);
}

std::string quoted_text(std::string_view text) { return csv_quoted(inert(text)); }

std::string task_line(const LocalTask& t) {
  return fmt::format("{},{},{},{},{},{},{},{},{},{}\n", t.id, quoted_text(t.name), raw(t.ea_name), raw(t.symbol),
                     raw(t.timeframe), raw(t.status), raw(t.optimization_algorithm), t.progress,
                     format_fixed(t.best_profit, 2), raw(t.created_at));
}

std::string result_line(const LocalBacktestResult& r) {
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", r.id, r.task_id, r.iteration,
                     format_shortest(r.profit), format_shortest(r.profit_percent), r.total_trades,
                     format_shortest(r.win_rate), format_shortest(r.max_drawdown), format_shortest(r.drawdown_percent),
                     format_fixed(r.sharpe_ratio, 4), format_fixed(r.sortino_ratio, 4),
                     format_fixed(r.profit_factor, 4), quoted_text(r.parameters), raw(r.created_at));
}

std::expected<std::string, std::string> write_csv(const std::string& output_path, const std::string& text) {
  // Beside the old file and renamed over it: a failed write keeps the previous export whole.
  if (auto r = platform::replace_text_file(output_path, text); !r) {
    return std::unexpected(fmt::format("写入CSV文件失败: {}", r.error()));
  }
  return output_path;
}

}  // namespace

std::expected<std::string, std::string> export_tasks_csv(const std::string& output_path) {
  auto tasks = list_tasks(export_task_limit, 0);
  if (!tasks) return std::unexpected(fmt::format("获取任务列表失败: {}", tasks.error()));
  std::string text(tasks_header);
  for (const auto& task : *tasks) text += task_line(task);
  return write_csv(output_path, text);
}

std::expected<std::string, std::string> export_backtest_results_csv(std::optional<std::int64_t> task_id,
                                                                    const std::string& output_path) {
  // The task list is read in every case, so an unreadable task table fails either export.
  auto tasks = list_tasks(export_task_limit, 0);
  if (!tasks) return std::unexpected(fmt::format("获取任务列表失败: {}", tasks.error()));

  std::vector<LocalBacktestResult> results;
  if (task_id && *task_id > 0) {
    auto listing = list_backtest_results(*task_id);
    if (!listing) return std::unexpected(fmt::format("获取回测结果失败: {}", listing.error()));
    results = std::move(*listing);
  } else {
    for (const auto& task : *tasks) {
      // A task whose results cannot be read is left out; the others are still exported.
      auto listing = list_backtest_results(task.id);
      if (!listing) continue;
      results.insert(results.end(), std::make_move_iterator(listing->begin()), std::make_move_iterator(listing->end()));
    }
  }

  std::string text(results_header);
  for (const auto& result : results) text += result_line(result);
  return write_csv(output_path, text);
}

}  // namespace quorvex::db::local_db
