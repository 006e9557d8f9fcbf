// Backtest results: the stored record, the values of a new result and the store operations on
// the local_backtest_results table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/local_db/database.hpp"

namespace quorvex::db::local_db {

// One stored backtest, fields in the order of the 20-column selection.
struct LocalBacktestResult {
  std::int64_t id = 0;
  std::int64_t task_id = 0;
  std::optional<std::int64_t> cloud_id;
  std::int32_t iteration = 0;
  std::string parameters;
  double profit = 0.0;
  double profit_percent = 0.0;
  std::int32_t total_trades = 0;
  double win_rate = 0.0;
  double max_drawdown = 0.0;
  double drawdown_percent = 0.0;
  std::optional<double> sharpe_ratio;
  std::optional<double> sortino_ratio;
  std::optional<double> profit_factor;
  std::optional<double> avg_profit_trade;
  std::optional<double> avg_loss_trade;
  std::optional<std::int32_t> max_consecutive_wins;
  std::optional<std::int32_t> max_consecutive_losses;
  std::string sync_status;
  std::string created_at;
};

// The values a new result is stored with, in insert order. `parameters` is the JSON text of
// the parameter set.
struct NewBacktestResult {
  std::int64_t task_id = 0;
  std::int32_t iteration = 0;
  std::string parameters;
  double profit = 0.0;
  std::int32_t total_trades = 0;
  double win_rate = 0.0;
  double max_drawdown = 0.0;
  std::optional<double> sharpe_ratio, profit_factor, profit_percent, drawdown_percent, sortino_ratio, avg_profit_trade,
      avg_loss_trade;
  std::optional<std::int32_t> max_consecutive_wins, max_consecutive_losses;
};

// The new row's id. A task id without a task is refused by the foreign key. An absent
// profit_percent or drawdown_percent is stored as 0, the column default, since every reader
// requires a number there.
DbResult<std::int64_t> insert_backtest_result(const NewBacktestResult& result);
// The task's results by iteration.
DbResult<std::vector<LocalBacktestResult>> list_backtest_results(std::int64_t task_id);
// Results whose sync status is "local", in id order.
DbResult<std::vector<LocalBacktestResult>> list_unsynced_backtest_results();
DbResult<void> update_backtest_sync_status(std::int64_t result_id, std::string_view sync_status);

}  // namespace quorvex::db::local_db
