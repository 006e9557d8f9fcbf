// PostgreSQL storage: placeholder rewriting and notification payloads (no database needed),
// then, on the database named by QUORVEX_CLOUD_TEST_DATABASE (run.sh starts one): column
// types, reconnecting, failed transactions, notifications of every size between instances and
// after a lost listener, and two server instances sharing one database.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "cloud/db/connection.hpp"
#include "cloud/db/postgres.hpp"
#include "cloud/harness.hpp"
#include "cloud/store/schema.hpp"
#include "support/proc_file.hpp"

extern char** environ;

namespace quorvex::cloud::testing {
namespace {

using namespace std::chrono_literals;

TEST(PgPlaceholders, QuestionMarksOutsideQuotesBecomeNumbered) {
  struct Case {
    const char* sql;
    const char* want;
    std::size_t count;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1", 0},
      {"UPDATE t SET a = ?, b = ? WHERE id = ?", "UPDATE t SET a = $1, b = $2 WHERE id = $3", 3},
      {"SELECT '?', ? FROM t", "SELECT '?', $1 FROM t", 1},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
      {"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1", 1},
      {"SELECT \"odd?name\" FROM t WHERE x = ?", "SELECT \"odd?name\" FROM t WHERE x = $1", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1", 1},
      {"SELECT $$ ? $$, $x$ '? $x$, ?", "SELECT $$ ? $$, $x$ '? $x$, $1", 1},
      {"SELECT $1, ?", "SELECT $1, $1", 1},  // an existing $n is left as it is
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
  };
  for (const auto& c : cases) {
    std::size_t count = 99;
    EXPECT_EQ(db::detail::rewrite_placeholders(c.sql, count), c.want) << c.sql;
    EXPECT_EQ(count, c.count) << c.sql;
  }
}

TEST(PgPayload, FormsReadBackAndJunkIsRefused) {
  auto m = db::detail::parse_payload(db::detail::inline_payload(42, "{\"type\":\"x\"} with spaces"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->user_id, 42);
  EXPECT_FALSE(m->stored);
  EXPECT_EQ(m->text, "{\"type\":\"x\"} with spaces");
  auto r = db::detail::parse_payload(db::detail::stored_payload(7, 1234));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->user_id, 7);
  EXPECT_TRUE(r->stored);
  EXPECT_EQ(r->text, "1234");
  for (const char* junk : {"", "m", "m 42", "x 1 text", "m abc text", "r 1 12x", "r 1 ", "m  text"})
    EXPECT_FALSE(db::detail::parse_payload(junk)) << junk;
}

std::string database_url() {
  const char* url = std::getenv("QUORVEX_CLOUD_TEST_DATABASE");
  return url && db::is_postgres_url(url) ? url : "";
}

#define NEED_DATABASE()                   \
  const std::string url = database_url(); \
  if (url.empty())                        \
  GTEST_SKIP() << "QUORVEX_CLOUD_TEST_DATABASE is not a PostgreSQL URL (tests/cloud/postgres/run.sh sets it)"

std::unique_ptr<db::Connection> connect(const std::string& url) {
  auto c = db::open_connection(url);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

// Ends every other session on the database, as a server restart or a dropped link would.
void terminate_other_sessions(const std::string& url) {
  auto admin = connect(url);
  ASSERT_TRUE(admin);
  auto r = admin->execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND datname = "
      "current_database()");
  ASSERT_TRUE(r) << r.error();
}

// The throwaway cluster's processes stopped (SIGSTOP) while it lives: the database takes
// connections and statements and answers none of them, as a hung host would.
class FrozenCluster {
 public:
  explicit FrozenCluster(const std::string& data) {
    std::ifstream pidfile(data + "/postmaster.pid");
    pid_t postmaster = 0;
    pidfile >> postmaster;
    EXPECT_GT(postmaster, 0);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Any process may end while it is looked at.
      if (quorvex::testing::proc_parent(std::stol(name)) == postmaster)
        m_pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    m_pids.push_back(postmaster);
    for (auto pid : m_pids) kill(pid, SIGSTOP);
  }
  ~FrozenCluster() { thaw(); }
  void thaw() {
    for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) kill(*it, SIGCONT);
    m_pids.clear();
  }

 private:
  std::vector<pid_t> m_pids;
};

// A database that stops answering does not stop the server: /health answers at once, a route
// that needs the database answers 503 with Retry-After within the time-outs, and once the
// database answers again so does the server, without a restart.
TEST(PgOutage, ServerAnswersWhileTheDatabaseIsAwayAndRecovers) {
  NEED_DATABASE();
  const char* data = std::getenv("QUORVEX_CLOUD_TEST_PGDATA");
  if (!data) GTEST_SKIP() << "QUORVEX_CLOUD_TEST_PGDATA is not set (tests/cloud/postgres/run.sh sets it)";
  TestServer s;
  auto [token, refresh] = s.sign_up("away");
  ASSERT_EQ(s.call("POST", "/tasks", {{"name", "t"}, {"ea_name", "E"}}, token).status, 200);
  FrozenCluster frozen(data);
  // Every worker busy with a request that waits on the database.
  std::vector<std::future<Reply>> waiting;
  for (int i = 0; i < 8; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return s.call("GET", "/tasks", nullptr, token); }));
  auto health = std::async(std::launch::async, [&] { return s.call("GET", "/health"); });
  if (health.wait_for(60s) != std::future_status::ready) {
    frozen.thaw();  // so the calls still waiting can end
    FAIL() << "/health waits on the database";
  }
  EXPECT_EQ(health.get().status, 200);
  auto tasks = std::async(std::launch::async, [&] { return s.call("GET", "/tasks", nullptr, token); });
  if (tasks.wait_for(120s) != std::future_status::ready) {
    frozen.thaw();
    FAIL() << "a route that needs the database hangs while it is away";
  }
  auto away = tasks.get();
  EXPECT_EQ(away.status, 503) << away.body;
  EXPECT_FALSE(away.header("retry-after").empty());
  frozen.thaw();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(120s), std::future_status::ready);
    auto r = w.get();
    EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status << " " << r.body;
  }
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    status = s.call("GET", "/tasks", nullptr, token).status;
    if (status == 200) break;
    std::this_thread::sleep_for(200ms);  // the short pause after a failure, then a new connection
  }
  EXPECT_EQ(status, 200);
}

TEST(PgConnection, ColumnTypesAndParametersKeepTheirValues) {
  NEED_DATABASE();
  auto c = connect(url);
  ASSERT_TRUE(c);
  const double tricky = 0.1 + 0.2;
  auto r = c->execute(
      "SELECT ?::bigint AS i, ?::double precision AS d, ? AS t, NULL AS n, true AS b, "
      "?::text IS NULL AS p",
      {std::int64_t{9007199254740993}, tricky, "caf\xc3\xa9 '?'", nullptr});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_TRUE(r->at(0, "i").is_int());
  EXPECT_EQ(r->at(0, "i").as_int(), 9007199254740993);
  EXPECT_TRUE(r->at(0, "d").is_real());
  EXPECT_EQ(r->at(0, "d").as_real(), tricky);
  EXPECT_EQ(r->at(0, "t").as_text(), "caf\xc3\xa9 '?'");
  EXPECT_TRUE(r->at(0, "n").is_null());
  EXPECT_EQ(r->at(0, "b").as_int(), 1);
  EXPECT_EQ(r->at(0, "p").as_int(), 1);

  ASSERT_TRUE(
      c->execute_script("DROP TABLE IF EXISTS pg_probe; CREATE TABLE pg_probe (id BIGSERIAL PRIMARY KEY, v TEXT)"));
  auto ins = c->execute("INSERT INTO pg_probe (v) VALUES (?), (?) RETURNING id", {"a", "b"});
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ(ins->first_int(), 1);
  auto upd = c->execute("UPDATE pg_probe SET v = 'c'");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->affected, 2);

  auto bad = c->execute("SELECT * FROM no_such_table");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("no_such_table"), std::string::npos) << bad.error();
  EXPECT_FALSE(c->execute("SELECT ?", {}));
}

TEST(PgConnection, LostConnectionIsOpenedAgain) {
  NEED_DATABASE();
  auto c = connect(url);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute("SELECT 1"));
  terminate_other_sessions(url);
  auto r = c->execute("SELECT 2 AS v");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at(0, "v").as_int(), 2);

  // Inside a transaction the lost work cannot be replayed: the statement fails, the
  // connection works again once the transaction is over.
  ASSERT_TRUE(c->begin());
  terminate_other_sessions(url);
  EXPECT_FALSE(c->execute("SELECT 3"));
  EXPECT_FALSE(c->commit());
  auto after = c->execute("SELECT 4 AS v");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->at(0, "v").as_int(), 4);
}

TEST(PgConnection, KeptStatementsFollowSchemaChangesAndReconnects) {
  NEED_DATABASE();
  auto c = connect(url);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_script("DROP TABLE IF EXISTS pg_kept; CREATE TABLE pg_kept (id BIGINT, v TEXT)"));
  ASSERT_TRUE(c->execute("INSERT INTO pg_kept VALUES (?, ?)", {1, "a"}));
  const char* all = "SELECT * FROM pg_kept WHERE id = ?";
  ASSERT_TRUE(c->execute(all, {1}));
  // The kept plan's result type no longer fits: the statement is prepared afresh.
  ASSERT_TRUE(c->execute_script("ALTER TABLE pg_kept ADD COLUMN extra TEXT DEFAULT 'x'"));
  auto added = c->execute(all, {1});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->columns, (std::vector<std::string>{"id", "v", "extra"}));
  EXPECT_EQ(added->at(0, "extra").as_text(), "x");
  // A new session after a lost connection knows none of the kept statements.
  terminate_other_sessions(url);
  auto again = c->execute(all, {1});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->at(0, "v").as_text(), "a");
  // And one dropped on the server behind the connection's back.
  ASSERT_TRUE(c->execute_script("DEALLOCATE ALL"));
  ASSERT_TRUE(c->execute(all, {1}));
}

TEST(PgPool, ALeaseWaitsForAFreeConnection) {
  NEED_DATABASE();
  auto pool = db::Pool::open(url, 1);
  ASSERT_TRUE(pool) << pool.error();
  std::atomic<bool> served{false};
  std::thread waiter;
  {
    auto held = (*pool)->read();  // on PostgreSQL readers and writers are the same connections
    waiter = std::thread([&] { served = (*pool)->lease()->execute("SELECT 1").has_value(); });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(served);
  }
  waiter.join();
  EXPECT_TRUE(served);
}

// Every connection held (by statements that do not answer, say): a caller waiting for one is
// told the database is out of reach after the pool's bound, which the routes answer 503 with
// Retry-After, instead of queueing without end. What it was handed is not put into the pool.
TEST(PgPool, ALeaseWaitEndsAsAnOutageWhileEveryConnectionIsHeld) {
  NEED_DATABASE();
  auto pool = db::Pool::open(url, 1);
  ASSERT_TRUE(pool) << pool.error();
  std::optional<db::Pool::Lease> held((*pool)->lease());
  ASSERT_TRUE((*held)->execute("SELECT 1"));
  for (bool reader : {false, true}) {
    auto waited = std::async(std::launch::async, [&] {
      auto lease = reader ? (*pool)->read() : (*pool)->lease();
      auto r = lease->execute("SELECT 1");
      return std::make_pair(r.has_value(), lease->unavailable());
    });
    if (waited.wait_for(quorvex::testing::hang_limit) != std::future_status::ready) {
      held.reset();  // so the waiting lease can end
      FAIL() << "a lease waits without bound while every connection is held";
    }
    auto [ran, unavailable] = waited.get();
    EXPECT_FALSE(ran) << (reader ? "read" : "lease");
    EXPECT_TRUE(unavailable) << (reader ? "read" : "lease");
  }
  held.reset();
  for (int i = 0; i < 2; ++i) {
    auto again = (*pool)->lease();
    auto r = again->execute("SELECT 2 AS v");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first_int(), 2);
  }
}

TEST(PgConnection, CommitOfAFailedTransactionIsAnError) {
  NEED_DATABASE();
  auto c = connect(url);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_script("DROP TABLE IF EXISTS pg_tx; CREATE TABLE pg_tx (v INTEGER PRIMARY KEY)"));
  {
    db::Transaction tx(*c);
    ASSERT_TRUE(tx.started());
    ASSERT_TRUE(c->execute("INSERT INTO pg_tx (v) VALUES (1)"));
    EXPECT_FALSE(c->execute("INSERT INTO pg_tx (v) VALUES (1)"));  // duplicate: the transaction is aborted
    EXPECT_FALSE(tx.commit());
  }
  auto n = c->execute("SELECT COUNT(*) FROM pg_tx");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->first_int(), 0);
}

// Collects what a notifier delivers.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::int64_t, std::string>> got;

  void attach(db::Notifier& n) {
    n.subscribe([this](std::int64_t user, const std::string& text) {
      std::lock_guard lock(mutex);
      got.emplace_back(user, text);
      cv.notify_all();
    });
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = quorvex::testing::hang_limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return got.size() >= count; });
  }
};

TEST(PgNotifier, TextsOfEverySizeReachEveryInstance) {
  NEED_DATABASE();
  auto a = db::open_notifier(url);
  auto b = db::open_notifier(url);
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
  Inbox at_a, at_b;
  at_a.attach(**a);
  at_b.attach(**b);
  // Around the inline limit and far beyond PostgreSQL's 8000-byte payload limit.
  std::vector<std::string> texts;
  for (std::size_t size : {std::size_t{2}, db::detail::notify_inline_limit - 10, db::detail::notify_inline_limit + 10,
                           std::size_t{8000}, std::size_t{200000}})
    texts.push_back(std::string(size, 'x') + "\xc3\xa9");
  for (std::size_t i = 0; i < texts.size(); ++i) (*a)->publish(static_cast<std::int64_t>(i + 1), texts[i]);
  for (Inbox* inbox : {&at_a, &at_b}) {
    ASSERT_TRUE(inbox->wait_for(texts.size()));
    std::lock_guard lock(inbox->mutex);
    ASSERT_EQ(inbox->got.size(), texts.size());  // each exactly once, the publisher's own included
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(inbox->got[i].first, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(inbox->got[i].second, texts[i]) << "text " << i << " of " << texts[i].size() << " bytes";
    }
  }
}

TEST(PgNotifier, DeliversAgainAfterTheConnectionsWereLost) {
  NEED_DATABASE();
  auto a = db::open_notifier(url);
  auto b = db::open_notifier(url);
  ASSERT_TRUE(a && b);
  Inbox at_b;
  at_b.attach(**b);
  terminate_other_sessions(url);
  // The listener opens its connection again within about a second; the publisher on its
  // next statement.
  auto deadline = std::chrono::steady_clock::now() + quorvex::testing::hang_limit;
  bool delivered = false;
  while (!delivered && std::chrono::steady_clock::now() < deadline) {
    (*a)->publish(5, "after");
    delivered = at_b.wait_for(1, 500ms);
  }
  ASSERT_TRUE(delivered);
  std::lock_guard lock(at_b.mutex);
  EXPECT_EQ(at_b.got.front(), std::make_pair(std::int64_t{5}, std::string("after")));
}

// A quorvex-cloud process on the same database, on free ports.
struct Instance {
  pid_t pid = -1;
  int err = -1;
  std::string log;
  std::uint16_t http = 0, ws = 0;

  // Starts it; wait_ready() reads its ports.
  explicit Instance(const std::string& url) {
    const char* dir = std::getenv("QUORVEX_TEST_BIN_DIR");
    std::vector<std::string> args = {std::string(dir ? dir : ".") + "/src/cloud/quorvex-cloud",
                                     "--database",
                                     url,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--ws-listen",
                                     "127.0.0.1:0",
                                     "--dev"};
    int p[2];
    if (pipe(p) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    err = p[0];
  }
  // Reads standard error until the ready lines came; false when they did not (a hang).
  bool wait_ready() {
    std::regex ready(R"(http://127\.0\.0\.1:(\d+)\n[^]*ws://127\.0\.0\.1:(\d+)/ws)");
    std::smatch m;
    auto end = std::chrono::steady_clock::now() + quorvex::testing::hang_limit;
    while (pid > 0 && !std::regex_search(log, m, ready) && std::chrono::steady_clock::now() < end) {
      pollfd fd{err, POLLIN, 0};
      if (poll(&fd, 1, 200) <= 0) continue;
      char buf[4096];
      auto n = read(err, buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, static_cast<std::size_t>(n));
    }
    if (std::regex_search(log, m, ready)) {
      http = static_cast<std::uint16_t>(std::stoi(m[1]));
      ws = static_cast<std::uint16_t>(std::stoi(m[2]));
    }
    return http != 0;
  }
  ~Instance() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (err >= 0) close(err);
  }
};

// `url` with its database replaced by a new, empty one called `name`.
std::string fresh_database(const std::string& url, const std::string& name) {
  auto admin = connect(url);
  if (!admin) return "";
  for (auto sql : {"DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", "CREATE DATABASE " + name})
    if (auto r = admin->execute_script(sql); !r) {
      ADD_FAILURE() << r.error();
      return "";
    }
  auto scheme_end = url.find("://") + 3;
  auto query = url.find('?', scheme_end);
  auto path = std::min(url.find('/', scheme_end), query);
  return url.substr(0, path) + "/" + name + (query == std::string::npos ? "" : url.substr(query));
}

Reply api(std::uint16_t port, const std::string& method, const std::string& path, const json& body,
          const std::string& token = "") {
  std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  return http_request(port, method, "/api/v1" + path, body.is_null() ? "" : body.dump(), headers);
}

std::string sign_up(std::uint16_t port, const std::string& user) {
  auto r = api(port, "POST", "/auth/register",
               {{"username", user}, {"email", user + "@example.com"}, {"password", "secret123"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto l = api(port, "POST", "/auth/login", {{"username", user}, {"password", "secret123"}});
  EXPECT_EQ(l.status, 200) << l.body;
  return l.data().value("access_token", "");
}

TEST(PgInstances, TaskCreatedThroughOneReachesASocketHeldByTheOther) {
  NEED_DATABASE();
  auto shared = fresh_database(url, "qc_pg_two_instances");
  ASSERT_FALSE(shared.empty());
  Instance a(shared);
  ASSERT_TRUE(a.wait_ready()) << a.log;
  Instance b(shared);
  ASSERT_TRUE(b.wait_ready()) << b.log;
  auto token = sign_up(a.http, "dana");
  auto other = sign_up(b.http, "eve");
  auto on_b = WsClient::connect(b.ws, "/ws?token=" + token);
  auto eve_on_b = WsClient::connect(b.ws, "/ws?token=" + other);
  auto on_a = WsClient::connect(a.ws, "/ws?token=" + token);
  ASSERT_TRUE(on_b && eve_on_b && on_a);

  json body = {{"name", "cross"}, {"ea_name", "EA"}, {"symbol", "EURUSD"}, {"timeframe", "H1"}};
  auto created = api(a.http, "POST", "/tasks", body, token);
  ASSERT_EQ(created.status, 200) << created.body;
  auto id = created.data()["id"];
  auto start = on_b->next_of("task_start");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["data"]["task_id"], id);
  EXPECT_EQ((*start)["data"]["name"], "cross");

  // And the other way: a change made through the second instance reaches the first one's socket.
  auto patched = api(b.http, "PATCH", "/tasks/" + id.dump(),
                     {{"status", "completed"}, {"progress", 100}, {"best_profit", 12.5}}, token);
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto done = on_a->next_of("task_complete");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["data"]["task_id"], id);
  EXPECT_EQ((*done)["data"]["best_profit"], 12.5);

  // The other user's socket heard nothing of it.
  EXPECT_FALSE(eve_on_b->next(300ms));
}

TEST(PgInstances, SeveralStartingTogetherOnAnEmptyDatabaseAllComeUp) {
  NEED_DATABASE();
  auto shared = fresh_database(url, "qc_pg_start_together");
  ASSERT_FALSE(shared.empty());
  std::vector<std::unique_ptr<Instance>> all;
  for (int i = 0; i < 4; ++i) all.push_back(std::make_unique<Instance>(shared));
  for (auto& i : all) ASSERT_TRUE(i->wait_ready()) << i->log;
  // One schema, migrated once.
  auto c = connect(shared);
  ASSERT_TRUE(c);
  auto versions = c->execute("SELECT COUNT(*) FROM schema_version");
  ASSERT_TRUE(versions) << versions.error();
  EXPECT_EQ(versions->first_int(), store::schema_version);  // one row per migration
  EXPECT_EQ(sign_up(all.back()->http, "fay").empty(), false);
}

}  // namespace
}  // namespace quorvex::cloud::testing
