// WebSocket notifications and the scheduler: messages to every socket of the user and no
// other, the close on a bad token, schedules coming due on a moved clock.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

#include "harness.hpp"
#include "support/hang_limit.hpp"

namespace quorvex::cloud::testing {
namespace {

json notify_task_body(const std::string& name = "T") {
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

  auto id = s.call("POST", "/tasks", notify_task_body(), alice).data()["id"].get<std::int64_t>();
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
  auto bobs = s.call("POST", "/tasks", notify_task_body("bob's"), bob).data()["id"];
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
  auto id = second.call("POST", "/tasks", notify_task_body(), token).data()["id"];
  EXPECT_EQ(first.call("GET", "/tasks", nullptr, token).data()[0]["id"], id);
}

TEST(CloudNotify, FailureIsAnnouncedWithItsError) {
  TestServer s;
  auto [token, refresh] = s.sign_up("carol");
  auto ws = s.socket(token);
  auto id = s.call("POST", "/tasks", notify_task_body(), token).data()["id"].get<std::int64_t>();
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

std::string sign_in(TestServer& s, const std::string& user, const std::string& password = "secret123") {
  auto r = s.call("POST", "/auth/login", {{"username", user}, {"password", password}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.data().value("access_token", "");
}

constexpr std::chrono::milliseconds still_open{400};

// A socket opened with a token closes (1008) when its sign-in ends, and what follows does
// not reach it.
TEST(CloudNotify, SocketsCloseWhenTheirSignInEnds) {
  TestServer s;
  auto [first, refresh] = s.sign_up("ivy");
  auto second = sign_in(s, "ivy");
  auto ws1 = s.socket(first);
  auto ws2 = s.socket(second);
  ASSERT_TRUE(ws1 && ws2);
  // Signing out ends that session only.
  EXPECT_EQ(s.call("POST", "/auth/logout", nullptr, first).status, 200);
  EXPECT_EQ(ws1->wait_closed(), 1008);
  EXPECT_EQ(ws2->wait_closed(still_open), 0);

  // A password change ends the other sessions; the one making it stays.
  auto third = sign_in(s, "ivy");
  auto ws3 = s.socket(third);
  ASSERT_TRUE(ws3);
  auto changed =
      s.call("POST", "/auth/change-password", {{"old_password", "secret123"}, {"new_password", "newpass456"}}, second);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(ws3->wait_closed(), 1008);
  EXPECT_EQ(ws2->wait_closed(still_open), 0);

  // A reset ends every session; a task created after it reaches none of the old sockets.
  ::testing::internal::CaptureStderr();
  s.call("POST", "/auth/forgot-password", {{"email", "ivy@example.com"}});
  auto log = ::testing::internal::GetCapturedStderr();
  auto at = log.find("ivy@example.com: ");
  ASSERT_NE(at, std::string::npos) << log;
  auto reset = s.call("POST", "/auth/reset-password",
                      {{"email", "ivy@example.com"}, {"code", log.substr(at + 17, 6)}, {"new_password", "fresh789"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(ws2->wait_closed(), 1008);
  auto fresh = sign_in(s, "ivy", "fresh789");
  auto ws4 = s.socket(fresh);
  s.call("POST", "/tasks", notify_task_body("after the reset"), fresh);
  EXPECT_TRUE(ws4->next_of("task_start"));
  for (auto* old : {ws1.get(), ws2.get(), ws3.get()}) EXPECT_FALSE(old->next(std::chrono::milliseconds(50)));
}

// At the access token's expiry the socket closes (the page then refreshes and reconnects),
// unless the page sent the renewed token over it.
TEST(CloudNotify, SocketClosesAtTokenExpiryUnlessRenewed) {
  TestServer s([](Config& c) { c.access_ttl = 60; });
  auto [token, refresh] = s.sign_up("jon");
  auto plain = s.socket(token);
  s.clock().advance(30);
  auto renewed_token = s.call("POST", "/auth/refresh", {{"refresh_token", refresh}}).data()["access_token"];
  ASSERT_TRUE(renewed_token.is_string());
  auto renewed =
      WsClient::connect(s.ws_port(), "/ws?token=" + token, dump_json(json{{"type", "auth"}, {"token", renewed_token}}));
  ASSERT_TRUE(plain && renewed);
  EXPECT_EQ(plain->wait_closed(still_open), 0);
  s.clock().advance(31);  // the first token has expired
  EXPECT_EQ(plain->wait_closed(), 1008);
  EXPECT_EQ(renewed->wait_closed(still_open), 0);
  s.call("POST", "/tasks", notify_task_body(), renewed_token.get<std::string>());
  EXPECT_TRUE(renewed->next_of("task_start"));
  s.clock().advance(30);  // and now the renewed one
  EXPECT_EQ(renewed->wait_closed(), 1008);

  // A token of another user is no renewal.
  auto [other, other_refresh] = s.sign_up("kim");
  auto [mine, mine_refresh] = s.sign_up("lea");
  auto hijack =
      WsClient::connect(s.ws_port(), "/ws?token=" + mine, dump_json(json{{"type", "auth"}, {"token", other}}));
  ASSERT_TRUE(hijack);
  EXPECT_EQ(hijack->wait_closed(), 1008);
}

// One user's sockets are bounded, and they never take the HTTP listener's room.
// Every socket of the user queues each notification: a 60 KB error went out three times in
// each task_failed, and a large parameter set in each task_complete.
TEST(CloudNotify, NotificationsCarryIdsAndShortTexts) {
  TestServer s;
  auto [token, refresh] = s.sign_up("terse");
  auto ws = s.socket(token);
  auto id = s.call("POST", "/tasks", notify_task_body(), token).data()["id"].get<std::int64_t>();
  const std::string error = "terminal not found: " + std::string(60000, 'e');
  ASSERT_EQ(
      s.call("PATCH", "/tasks/" + std::to_string(id), {{"status", "failed"}, {"error_message", error}}, token).status,
      200);
  auto failed = ws->next_of("task_failed");
  ASSERT_TRUE(failed);
  EXPECT_LT(failed->dump().size(), 1500u) << failed->dump().substr(0, 300);
  EXPECT_EQ((*failed)["data"]["task_id"], id);
  EXPECT_TRUE((*failed)["data"]["error"].get<std::string>().starts_with("terminal not found: eee"));
  EXPECT_TRUE((*failed)["data"]["message"].get<std::string>().starts_with("Task #" + std::to_string(id) + " failed"));

  auto other = s.call("POST", "/tasks", notify_task_body("U"), token).data()["id"].get<std::int64_t>();
  json params = json::object();
  for (int i = 0; i < 2000; ++i) params["P" + std::to_string(i)] = i;
  ASSERT_EQ(s.call("PATCH", "/tasks/" + std::to_string(other),
                   {{"status", "completed"}, {"best_profit", 12.5}, {"best_parameters", params}}, token)
                .status,
            200);
  auto done = ws->next_of("task_complete");
  ASSERT_TRUE(done);
  EXPECT_LT(done->dump().size(), 1500u);
  EXPECT_EQ((*done)["data"]["task_id"], other);
  EXPECT_EQ((*done)["data"]["best_profit"], 12.5);
  EXPECT_FALSE((*done)["data"].contains("best_parameters"));  // the page reads the task instead
}

// A socket whose peer does not read falls behind; past its own byte bound, or its user's, it
// is closed (and leaves the user's socket count), while a reading socket of the same user
// gets every message. Large messages are published directly, below the count bound. Only the
// bound can close it here (the write time-out is a hang's). The kernel takes the first few MiB
// of the silent socket's messages: the publishing goes on until a new socket fits beside the
// reading one, and the silent peer, reading at last, gets what was buffered, then the close.
TEST(CloudNotify, SocketThatDoesNotReadIsClosedPastItsByteBound) {
  struct Case {
    std::size_t socket_bytes, user_bytes;
  };
  for (const auto c : {Case{256u << 10, 64u << 20}, Case{64u << 20, 512u << 10}}) {
    TestServer s({}, [&](net::ServerOptions& o) {
      o.ws_socket_bytes = c.socket_bytes;
      o.ws_user_bytes = c.user_bytes;
      o.max_sockets_per_user = 2;
      o.ws_idle_seconds = 600;
      o.ws_write_timeout_seconds = 600;
    });
    auto [token, refresh] = s.sign_up("slow");
    auto user = s.call("GET", "/auth/me", nullptr, token).data()["id"].get<std::int64_t>();
    boost::asio::io_context ioc;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> mute(ioc);
    mute.next_layer().open(boost::asio::ip::tcp::v4());
    mute.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
    mute.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), s.ws_port()});
    mute.handshake("127.0.0.1", "/ws?token=" + token);
    auto reading = s.socket(token);
    ASSERT_TRUE(reading);
    const std::string pad(64 * 1024, 'x');
    // Before each message a new socket: refused (1013) while the silent one counts, else it
    // gets the message as the reading one does. 400 messages (25 MiB) are far past any buffer.
    int published = 0;
    for (bool admitted = false; !admitted; ++published) {
      ASSERT_LT(published, 400) << "the socket that does not read still counts";
      auto next = s.socket(token);
      ASSERT_TRUE(next);
      s.app().notifier().publish(user,
                                 json{{"type", "notification"}, {"data", {{"n", published}, {"pad", pad}}}}.dump());
      auto got = reading->next();
      ASSERT_TRUE(got) << "message " << published;
      ASSERT_EQ((*got)["data"]["n"], published);
      if (auto also = next->next()) {
        EXPECT_EQ((*also)["data"]["n"], published);
        admitted = true;
      } else {
        EXPECT_EQ(next->wait_closed(), 1013) << "message " << published;
      }
    }
    // The silent peer gets the messages in order up to where it fell behind, then the close
    // for the policy (1008); the rest were dropped, not held.
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    int drained = 0;
    std::function<void()> read_on = [&] {
      mute.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        if (e) return;
        EXPECT_EQ(json::parse(boost::beast::buffers_to_string(buffer.data()))["data"]["n"], drained);
        ++drained;
        buffer.clear();
        read_on();
      });
    };
    read_on();
    ioc.run_for(quorvex::testing::hang_limit);
    // The close frame is what counts. A peer that reads it long after it was sent (a busy
    // machine) may find the server has ended the connection meanwhile: it still gets the frame,
    // but its own answer and end meet a connection already gone.
    EXPECT_TRUE(ec == boost::beast::websocket::error::closed || ec == boost::asio::error::not_connected ||
                ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe)
        << ec.message();
    EXPECT_EQ(mute.reason().code, 1008);
    EXPECT_LT(drained, published);
    EXPECT_EQ(reading->wait_closed(std::chrono::milliseconds(1)), 0);
  }
}

// Each renewal is a token look-up: 8 sockets sending {"type":"auth"} for 20 s queued millions
// of them. A socket sending past its message bound is closed as a policy violation.
TEST(CloudNotify, MessageFloodClosesTheSocket) {
  TestServer s;
  auto [token, refresh] = s.sign_up("flood");
  auto [other, other_refresh] = s.sign_up("bystander");
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), s.ws_port()});
  ws.handshake("127.0.0.1", "/ws?token=" + token);
  const std::string renewal = json{{"type", "auth"}, {"token", token}}.dump();
  boost::system::error_code ec;
  for (int i = 0; i < 40 && !ec; ++i) ws.write(boost::asio::buffer(renewal), ec);
  ASSERT_FALSE(ec) << ec.message();
  // What the server sends until it closes, within a minute.
  boost::beast::flat_buffer buffer;
  std::function<void()> read_on = [&] {
    ws.async_read(buffer, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      buffer.clear();
      if (!e) read_on();
    });
  };
  read_on();
  ioc.run_for(std::chrono::seconds(60));
  EXPECT_EQ(ec, boost::beast::websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, 1008);
  ioc.restart();
  EXPECT_EQ(s.call("GET", "/health").status, 200);
  EXPECT_EQ(s.call("GET", "/tasks", nullptr, other).status, 200);
  // A page's renewals, a few at a time, keep the socket.
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> page(ioc);
  page.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), s.ws_port()});
  page.handshake("127.0.0.1", "/ws?token=" + token);
  for (int i = 0; i < 5; ++i) page.write(boost::asio::buffer(renewal));
  auto id = s.call("POST", "/tasks", notify_task_body(), token).data()["id"].get<std::int64_t>();
  page.read(buffer);
  EXPECT_EQ(json::parse(boost::beast::buffers_to_string(buffer.data()))["data"]["task_id"], id);
}

TEST(CloudNotify, SocketsOfOneUserAreBounded) {
  TestServer s({}, [](net::ServerOptions& o) {
    o.max_sockets_per_user = 3;
    o.max_connections = 4;
  });
  auto [token, refresh] = s.sign_up("max");
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 3; ++i) open.push_back(s.socket(token));
  auto extra = s.socket(token);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->wait_closed(), 1013);  // try again later
  for (auto& ws : open) EXPECT_EQ(ws->wait_closed(std::chrono::milliseconds(100)), 0);
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, token).status, 200);
  open.pop_back();
  auto after = s.socket(token);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->wait_closed(still_open), 0);
}

// A socket whose peer stops answering is pinged and then closed.
TEST(CloudNotify, SilentSocketIsPingedThenClosed) {
  TestServer s([](Config& c) { c.access_ttl = 30 * 24 * 3600; }, [](net::ServerOptions& o) { o.ws_idle_seconds = 2; });
  auto [token, refresh] = s.sign_up("ned");
  auto answering = s.socket(token);  // its reader answers pings
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> mute(ioc);
  mute.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), s.ws_port()});
  mute.handshake("127.0.0.1", "/ws?token=" + token);
  auto start = std::chrono::steady_clock::now();
  // Raw reads see the pings but never answer them.
  std::string seen;
  char buf[256];
  boost::system::error_code ec;
  while (!ec) {
    auto n = mute.next_layer().read_some(boost::asio::buffer(buf), ec);
    seen.append(buf, n);
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(took, 1.0);
  EXPECT_LT(took, std::chrono::duration<double>(quorvex::testing::hang_limit).count());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(static_cast<unsigned char>(seen[0]), 0x89);  // a ping frame came first
  EXPECT_EQ(answering->wait_closed(still_open), 0);
}

// On PostgreSQL a sign-out reaches the sockets of the other instances too.
TEST(CloudNotify, SignOutClosesSocketsOnOtherInstances) {
  TestServer first;
  if (!db::is_postgres_url(first.database_url())) GTEST_SKIP() << "instances share notifications on PostgreSQL";
  auto [token, refresh] = first.sign_up("ola");
  TestServer second([&](Config& c) { c.database = first.database_url(); });
  auto ws = second.socket(token);
  ASSERT_TRUE(ws);
  EXPECT_EQ(first.call("POST", "/auth/logout", nullptr, token).status, 200);
  EXPECT_EQ(ws->wait_closed(), 1008);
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
