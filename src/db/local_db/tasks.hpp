// Optimisation tasks: the stored record, the values of a new task and the store operations on
// the local_tasks table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/local_db/database.hpp"

namespace quorvex::db::local_db {

// One row of local_tasks, fields in table order.
struct LocalTask {
  std::int64_t id = 0;
  std::optional<std::int64_t> cloud_id;
  std::string name;
  std::string description;
  std::string ea_name;
  std::string ea_file;
  std::string symbol;
  std::string timeframe;
  std::string date_from;
  std::string date_to;
  double initial_deposit = 0.0;
  std::string parameters;
  std::string param_ranges;
  std::string optimization_algorithm;
  std::string optimization_config;
  std::string status;
  std::int32_t progress = 0;
  std::int32_t current_iteration = 0;
  std::int32_t total_iterations = 0;
  std::optional<double> best_profit;
  std::optional<std::string> best_parameters;
  std::optional<std::string> error_message;
  bool ai_enhanced = false;
  std::optional<std::string> llm_provider;
  std::string sync_status;
  std::string created_at;
  std::string updated_at;
};

// The values a new task is stored with, in insert order; members default to what an absent
// command argument means.
struct NewLocalTask {
  std::string name;
  std::string description;
  std::string ea_name;
  std::string ea_file;
  std::string symbol;
  std::string timeframe;
  std::string date_from;
  std::string date_to;
  double initial_deposit = 10000.0;
  std::string parameters = "{}";
  std::string param_ranges;
  std::string optimization_algorithm = "genetic";
  std::string optimization_config = "{}";
  bool ai_enhanced = false;
  std::optional<std::string> llm_provider;
};

// Newest first by creation time, and among tasks created in the same second the later one first
// (higher id). A negative limit means no limit.
DbResult<std::vector<LocalTask>> list_tasks(std::int64_t limit, std::int64_t offset);
// None when no task has that id.
DbResult<std::optional<LocalTask>> get_task(std::int64_t task_id);
// The new task's id.
DbResult<std::int64_t> create_task(const NewLocalTask& task);
// Removes the task's backtest results, then the task; an unknown id changes nothing.
DbResult<void> delete_task(std::int64_t task_id);
DbResult<std::int64_t> task_count();
// Tasks whose sync status is "local" or "modified", in id order.
DbResult<std::vector<LocalTask>> list_unsynced_tasks();

// Figures over every stored task: the count per status and the largest real best profit (the
// engine's "nothing succeeded yet" value, the lowest finite double, is none).
struct TaskStats {
  std::int64_t total = 0;
  std::vector<std::pair<std::string, std::int64_t>> by_status;  // status text -> count, by text
  std::optional<double> best_profit;
  std::optional<std::int64_t> best_task_id;  // the task holding best_profit (the newest on a tie)
};
DbResult<TaskStats> task_stats();

// Tasks whose name or EA name contains `text` (case-insensitive for ASCII; `%`, `_` and `\` are
// plain characters), or whose id is `text`; newest first, at most `limit` (negative: no limit).
DbResult<std::vector<LocalTask>> search_tasks(std::string_view text, std::int64_t limit);

// Writes a task's run state (status, progress, iteration, best values) and moves updated_at;
// absent best values are stored as NULL.
DbResult<void> update_task_progress(std::int64_t task_id, std::string_view status, std::int32_t progress,
                                    std::int32_t current_iteration, std::optional<double> best_profit,
                                    std::optional<std::string> best_parameters);
// Sets (or, with none, clears) the reason a task's run failed; does not move updated_at.
DbResult<void> update_task_error_message(std::int64_t task_id, std::optional<std::string> message);
// Records the cloud copy's id and marks the task "synced".
DbResult<void> update_task_cloud_id(std::int64_t task_id, std::int64_t cloud_id);
DbResult<void> update_task_sync_status(std::int64_t task_id, std::string_view sync_status);

}  // namespace quorvex::db::local_db
