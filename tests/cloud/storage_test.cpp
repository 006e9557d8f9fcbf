// What one account may store: its bounds on records and bytes refuse a write past them (507,
// nothing of the write kept) while other accounts write on; deletes make room again; replay
// records stay small; and a page of results stops at its byte bound.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quorvex::cloud::testing {
namespace {

json task_body(const std::string& name, std::size_t description_bytes = 0) {
  json b{{"name", name}, {"ea_name", "EA"}};
  if (description_bytes) b["description"] = std::string(description_bytes, 'd');
  return b;
}

std::int64_t total_of(TestServer& s, const std::string& list, const std::string& token) {
  auto r = s.call("GET", list, nullptr, token);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  return r.envelope["total"].get<std::int64_t>();
}

void expect_refused(const Reply& r, const char* what) {
  EXPECT_EQ(r.status, 507) << what << ": " << r.body.substr(0, 300);
  EXPECT_EQ(r.envelope["code"], 1007) << what;
  EXPECT_NE(r.envelope["detail"].get<std::string>().find("delete some to make room"), std::string::npos) << what;
}

TEST(CloudStorage, BytesBoundRefusesEveryKindOfWriteAndOthersWriteOn) {
  TestServer s([](Config& c) { c.max_bytes_per_user = 300'000; });
  auto [full, r1] = s.sign_up("filler");
  auto [other, r2] = s.sign_up("neighbour");
  // Five tasks of 50 KB fit under 300 KB; the sixth does not.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    auto r = s.call("POST", "/tasks", task_body("t" + std::to_string(i), 50'000), full);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    ids.push_back(r.data()["id"].get<std::int64_t>());
  }
  auto refused = s.call("POST", "/tasks", task_body("one too many", 50'000), full);
  expect_refused(refused, "task");
  EXPECT_NE(refused.envelope["detail"].get<std::string>().find("300000 bytes"), std::string::npos) << refused.body;
  const std::string task = "/tasks/" + std::to_string(ids[0]);
  const std::string big(50'000, 'p');
  struct Write {
    const char* what;
    std::string method, path;
    json body;
    std::string list;  // what must not have grown
  };
  const Write writes[] = {
      {"result", "POST", task + "/backtest", {{"parameters", {{"P", big}}}}, "/backtests"},
      {"template",
       "POST",
       "/templates",
       {{"name", "n"}, {"category", "c"}, {"ea_name", "E"}, {"param_ranges", {{"P", big}}}},
       "/templates"},
      {"schedule",
       "POST",
       "/tasks/schedule",
       {{"name", "n"}, {"ea_name", "E"}, {"schedule_type", "once"}, {"parameters", {{"P", big}}}},
       "/tasks/scheduled"},
      {"keyed task", "POST", "/tasks", task_body("keyed", 50'000), "/tasks"},
  };
  for (const auto& w : writes) {
    auto before = total_of(s, w.list, full);
    std::map<std::string, std::string> headers;
    if (std::string(w.what) == "keyed task") headers["Idempotency-Key"] = "full-1";
    expect_refused(s.call(w.method, w.path, w.body, full, headers), w.what);
    EXPECT_EQ(total_of(s, w.list, full), before) << w.what;
    // The neighbour's same write goes through.
    auto mine = w.path;
    if (w.what == std::string("result")) {
      auto t = s.call("POST", "/tasks", task_body("neighbour's"), other);
      mine = "/tasks/" + std::to_string(t.data()["id"].get<std::int64_t>()) + "/backtest";
    }
    EXPECT_EQ(s.call(w.method, mine, w.body, other).status, 200) << w.what;
  }
  // A change that grows a stored task is refused and leaves it as it was; one that shrinks it is
  // taken, and so is a change of no size.
  auto grown = s.call("PATCH", task, {{"description", std::string(100'000, 'g')}, {"progress", 50}}, full);
  expect_refused(grown, "patch");
  auto kept = s.call("GET", task, nullptr, full);
  EXPECT_EQ(kept.data()["description"], std::string(50'000, 'd'));
  EXPECT_EQ(kept.data()["progress"], 0);
  EXPECT_EQ(s.call("PATCH", task, {{"progress", 60}}, full).status, 200);
  EXPECT_EQ(s.call("PATCH", "/tasks/" + std::to_string(ids[1]), {{"description", "short"}}, full).status, 200);
  // Room made by a delete is room again, and the keyed request refused before now runs afresh.
  EXPECT_EQ(s.call("DELETE", "/tasks/" + std::to_string(ids[2]), nullptr, full).status, 200);
  auto keyed = s.call("POST", "/tasks", task_body("keyed", 50'000), full, {{"Idempotency-Key", "full-1"}});
  EXPECT_EQ(keyed.status, 200) << keyed.body.substr(0, 300);
  EXPECT_EQ(keyed.header("idempotent-replayed"), "");
  // The shrunk task made room for one more.
  EXPECT_EQ(s.call("POST", "/tasks", task_body("again", 50'000), full).status, 200);
  expect_refused(s.call("POST", "/tasks", task_body("once more", 50'000), full), "after the room was taken");
}

TEST(CloudStorage, RecordsBoundCountsEveryKindAndDeletesFreeTheirRecords) {
  TestServer s([](Config& c) {
    c.max_records_per_user = 4;
    c.access_ttl = 24 * 3600;  // the clock moves on for the schedules
  });
  auto [token, refresh] = s.sign_up("counter");
  auto task = s.call("POST", "/tasks", task_body("with results"), token);
  ASSERT_EQ(task.status, 200) << task.body;
  const auto results = "/tasks/" + std::to_string(task.data()["id"].get<std::int64_t>()) + "/backtest";
  ASSERT_EQ(s.call("POST", results, {{"profit", 1}}, token).status, 200);
  ASSERT_EQ(s.call("POST", results, {{"profit", 2}}, token).status, 200);
  auto tpl = s.call("POST", "/templates/market/builtin_ma_cross/fork", nullptr, token);
  ASSERT_EQ(tpl.status, 200) << tpl.body;
  auto refused =
      s.call("POST", "/tasks/schedule", {{"name", "n"}, {"ea_name", "E"}, {"schedule_type", "daily"}}, token);
  expect_refused(refused, "fifth record");
  EXPECT_NE(refused.envelope["detail"].get<std::string>().find("stores 4 records"), std::string::npos) << refused.body;
  expect_refused(s.call("POST", results, {{"profit", 3}}, token), "result");
  expect_refused(s.call("POST", "/templates/market/builtin_ma_cross/fork", nullptr, token), "fork");
  // The task's delete frees it and its two results.
  ASSERT_EQ(s.call("DELETE", "/tasks/" + std::to_string(task.data()["id"].get<std::int64_t>()), nullptr, token).status,
            200);
  std::vector<std::int64_t> daily;
  for (int i = 0; i < 3; ++i) {
    auto r = s.call("POST", "/tasks/schedule", {{"name", "n"}, {"ea_name", "E"}, {"schedule_type", "daily"}}, token);
    ASSERT_EQ(r.status, 200) << r.body;
    daily.push_back(r.data()["id"].get<std::int64_t>());
  }
  expect_refused(s.call("POST", "/tasks", task_body("fifth"), token), "fifth again");
  ASSERT_EQ(s.call("DELETE", "/templates/" + tpl.data()["id"].get<std::string>(), nullptr, token).status, 200);
  // A schedule that falls due while the account is full creates no task; the account is told.
  auto ws = s.socket(token);
  auto hourly =
      s.call("POST", "/tasks/schedule",
             {{"name", "hourly"}, {"ea_name", "E"}, {"schedule_type", "interval"}, {"interval_hours", 1}}, token);
  ASSERT_EQ(hourly.status, 200) << hourly.body;
  s.clock().advance(3600);
  EXPECT_EQ(s.app().run_scheduler(), 0);
  EXPECT_EQ(total_of(s, "/tasks", token), 0);
  auto note = ws->next_of("notification");
  ASSERT_TRUE(note);
  EXPECT_NE((*note)["message"].get<std::string>().find("was not created"), std::string::npos) << note->dump();
  // With room its next run creates its task.
  ASSERT_EQ(s.call("DELETE", "/tasks/scheduled/" + std::to_string(daily[0]), nullptr, token).status, 200);
  s.clock().advance(3600);
  EXPECT_EQ(s.app().run_scheduler(), 1);
  EXPECT_EQ(total_of(s, "/tasks", token), 1);
}

// An account keeps its newest replay records up to the bound: a retry with a newer key replays,
// one with the oldest runs afresh, and other accounts' records stay.
TEST(CloudStorage, ReplayRecordsPastTheBoundDropTheOldest) {
  TestServer s([](Config& c) { c.max_idempotency_keys_per_user = 3; });
  auto token = s.sign_up("sender").first;
  auto other = s.sign_up("other").first;
  ASSERT_EQ(s.call("POST", "/tasks", task_body("theirs"), other, {{"Idempotency-Key", "k-0"}}).status, 200);
  std::vector<json> ids;
  for (int i = 0; i < 5; ++i) {
    s.clock().advance(i % 2);  // some share a second
    auto r = s.call("POST", "/tasks", task_body("t" + std::to_string(i)), token,
                    {{"Idempotency-Key", "k-" + std::to_string(i)}});
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.data()["id"]);
  }
  auto c = db::open_connection(s.database_url());
  ASSERT_TRUE(c) << c.error();
  auto records = [&](const char* user) {
    auto r = (*c)->execute(
        "SELECT COUNT(*) FROM idempotency_keys k JOIN users u ON u.id = k.user_id WHERE u.username = ?", {user});
    EXPECT_TRUE(r);
    return r ? r->first_int().value_or(-1) : -1;
  };
  EXPECT_EQ(records("sender"), 3);
  EXPECT_EQ(records("other"), 1);
  auto again = [&](int i) {
    return s.call("POST", "/tasks", task_body("t" + std::to_string(i)), token,
                  {{"Idempotency-Key", "k-" + std::to_string(i)}});
  };
  for (int i = 2; i < 5; ++i) {
    auto r = again(i);
    EXPECT_EQ(r.header("idempotent-replayed"), "true") << i;
    EXPECT_EQ(r.data()["id"], ids[static_cast<std::size_t>(i)]) << i;
  }
  auto afresh = again(0);
  ASSERT_EQ(afresh.status, 200) << afresh.body;
  EXPECT_EQ(afresh.header("idempotent-replayed"), "");
  EXPECT_NE(afresh.data()["id"], ids[0]);
  EXPECT_EQ(records("sender"), 3);
  EXPECT_EQ(records("other"), 1);
}

// A database written before the counting began is counted when it is migrated.
TEST(CloudStorage, AnAccountStoredBeforeTheBoundsIsCountedOnceMigrated) {
  TestServer s;
  auto token = s.sign_up("veteran").first;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.call("POST", "/tasks", task_body("old", 40'000), token).status, 200);
  {
    auto c = db::open_connection(s.database_url());
    ASSERT_TRUE(c) << c.error();
    // Back to the schema before the usage counts.
    for (const char* sql :
         {"DROP TABLE user_usage", "ALTER TABLE tasks DROP COLUMN stored_bytes",
          "ALTER TABLE backtest_results DROP COLUMN stored_bytes", "ALTER TABLE templates DROP COLUMN stored_bytes",
          "ALTER TABLE scheduled_tasks DROP COLUMN stored_bytes", "ALTER TABLE idempotency_keys DROP COLUMN rebuild",
          "DELETE FROM schema_version WHERE version >= 4"})
      ASSERT_TRUE((*c)->execute(sql)) << sql;
  }
  TestServer again([&](Config& c) {
    c.database = s.database_url();
    c.max_bytes_per_user = 150'000;
  });
  // 3 × 40 KB are counted: one more 40 KB task does not fit, a small one does.
  expect_refused(again.call("POST", "/tasks", task_body("new", 40'000), token), "after the migration");
  EXPECT_EQ(again.call("POST", "/tasks", task_body("small"), token).status, 200);
}

// The replay record keeps a normal reply as it was sent and, of a large one, only what reads the
// record again: a replay answers the same record either way.
TEST(CloudStorage, ReplayRecordsKeepTheReplySmall) {
  TestServer s;
  auto [token, refresh] = s.sign_up("replayer");
  auto small = s.call("POST", "/tasks", task_body("small"), token, {{"Idempotency-Key", "small"}});
  ASSERT_EQ(small.status, 200);
  auto small_again = s.call("POST", "/tasks", task_body("small"), token, {{"Idempotency-Key", "small"}});
  EXPECT_EQ(small_again.body, small.body);
  EXPECT_EQ(small_again.header("idempotent-replayed"), "true");

  auto big = s.call("POST", "/tasks", task_body("big", 100'000), token, {{"Idempotency-Key", "big"}});
  ASSERT_EQ(big.status, 200);
  auto big_again = s.call("POST", "/tasks", task_body("big", 100'000), token, {{"Idempotency-Key", "big"}});
  EXPECT_EQ(big_again.status, 200);
  EXPECT_EQ(big_again.header("idempotent-replayed"), "true");
  EXPECT_EQ(big_again.body, big.body);  // the task is unchanged since
  EXPECT_EQ(total_of(s, "/tasks", token), 2);
  {
    auto c = db::open_connection(s.database_url());
    ASSERT_TRUE(c) << c.error();
    auto rows = (*c)->execute("SELECT key, body, rebuild FROM idempotency_keys ORDER BY key");
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->rows.size(), 2u);
    for (std::size_t i = 0; i < rows->rows.size(); ++i)
      EXPECT_LE(rows->at(i, "body").as_text().size() + rows->at(i, "rebuild").as_text().size(), 64u * 1024)
          << rows->at(i, "key").as_text();
  }
  // The record read again is the record as it is now; once gone, its id still answers.
  const auto id = big.data()["id"].get<std::int64_t>();
  const auto path = "/tasks/" + std::to_string(id);
  ASSERT_EQ(s.call("PATCH", path, {{"progress", 40}}, token).status, 200);
  auto later = s.call("POST", "/tasks", task_body("big", 100'000), token, {{"Idempotency-Key", "big"}});
  EXPECT_EQ(later.data()["progress"], 40);
  EXPECT_EQ(later.envelope["message"], "created");
  ASSERT_EQ(s.call("DELETE", path, nullptr, token).status, 200);
  auto gone = s.call("POST", "/tasks", task_body("big", 100'000), token, {{"Idempotency-Key", "big"}});
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.data(), (json{{"id", id}}));
  EXPECT_EQ(total_of(s, "/tasks", token), 1);
}

// A page of large results stops at a byte bound, as a page of tasks does; the client goes on
// from the results it got.
TEST(CloudStorage, PageOfLargeResultsStopsAtItsByteBound) {
  TestServer s;
  auto [token, refresh] = s.sign_up("analyst");
  auto task = s.call("POST", "/tasks", task_body("many results"), token);
  const auto results = "/tasks/" + std::to_string(task.data()["id"].get<std::int64_t>()) + "/backtest";
  const std::string big(60'000, 'v');
  constexpr int count = 75;  // 4.5 MB of parameters
  std::vector<std::int64_t> ids;
  for (int i = 0; i < count; ++i) {
    auto r = s.call("POST", results, {{"parameters", {{"P", big}}}, {"profit", i}}, token);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    ids.push_back(r.data()["id"].get<std::int64_t>());
  }
  for (const std::string& filter :
       {std::string(), "&task_id=" + std::to_string(task.data()["id"].get<std::int64_t>())}) {
    std::vector<std::int64_t> seen;
    for (std::int64_t offset = 0, pages = 0; offset < count; ++pages) {
      ASSERT_LT(pages, 5) << "the pages do not move on";
      auto list = s.call("GET", "/backtests?limit=500&offset=" + std::to_string(offset) + filter, nullptr, token);
      ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
      EXPECT_LE(list.body.size(), 4u << 20);
      EXPECT_EQ(list.envelope["total"], count);
      EXPECT_EQ(list.envelope["limit"], 500);
      EXPECT_EQ(list.envelope["offset"], offset);
      const auto& data = list.data();
      ASSERT_GT(data.size(), 0u);
      if (offset + static_cast<std::int64_t>(data.size()) < count) {  // pages are full
        EXPECT_GE(data.size(), 60u);
      }
      for (const auto& r : data) {
        seen.push_back(r["id"].get<std::int64_t>());
        EXPECT_EQ(r["parameters"]["P"], big);
      }
      offset += static_cast<std::int64_t>(data.size());
    }
    EXPECT_EQ(seen, ids) << filter;
  }
  // Small results still come as a whole page, in SQL's pages.
  auto small = s.call("POST", "/tasks", task_body("few"), token);
  const auto few = "/tasks/" + std::to_string(small.data()["id"].get<std::int64_t>()) + "/backtest";
  for (int i = 0; i < 120; ++i) ASSERT_EQ(s.call("POST", few, {{"profit", i}}, token).status, 200);
  const auto only = "/backtests?task_id=" + std::to_string(small.data()["id"].get<std::int64_t>());
  EXPECT_EQ(s.call("GET", only + "&limit=500", nullptr, token).data().size(), 120u);
  auto mid = s.call("GET", only + "&limit=70&offset=60", nullptr, token);
  ASSERT_EQ(mid.data().size(), 60u);
  EXPECT_EQ(mid.data()[0]["profit"], 60);
  EXPECT_EQ(mid.data()[59]["profit"], 119);
}

}  // namespace
}  // namespace quorvex::cloud::testing
