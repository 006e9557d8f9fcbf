// Backtest result rows: the 20-column selection, its row reader, and the result statements.
#include "db/local_db/results.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "db/local_db/row_reader.hpp"
#include "db/local_db/statement.hpp"

namespace quorvex::db::local_db {
namespace {

constexpr std::string_view result_columns =
    "SELECT id, task_id, cloud_id, iteration, parameters, profit, profit_percent, total_trades, win_rate, "
    "max_drawdown, drawdown_percent, sharpe_ratio, sortino_ratio, profit_factor, avg_profit_trade, avg_loss_trade, "
    "max_consecutive_wins, max_consecutive_losses, sync_status, created_at ";

std::string result_query(std::string_view rest) { return std::string(result_columns).append(rest); }

// Reads the current row of a 20-column result selection.
DbResult<LocalBacktestResult> map_backtest_result_row(const detail::Statement& row) {
  LocalBacktestResult r;
  detail::RowReader read;
  bool ok = read(row.int64(0), r.id) && read(row.int64(1), r.task_id) && read(row.optional_int64(2), r.cloud_id) &&
            read(row.int32(3), r.iteration) && read(row.text(4), r.parameters) && read(row.real(5), r.profit) &&
            read(row.real(6), r.profit_percent) && read(row.int32(7), r.total_trades) &&
            read(row.real(8), r.win_rate) && read(row.real(9), r.max_drawdown) &&
            read(row.real(10), r.drawdown_percent) && read(row.optional_real(11), r.sharpe_ratio) &&
            read(row.optional_real(12), r.sortino_ratio) && read(row.optional_real(13), r.profit_factor) &&
            read(row.optional_real(14), r.avg_profit_trade) && read(row.optional_real(15), r.avg_loss_trade) &&
            read(row.optional_int32(16), r.max_consecutive_wins) &&
            read(row.optional_int32(17), r.max_consecutive_losses) && read(row.text(18), r.sync_status) &&
            read(row.text(19), r.created_at);
  if (!ok) return std::unexpected(std::move(read.error()));
  return r;
}

}  // namespace

DbResult<std::int64_t> insert_backtest_result(const NewBacktestResult& r) {
  auto lock = lock_db();
  auto stmt = detail::Statement::prepare(
      lock.handle(),
      "INSERT INTO local_backtest_results (task_id, iteration, parameters, profit, total_trades, win_rate, "
      "max_drawdown, sharpe_ratio, profit_factor, profit_percent, drawdown_percent, sortino_ratio, avg_profit_trade, "
      "avg_loss_trade, max_consecutive_wins, max_consecutive_losses) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto bound = stmt->bind_all(r.task_id, r.iteration, r.parameters, r.profit, r.total_trades, r.win_rate,
                              r.max_drawdown, r.sharpe_ratio, r.profit_factor, r.profit_percent.value_or(0.0),
                              r.drawdown_percent.value_or(0.0), r.sortino_ratio, r.avg_profit_trade, r.avg_loss_trade,
                              r.max_consecutive_wins, r.max_consecutive_losses);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
  // Read under the same hold, so the id is this insert's and not another thread's.
  return sqlite3_last_insert_rowid(lock.handle());
}

DbResult<std::vector<LocalBacktestResult>> list_backtest_results(std::int64_t task_id) {
  // Ordered by iteration here rather than by SQLite's sorter, which copies every row once more:
  // rows come by id from the task index, and the worker stores them generation by generation,
  // so they are mostly in order already. Within an iteration they stay in id order.
  auto rows = detail::query_rows_counted("SELECT COUNT(*) FROM local_backtest_results WHERE task_id=?1",
                                         result_query("FROM local_backtest_results WHERE task_id=?1"),
                                         map_backtest_result_row, task_id);
  auto by_iteration = [](const LocalBacktestResult& a, const LocalBacktestResult& b) {
    return a.iteration < b.iteration;
  };
  if (rows && !std::is_sorted(rows->begin(), rows->end(), by_iteration)) {
    std::stable_sort(rows->begin(), rows->end(), by_iteration);
  }
  return rows;
}

DbResult<std::vector<LocalBacktestResult>> list_unsynced_backtest_results() {
  return detail::query_rows(result_query("FROM local_backtest_results WHERE sync_status='local'"),
                            map_backtest_result_row);
}

DbResult<void> update_backtest_sync_status(std::int64_t result_id, std::string_view sync_status) {
  return detail::run_statement("UPDATE local_backtest_results SET sync_status=?1 WHERE id=?2", sync_status, result_id);
}

}  // namespace quorvex::db::local_db
