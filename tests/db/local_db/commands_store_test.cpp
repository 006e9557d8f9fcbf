// The store commands through the dispatcher: argument decoding order and kinds, replies,
// and the error prefixes of every command.
#include <gtest/gtest.h>

#include <memory>

#include "db/local_db/store_fixture.hpp"
#include "main/commands.hpp"
#include "support/null_event_sink.hpp"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using db::local_db::testing::StoreTest;

using testing::NullSink;

// What the reply callback received. ok starts as false, so a command that has not replied looks
// like a failure with a null value.
struct Outcome {
  bool ok = false;
  json value;
};

// Sends commands through a real dispatcher on top of StoreTest. The tables are not created here: a
// test that needs them calls local_db_init first, and DatabaseErrorsCarryTheCommandsPrefix depends
// on leaving that call out.
class StoreCommandsTest : public StoreTest {
 protected:
  StoreCommandsTest() : m_dispatcher({m_sink, m_runtime}) { register_store_commands(m_dispatcher); }

  // Invokes one command and returns what its reply stored. The result is read as soon as invoke
  // returns, so this suits commands that reply before then; a later reply would leave the caller
  // with the default failure.
  Outcome call(std::string name, json args = json::object()) {
    // Shared with the callback, which holds its own reference, so the target of a reply stays
    // alive even if the callback outlives this call.
    auto out = std::make_shared<Outcome>();
    m_dispatcher.invoke({std::move(name), std::move(args), nullptr, dispatch::Reply([out](bool ok, const json& v) {
                           out->ok = ok;
                           out->value = v;
                         })});
    return *out;
  }

  // The reply of a command that must succeed.
  json ok(std::string name, json args = json::object()) {
    // name is copied rather than moved because the failure message below still prints it.
    Outcome out = call(name, std::move(args));
    EXPECT_TRUE(out.ok) << name << ": " << out.value.dump();
    return out.value;
  }

  // The error text of a command that must fail.
  std::string fails(std::string name, json args = json::object()) {
    Outcome out = call(name, std::move(args));
    EXPECT_FALSE(out.ok) << name << ": " << out.value.dump();
    // An error that is not a string comes back as its JSON text, so the caller's comparison fails
    // with something readable instead of get throwing.
    return out.value.is_string() ? out.value.get<std::string>() : out.value.dump();
  }

  // Enough keys for a create to succeed, with the optional ones left out so that their defaults
  // apply. Arguments use camelCase while the stored rows answer in snake_case: eaName is read back
  // as ea_name.
  static json task_args(std::string name = "t") {
    return {{"name", std::move(name)},
            {"eaName", "MyEA"},
            {"symbol", "EURUSD"},
            {"timeframe", "H1"},
            {"paramRanges", R"({"Lots":["0.1","0.2"]})"}};
  }

  // Enough keys for one result of the given task. The task must exist, or the foreign key refuses
  // the insert. sharpeRatio, profitFactor and the other optional figures are left out, so they
  // read back as null.
  static json result_args(std::int64_t task, std::int32_t iteration = 0) {
    return {{"taskId", task},      {"iteration", iteration}, {"parameters", R"({"Lots":"0.1"})"},
            {"profit", 100},       {"totalTrades", 10},      {"winRate", 62.5},
            {"maxDrawdown", 20.5}, {"profitPercent", 1.0},   {"drawdownPercent", 0.2}};
  }

  // Members are built in this order and destroyed in reverse, so the sink and the runtime handed
  // to the dispatcher exist before it and are still there while it is destroyed.
  NullSink m_sink;
  TaskRuntime m_runtime;
  dispatch::Dispatcher m_dispatcher;
};

TEST_F(StoreCommandsTest, EveryStoreCommandIsServed) {
  for (const char* name : {"local_db_init",
                           "local_create_task",
                           "local_get_task",
                           "local_list_tasks",
                           "local_delete_task",
                           "local_update_task_status",
                           "local_update_task_cloud_id",
                           "local_update_task_sync_status",
                           "local_get_task_count",
                           "local_get_unsynced_tasks",
                           "local_get_task_stats",
                           "local_search_tasks",
                           "local_create_backtest_result",
                           "local_list_backtest_results",
                           "local_update_backtest_sync_status",
                           "local_get_unsynced_backtest_results",
                           "local_get_setting",
                           "local_set_setting",
                           "export_tasks_csv",
                           "export_backtest_results_csv",
                           "protect_secret",
                           "unprotect_secret"}) {
    EXPECT_TRUE(m_dispatcher.serves(name)) << name;
  }
  // The loop catches a command that is missing and this count catches one that was added without
  // being listed, so a new store command needs both its name above and a higher number here.
  EXPECT_EQ(m_dispatcher.names().size(), 22u);
}

TEST_F(StoreCommandsTest, DbInitRepliesNullAndReportsASchemaFailure) {
  EXPECT_EQ(ok("local_db_init"), json(nullptr));
  EXPECT_EQ(ok("local_db_init"), json(nullptr));
  ASSERT_TRUE(db::local_db::init_db().has_value());
  // The view takes the table's name, and SQLite refuses an index on a view, so init fails at that
  // step. The index is dropped first because a rename would carry it along, under its own name, to
  // old_tasks.
  exec(
      "DROP INDEX idx_tasks_status; ALTER TABLE local_tasks RENAME TO old_tasks; "
      "CREATE VIEW local_tasks AS SELECT 1 AS status, 2 AS cloud_id");
  EXPECT_EQ(fails("local_db_init"), "数据库初始化失败: views may not be indexed");
}

TEST_F(StoreCommandsTest, CreateWithTheRequiredKeysAndReadItBack) {
  ok("local_db_init");
  json id = ok("local_create_task", task_args("first"));
  // Ids start at 1 in a new store. Other tests rely on this when they pass taskId 1 without
  // reading the reply of the create.
  EXPECT_EQ(id, json(1));
  // JSON numbers compare by value, so json(1) would also equal 1.0; the type needs a check of its
  // own.
  EXPECT_TRUE(id.is_number_integer());
  json task = ok("local_get_task", {{"taskId", 1}});
  ASSERT_TRUE(task.is_object());
  // Taken before the lookups below, because operator[] on a non-const object adds a missing key as
  // null and would change the size. A column added to the reply must raise this number.
  EXPECT_EQ(task.size(), 27u);
  // With alphabetically sorted keys ai_enhanced would come first, so id in front shows that the
  // keys keep the order in which the row was written.
  EXPECT_EQ(task.begin().key(), "id");
  EXPECT_EQ(task["name"], "first");
  EXPECT_EQ(task["ea_file"], "");
  EXPECT_EQ(task["initial_deposit"], json(10000.0));
  // parameters and param_ranges travel as JSON text inside a string, not as nested objects, so
  // they are compared character by character.
  EXPECT_EQ(task["parameters"], "{}");
  EXPECT_EQ(task["param_ranges"], R"({"Lots":["0.1","0.2"]})");
  EXPECT_EQ(task["optimization_algorithm"], "genetic");
  EXPECT_EQ(task["status"], "pending");
  EXPECT_EQ(task["ai_enhanced"], json(false));
  EXPECT_TRUE(task["llm_provider"].is_null());
  EXPECT_TRUE(task["best_profit"].is_null());
  EXPECT_EQ(task["sync_status"], "local");
}

TEST_F(StoreCommandsTest, CreateTakesEveryOptionalKey) {
  ok("local_db_init");
  json args = task_args();
  // update merges at the top level: the required keys from task_args stay and these are added.
  // initialDeposit is deliberately a whole number, since an integer must be accepted where a
  // floating value is stored.
  args.update({{"eaFile", "a/b.ex5"},
               {"optimizationAlgorithm", "pso"},
               {"optimizationConfig", R"({"x":1})"},
               {"description", "desc"},
               {"dateFrom", "2024.01.01"},
               {"dateTo", "2024.02.01"},
               {"initialDeposit", 5000},
               {"parameters", R"({"Lots":"1"})"},
               {"aiEnhanced", true},
               {"llmProvider", "claude"}});
  ok("local_create_task", args);
  json task = ok("local_get_task", {{"taskId", 1}});
  EXPECT_EQ(task["ea_file"], "a/b.ex5");
  EXPECT_EQ(task["optimization_algorithm"], "pso");
  EXPECT_EQ(task["optimization_config"], R"({"x":1})");
  EXPECT_EQ(task["description"], "desc");
  EXPECT_EQ(task["date_from"], "2024.01.01");
  EXPECT_EQ(task["date_to"], "2024.02.01");
  EXPECT_EQ(task["initial_deposit"], json(5000.0));
  EXPECT_EQ(task["parameters"], R"({"Lots":"1"})");
  EXPECT_EQ(task["ai_enhanced"], json(true));
  EXPECT_EQ(task["llm_provider"], "claude");
}

// Arguments are decoded one after another and the first failure becomes the reply. A case with two
// faulty keys therefore shows which of them is decoded first.
TEST_F(StoreCommandsTest, ArgumentFailuresFollowTheDecodingOrder) {
  ok("local_db_init");
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // Both keys are missing and the error names name, so name is decoded before symbol.
  json no_name_no_symbol = task_args();
  no_name_no_symbol.erase("name");
  no_name_no_symbol.erase("symbol");
  // The text "true" is not converted to a boolean, and an optional key with the wrong type is an
  // error rather than a reason to use the default.
  json ai_text = task_args();
  ai_text["aiEnhanced"] = "true";
  // eaFile has the wrong type and symbol is missing. The error is about eaFile, so this optional
  // key is decoded before the required symbol.
  json bad_file_and_symbol = task_args();
  bad_file_and_symbol.erase("symbol");
  bad_file_and_symbol["eaFile"] = 3;
  // profit has the wrong type and taskId is missing. The error names taskId, so the wrong profit
  // is not reached.
  json result_bad_profit = result_args(1);
  result_bad_profit["profit"] = "100";
  result_bad_profit.erase("taskId");
  // Key names are case-sensitive: taskid leaves taskId missing. Null for a required key is a wrong
  // type, not a missing key. For an i32, 3000000000 lies above 2147483647 and is an invalid value,
  // while 50.5 is an invalid type. Even 1.0 is refused as an i64. In the export with a null
  // taskId, that optional key counts as absent, so decoding goes on and stops at the missing
  // outputPath.
  const Case cases[] = {
      {"local_get_task", json::object(),
       "invalid args `taskId` for command `local_get_task`: command local_get_task missing required key taskId"},
      {"local_get_task",
       {{"taskid", 1}},
       "invalid args `taskId` for command `local_get_task`: command local_get_task missing required key taskId"},
      {"local_get_task",
       {{"taskId", nullptr}},
       "invalid args `taskId` for command `local_get_task`: invalid type: null, expected i64"},
      {"local_get_task",
       {{"taskId", "5"}},
       "invalid args `taskId` for command `local_get_task`: invalid type: string \"5\", expected i64"},
      {"local_create_task", no_name_no_symbol,
       "invalid args `name` for command `local_create_task`: command local_create_task missing required key name"},
      {"local_create_task", bad_file_and_symbol,
       "invalid args `eaFile` for command `local_create_task`: invalid type: integer `3`, expected a string"},
      {"local_create_task", ai_text,
       "invalid args `aiEnhanced` for command `local_create_task`: invalid type: string \"true\", expected a boolean"},
      {"local_list_tasks",
       {{"limit", "50"}},
       "invalid args `limit` for command `local_list_tasks`: invalid type: string \"50\", expected i64"},
      {"local_update_task_status",
       {{"taskId", 1}, {"status", "running"}, {"progress", 3000000000LL}, {"currentIteration", 0}},
       "invalid args `progress` for command `local_update_task_status`: invalid value: integer `3000000000`, expected "
       "i32"},
      {"local_update_task_status",
       {{"taskId", 1}, {"status", "running"}, {"progress", 50.5}, {"currentIteration", 0}},
       "invalid args `progress` for command `local_update_task_status`: invalid type: floating point `50.5`, expected "
       "i32"},
      {"local_create_backtest_result", result_bad_profit,
       "invalid args `taskId` for command `local_create_backtest_result`: command local_create_backtest_result missing "
       "required key taskId"},
      {"export_backtest_results_csv",
       {{"taskId", 1.0}},
       "invalid args `taskId` for command `export_backtest_results_csv`: invalid type: floating point `1.0`, expected "
       "i64"},
      {"export_backtest_results_csv",
       {{"taskId", nullptr}},
       "invalid args `outputPath` for command `export_backtest_results_csv`: command export_backtest_results_csv "
       "missing required key outputPath"},
      {"local_set_setting",
       {{"key", "k"}, {"value", nullptr}},
       "invalid args `value` for command `local_set_setting`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  // Still zero tasks, so none of the refused create calls wrote a row before failing.
  EXPECT_EQ(ok("local_get_task_count"), json(0));
}

TEST_F(StoreCommandsTest, NullOptionalsCountAsAbsentAndExtraKeysAreIgnored) {
  ok("local_db_init");
  json args = task_args();
  // The three nulls must give the same row as leaving the keys out: ai_enhanced false, a deposit
  // of 10000 and no provider. The unknown key must not make the call fail.
  args.update({{"aiEnhanced", nullptr}, {"initialDeposit", nullptr}, {"llmProvider", nullptr}, {"unknown", 1}});
  ok("local_create_task", args);
  json task = ok("local_get_task", {{"taskId", 1}, {"extra", "x"}});
  EXPECT_EQ(task["ai_enhanced"], json(false));
  EXPECT_EQ(task["initial_deposit"], json(10000.0));
  // The count takes no taskId, so the extra key does not filter: the one task is counted although
  // its id is not 7.
  EXPECT_EQ(ok("local_get_task_count", {{"taskId", 7}}), json(1));
  // An id without a row is a success with a null reply, not an error, so callers have to look at
  // the value.
  EXPECT_EQ(ok("local_get_task", {{"taskId", 2}}), json(nullptr));
}

TEST_F(StoreCommandsTest, ListDefaultsToFiftyNewestFirst) {
  ok("local_db_init");
  // Five more than the default limit of 50, so the cut-off shows.
  for (int i = 0; i < 55; ++i) ok("local_create_task", task_args("t" + std::to_string(i)));
  // Puts the creation times one minute apart by id, so the order does not depend on how quickly
  // the rows were made. Id 55 becomes the newest, and the default fifty run from 55 down to 6.
  exec("UPDATE local_tasks SET created_at = datetime('2024-01-01', '+' || id || ' minutes')");
  json list = ok("local_list_tasks");
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["id"], json(55));
  EXPECT_EQ(list[49]["id"], json(6));
  // A negative limit means no limit, as in SQLite's LIMIT.
  EXPECT_EQ(ok("local_list_tasks", {{"limit", -1}}).size(), 55u);
  // Skipping 53 of 55 rows, newest first, leaves ids 2 and 1, so the last entry of the page is id
  // 1.
  json page = ok("local_list_tasks", {{"limit", 2}, {"offset", 53}, {"unused", true}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1]["id"], json(1));
  EXPECT_EQ(ok("local_get_task_count"), json(55));
}

// Past the list's first page the figures still cover every task.
TEST_F(StoreCommandsTest, StatsCoverEveryTaskAndSkipTheNoBestValue) {
  ok("local_db_init");
  EXPECT_EQ(ok("local_get_task_stats"),
            (json{{"total", 0}, {"by_status", json::object()}, {"best_profit", nullptr}, {"best_task_id", nullptr}}));
  // More than two default pages, so figures worked out from a listed page would come out too
  // small.
  for (int i = 0; i < 120; ++i) ok("local_create_task", task_args("t" + std::to_string(i)));
  exec("UPDATE local_tasks SET created_at = datetime('2024-01-01', '+' || id || ' minutes')");
  // The best is on the oldest task, far beyond the newest fifty; a running task holds the marker.
  exec("UPDATE local_tasks SET status = 'completed', best_profit = id WHERE id <= 60");
  // Must follow the update above, which gave each completed task its own id as best_profit. Those
  // reach at most 60, so 9000.5 on id 1 is the highest.
  exec("UPDATE local_tasks SET best_profit = 9000.5 WHERE id = 1");
  // The number is the lowest finite double, stored here for a task that has no best value yet. It
  // must not appear as the best profit.
  exec("UPDATE local_tasks SET status = 'running', best_profit = -1.7976931348623157e308 WHERE id = 120");
  // Ids 1 to 60 are completed and 120 is running, which leaves 61 to 119, or 59 tasks, pending.
  EXPECT_EQ(ok("local_get_task_stats"), (json{{"total", 120},
                                              {"by_status", {{"completed", 60}, {"pending", 59}, {"running", 1}}},
                                              {"best_profit", 9000.5},
                                              {"best_task_id", 1}}));
}

TEST_F(StoreCommandsTest, SearchFindsAnyTaskByNameEaOrIdWithLikeCharactersPlain) {
  ok("local_db_init");
  // The names run from "run 0" to "run 79" with ids 1 to 80, so a name's number is one below its
  // id. The Gold task then gets id 81.
  for (int i = 0; i < 80; ++i) ok("local_create_task", task_args("run " + std::to_string(i)));
  ok("local_create_task", task_args("Gold 100%_x"));
  exec("UPDATE local_tasks SET created_at = datetime('2024-01-01', '+' || id || ' minutes')");
  // Keeps the order of the reply, so the comparisons below check the sorting as well as the
  // matches.
  auto names = [&](const json& args) {
    std::vector<std::string> out;
    for (const auto& t : ok("local_search_tasks", args)) out.push_back(t["name"]);
    return out;
  };
  // Upper case in the search text matches lower-case names. The text may stand anywhere in the
  // name, so "run 3" matches along with 30 to 39, newest first.
  EXPECT_EQ(names({{"text", "RUN 3"}}),
            (std::vector<std::string>{"run 39", "run 38", "run 37", "run 36", "run 35", "run 34", "run 33", "run 32",
                                      "run 31", "run 30", "run 3"}));
  EXPECT_EQ(names({{"text", "run 0"}}), (std::vector<std::string>{"run 0"}));
  // As LIKE wildcards these two characters would match any name that is not empty. Taken as plain
  // text they are found in the Gold name alone.
  EXPECT_EQ(names({{"text", "%_"}}), (std::vector<std::string>{"Gold 100%_x"}));
  EXPECT_EQ(names({{"text", "_"}}), (std::vector<std::string>{"Gold 100%_x"}));
  // Of the names that contain a 2, "run 72" is the newest, and the limit is applied after sorting.
  EXPECT_EQ(names({{"text", "2"}, {"limit", 1}}), (std::vector<std::string>{"run 72"}));
  // No name contains 81, as the runs end at 79, so this match comes from the id.
  EXPECT_EQ(names({{"text", "81"}}), (std::vector<std::string>{"Gold 100%_x"}));
  // Same limit rules as the list: -1 returns all 80 runs, and without a limit the next call stops
  // at 50.
  EXPECT_EQ(ok("local_search_tasks", {{"text", "run"}, {"limit", -1}}).size(), 80u);
  EXPECT_EQ(ok("local_search_tasks", {{"text", "run"}}).size(), 50u);
}

TEST_F(StoreCommandsTest, StatusCloudAndSyncWrites) {
  ok("local_db_init");
  ok("local_create_task", task_args());
  // Uses both ends of the i32 range, which must pass the decoder and come back unchanged. The
  // value just past the range is refused in the same way as the 3000000000 above.
  EXPECT_EQ(ok("local_update_task_status", {{"taskId", 1},
                                            {"status", "running"},
                                            {"progress", 2147483647},
                                            {"currentIteration", -2147483648LL},
                                            {"bestProfit", 10},
                                            {"bestParameters", R"({"a":"1"})"}}),
            json(nullptr));
  json task = ok("local_get_task", {{"taskId", 1}});
  EXPECT_EQ(task["progress"], json(2147483647));
  EXPECT_EQ(task["current_iteration"], json(-2147483648LL));
  EXPECT_EQ(task["best_profit"], json(10.0));
  EXPECT_EQ(task["best_parameters"], R"({"a":"1"})");

  // Leaving out bestProfit and bestParameters clears what the previous update stored. A caller
  // that wants to keep them has to send them again with each status update.
  ok("local_update_task_status", {{"taskId", 1}, {"status", "paused"}, {"progress", 5}, {"currentIteration", 1}});
  task = ok("local_get_task", {{"taskId", 1}});
  EXPECT_TRUE(task["best_profit"].is_null());
  EXPECT_TRUE(task["best_parameters"].is_null());
  // Updating a task that does not exist still replies null, so the reply does not tell whether a
  // row was changed.
  EXPECT_EQ(
      ok("local_update_task_status", {{"taskId", 404}, {"status", "x"}, {"progress", 0}, {"currentIteration", 0}}),
      json(nullptr));

  // A new task starts as "local", which counts as unsynced, and the status updates above have not
  // changed that.
  EXPECT_EQ(ok("local_get_unsynced_tasks").size(), 1u);
  // Storing the cloud id also marks the task as synced, so it leaves the unsynced list without a
  // separate sync update.
  EXPECT_EQ(ok("local_update_task_cloud_id", {{"taskId", 1}, {"cloudId", 77}}), json(nullptr));
  task = ok("local_get_task", {{"taskId", 1}});
  EXPECT_EQ(task["cloud_id"], json(77));
  EXPECT_EQ(task["sync_status"], "synced");
  EXPECT_EQ(ok("local_get_unsynced_tasks"), json::array());
  // "modified" counts as unsynced just like "local", so the task returns to the list although it
  // already has a cloud id.
  EXPECT_EQ(ok("local_update_task_sync_status", {{"taskId", 1}, {"syncStatus", "modified"}}), json(nullptr));
  json unsynced = ok("local_get_unsynced_tasks");
  ASSERT_EQ(unsynced.size(), 1u);
  EXPECT_EQ(unsynced[0]["sync_status"], "modified");
}

TEST_F(StoreCommandsTest, DeleteRemovesTheTaskAndItsResults) {
  ok("local_db_init");
  ok("local_create_task", task_args());
  ok("local_create_backtest_result", result_args(1));
  // A result row refers to the task, so both have to go. The error cases further down name
  // local_backtest_results for this command, which shows that it turns to the results before the
  // task.
  EXPECT_EQ(ok("local_delete_task", {{"taskId", 1}}), json(nullptr));
  EXPECT_EQ(ok("local_get_task", {{"taskId", 1}}), json(nullptr));
  EXPECT_EQ(ok("local_list_backtest_results", {{"taskId", 1}}), json::array());
  // Deleting a task that is already gone is a success as well, so a repeated delete does no harm.
  EXPECT_EQ(ok("local_delete_task", {{"taskId", 1}}), json(nullptr));
}

TEST_F(StoreCommandsTest, BacktestResultsRoundTrip) {
  ok("local_db_init");
  ok("local_create_task", task_args());
  // Iteration 2 is stored before iteration 0, so ids and iterations run in opposite directions.
  // The list must follow the iteration, which puts result 2 in front of result 1.
  json args = result_args(1, 2);
  args.update({{"sharpeRatio", 1.25}, {"profitFactor", 1.8}});
  EXPECT_EQ(ok("local_create_backtest_result", args), json(1));
  EXPECT_EQ(ok("local_create_backtest_result", result_args(1, 0)), json(2));
  json list = ok("local_list_backtest_results", {{"taskId", 1}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["iteration"], json(0));
  // This is result 1, the one with the optional ratios. The reference is const, so a lookup cannot
  // add keys to the row.
  const json& r = list[1];
  EXPECT_EQ(r.size(), 20u);
  EXPECT_EQ(r["profit"], json(100.0));
  EXPECT_EQ(r["sharpe_ratio"], json(1.25));
  EXPECT_EQ(r["profit_factor"], json(1.8));
  // None of these was among the arguments. The row still carries their keys, with null as the
  // value.
  for (const char* key : {"cloud_id", "sortino_ratio", "avg_profit_trade", "avg_loss_trade", "max_consecutive_wins",
                          "max_consecutive_losses"}) {
    EXPECT_TRUE(r[key].is_null()) << key;
  }
  EXPECT_EQ(r["sync_status"], "local");

  EXPECT_EQ(ok("local_get_unsynced_backtest_results").size(), 2u);
  // Addresses the result by its own id, not by its task, so the task's other result stays
  // unsynced.
  EXPECT_EQ(ok("local_update_backtest_sync_status", {{"resultId", 1}, {"syncStatus", "synced"}}), json(nullptr));
  json unsynced = ok("local_get_unsynced_backtest_results");
  ASSERT_EQ(unsynced.size(), 1u);
  EXPECT_EQ(unsynced[0]["id"], json(2));
  // A task that does not exist gives an empty list, not an error.
  EXPECT_EQ(ok("local_list_backtest_results", {{"taskId", 99}}), json::array());
}

TEST_F(StoreCommandsTest, SettingsRoundTrip) {
  ok("local_db_init");
  // A key that was never set is a success with a null reply.
  EXPECT_EQ(ok("local_get_setting", {{"key", "mt5_path"}}), json(nullptr));
  EXPECT_EQ(ok("local_set_setting", {{"key", "mt5_path"}, {"value", "/opt/mt5"}}), json(nullptr));
  // The second write to the same key replaces the value; it is not refused as a duplicate.
  EXPECT_EQ(ok("local_set_setting", {{"key", "mt5_path"}, {"value", ""}}), json(nullptr));
  EXPECT_EQ(ok("local_get_setting", {{"key", "mt5_path"}}), json(""));
}

TEST_F(StoreCommandsTest, ExportsReplyThePathUnchanged) {
  ok("local_db_init");
  ok("local_create_task", task_args());
  ok("local_create_backtest_result", result_args(1));
  std::string path = (m_dir / "tasks.csv").string();
  EXPECT_EQ(ok("export_tasks_csv", {{"outputPath", path}}), json(path));
  EXPECT_TRUE(fs::exists(path));
  std::string results = (m_dir / "results.csv").string();
  // A null taskId counts as absent, which exports the results of the listed tasks. The next call
  // names one task and writes over the same file.
  EXPECT_EQ(ok("export_backtest_results_csv", {{"taskId", nullptr}, {"outputPath", results}}), json(results));
  EXPECT_EQ(ok("export_backtest_results_csv", {{"taskId", 1}, {"outputPath", results}}), json(results));
  // The folder "no" does not exist and the export does not create it, so opening the file fails
  // with the system's own text.
  EXPECT_EQ(fails("export_tasks_csv", {{"outputPath", (m_dir / "no" / "x.csv").string()}}),
            "写入CSV文件失败: No such file or directory (os error 2)");
}

TEST_F(StoreCommandsTest, DatabaseErrorsCarryTheCommandsPrefix) {
  // Without init_db no table exists, so every statement fails with SQLite's message.
  struct Case {
    const char* command;
    json args;
    const char* prefix;
    // The missing table that SQLite reports, which is the first one the command reaches. For a
    // command that uses both tables this also fixes their order.
    const char* table;
  };
  // Both exports fail with the task list's prefix, not one of their own, because they read the
  // tasks before anything else, even when one taskId is given. That failure comes before the
  // writing, so no x.csv is left in the working folder.
  const Case cases[] = {
      {"local_get_task", {{"taskId", 1}}, "获取任务详情失败", "local_tasks"},
      {"local_list_tasks", json::object(), "获取任务列表失败", "local_tasks"},
      {"local_create_task", task_args(), "创建任务失败", "local_tasks"},
      {"local_delete_task", {{"taskId", 1}}, "删除任务失败", "local_backtest_results"},
      {"local_get_task_count", json::object(), "获取任务数量失败", "local_tasks"},
      {"local_get_unsynced_tasks", json::object(), "获取未同步任务失败", "local_tasks"},
      {"local_update_task_status",
       {{"taskId", 1}, {"status", "s"}, {"progress", 0}, {"currentIteration", 0}},
       "更新任务状态失败",
       "local_tasks"},
      {"local_update_task_cloud_id", {{"taskId", 1}, {"cloudId", 2}}, "更新云端ID失败", "local_tasks"},
      {"local_update_task_sync_status", {{"taskId", 1}, {"syncStatus", "s"}}, "更新任务同步状态失败", "local_tasks"},
      {"local_create_backtest_result", result_args(1), "保存回测结果失败", "local_backtest_results"},
      {"local_list_backtest_results", {{"taskId", 1}}, "获取回测结果失败", "local_backtest_results"},
      {"local_update_backtest_sync_status",
       {{"resultId", 1}, {"syncStatus", "s"}},
       "更新回测同步状态失败",
       "local_backtest_results"},
      {"local_get_unsynced_backtest_results", json::object(), "获取未同步回测结果失败", "local_backtest_results"},
      {"local_get_setting", {{"key", "k"}}, "获取设置失败", "local_settings"},
      {"local_set_setting", {{"key", "k"}, {"value", "v"}}, "保存设置失败", "local_settings"},
      {"export_tasks_csv", {{"outputPath", "x.csv"}}, "获取任务列表失败", "local_tasks"},
      {"export_backtest_results_csv", {{"taskId", 1}, {"outputPath", "x.csv"}}, "获取任务列表失败", "local_tasks"},
  };
  for (const auto& c : cases) {
    // For local_get_task the parts join to "获取任务详情失败: no such table: local_tasks".
    EXPECT_EQ(fails(c.command, c.args), std::string(c.prefix) + ": no such table: " + c.table) << c.command;
  }
}

TEST_F(StoreCommandsTest, ForeignKeyRefusalIsReported) {
  ok("local_db_init");
  // No task 42 exists. By default SQLite does not enforce foreign keys; they have to be switched
  // on for each connection, and this refusal shows that the store does so.
  EXPECT_EQ(fails("local_create_backtest_result", result_args(42)), "保存回测结果失败: FOREIGN KEY constraint failed");
}

// Runs without local_db_init, since neither of these commands needs a table.
TEST_F(StoreCommandsTest, SecretPairRoundTripsAndRefusesWhatItDidNotMake) {
  ::setenv("QUORVEX_SECRET_STORE", "file", 1);
  json sealed = ok("protect_secret", {{"text", "交易密码"}});
  ASSERT_TRUE(sealed.is_string());
  // The sealed form is not compared with a fixed text. It has to differ from the input, and the
  // call below has to turn it back.
  EXPECT_NE(sealed, json("交易密码"));
  EXPECT_EQ(ok("unprotect_secret", {{"text", sealed}}), json("交易密码"));
  EXPECT_EQ(ok("protect_secret", {{"text", ""}}), json(""));
  // Text that protect_secret did not produce is an error; it is not handed back as if it had been
  // plain all along.
  EXPECT_EQ(fails("unprotect_secret", {{"text", "交易密码"}}), "解除保护失败: 不是受保护的文本");
  EXPECT_EQ(fails("protect_secret", json::object()),
            "invalid args `text` for command `protect_secret`: command protect_secret missing required key text");
  // A decoding failure has the general "invalid args" form, without the command's own prefix that
  // the refusal above carries.
  EXPECT_EQ(fails("unprotect_secret", {{"text", 5}}),
            "invalid args `text` for command `unprotect_secret`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace quorvex
