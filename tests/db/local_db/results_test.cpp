// Backtest results: insert and foreign key, listing order, row reading, sync status, the
// reply objects, and concurrent inserts from several workers.
#include "db/local_db/results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "db/local_db/store_fixture.hpp"
#include "main/store_replies.hpp"

namespace quorvex::db::local_db {
namespace {

using testing::StoreTest;

// Starts each test with the schema and one task in place, because a result can only be inserted
// for a task that exists.
class ResultsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    init();
    m_task = add_task();
  }

  // A valid result with the optional statistics left unset; tests change just the field they are
  // about. The figures all differ, so two swapped columns cannot pass unnoticed.
  NewBacktestResult result(std::int32_t iteration = 0) const {
    NewBacktestResult r;
    r.task_id = m_task;
    r.iteration = iteration;
    r.parameters = R"({"Lots":"0.1"})";
    r.profit = 250.75;
    r.total_trades = 42;
    r.win_rate = 61.9;
    r.max_drawdown = 80.25;
    r.profit_percent = 2.5;
    r.drawdown_percent = 0.8;
    return r;
  }

  std::int64_t m_task = 0;
};

TEST_F(ResultsTest, RequiredValuesAloneLeaveTheStatisticsAbsent) {
  auto id = insert_backtest_result(result(3));
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, 1);
  auto list = list_backtest_results(m_task);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const LocalBacktestResult& r = list->front();
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.task_id, m_task);
  EXPECT_FALSE(r.cloud_id);
  EXPECT_EQ(r.iteration, 3);
  EXPECT_EQ(r.parameters, R"({"Lots":"0.1"})");
  // Exact comparison is fine for doubles here: SQLite stores REAL as the same 8-byte value, and no
  // arithmetic is done on the way.
  EXPECT_EQ(r.profit, 250.75);
  EXPECT_EQ(r.profit_percent, 2.5);
  EXPECT_EQ(r.total_trades, 42);
  EXPECT_EQ(r.win_rate, 61.9);
  EXPECT_EQ(r.max_drawdown, 80.25);
  EXPECT_EQ(r.drawdown_percent, 0.8);
  // This tests presence, not value: a stored 0 would count as present and fail, so an unset
  // statistic has to come back as absent.
  EXPECT_FALSE(r.sharpe_ratio || r.sortino_ratio || r.profit_factor || r.avg_profit_trade || r.avg_loss_trade);
  EXPECT_FALSE(r.max_consecutive_wins || r.max_consecutive_losses);
  EXPECT_EQ(r.sync_status, "local");
  // 19 characters is the length of "2000-01-01 00:00:00": 10 for the date, a space and 8 for the
  // time.
  EXPECT_EQ(r.created_at.size(), 19u);
}

TEST_F(ResultsTest, EveryStatisticIsStoredInItsColumn) {
  NewBacktestResult n = result();
  n.sharpe_ratio = 1.1;
  n.profit_factor = 2.2;
  n.sortino_ratio = 3.3;
  n.avg_profit_trade = 4.4;
  n.avg_loss_trade = -5.5;
  n.max_consecutive_wins = 6;
  n.max_consecutive_losses = 7;
  ASSERT_TRUE(insert_backtest_result(n).has_value());
  // Reads the columns by name, past the store's own row reading. If insert and listing swapped the
  // same two columns, the round trip below would still look right, but this text would not.
  EXPECT_EQ(query("SELECT sharpe_ratio || ',' || profit_factor || ',' || profit_percent || ',' || drawdown_percent || "
                  "',' || sortino_ratio || ',' || avg_profit_trade || ',' || avg_loss_trade || ',' || "
                  "max_consecutive_wins || ',' || max_consecutive_losses FROM local_backtest_results"),
            "1.1,2.2,2.5,0.8,3.3,4.4,-5.5,6,7");
  auto r = list_backtest_results(m_task).value().front();
  EXPECT_EQ(r.sharpe_ratio, 1.1);
  EXPECT_EQ(r.sortino_ratio, 3.3);
  EXPECT_EQ(r.profit_factor, 2.2);
  EXPECT_EQ(r.avg_profit_trade, 4.4);
  EXPECT_EQ(r.avg_loss_trade, -5.5);
  EXPECT_EQ(r.max_consecutive_wins, 6);
  EXPECT_EQ(r.max_consecutive_losses, 7);
}

TEST_F(ResultsTest, AbsentPercentagesAreStoredAsZeroSoTheListingStaysReadable) {
  NewBacktestResult n = result();
  n.profit_percent.reset();
  n.drawdown_percent.reset();
  ASSERT_TRUE(insert_backtest_result(n).has_value());
  // typeof would say "null" for a missing value. The listing refuses NULL in profit_percent, so
  // one such row would make all results of the task unreadable.
  EXPECT_EQ(query("SELECT typeof(profit_percent) || typeof(drawdown_percent) FROM local_backtest_results"), "realreal");
  auto list = list_backtest_results(m_task);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(list->front().profit_percent, 0.0);
  EXPECT_EQ(list->front().drawdown_percent, 0.0);
}

TEST_F(ResultsTest, ResultOfAnUnknownTaskIsRefused) {
  NewBacktestResult n = result();
  n.task_id = 999;
  // The refusal comes from SQLite's foreign key check, which works only while foreign_keys is on
  // for the connection. No row is left behind.
  auto id = insert_backtest_result(n);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(query("SELECT count(*) FROM local_backtest_results"), "0");
}

TEST_F(ResultsTest, ListingIsByIterationAndPerTask) {
  auto other = add_task("other");
  // Inserted as 2, 0, 1, so a listing by id would give "201" and not "012".
  for (int iteration : {2, 0, 1}) ASSERT_TRUE(insert_backtest_result(result(iteration)).has_value());
  // Also iteration 0, but for the other task: without the filter by task the text below would
  // start with two zeros.
  NewBacktestResult foreign = result(0);
  foreign.task_id = other;
  ASSERT_TRUE(insert_backtest_result(foreign).has_value());

  std::string order;
  // Kept in a variable because value() on a temporary returns a reference into it; looping over
  // that directly could leave the loop reading a destroyed object.
  auto listing = list_backtest_results(m_task).value();
  for (const auto& r : listing) order += std::to_string(r.iteration);
  EXPECT_EQ(order, "012");
  EXPECT_EQ(list_backtest_results(other).value().size(), 1u);
  // An unknown task gives an empty list and not an error.
  EXPECT_TRUE(list_backtest_results(12345).value().empty());
}

TEST_F(ResultsTest, IntegerProfitReadsAsANumber) {
  ASSERT_TRUE(insert_backtest_result(result()).has_value());
  // Whole numbers without a fraction, which SQLite may hold as integers; the listing must still
  // take them as doubles, 5 as 5.0.
  exec("UPDATE local_backtest_results SET profit=5, win_rate=60");
  auto listing = list_backtest_results(m_task);
  ASSERT_TRUE(listing.has_value());
  auto reply = json::parse(quorvex::backtest_results_reply(*listing).text);
  EXPECT_EQ(reply[0]["profit"], json(5.0));
  EXPECT_EQ(reply[0]["win_rate"], json(60.0));
}

TEST_F(ResultsTest, UnreadableRowFailsTheListing) {
  // The index in a message is the zero-based position in the SELECT, not in the table:
  // profit_percent is 6 here but 18 in the table. Reordering the selected columns changes these
  // texts. 4294967296 is 2 to the power 32, which cut to 32 bits would silently become 0. The word
  // 'first' cannot be converted, so it stays text even in an INTEGER column.
  const std::pair<const char*, const char*> cases[] = {
      {"profit_percent=NULL", "Invalid column type Null at index: 6, name: profit_percent"},
      {"max_consecutive_wins=4294967296", "Integer 4294967296 out of range at index 16"},
      {"sync_status=NULL", "Invalid column type Null at index: 18, name: sync_status"},
      {"iteration='first'", "Invalid column type Text at index: 3, name: iteration"},
  };
  for (const auto& [assignment, error] : cases) {
    // Removes the damaged row of the previous case, which would otherwise fail the next listing
    // with the wrong message.
    exec("DELETE FROM local_backtest_results");
    ASSERT_TRUE(insert_backtest_result(result(0)).has_value());
    ASSERT_TRUE(insert_backtest_result(result(1)).has_value());
    // Only the second row in the listing is damaged. The readable one before it must not be
    // returned as a partial result.
    exec(std::string("UPDATE local_backtest_results SET ") + assignment + " WHERE iteration=1");
    auto listing = list_backtest_results(m_task);
    ASSERT_FALSE(listing.has_value()) << assignment;
    EXPECT_EQ(listing.error(), error);
    auto unsynced = list_unsynced_backtest_results();
    // A NULL sync_status is not equal to 'local', so that row is never selected here and cannot
    // cause the error.
    if (std::string(assignment) != "sync_status=NULL") {
      ASSERT_FALSE(unsynced.has_value());
      EXPECT_EQ(unsynced.error(), error);
    }
  }
}

TEST_F(ResultsTest, UnsyncedResultsAreTheLocalOnesInIdOrder) {
  // The rows get ids 1 to 4. Only 1 and 4 are still 'local' afterwards; 'modified' is left out
  // just as 'synced' is.
  for (const char* sync : {"local", "synced", "modified", "local"}) {
    auto id = insert_backtest_result(result(9)).value();
    ASSERT_TRUE(update_backtest_sync_status(id, sync).has_value());
  }
  // Updating an id that does not exist changes no row and still counts as success.
  ASSERT_TRUE(update_backtest_sync_status(777, "synced").has_value());
  auto list = list_unsynced_backtest_results();
  ASSERT_TRUE(list.has_value());
  std::string ids;
  for (const auto& r : *list) ids += std::to_string(r.id) + " ";
  EXPECT_EQ(ids, "1 4 ");
}

TEST_F(ResultsTest, SerializedResultKeepsTheFieldOrder) {
  NewBacktestResult n = result(1);
  n.max_consecutive_wins = 3;
  ASSERT_TRUE(insert_backtest_result(n).has_value());
  LocalBacktestResult r = list_backtest_results(m_task).value().front();
  json j = quorvex::backtest_result_reply(r);
  std::vector<std::string> keys;
  for (const auto& [key, _] : j.items()) keys.push_back(key);
  // Compared as a sequence, so a field that moves fails the test as surely as one that is missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "task_id",
                                            "cloud_id",
                                            "iteration",
                                            "parameters",
                                            "profit",
                                            "profit_percent",
                                            "total_trades",
                                            "win_rate",
                                            "max_drawdown",
                                            "drawdown_percent",
                                            "sharpe_ratio",
                                            "sortino_ratio",
                                            "profit_factor",
                                            "avg_profit_trade",
                                            "avg_loss_trade",
                                            "max_consecutive_wins",
                                            "max_consecutive_losses",
                                            "sync_status",
                                            "created_at"}));
  EXPECT_EQ(j["max_consecutive_wins"], json(3));
  EXPECT_TRUE(j["max_consecutive_losses"].is_null());
  EXPECT_TRUE(j["sharpe_ratio"].is_null());
  // The parameters stay a JSON string holding JSON text; they are not unpacked into an object.
  EXPECT_EQ(j["parameters"], json(R"({"Lots":"0.1"})"));

  // JSON has no notation for infinity or NaN, so these must become null. max_drawdown shows that a
  // finite neighbour keeps its value.
  r.profit = std::numeric_limits<double>::infinity();
  r.win_rate = std::nan("");
  r.sharpe_ratio = -std::numeric_limits<double>::infinity();
  j = quorvex::backtest_result_reply(r);
  EXPECT_TRUE(j["profit"].is_null());
  EXPECT_TRUE(j["win_rate"].is_null());
  EXPECT_TRUE(j["sharpe_ratio"].is_null());
  EXPECT_EQ(j["max_drawdown"], json(80.25));
}

TEST_F(ResultsTest, ListingReplyIsTheArrayOfRecordsInListOrder) {
  EXPECT_EQ(quorvex::backtest_results_reply({}).text, "[]");
  for (int iteration : {2, 0}) {
    NewBacktestResult n = result(iteration);
    // Holds a non-ASCII character, an escaped quote and a line break, so the reply is correct only
    // if the text is escaped when written and comes back unchanged when parsed.
    n.parameters = "{\"名\":\"a\\\"b\"}\n";
    ASSERT_TRUE(insert_backtest_result(n).has_value());
  }
  auto listing = list_backtest_results(m_task).value();
  // Set in memory after reading. Entry 1 is iteration 2, since the listing puts 0 first although
  // it was inserted last.
  listing[1].sortino_ratio = std::numeric_limits<double>::quiet_NaN();
  json want = json::array();
  for (const auto& r : listing) want.push_back(quorvex::backtest_result_reply(r));
  std::string text = quorvex::backtest_results_reply(listing).text;
  // The text must match byte for byte what dumping the single records gives, so the list reply and
  // the record reply cannot drift apart.
  EXPECT_EQ(text, dump_json(want));
  json got = json::parse(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["iteration"], json(0));
  EXPECT_EQ(got[1]["parameters"], json("{\"名\":\"a\\\"b\"}\n"));
  EXPECT_TRUE(got[1]["sortino_ratio"].is_null());
}

TEST_F(ResultsTest, ConcurrentInsertsEachGetTheirOwnId) {
  constexpr int per_thread = 150;
  std::vector<std::vector<std::int64_t>> ids(4);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < ids.size(); ++w) {
    // w is captured by value because the loop goes on changing it. Each worker appends only to its
    // own ids[w] and the outer vector is not resized, so the lists need no lock.
    workers.emplace_back([&, w] {
      for (int i = 0; i < per_thread; ++i) {
        // The iteration carries the worker's number, 0 to 3, so that a row can later be traced to
        // the thread that inserted it.
        NewBacktestResult n = result(static_cast<std::int32_t>(w));
        n.total_trades = i;
        // A failed insert adds no id, so it shows up as a total below 600.
        if (auto id = insert_backtest_result(n)) ids[w].push_back(*id);
      }
    });
  }
  for (auto& t : workers) t.join();
  std::set<std::int64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // The set drops duplicates: 4 workers with 150 inserts each must leave 600 different ids.
  EXPECT_EQ(all.size(), ids.size() * per_thread);
  // Each id returned is the row that thread inserted.
  auto listing = list_backtest_results(m_task).value();
  ASSERT_EQ(listing.size(), ids.size() * per_thread);
  for (const auto& r : listing) {
    // An insert and the reading of its new id have to happen under one hold of the lock. If
    // another worker's insert came between them, an id could land in the wrong list, and the
    // search there would miss it.
    const auto& mine = ids[static_cast<std::size_t>(r.iteration)];
    EXPECT_NE(std::find(mine.begin(), mine.end(), r.id), mine.end());
  }
}

}  // namespace
}  // namespace quorvex::db::local_db
