// Requests at the edges: framing that would smuggle a second request, task moves that race a
// stop, results posted beside a delete, bounded password checks and reset mail, refused writes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/store/schema.hpp"
#include "harness.hpp"

namespace quorvex::cloud::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

json small_task() { return json{{"name", "t"}, {"ea_name", "TrendEA"}}; }

std::string read_all(tcp::socket& socket) {
  std::string text;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    auto n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    text.append(buf, n);
  }
  return text;
}

std::size_t occurrences_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A body whose framing does not end in `chunked` has no trustworthy length: it is refused and
// the connection closed, so the body cannot be read as a request of its own.
TEST(CloudRobustness, TransferCodingsNotEndingInChunkedAreRefused) {
  TestServer s;
  const std::string smuggled = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* coding : {"chunked, identity", "identity", "gzip"}) {
    asio::io_context ioc;
    tcp::socket c(ioc);
    c.connect({asio::ip::make_address("127.0.0.1"), s.port()});
    std::string chunk = std::to_string(smuggled.size());
    asio::write(c, asio::buffer("POST /api/v1/auth/logout HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " +
                                std::string(coding) + "\r\n\r\n" + smuggled));
    auto reply = read_all(c);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << coding << ": " << reply;
    EXPECT_EQ(occurrences_of(reply, "HTTP/1.1 "), 1u) << coding << ": " << reply;
  }
  // A plain chunked body still works.
  asio::io_context ioc;
  tcp::socket c(ioc);
  c.connect({asio::ip::make_address("127.0.0.1"), s.port()});
  asio::write(c, asio::buffer(std::string("POST /api/v1/auth/logout HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                          "chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n")));
  EXPECT_TRUE(read_all(c).starts_with("HTTP/1.1 200"));
}

// A PATCH moves a task as start, stop and retry do: a progress report that still says
// "running" cannot undo a stop, and only pending follows an ended task.
TEST(CloudRobustness, PatchFollowsTheTaskTransitions) {
  TestServer s;
  auto [token, refresh] = s.sign_up("pat");
  auto id = std::to_string(s.call("POST", "/tasks", small_task(), token).data()["id"].get<std::int64_t>());
  ASSERT_EQ(s.call("POST", "/tasks/" + id + "/start", nullptr, token).status, 200);
  ASSERT_EQ(s.call("POST", "/tasks/" + id + "/stop", nullptr, token).status, 200);
  auto late = s.call("PATCH", "/tasks/" + id, {{"status", "running"}, {"progress", 40}}, token);
  EXPECT_EQ(late.status, 409) << late.body;
  auto now = s.call("GET", "/tasks/" + id, nullptr, token).data();
  EXPECT_EQ(now["status"], "cancelled");
  EXPECT_EQ(now["progress"], 0);

  struct Case {
    const char* from;
    const char* to;
    int status;
  };
  const Case cases[] = {
      {"cancelled", "completed", 409}, {"cancelled", "pending", 200}, {"pending", "running", 200},
      {"running", "pending", 409},     {"running", "paused", 200},    {"paused", "running", 200},
      {"running", "completed", 200},   {"completed", "failed", 200},  {"completed", "completed", 200},
      {"cancelled", "running", 409},   {"failed", "running", 200},    {"completed", "pending", 200},
  };
  for (const auto& c : cases) {
    auto t = s.call("POST", "/tasks", small_task(), token).data();
    auto tid = std::to_string(t["id"].get<std::int64_t>());
    // Walk there through the routes: start, stop, or PATCHes the table itself allows.
    const std::string from = c.from;
    if (from == "running" || from == "paused" || from == "completed") {
      ASSERT_EQ(s.call("POST", "/tasks/" + tid + "/start", nullptr, token).status, 200);
    }
    if (from == "paused") {
      ASSERT_EQ(s.call("PATCH", "/tasks/" + tid, {{"status", "paused"}}, token).status, 200);
    }
    if (from == "completed") {
      ASSERT_EQ(s.call("PATCH", "/tasks/" + tid, {{"status", "completed"}}, token).status, 200);
    }
    if (from == "cancelled") {
      ASSERT_EQ(s.call("POST", "/tasks/" + tid + "/stop", nullptr, token).status, 200);
    }
    auto r = s.call("PATCH", "/tasks/" + tid, {{"status", c.to}}, token);
    EXPECT_EQ(r.status, c.status) << c.from << " -> " << c.to << ": " << r.body;
    auto after = s.call("GET", "/tasks/" + tid, nullptr, token).data()["status"];
    EXPECT_EQ(after, c.status == 200 ? c.to : c.from) << c.from << " -> " << c.to;
  }
}

TEST(CloudRobustness, ProgressOutsideZeroToHundredIsRefused) {
  TestServer s;
  auto [token, refresh] = s.sign_up("perc");
  auto id = std::to_string(s.call("POST", "/tasks", small_task(), token).data()["id"].get<std::int64_t>());
  for (json bad : {json(150), json(100.5), json(-1)}) {
    auto r = s.call("PATCH", "/tasks/" + id, {{"progress", bad}}, token);
    EXPECT_EQ(r.status, 400) << bad << ": " << r.body;
    EXPECT_NE(r.envelope.value("detail", "").find("progress"), std::string::npos) << r.body;
  }
  EXPECT_EQ(s.call("GET", "/tasks/" + id, nullptr, token).data()["progress"], 0);
  EXPECT_EQ(s.call("PATCH", "/tasks/" + id, {{"progress", 100}}, token).data()["progress"], 100);
}

// A result posted while its task is deleted is stored and removed with it, or answered 404:
// never a database error, never a result left without its task.
TEST(CloudRobustness, ResultPostedBesideADeleteIsStoredOrNotFound) {
  TestServer s;
  auto [token, refresh] = s.sign_up("del");
  std::atomic<int> errors{0};
  for (int round = 0; round < 40; ++round) {
    auto id = std::to_string(s.call("POST", "/tasks", small_task(), token).data()["id"].get<std::int64_t>());
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        auto r = s.call("POST", "/tasks/" + id + "/backtest", {{"profit", 1.5}}, token);
        if (r.status != 200 && r.status != 404) {
          ++errors;
          ADD_FAILURE() << r.status << " " << r.body;
        }
      });
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto r = s.call("DELETE", "/tasks/" + id, nullptr, token);
      if (r.status != 200) ADD_FAILURE() << r.status << " " << r.body;
    });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.call("GET", "/backtests?task_id=" + id, nullptr, token).envelope["total"], 0) << "round " << round;
  }
  EXPECT_EQ(errors, 0);
}

// Wrong current passwords are throttled per user as failed sign-ins are, also when the request
// carries an Idempotency-Key (the refusal is not stored as the key's reply).
TEST(CloudRobustness, ChangePasswordIsThrottledPerUser) {
  TestServer s;
  auto token = s.sign_up("guess", "secret123").first;
  for (int i = 0; i < 5; ++i) {
    auto r = s.call("POST", "/auth/change-password",
                    {{"old_password", "wrong" + std::to_string(i)}, {"new_password", "fresh1234"}}, token);
    ASSERT_EQ(r.status, 400) << r.body;
  }
  for (bool keyed : {false, true}) {
    std::map<std::string, std::string> headers;
    if (keyed) headers["Idempotency-Key"] = "change-1";
    auto r = s.call("POST", "/auth/change-password", {{"old_password", "secret123"}, {"new_password", "fresh1234"}},
                    token, headers);
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_FALSE(r.header("retry-after").empty());
  }
  // Sign-in shares the count.
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "guess"}, {"password", "secret123"}}).status, 429);
  s.clock().advance(3600);  // the waits are over; the access token too
  token = s.call("POST", "/auth/login", {{"username", "guess"}, {"password", "secret123"}}).data()["access_token"];
  auto changed = s.call("POST", "/auth/change-password", {{"old_password", "secret123"}, {"new_password", "fresh1234"}},
                        token, {{"Idempotency-Key", "change-1"}});
  EXPECT_EQ(changed.status, 200) << changed.body;
  auto replay = s.call("POST", "/auth/change-password", {{"old_password", "secret123"}, {"new_password", "fresh1234"}},
                       token, {{"Idempotency-Key", "change-1"}});
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.header("idempotent-replayed"), "true");
  EXPECT_EQ(s.call("POST", "/auth/login", {{"username", "guess"}, {"password", "fresh1234"}}).status, 200);
}

// A sign-up the database cannot store is a 503 to try again, not "already registered".
TEST(CloudRobustness, RefusedSignUpWriteIsNotAlreadyRegistered) {
  TestServer s;
  if (db::is_postgres_url(s.database_url())) GTEST_SKIP() << "holds SQLite's write lock";
  auto blocker = db::open_connection(s.database_url());
  ASSERT_TRUE(blocker);
  ASSERT_TRUE((*blocker)->begin());  // BEGIN IMMEDIATE: the server's writes wait, then fail
  auto r = s.call("POST", "/auth/register",
                  {{"username", "newbie"}, {"email", "newbie@example.com"}, {"password", "secret123"}});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_FALSE(r.header("retry-after").empty());
  ASSERT_TRUE((*blocker)->rollback());
  r = s.call("POST", "/auth/register",
             {{"username", "newbie"}, {"email", "newbie@example.com"}, {"password", "secret123"}});
  EXPECT_EQ(r.status, 200) << r.body;
  r = s.call("POST", "/auth/register",
             {{"username", "newbie"}, {"email", "other@example.com"}, {"password", "secret123"}});
  EXPECT_EQ(r.status, 409) << r.body;
}

// Reset mail waiting to be sent is bounded per client address: one address cannot fill the
// queue and have another user's mail dropped while "sent" is answered. The refusal comes before
// the address is looked up, so it says nothing of which addresses exist.
TEST(CloudRobustness, ResetMailQueueIsBoundedPerClientAddress) {
  auto dir = std::filesystem::temp_directory_path() / ("quorvex-cloud-mailq-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto gate = dir / "gate";
  auto out = dir / "out";
  {
    TestServer s([&](Config& c) {
      c.dev = false;
      c.mail_command = "touch '" + (dir / "started").string() + "'; while [ ! -e '" + gate.string() +
                       "' ]; do sleep 0.05; done; echo \"$QUORVEX_MAIL_TO\" >> '" + out.string() + "'";
    });
    const std::map<std::string, std::string> json_type{{"Content-Type", "application/json"}};
    auto forgot = [&](const std::string& email, const std::string& from) {
      return http_request(s.port(), "POST", "/api/v1/auth/forgot-password", dump_json(json{{"email", email}}),
                          json_type, from);
    };
    for (int i = 0; i < 8; ++i) s.sign_up("mq" + std::to_string(i));
    s.sign_up("victim");
    // The first mail is taken by the sender (held at the gate); five more wait.
    ASSERT_EQ(forgot("mq0@example.com", "127.0.0.1").status, 200);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !std::filesystem::exists(dir / "started") && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(dir / "started"));
    for (int i = 1; i <= 5; ++i)
      ASSERT_EQ(forgot("mq" + std::to_string(i) + "@example.com", "127.0.0.1").status, 200) << i;
    for (const char* email : {"mq6@example.com", "nobody@example.com"}) {
      auto r = forgot(email, "127.0.0.1");
      EXPECT_EQ(r.status, 429) << email << ": " << r.body;
      EXPECT_FALSE(r.header("retry-after").empty());
    }
    EXPECT_EQ(forgot("victim@example.com", "127.0.0.2").status, 200);
    std::ofstream(gate.string()) << "open";
  }  // the server sends what is queued before it ends
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("victim@example.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("mq6@example.com"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

// A mail command that ends without reading the mail's text: the server wrote the text after
// starting the command, into a pipe whose reader could be gone, and SIGPIPE ended the whole
// process (this test's too) when the command won the race, as it does on a busy machine.
TEST(CloudRobustness, MailCommandThatIgnoresItsInputLeavesTheServerRunning) {
  constexpr int users = 16;
  auto dir = std::filesystem::temp_directory_path() / ("quorvex-cloud-mailx-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto out = dir / "out";
  {
    TestServer s([&](Config& c) {
      c.dev = false;
      c.mail_command = "exec 0<&-; echo \"$QUORVEX_MAIL_TO\" >> '" + out.string() + "'";
    });
    std::vector<std::thread> signing;
    for (int i = 0; i < users; ++i) signing.emplace_back([&, i] { s.sign_up("mx" + std::to_string(i)); });
    for (auto& t : signing) t.join();
    for (int i = 0; i < users; ++i) {
      auto r = http_request(s.port(), "POST", "/api/v1/auth/forgot-password",
                            dump_json(json{{"email", "mx" + std::to_string(i) + "@example.com"}}),
                            {{"Content-Type", "application/json"}}, "127.0.7." + std::to_string(i + 1));
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }  // the server sends what is queued before it ends
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int i = 0; i < users; ++i)
    EXPECT_NE(text.find("mx" + std::to_string(i) + "@example.com\n"), std::string::npos) << i << "\n" << text;
  std::filesystem::remove_all(dir);
}

// Housekeeping finds expired rows through an index and deletes them in bounded batches, so a
// large backlog never holds the writer for a whole-table scan.
TEST(CloudRobustness, HousekeepingSweepsUseIndexesInBoundedBatches) {
  TestServer s;
  auto c = db::open_connection(s.database_url());
  ASSERT_TRUE(c);
  if (!db::is_postgres_url(s.database_url())) {
    for (const char* sweep : store::sweep_statements) {
      auto plan = (*c)->execute(std::string("EXPLAIN QUERY PLAN ") + sweep, {std::int64_t{0}});
      ASSERT_TRUE(plan) << plan.error();
      std::string text;
      for (const auto& row : plan->rows) text += row.back().as_text() + "\n";
      EXPECT_EQ(text.find("SCAN "), std::string::npos) << sweep << "\n" << text;
      EXPECT_NE(text.find("INDEX"), std::string::npos) << sweep << "\n" << text;
    }
  }
  auto [token, refresh] = s.sign_up("keeper");
  const std::int64_t old_time = s.app().now() - 2 * 24 * 3600;
  const int expired = store::sweep_batch * store::sweep_batches_per_tick + 2 * store::sweep_batch;
  {
    db::Transaction tx(**c);
    ASSERT_TRUE(tx.started());
    for (int i = 0; i < expired + 10; ++i)
      ASSERT_TRUE(
          (*c)->execute("INSERT INTO idempotency_keys (user_id, key, request, status, body, created_at) VALUES (1, ?, "
                        "'r', 200, '{}', ?)",
                        {"k" + std::to_string(i), i < expired ? old_time : s.app().now()}));
    ASSERT_TRUE(tx.commit());
  }
  auto left = [&] {
    return (*c)
        ->execute("SELECT COUNT(*) FROM idempotency_keys WHERE created_at < ?", {s.app().now() - 3600})
        ->first_int()
        .value_or(-1);
  };
  s.app().run_scheduler();
  EXPECT_EQ(left(), expired - store::sweep_batch * store::sweep_batches_per_tick);
  s.app().run_scheduler();
  EXPECT_EQ(left(), 0);
  EXPECT_EQ((*c)->execute("SELECT COUNT(*) FROM idempotency_keys")->first_int(), 10);
}

}  // namespace
}  // namespace quorvex::cloud::testing
