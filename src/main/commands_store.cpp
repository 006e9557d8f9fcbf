// Commands of the local task store: each decodes its arguments in the command's declared
// order, runs the store operation and turns its outcome into the reply or the error text.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/local_db/csv_export.hpp"
#include "db/local_db/database.hpp"
#include "db/local_db/results.hpp"
#include "db/local_db/secrets.hpp"
#include "db/local_db/settings.hpp"
#include "db/local_db/tasks.hpp"
#include "main/commands.hpp"
#include "main/store_replies.hpp"

namespace quorvex {
namespace {

namespace store = db::local_db;
using dispatch::Answer;
using dispatch::Args;

using detail::answer;
using detail::answer_null;
using detail::plain_json;

// Shared by the list, search and unsynced commands, so the three answer in the same form.
constexpr auto task_list = [](const std::vector<store::LocalTask>& tasks) { return task_list_reply(tasks); };
// Shared by the two commands that list backtest results. The explicit return type converts the
// reply to an Answer inside the lambda.
constexpr auto result_list = [](const std::vector<store::LocalBacktestResult>& results) -> Answer {
  return backtest_results_reply(results);
};

}  // namespace

// Most handlers pass a prefix that is put before the store's error text with a colon and a space,
// while success carries the value alone. Commands that only write use answer_null, so their
// success is a null reply.
void register_store_commands(dispatch::Dispatcher& d) {
  d.add("local_db_init", [](const Args&) -> Answer { return answer_null(store::init_db(), "数据库初始化失败"); });

  d.add("local_create_task", [](const Args& a) -> Answer {
    // The record starts with its own defaults, and an absent optional argument leaves them alone:
    // without initialDeposit, optimizationAlgorithm and parameters the task gets 10000.0, genetic
    // and {}. A default is therefore changed in NewLocalTask, not here.
    store::NewLocalTask task;
    // Decoded one by one: the first failing argument in this order is the one reported.
    task.name = a.required<std::string>("name");
    task.ea_name = a.required<std::string>("eaName");
    if (auto v = a.optional<std::string>("eaFile")) task.ea_file = std::move(*v);
    task.symbol = a.required<std::string>("symbol");
    task.timeframe = a.required<std::string>("timeframe");
    task.param_ranges = a.required<std::string>("paramRanges");
    if (auto v = a.optional<std::string>("optimizationAlgorithm")) task.optimization_algorithm = std::move(*v);
    if (auto v = a.optional<std::string>("optimizationConfig")) task.optimization_config = std::move(*v);
    if (auto v = a.optional<std::string>("description")) task.description = std::move(*v);
    if (auto v = a.optional<std::string>("dateFrom")) task.date_from = std::move(*v);
    if (auto v = a.optional<std::string>("dateTo")) task.date_to = std::move(*v);
    if (auto v = a.optional<double>("initialDeposit")) task.initial_deposit = *v;
    if (auto v = a.optional<std::string>("parameters")) task.parameters = std::move(*v);
    if (auto v = a.optional<bool>("aiEnhanced")) task.ai_enhanced = *v;
    // Assigned directly, unlike the fields above, because the field is itself optional and has no
    // default to preserve.
    task.llm_provider = a.optional<std::string>("llmProvider");
    // On success the reply is the new task's id as a bare number.
    return answer(store::create_task(task), "创建任务失败", plain_json);
  });

  d.add("local_get_task", [](const Args& a) -> Answer {
    auto task_id = a.required<std::int64_t>("taskId");
    // An unknown id is not an error: the reply is null, and the error text is kept for a query
    // that fails. Wrapping null in json gives both branches of the conditional one type.
    return answer(store::get_task(task_id), "获取任务详情失败",
                  [](const std::optional<store::LocalTask>& task) { return task ? task_reply(*task) : json(nullptr); });
  });

  d.add("local_list_tasks", [](const Args& a) -> Answer {
    auto limit = a.optional<std::int64_t>("limit");
    auto offset = a.optional<std::int64_t>("offset");
    // The defaults give the 50 newest tasks. They replace absent arguments only: a limit of 0 asks
    // for no rows, and a negative one is passed on and means no limit.
    return answer(store::list_tasks(limit.value_or(50), offset.value_or(0)), "获取任务列表失败", task_list);
  });

  d.add("local_delete_task", [](const Args& a) -> Answer {
    auto task_id = a.required<std::int64_t>("taskId");
    // Deleting an id that does not exist also answers null, so the reply does not tell whether a
    // task was removed.
    return answer_null(store::delete_task(task_id), "删除任务失败");
  });

  // Writes the whole run state and not just the status. A call without bestProfit or
  // bestParameters stores NULL over the earlier value, so callers have to send the current best
  // values each time.
  d.add("local_update_task_status", [](const Args& a) -> Answer {
    auto task_id = a.required<std::int64_t>("taskId");
    auto status = a.required<std::string>("status");
    auto progress = a.required<std::int32_t>("progress");
    auto current_iteration = a.required<std::int32_t>("currentIteration");
    auto best_profit = a.optional<double>("bestProfit");
    auto best_parameters = a.optional<std::string>("bestParameters");
    return answer_null(store::update_task_progress(task_id, status, progress, current_iteration, best_profit,
                                                   std::move(best_parameters)),
                       "更新任务状态失败");
  });

  d.add("local_update_task_cloud_id", [](const Args& a) -> Answer {
    auto task_id = a.required<std::int64_t>("taskId");
    auto cloud_id = a.required<std::int64_t>("cloudId");
    // This also marks the task synced, so no call to local_update_task_sync_status is needed
    // afterwards.
    return answer_null(store::update_task_cloud_id(task_id, cloud_id), "更新云端ID失败");
  });

  d.add("local_update_task_sync_status", [](const Args& a) -> Answer {
    auto task_id = a.required<std::int64_t>("taskId");
    auto sync_status = a.required<std::string>("syncStatus");
    // The status text is not checked against a list of known values before it is stored.
    return answer_null(store::update_task_sync_status(task_id, sync_status), "更新任务同步状态失败");
  });

  d.add("local_get_task_count",
        [](const Args&) -> Answer { return answer(store::task_count(), "获取任务数量失败", plain_json); });

  d.add("local_get_task_stats", [](const Args&) -> Answer {
    return answer(store::task_stats(), "获取任务统计失败", [](const store::TaskStats& s) {
      // An explicit object makes an empty store answer {} for this member instead of null.
      json by_status = json::object();
      // The query groups by status, so each text occurs once and no count overwrites another.
      for (const auto& [status, n] : s.by_status) by_status[status] = n;
      // All four keys are present in each reply. With no tasks it is total 0, an empty by_status
      // and null for both best values; tasks without a usable profit change only the first two.
      return json{{"total", s.total},
                  {"by_status", std::move(by_status)},
                  {"best_profit", s.best_profit ? json(*s.best_profit) : json(nullptr)},
                  {"best_task_id", s.best_task_id ? json(*s.best_task_id) : json(nullptr)}};
    });
  });

  d.add("local_search_tasks", [](const Args& a) -> Answer {
    auto text = a.required<std::string>("text");
    auto limit = a.optional<std::int64_t>("limit");
    // The default matches local_list_tasks, but there is no offset here: matches beyond the limit
    // are reached only with a larger limit or a negative one.
    return answer(store::search_tasks(text, limit.value_or(50)), "搜索任务失败", task_list);
  });

  d.add("local_get_unsynced_tasks",
        [](const Args&) -> Answer { return answer(store::list_unsynced_tasks(), "获取未同步任务失败", task_list); });

  d.add("local_create_backtest_result", [](const Args& a) -> Answer {
    // The first seven arguments are required. The other nine go into optional fields, which keeps
    // a figure that was not supplied apart from a real zero.
    store::NewBacktestResult r;
    r.task_id = a.required<std::int64_t>("taskId");
    r.iteration = a.required<std::int32_t>("iteration");
    r.parameters = a.required<std::string>("parameters");
    r.profit = a.required<double>("profit");
    r.total_trades = a.required<std::int32_t>("totalTrades");
    r.win_rate = a.required<double>("winRate");
    r.max_drawdown = a.required<double>("maxDrawdown");
    r.sharpe_ratio = a.optional<double>("sharpeRatio");
    r.profit_factor = a.optional<double>("profitFactor");
    r.profit_percent = a.optional<double>("profitPercent");
    r.drawdown_percent = a.optional<double>("drawdownPercent");
    r.sortino_ratio = a.optional<double>("sortinoRatio");
    r.avg_profit_trade = a.optional<double>("avgProfitTrade");
    r.avg_loss_trade = a.optional<double>("avgLossTrade");
    r.max_consecutive_wins = a.optional<std::int32_t>("maxConsecutiveWins");
    r.max_consecutive_losses = a.optional<std::int32_t>("maxConsecutiveLosses");
    return answer(store::insert_backtest_result(r), "保存回测结果失败", plain_json);
  });

  d.add("local_list_backtest_results", [](const Args& a) -> Answer {
    auto task_id = a.required<std::int64_t>("taskId");
    // The id is the task's, while local_update_backtest_sync_status below takes the id of a single
    // result.
    return answer(store::list_backtest_results(task_id), "获取回测结果失败", result_list);
  });

  d.add("local_update_backtest_sync_status", [](const Args& a) -> Answer {
    auto result_id = a.required<std::int64_t>("resultId");
    auto sync_status = a.required<std::string>("syncStatus");
    return answer_null(store::update_backtest_sync_status(result_id, sync_status), "更新回测同步状态失败");
  });

  d.add("local_get_unsynced_backtest_results", [](const Args&) -> Answer {
    // No task id is taken, so the selection is not tied to one task.
    return answer(store::list_unsynced_backtest_results(), "获取未同步回测结果失败", result_list);
  });

  d.add("local_get_setting", [](const Args& a) -> Answer {
    auto key = a.required<std::string>("key");
    // json_optional is a template, so its type has to be written out when it is passed as a
    // function.
    return answer(store::get_setting(key), "获取设置失败", json_optional<std::string>);
  });

  d.add("local_set_setting", [](const Args& a) -> Answer {
    auto key = a.required<std::string>("key");
    auto value = a.required<std::string>("value");
    return answer_null(store::set_setting(key, value), "保存设置失败");
  });

  // From here to the end the handlers use the form of answer without a prefix, so an error reaches
  // the caller exactly as the store words it.
  d.add("protect_secret", [](const Args& a) -> Answer {
    auto text = a.required<std::string>("text");
    return answer(store::protect_secret(text), plain_json);
  });

  d.add("unprotect_secret", [](const Args& a) -> Answer {
    auto text = a.required<std::string>("text");
    return answer(store::unprotect_secret(text), plain_json);
  });

  d.add("export_tasks_csv", [](const Args& a) -> Answer {
    auto output_path = a.required<std::string>("outputPath");
    return answer(store::export_tasks_csv(output_path), plain_json);
  });

  d.add("export_backtest_results_csv", [](const Args& a) -> Answer {
    auto task_id = a.optional<std::int64_t>("taskId");
    auto output_path = a.required<std::string>("outputPath");
    return answer(store::export_backtest_results_csv(task_id, output_path), plain_json);
  });
}

}  // namespace quorvex
