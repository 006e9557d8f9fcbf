// The two CSV exports of the store: tasks, and backtest results of one task or of all tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quorvex::db::local_db {

// Writes the newest 1000 tasks to `output_path` (an existing folder). Returns `output_path`
// or the full error text.
std::expected<std::string, std::string> export_tasks_csv(const std::string& output_path);

// Writes the results of `task_id` when it is above 0, else those of the newest 1000 tasks.
// Returns `output_path` or the full error text.
std::expected<std::string, std::string> export_backtest_results_csv(std::optional<std::int64_t> task_id,
                                                                    const std::string& output_path);

}  // namespace quorvex::db::local_db
