// Replies of the store commands: task and backtest-result records as the pages receive them,
// keys in the records' field order, absent values and non-finite floats as null.
#pragma once

#include <vector>

#include "common/json.hpp"
#include "db/local_db/results.hpp"
#include "db/local_db/tasks.hpp"
#include "main/dispatch/dispatcher.hpp"

namespace quorvex {

// The 27 task fields as one object.
json task_reply(const db::local_db::LocalTask& task);
// A JSON array of task objects in list order.
json task_list_reply(const std::vector<db::local_db::LocalTask>& tasks);

// The 20 result fields as one object.
json backtest_result_reply(const db::local_db::LocalBacktestResult& result);
// A JSON array of result objects in list order, written straight to text (listings run to
// hundreds of thousands of rows); the same text dump_json gives for the array of objects.
dispatch::JsonText backtest_results_reply(const std::vector<db::local_db::LocalBacktestResult>& results);

}  // namespace quorvex
