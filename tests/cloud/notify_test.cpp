// WebSocket notifications and the scheduler: messages to every socket of the user and no
// other, the close on a bad token, schedules coming due on a moved clock.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quorvex::cloud::testing {
namespace {

json task_body(const std::string& name = "T") {
  return json{{"name", name}, {"ea_name", "EA"}, {"symbol", "EURUSD"}, {"timeframe", "H1"}};
}

TEST(CloudNotify, TaskLifecycleReachesEverySocketOfTheUser) {
  TestServer s;
  auto [alice, r1] = s.sign_up("alice");
  auto [bob, r2] = s.sign_up("bob");
  auto ws1 = s.socket(alice);
  auto ws2 = s.socket(alice);
  auto other = s.socket(bob);
  ASSERT_TRUE(ws1 && ws2 && other);

  auto id = s.call("POST", "/tasks", task_body(), alice).data()["id"].get<std::int64_t>();
  auto path = "/tasks/" + std::to_string(id);
  s.call("PATCH", path, {{"status", "running"}, {"progress", 40}, {"current_iteration", 8}}, alice);
  s.call("PATCH", path,
         {{"status", "completed"}, {"progress", 100}, {"best_profit", 88.5}, {"best_parameters", {{"P", 3}}}}, alice);
  s.call("POST", path + "/backtest", {{"profit", 88.5}}, alice);

  for (auto* ws : {ws1.get(), ws2.get()}) {
    auto start = ws->next();
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["type"], "task_start");
    EXPECT_EQ((*start)["data"]["task_id"], id);
    EXPECT_TRUE((*start)["data"]["message"].is_string());
    auto progress = ws->next();
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)["type"], "task_progress");
    EXPECT_EQ((*progress)["data"]["progress"], 40);
    EXPECT_TRUE((*progress)["data"]["progress"].is_number_integer());
    // Completion comes alone: a progress message for it would mark the local task running.
    auto done = ws->next();
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["type"], "task_complete");
    EXPECT_EQ((*done)["data"]["task_id"], id);
    EXPECT_EQ((*done)["data"]["best_profit"], 88.5);
    EXPECT_EQ((*done)["data"]["best_parameters"], (json{{"P", "3"}}));
    auto result = ws->next();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["type"], "backtest_result");
  }
  // Bob's socket got nothing of Alice's: his first message is about his own task.
  auto bobs = s.call("POST", "/tasks", task_body("bob's"), bob).data()["id"];
  auto first = other->next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["data"]["task_id"], bobs);
}

// Two servers on one database share sign-ins and records, as instances of a deployment do
// (the harness shape for the PostgreSQL test of notifications across instances).
TEST(CloudNotify, SecondServerOnTheSameDatabaseSharesAccounts) {
  TestServer first;
  auto [token, refresh] = first.sign_up("zoe");
  TestServer second([&](Config& c) { c.database = first.database_url(); });
  auto me = second.call("GET", "/auth/me", nullptr, token);
  EXPECT_EQ(me.status, 200) << me.body;
  auto id = second.call("POST", "/tasks", task_body(), token).data()["id"];
  EXPECT_EQ(first.call("GET", "/tasks", nullptr, token).data()[0]["id"], id);
}

TEST(CloudNotify, FailureIsAnnouncedWithItsError) {
  TestServer s;
  auto [token, refresh] = s.sign_up("carol");
  auto ws = s.socket(token);
  auto id = s.call("POST", "/tasks", task_body(), token).data()["id"].get<std::int64_t>();
  s.call("PATCH", "/tasks/" + std::to_string(id), {{"status", "failed"}, {"error_message", "terminal not found"}},
         token);
  auto failed = ws->next_of("task_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["data"]["task_id"], id);
  EXPECT_EQ((*failed)["data"]["error"], "terminal not found");
}

TEST(CloudNotify, SocketWithBadTokenIsClosedAsPolicyViolation) {
  TestServer s([](Config& c) { c.access_ttl = 60; });
  auto [token, refresh] = s.sign_up("dave");
  auto bad = s.socket("not-a-token");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->wait_closed(), 1008);
  s.clock().advance(61);
  auto expired = s.socket(token);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->wait_closed(), 1008);
  auto none = WsClient::connect(s.ws_port(), "/ws");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->wait_closed(), 1008);
  // Only /ws upgrades; other paths get a plain 404.
  auto r = http_request(s.ws_port(), "GET", "/other", "", {});
  EXPECT_EQ(r.status, 404);
}

TEST(CloudSchedule, ListingNestsTheScheduleAndValidatesTheRequest) {
  TestServer s;
  auto [token, refresh] = s.sign_up("erin");
  // The flat body the scheduling page sends (clock: Tuesday 2026-03-10 08:00 UTC).
  auto r = s.call("POST", "/tasks/schedule",
                  {{"name", "weekly run"},
                   {"ea_name", "EA"},
                   {"symbol", "EURUSD"},
                   {"timeframe", "H1"},
                   {"date_from", "2023.01.01"},
                   {"date_to", "2023.12.31"},
                   {"initial_deposit", 10000},
                   {"parameters", json::object()},
                   {"param_ranges", json::object()},
                   {"optimization_algorithm", "genetic"},
                   {"schedule_type", "weekly"},
                   {"schedule_time", "09:30"},
                   {"day_of_week", 5}},
                  token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = s.call("GET", "/tasks/scheduled", nullptr, token);
  ASSERT_EQ(list.data().size(), 1u);
  const auto& item = list.data()[0];
  EXPECT_TRUE(item["id"].is_number_integer());
  EXPECT_EQ(item["status"], "scheduled");
  EXPECT_EQ(item["name"], "weekly run");
  EXPECT_EQ(item["symbol"], "EURUSD");
  EXPECT_TRUE(item["created_at"].is_string());
  EXPECT_EQ(item["schedule"]["type"], "weekly");
  EXPECT_EQ(item["schedule"]["time"], "09:30");
  EXPECT_EQ(item["schedule"]["day_of_week"], 5);
  EXPECT_EQ(item["schedule"]["run_at"], "2026-03-13T09:30:00+00:00");  // the Friday after

  struct Bad {
    const char* what;
    json change;
  };
  const Bad bad[] = {{"type", {{"schedule_type", "hourly"}}},
                     {"time", {{"schedule_time", "25:00"}}},
                     {"time form", {{"schedule_time", "9:30"}}},
                     {"interval", {{"schedule_type", "interval"}, {"interval_hours", 0}}},
                     {"interval high", {{"schedule_type", "interval"}, {"interval_hours", 721}}},
                     {"weekday", {{"day_of_week", 7}}},
                     {"month day", {{"schedule_type", "monthly"}, {"day_of_month", 32}}},
                     {"name", {{"name", ""}}}};
  for (const auto& b : bad) {
    json body{{"name", "n"}, {"ea_name", "E"}, {"schedule_type", "weekly"}};
    for (auto& [k, v] : b.change.items()) body[k] = v;
    auto e = s.call("POST", "/tasks/schedule", body, token);
    EXPECT_EQ(e.status, 400) << b.what << " " << e.body;
  }
}

// Sign-ins outlive the moved clock in these tests.
void long_sign_ins(Config& c) { c.access_ttl = 30 * 24 * 3600; }

TEST(CloudSchedule, DueScheduleCreatesAPendingTaskAndNotifies) {
  TestServer s(long_sign_ins);
  auto [token, refresh] = s.sign_up("fay");
  auto ws = s.socket(token);
  auto daily = s.call("POST", "/tasks/schedule",
                      {{"name", "nightly"},
                       {"ea_name", "NightEA"},
                       {"symbol", "GBPUSD"},
                       {"schedule_type", "daily"},
                       {"schedule_time", "08:30"},
                       {"param_ranges", {{"P", {{"min", 1}, {"max", 9}, {"step", 1}}}}}},
                      token);
  auto once = s.call(
      "POST", "/tasks/schedule",
      {{"name", "one-off"}, {"ea_name", "OnceEA"}, {"schedule_type", "once"}, {"schedule_time", "08:45"}}, token);
  ASSERT_EQ(daily.status, 200);
  ASSERT_EQ(once.status, 200);
  EXPECT_EQ(s.app().run_scheduler(), 0);  // nothing due at 08:00
  s.clock().advance(31 * 60);             // 08:31
  EXPECT_EQ(s.app().run_scheduler(), 1);
  EXPECT_EQ(s.app().run_scheduler(), 0);  // fired once only

  auto start = ws->next_of("task_start");
  ASSERT_TRUE(start);
  auto task_id = (*start)["data"]["task_id"];
  ASSERT_TRUE(task_id.is_number_integer());
  auto note = ws->next_of("notification");
  ASSERT_TRUE(note);
  EXPECT_NE((*note)["data"]["message"].get<std::string>().find("nightly"), std::string::npos);

  auto task = s.call("GET", "/tasks/" + std::to_string(task_id.get<std::int64_t>()), nullptr, token);
  ASSERT_EQ(task.status, 200);
  EXPECT_EQ(task.data()["status"], "pending");
  EXPECT_EQ(task.data()["name"], "nightly");
  EXPECT_EQ(task.data()["ea_name"], "NightEA");
  EXPECT_EQ(task.data()["symbol"], "GBPUSD");
  EXPECT_EQ(task.data()["param_ranges"]["P"]["max"], 9);

  auto list = s.call("GET", "/tasks/scheduled", nullptr, token).data();
  for (const auto& item : list) {
    if (item["name"] == "nightly") {
      EXPECT_EQ(item["status"], "scheduled");
      EXPECT_EQ(item["schedule"]["run_at"], "2026-03-11T08:30:00+00:00");
    }
  }

  // The once schedule fires at 08:45 and then ends.
  s.clock().advance(15 * 60);
  EXPECT_EQ(s.app().run_scheduler(), 1);
  s.clock().advance(2 * 86400);
  EXPECT_EQ(s.app().run_scheduler(), 1);  // only the daily one, once, despite two missed days
  auto after = s.call("GET", "/tasks/scheduled", nullptr, token);
  for (const auto& item : after.data()) {
    if (item["name"] == "one-off") {
      EXPECT_EQ(item["status"], "completed");
      EXPECT_TRUE(item["schedule"]["run_at"].is_null());
    }
  }
  EXPECT_EQ(s.call("GET", "/tasks", nullptr, token).data().size(), 3u);
}

TEST(CloudSchedule, PausedSchedulesDoNotFireAndResumeFromNow) {
  TestServer s(long_sign_ins);
  auto [token, refresh] = s.sign_up("gus");
  auto r =
      s.call("POST", "/tasks/schedule",
             {{"name", "every 2h"}, {"ea_name", "E"}, {"schedule_type", "interval"}, {"interval_hours", 2}}, token);
  auto id = std::to_string(r.data()["id"].get<std::int64_t>());
  EXPECT_EQ(r.data()["schedule"]["interval_hours"], 2);
  auto paused = s.call("POST", "/tasks/scheduled/" + id + "/toggle", nullptr, token);
  EXPECT_EQ(paused.data()["status"], "paused");
  s.clock().advance(5 * 3600);
  EXPECT_EQ(s.app().run_scheduler(), 0);
  auto resumed = s.call("POST", "/tasks/scheduled/" + id + "/toggle", nullptr, token);
  EXPECT_EQ(resumed.data()["status"], "scheduled");
  EXPECT_EQ(resumed.data()["schedule"]["run_at"], "2026-03-10T15:00:00+00:00");  // 13:00 + 2 h
  s.clock().advance(2 * 3600);
  EXPECT_EQ(s.app().run_scheduler(), 1);
  EXPECT_EQ(s.call("DELETE", "/tasks/scheduled/" + id, nullptr, token).status, 200);
  EXPECT_EQ(s.call("GET", "/tasks/scheduled", nullptr, token).data().size(), 0u);
  EXPECT_EQ(s.call("DELETE", "/tasks/scheduled/" + id, nullptr, token).status, 404);
}

TEST(CloudSchedule, NextRunInLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::int64_t tue_0800 = 1773129600;  // Tuesday 2026-03-10 08:00 UTC
  struct Case {
    ScheduleSpec spec;
    std::int64_t now;
    std::string expected;
  };
  const Case cases[] = {
      {{"daily", 9, 0}, tue_0800, "2026-03-10T09:00:00+00:00"},
      {{"daily", 8, 0}, tue_0800, "2026-03-11T08:00:00+00:00"},  // strictly after now
      {{"once", 7, 59}, tue_0800, "2026-03-11T07:59:00+00:00"},
      {{"weekly", 8, 0, 24, 2}, tue_0800, "2026-03-17T08:00:00+00:00"},
      {{"weekly", 12, 0, 24, 0}, tue_0800, "2026-03-15T12:00:00+00:00"},
      {{"monthly", 0, 0, 24, 1, 31}, tue_0800, "2026-03-31T00:00:00+00:00"},
      {{"monthly", 0, 0, 24, 1, 31}, tue_0800 + 22 * 86400, "2026-04-30T00:00:00+00:00"},  // clamped
      {{"monthly", 10, 0, 24, 1, 29}, 1769904000 /* 2026-02-01 */, "2026-02-28T10:00:00+00:00"},
      {{"monthly", 10, 0, 24, 1, 10}, tue_0800, "2026-03-10T10:00:00+00:00"},
      {{"interval", 0, 0, 6}, tue_0800, "2026-03-10T14:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_time(next_run(c.spec, c.now)), c.expected) << c.spec.type;
}

}  // namespace
}  // namespace quorvex::cloud::testing
