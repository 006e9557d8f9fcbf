// Task records: insert defaults, row reading, listing order and bounds, the status, cloud and
// sync writes, deletion with results, and the reply object.
#include "db/local_db/tasks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/local_db/results.hpp"
#include "db/local_db/store_fixture.hpp"
#include "main/store_replies.hpp"

namespace quorvex::db::local_db {
namespace {

using testing::StoreTest;

// The schema is set up before each test in an empty store, so the tests can rely on ids counting
// up from 1.
class TasksTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    init();
  }
};

TEST_F(TasksTest, NewTaskTakesTheDefaults) {
  auto id = create_task(new_task("defaults"));
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, 1);
  auto task = get_task(*id);
  // The outer value says that the read worked, the inner one that the row exists; both must hold
  // before the double dereference.
  ASSERT_TRUE(task.has_value() && task->has_value());
  const LocalTask& t = **task;
  EXPECT_EQ(t.id, 1);
  EXPECT_FALSE(t.cloud_id);
  EXPECT_EQ(t.name, "defaults");
  EXPECT_EQ(t.description, "");
  EXPECT_EQ(t.ea_name, "MyEA");
  EXPECT_EQ(t.ea_file, "");
  EXPECT_EQ(t.date_from, "");
  EXPECT_EQ(t.date_to, "");
  EXPECT_EQ(t.initial_deposit, 10000.0);
  EXPECT_EQ(t.parameters, "{}");
  EXPECT_EQ(t.param_ranges, R"({"Lots":{"min":1,"max":3,"step":1}})");
  EXPECT_EQ(t.optimization_algorithm, "genetic");
  EXPECT_EQ(t.optimization_config, "{}");
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.progress, 0);
  EXPECT_EQ(t.current_iteration, 0);
  EXPECT_EQ(t.total_iterations, 0);
  EXPECT_FALSE(t.best_profit);
  EXPECT_FALSE(t.best_parameters);
  EXPECT_FALSE(t.error_message);
  EXPECT_FALSE(t.ai_enhanced);
  EXPECT_FALSE(t.llm_provider);
  EXPECT_EQ(t.sync_status, "local");
  // Nineteen characters is the length of "2024-01-01 00:00:00", a time in whole seconds.
  EXPECT_EQ(t.created_at.size(), 19u);
  EXPECT_EQ(t.created_at, t.updated_at);
  // Asks the database itself, because an absent provider must be stored as SQL NULL and not as
  // empty text. The flag 0 joined with the type name null gives "0null".
  EXPECT_EQ(query("SELECT ai_enhanced || typeof(llm_provider) FROM local_tasks"), "0null");
}

// Each value set here differs from its default, so a column left out of the insert, or bound in
// the wrong place, shows up.
TEST_F(TasksTest, EveryValueOfANewTaskIsStored) {
  NewLocalTask n = new_task("full");
  n.description = "d";
  n.ea_file = "Experts/MyEA.ex5";
  n.date_from = "2024.01.01";
  n.date_to = "2024.06.30";
  n.initial_deposit = 2500.5;
  n.parameters = R"({"Lots":"1"})";
  n.optimization_algorithm = "pso";
  n.optimization_config = R"({"max_iterations":10})";
  n.ai_enhanced = true;
  n.llm_provider = "claude";
  auto id = create_task(n);
  ASSERT_TRUE(id.has_value());
  auto t = get_task(*id).value().value();
  EXPECT_EQ(t.description, "d");
  EXPECT_EQ(t.ea_file, "Experts/MyEA.ex5");
  EXPECT_EQ(t.date_from, "2024.01.01");
  EXPECT_EQ(t.date_to, "2024.06.30");
  EXPECT_EQ(t.initial_deposit, 2500.5);
  EXPECT_EQ(t.parameters, R"({"Lots":"1"})");
  EXPECT_EQ(t.optimization_algorithm, "pso");
  EXPECT_EQ(t.optimization_config, R"({"max_iterations":10})");
  EXPECT_TRUE(t.ai_enhanced);
  EXPECT_EQ(t.llm_provider, "claude");
  EXPECT_EQ(query("SELECT ai_enhanced FROM local_tasks"), "1");
}

TEST_F(TasksTest, IdsAreNeverReused) {
  auto first = add_task();
  auto second = add_task();
  ASSERT_TRUE(delete_task(second).has_value());
  // Ids 1 and 2 were given out and 2 was deleted. Taking the largest id present plus one would
  // give 2 again, and anything still holding the old id would then reach a different task.
  EXPECT_EQ(add_task(), 3);
  EXPECT_EQ(first, 1);
}

// An unknown id is an empty result and not an error, so callers have to test both layers.
TEST_F(TasksTest, GetOfAnUnknownIdIsNone) {
  auto task = get_task(42);
  ASSERT_TRUE(task.has_value());
  EXPECT_FALSE(task->has_value());
}

TEST_F(TasksTest, AnyNonZeroAiFlagReadsTrueAndIntegerDepositReadsAsFloat) {
  auto id = add_task();
  // SQL can leave values that create_task would not write: a flag other than 0 or 1, and a deposit
  // given as an integer.
  exec("UPDATE local_tasks SET ai_enhanced=5, initial_deposit=5000");
  auto t = get_task(id).value().value();
  EXPECT_TRUE(t.ai_enhanced);
  EXPECT_EQ(t.initial_deposit, 5000.0);
}

// One column assignment for an UPDATE, and the exact error that reading the row must then give.
struct BadCell {
  const char* assignment;
  const char* error;
};

// A single unreadable row makes list_tasks fail as a whole, although the row "good" could be read;
// it is not skipped. The indexes in the messages are column positions counted from zero. The
// progress value 3000000000 is an integer but exceeds the 32-bit maximum of 2147483647, so it must
// be reported and not wrapped.
TEST_F(TasksTest, UnreadableRowFailsTheWholeListing) {
  const BadCell cases[] = {
      {"status=NULL", "Invalid column type Null at index: 15, name: status"},
      {"initial_deposit='lots'", "Invalid column type Text at index: 10, name: initial_deposit"},
      {"name=x'00'", "Invalid column type Blob at index: 2, name: name"},
      {"progress=3000000000", "Integer 3000000000 out of range at index 16"},
      {"progress=50.5", "Invalid column type Real at index: 16, name: progress"},
      {"cloud_id='x7'", "Invalid column type Text at index: 1, name: cloud_id"},
      {"best_profit='high'", "Invalid column type Text at index: 19, name: best_profit"},
  };
  add_task("good");
  auto bad = add_task("bad");
  for (const auto& c : cases) {
    // Starts each case from a new row, so that it has one bad cell only. A bad name at column 2
    // left over from an earlier case could hide the bad progress at column 16.
    exec("DELETE FROM local_tasks WHERE id=" + std::to_string(bad));
    bad = add_task("bad");
    exec(std::string("UPDATE local_tasks SET ") + c.assignment + " WHERE id=" + std::to_string(bad));
    auto listing = list_tasks(50, 0);
    ASSERT_FALSE(listing.has_value()) << c.assignment;
    EXPECT_EQ(listing.error(), c.error);
    // Reading the single row must give the same error as the listing.
    auto one = get_task(bad);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error(), c.error);
  }
}

TEST_F(TasksTest, ListingIsNewestFirstWithinItsBounds) {
  for (int i = 1; i <= 5; ++i) add_task("t" + std::to_string(i));
  // Creation times out of id order, so the order must come from created_at.
  exec(
      "UPDATE local_tasks SET created_at = CASE id WHEN 1 THEN '2024-01-03 00:00:00' WHEN 2 THEN '2024-01-01 00:00:00' "
      "WHEN 3 THEN '2024-01-05 00:00:00' WHEN 4 THEN '2024-01-02 00:00:00' ELSE '2024-01-04 00:00:00' END");
  auto names = [](std::int64_t limit, std::int64_t offset) {
    std::string out;
    auto listing = list_tasks(limit, offset).value();
    for (const auto& t : listing) out += t.name + " ";
    return out;
  };
  // By date the tasks run from 5 January (t3) over t5, t1 and t4 down to 1 January (t2), which
  // matches neither rising nor falling ids.
  EXPECT_EQ(names(50, 0), "t3 t5 t1 t4 t2 ");
  EXPECT_EQ(names(2, 0), "t3 t5 ");
  EXPECT_EQ(names(2, 2), "t1 t4 ");
  // SQLite takes a negative limit as no limit, and a negative offset as zero.
  EXPECT_EQ(names(-1, 0), "t3 t5 t1 t4 t2 ");
  EXPECT_EQ(names(-1, -3), "t3 t5 t1 t4 t2 ");
  EXPECT_EQ(names(0, 0), "");
  // An offset past the last row gives an empty list and not an error.
  EXPECT_EQ(names(10, 10), "");
}

// Creation times have whole seconds, so tasks made in quick succession tie. The higher id must
// then come first; without a fixed second sort key the order of ties could differ between queries,
// and pages could repeat or miss a task.
TEST_F(TasksTest, TasksOfOneSecondListLaterFirstOnEveryPage) {
  for (int i = 1; i <= 6; ++i) add_task("t" + std::to_string(i));
  // t1, t2 one second; t3 to t5 the next one (the newest); t6 the oldest.
  exec(
      "UPDATE local_tasks SET created_at = CASE WHEN id <= 2 THEN '2024-01-02 00:00:00' WHEN id <= 5 THEN "
      "'2024-01-02 00:00:01' ELSE '2024-01-01 00:00:00' END");
  auto names = [](std::int64_t limit, std::int64_t offset) {
    std::string out;
    auto listing = list_tasks(limit, offset).value();
    for (const auto& t : listing) out += t.name + " ";
    return out;
  };
  EXPECT_EQ(names(50, 0), "t5 t4 t3 t2 t1 t6 ");
  // Pages cut through a second's tasks without repeating or losing one.
  EXPECT_EQ(names(2, 0) + names(2, 2) + names(2, 4), "t5 t4 t3 t2 t1 t6 ");
}

TEST_F(TasksTest, ProgressWriteSetsAndClearsTheBestValues) {
  auto id = add_task();
  // Times are stored in whole seconds, so a write right after the insert could leave the same
  // text. An old date makes the refresh of updated_at visible.
  exec("UPDATE local_tasks SET updated_at='2000-01-01 00:00:00', sync_status='synced'");
  ASSERT_TRUE(update_task_progress(id, "running", 40, 4, 1234.5, R"({"Lots":"2"})").has_value());
  auto t = get_task(id).value().value();
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.progress, 40);
  EXPECT_EQ(t.current_iteration, 4);
  EXPECT_EQ(t.best_profit, 1234.5);
  EXPECT_EQ(t.best_parameters, R"({"Lots":"2"})");
  EXPECT_NE(t.updated_at, "2000-01-01 00:00:00");
  // Progress is written without touching the sync state; the task does not turn into "modified"
  // here.
  EXPECT_EQ(t.sync_status, "synced");

  // Absent best values overwrite the stored ones with NULL. A caller that wants to keep them has
  // to pass them again with each progress write.
  ASSERT_TRUE(update_task_progress(id, "paused", 40, 4, std::nullopt, std::nullopt).has_value());
  t = get_task(id).value().value();
  EXPECT_EQ(t.status, "paused");
  EXPECT_FALSE(t.best_profit);
  EXPECT_FALSE(t.best_parameters);
}

// An UPDATE or DELETE that matches no row is a success in SQLite, so callers cannot learn from the
// result whether the id existed. The checks on the other task show that the writes did not reach
// it.
TEST_F(TasksTest, WritesToAnUnknownIdSucceedAndChangeNothing) {
  auto id = add_task();
  EXPECT_TRUE(update_task_progress(99, "running", 1, 1, 1.0, "{}").has_value());
  EXPECT_TRUE(update_task_cloud_id(99, 5).has_value());
  EXPECT_TRUE(update_task_sync_status(99, "synced").has_value());
  EXPECT_TRUE(delete_task(99).has_value());
  auto t = get_task(id).value().value();
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.sync_status, "local");
  EXPECT_EQ(task_count().value(), 1);
}

TEST_F(TasksTest, CloudIdMarksTheTaskSynced) {
  auto id = add_task();
  exec("UPDATE local_tasks SET updated_at='2000-01-01 00:00:00'");
  // The id is larger than 32 bits can hold, so a narrowing anywhere between the call and the
  // column would show.
  ASSERT_TRUE(update_task_cloud_id(id, 9876543210).has_value());
  auto t = get_task(id).value().value();
  EXPECT_EQ(t.cloud_id, 9876543210);
  EXPECT_EQ(t.sync_status, "synced");
  EXPECT_NE(t.updated_at, "2000-01-01 00:00:00");

  // The cloud id write has just refreshed the time, so it is set back again before the second
  // write is tested.
  exec("UPDATE local_tasks SET updated_at='2000-01-01 00:00:00'");
  // The status text is stored as given, without a check against a list of known values.
  ASSERT_TRUE(update_task_sync_status(id, "anything").has_value());
  t = get_task(id).value().value();
  EXPECT_EQ(t.sync_status, "anything");
  EXPECT_NE(t.updated_at, "2000-01-01 00:00:00");
}

TEST_F(TasksTest, UnsyncedTasksAreLocalOrModifiedInIdOrder) {
  // The rows get ids 1 to 5 in this order, each named after its sync status. Ids 2 (synced) and 4
  // (other) must be left out.
  for (const char* sync : {"modified", "synced", "local", "other", "local"}) {
    auto id = add_task(sync);
    ASSERT_TRUE(update_task_sync_status(id, sync).has_value());
  }
  // Reverses creation time against id: id 1 gets 5 January and id 5 gets 1 January. Sorting by
  // time would give "1 3 5" or "5 3 1" depending on direction, so the oldest-first order is ruled
  // out.
  exec("UPDATE local_tasks SET created_at = '2024-01-0' || (6 - id) || ' 00:00:00'");
  auto tasks = list_unsynced_tasks();
  ASSERT_TRUE(tasks.has_value());
  std::string ids;
  for (const auto& t : *tasks) ids += std::to_string(t.id) + " ";
  EXPECT_EQ(ids, "1 3 5 ");
}

TEST_F(TasksTest, DeleteRemovesTheResultsEvenWithoutTheCascade) {
  auto keep = add_task("keep");
  auto gone = add_task("gone");
  // One result for the task that stays and two for the one that goes, so a delete that removes
  // just one row, or all of them, is noticed.
  for (auto task : {keep, gone, gone}) {
    NewBacktestResult r;
    r.task_id = task;
    r.parameters = "{}";
    ASSERT_TRUE(insert_backtest_result(r).has_value());
  }
  // With foreign keys off, SQLite does not cascade, so delete_task has to remove the results
  // itself. The setting belongs to the store's shared connection and is switched back on right
  // after the delete.
  exec("PRAGMA foreign_keys=OFF");
  ASSERT_TRUE(delete_task(gone).has_value());
  exec("PRAGMA foreign_keys=ON");
  EXPECT_FALSE(get_task(gone).value().has_value());
  EXPECT_EQ(query("SELECT count(*) FROM local_backtest_results WHERE task_id=" + std::to_string(gone)), "0");
  EXPECT_EQ(query("SELECT count(*) FROM local_backtest_results WHERE task_id=" + std::to_string(keep)), "1");
  EXPECT_EQ(task_count().value(), 1);
}

TEST_F(TasksTest, SerializedTaskKeepsTheFieldOrderAndNullsAbsentValues) {
  auto id = add_task();
  LocalTask t = get_task(id).value().value();
  json j = quorvex::task_reply(t);
  std::vector<std::string> keys;
  for (const auto& [key, _] : j.items()) keys.push_back(key);
  // Compares the order as well as the names. A JSON type that sorts its keys would put
  // "ai_enhanced" first, so json has to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "cloud_id",
                                            "name",
                                            "description",
                                            "ea_name",
                                            "ea_file",
                                            "symbol",
                                            "timeframe",
                                            "date_from",
                                            "date_to",
                                            "initial_deposit",
                                            "parameters",
                                            "param_ranges",
                                            "optimization_algorithm",
                                            "optimization_config",
                                            "status",
                                            "progress",
                                            "current_iteration",
                                            "total_iterations",
                                            "best_profit",
                                            "best_parameters",
                                            "error_message",
                                            "ai_enhanced",
                                            "llm_provider",
                                            "sync_status",
                                            "created_at",
                                            "updated_at"}));
  EXPECT_TRUE(j["id"].is_number_integer());
  EXPECT_TRUE(j["cloud_id"].is_null());
  EXPECT_TRUE(j["best_profit"].is_null());
  EXPECT_TRUE(j["best_parameters"].is_null());
  EXPECT_EQ(j["ai_enhanced"], json(false));
  EXPECT_EQ(j["initial_deposit"], json(10000.0));
  // The ranges go out as the stored text, a JSON string, and are not parsed into an object.
  EXPECT_EQ(j["param_ranges"], json(t.param_ranges));

  // JSON has no way to write infinity or NaN, so both must turn into null, even for the deposit,
  // which is not optional.
  t.initial_deposit = std::numeric_limits<double>::infinity();
  t.best_profit = std::nan("");
  t.cloud_id = 3;
  j = quorvex::task_reply(t);
  EXPECT_TRUE(j["initial_deposit"].is_null());
  EXPECT_TRUE(j["best_profit"].is_null());
  EXPECT_EQ(j["cloud_id"], json(3));
  // The lowest finite double must still go out as a number, so null is kept for values that are
  // not finite.
  t.best_profit = -std::numeric_limits<double>::max();
  EXPECT_EQ(quorvex::task_reply(t)["best_profit"], json(-std::numeric_limits<double>::max()));
}

}  // namespace
}  // namespace quorvex::db::local_db
