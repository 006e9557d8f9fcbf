// Tasks and results through real HTTP: the fields the pages send and read, per-user isolation,
// route precedence, CORS, bad bodies and idempotent POSTs.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "harness.hpp"

namespace quorvex::cloud::testing {
namespace {

// The body the task creation page sends.
json creation_body() {
  // Every call builds a new object, so a test may change its copy freely. Other tests depend on
  // these exact values: the PATCH tests send back ea_name "TrendEA" and a deposit of 10000 as
  // unchanged, so editing either here turns those requests into refused changes.
  return json{
      {"name", "EURUSD trend"},
      {"description", ""},
      {"ea_name", "TrendEA"},
      {"ea_file", "TrendEA"},
      {"symbol", "EURUSD"},
      {"timeframe", "H1"},
      {"date_from", "2025-01-01"},
      {"date_to", "2025-12-31"},
      {"initial_deposit", 10000},
      {"parameters", json::object()},
      {"param_ranges", {{"Period", {{"min", 5}, {"max", 50}, {"step", 5}}}}},
      {"optimization_algorithm", "genetic"},
      {"optimization_config",
       {{"max_iterations", 100}, {"population_size", 20}, {"crossover_rate", 0.7}, {"backtest_model", "MT-Fast"}}},
      {"schedule", {{"type", "once"}}},
      {"ai_enhanced", false},
      {"llm_provider", nullptr}};
}

// Used with regex_match, which must consume the whole text: 2025-01-01T00:00:00Z and
// 2025-01-01T00:00:00+02:00 pass, while a time with fractional seconds or without a zone fails.
const std::regex iso_with_offset(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");

// Checks the JSON type of each field as well as its value, because the JSON library compares
// numbers by value and 100 equals 100.0. The record is read back with a GET of its own, so the
// checks cover what was stored and not just the reply to the POST.
TEST(CloudTasks, CreateReadAndListWithThePagesFieldTypes) {
  TestServer s;
  auto [token, refresh] = s.sign_up("alice");
  auto created = s.call("POST", "/tasks", creation_body(), token);
  // The later lines read the id from this reply, so a failed creation has to end the test here,
  // with the body shown.
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.envelope["code"], 200);
  ASSERT_TRUE(created.data()["id"].is_number_integer());
  auto id = created.data()["id"].get<std::int64_t>();

  auto got = s.call("GET", "/tasks/" + std::to_string(id), nullptr, token);
  ASSERT_EQ(got.status, 200);
  const auto& t = got.data();
  for (auto key : {"name", "ea_name", "symbol", "timeframe"}) EXPECT_TRUE(t[key].is_string()) << key;
  // These may be text or null. The loop above holds the stricter set, which must be text.
  for (auto key : {"ea_file", "description", "date_from", "date_to", "optimization_algorithm"})
    EXPECT_TRUE(t[key].is_string() || t[key].is_null()) << key;
  // The body sent an explicit null, which has to come back as null and not as an empty text.
  EXPECT_TRUE(t["llm_provider"].is_null());
  EXPECT_TRUE(t["ai_enhanced"].is_boolean());
  EXPECT_TRUE(t["initial_deposit"].is_number());
  EXPECT_TRUE(t["progress"].is_number_integer());
  EXPECT_TRUE(t["current_iteration"].is_number_integer());
  EXPECT_TRUE(t["total_iterations"].is_number_integer());
  EXPECT_TRUE(t["best_profit"].is_null());
  EXPECT_EQ(t["status"], "pending");
  // Nested objects are compared whole, so a lost key or a number turned into text at any depth
  // fails.
  EXPECT_EQ(t["param_ranges"], creation_body()["param_ranges"]);
  EXPECT_EQ(t["optimization_config"], creation_body()["optimization_config"]);
  EXPECT_TRUE(std::regex_match(t["updated_at"].get<std::string>(), iso_with_offset)) << t["updated_at"];

  auto list = s.call("GET", "/tasks", nullptr, token);
  ASSERT_EQ(list.envelope["code"], 200);
  ASSERT_TRUE(list.data().is_array());
  ASSERT_EQ(list.data().size(), 1u);
  EXPECT_EQ(list.data()[0]["id"], id);
}

// Numbers take two routes through a PATCH: progress and the iteration counts stay numeric, while
// each value inside best_parameters is turned into text.
TEST(CloudTasks, PatchStoresProgressAsIntegersAndParametersAsText) {
  TestServer s;
  auto [token, refresh] = s.sign_up("bob");
  auto id = s.call("POST", "/tasks", creation_body(), token).data()["id"].get<std::int64_t>();
  // A plain auto copies the JSON out of the temporary reply. A reference into that reply could
  // dangle once the statement ends.
  auto before = s.call("GET", "/tasks/" + std::to_string(id), nullptr, token).data();
  // Timestamps carry whole seconds, so a PATCH within the same second as the creation could leave
  // updated_at looking the same. Moving the server's clock by 30 seconds makes the later
  // comparison certain without sleeping.
  s.clock().advance(30);
  auto patch = s.call("PATCH", "/tasks/" + std::to_string(id),
                      {{"status", "completed"},
                       {"progress", 100.0},
                       {"current_iteration", 40},
                       {"total_iterations", 40},
                       {"best_profit", 1234.5},
                       {"best_parameters", {{"Period", 15}, {"Lots", 0.1}, {"UseTrail", true}, {"Mode", "fast"}}},
                       {"ea_name", "TrendEA"}},  // a fixed field may come back unchanged
                      token);
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(patch.envelope["code"], 200);
  const auto& t = patch.data();
  EXPECT_EQ(t["progress"], 100);
  // The equality above would also hold for 100.0, which is the form the request sent. Only this
  // type check shows that it was turned into an integer.
  EXPECT_TRUE(t["progress"].is_number_integer());
  EXPECT_EQ(t["best_profit"], 1234.5);
  // Each value becomes its plain text: 15 gives "15", 0.1 gives "0.1", true gives "true", and
  // "fast" stays as it is, with no added quotes.
  EXPECT_EQ(t["best_parameters"], (json{{"Period", "15"}, {"Lots", "0.1"}, {"UseTrail", "true"}, {"Mode", "fast"}}));
  EXPECT_EQ(t["ea_name"], "TrendEA");
  EXPECT_NE(t["updated_at"], before["updated_at"]);
  // An empty patch changes nothing, not even updated_at.
  auto same = s.call("PATCH", "/tasks/" + std::to_string(id), json::object(), token);
  EXPECT_EQ(same.data()["updated_at"], t["updated_at"]);
}

// Every case starts from a body that is accepted as it stands and alters one field, so a 400 can
// be put down to that field alone.
TEST(CloudTasks, WrongTypesAndMissingFieldsAreBadRequests) {
  TestServer s;
  auto [token, refresh] = s.sign_up("carol");
  struct Case {
    const char* what;
    json change;
  };
  const Case cases[] = {
      {"name missing", {{"name", nullptr}}},
      {"name empty", {{"name", ""}}},
      {"name number", {{"name", 5}}},
      {"ea_name missing", {{"ea_name", nullptr}}},
      {"ranges list", {{"param_ranges", json::array()}}},
      {"deposit text", {{"initial_deposit", "10000"}}},
      {"ai flag text", {{"ai_enhanced", "yes"}}},
      {"status unknown", {{"status", "exploded"}}},
      {"progress text", {{"progress", "50"}}},
      {"best parameters nested", {{"best_parameters", {{"a", {{"b", 1}}}}}}},
  };
  for (const auto& c : cases) {
    auto body = creation_body();
    for (auto& [k, v] : c.change.items()) {
      // A null in the table means "remove the key" only when the case's name ends with "missing";
      // under any other name the null itself would be sent. The wording of a case is therefore
      // part of its behaviour.
      if (v.is_null() && std::string(c.what).ends_with("missing"))
        body.erase(k);
      else
        body[k] = v;
    }
    auto r = s.call("POST", "/tasks", body, token);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_TRUE(r.envelope["detail"].is_string()) << c.what;
  }
  // A refusal must leave nothing behind, so after all the cases the user's list is still empty.
  EXPECT_EQ(s.call("GET", "/tasks", nullptr, token).data().size(), 0u);
}

// Uses raw instead of call, since the target and body must reach the server exactly as written,
// including text that is not JSON and a broken percent escape. The full /api/v1 path and the
// headers are therefore spelled out.
TEST(CloudTasks, MalformedBodiesUnknownRoutesAndMethods) {
  TestServer s;
  auto [token, refresh] = s.sign_up("dave");
  std::map<std::string, std::string> auth{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
  };
  // The nested case is balanced JSON, 5000 arrays deep, and must give a plain 400. The large one
  // holds 1048586 letters inside its quotes, just past 1 MiB, and gives 413. An id that is not a
  // number, is negative or is unknown gives 404 in each case, not 400.
  const Case cases[] = {
      {"not json", "POST", "/api/v1/tasks", "{name:", 400},
      {"array body", "POST", "/api/v1/tasks", "[1,2]", 400},
      {"deep nesting", "POST", "/api/v1/tasks", std::string(5000, '[') + std::string(5000, ']'), 400},
      {"too large", "POST", "/api/v1/tasks", "{\"name\":\"" + std::string((1 << 20) + 10, 'x') + "\"}", 413},
      {"unknown route", "GET", "/api/v1/nothing/here", "", 404},
      {"wrong method", "PUT", "/api/v1/tasks", "{}", 405},
      {"bad id", "GET", "/api/v1/tasks/abc", "", 404},
      {"missing id", "GET", "/api/v1/tasks/999", "", 404},
      {"negative id", "GET", "/api/v1/tasks/-1", "", 404},
      {"bad percent encoding", "GET", "/api/v1/tasks/%zz", "", 400},
  };
  for (const auto& c : cases) {
    auto r = s.raw(c.method, c.target, c.body, auth);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    // The next two checks index into the envelope by key, so the test stops here if an error reply
    // was not a JSON object.
    ASSERT_TRUE(r.envelope.is_object()) << c.what;
    EXPECT_TRUE(r.envelope["detail"].is_string()) << c.what;
    // The code inside the envelope must equal the HTTP status, for errors as for successes.
    EXPECT_EQ(r.envelope["code"], c.status) << c.what;
  }
  // A 405 names the methods the path does accept. The comparison is with the exact text, so order
  // and spacing count.
  EXPECT_EQ(s.raw("PUT", "/api/v1/tasks", "{}", auth).header("allow"), "GET, POST");
  // The server still answers after all of it.
  EXPECT_EQ(s.call("GET", "/health").status, 200);
}

// One user creates a task, a result, a schedule and a template, then a second user tries each
// route that names one of them. The expected answer is 404 and not 403, the same as for an id that
// does not exist, so the reply does not reveal that the record is there.
TEST(CloudTasks, OneUserNeverReachesAnothersRecords) {
  TestServer s;
  auto [alice, r1] = s.sign_up("alice");
  auto [bob, r2] = s.sign_up("bob");
  auto id = std::to_string(s.call("POST", "/tasks", creation_body(), alice).data()["id"].get<std::int64_t>());
  // Gives the later check of bob's /backtests list something to hide; without a stored result that
  // list would be empty anyway.
  ASSERT_EQ(s.call("POST", "/tasks/" + id + "/backtest", {{"profit", 10}}, alice).status, 200);
  auto schedule =
      s.call("POST", "/tasks/schedule", {{"name", "n"}, {"ea_name", "E"}, {"schedule_type", "daily"}}, alice);
  auto sid = std::to_string(schedule.data()["id"].get<std::int64_t>());
  auto tpl = s.call("POST", "/templates", {{"name", "mine"}, {"category", "趋势跟踪"}, {"ea_name", "E"}}, alice);
  // Template ids are text, unlike the integer ids of tasks and schedules, so this one needs no
  // conversion.
  auto tid = tpl.data()["id"].get<std::string>();

  struct Case {
    std::string method, path;
    json body;
  };
  // The writes carry valid bodies, so a 404 comes from ownership and not from a refused field.
  // Forking is tried on a template that alice has created but not put on the market in this test.
  const Case cases[] = {{"GET", "/tasks/" + id, nullptr},
                        {"PATCH", "/tasks/" + id, {{"progress", 5}}},
                        {"DELETE", "/tasks/" + id, nullptr},
                        {"POST", "/tasks/" + id + "/stop", nullptr},
                        {"POST", "/tasks/" + id + "/retry", nullptr},
                        {"POST", "/tasks/" + id + "/start", nullptr},
                        {"POST", "/tasks/" + id + "/backtest", {{"profit", 1}}},
                        {"POST", "/tasks/" + id + "/backtest/1", {{"profit", 1}}},
                        {"DELETE", "/tasks/scheduled/" + sid, nullptr},
                        {"POST", "/tasks/scheduled/" + sid + "/toggle", nullptr},
                        {"GET", "/templates/" + tid, nullptr},
                        {"DELETE", "/templates/" + tid, nullptr},
                        {"POST", "/templates/market/" + tid + "/fork", nullptr}};
  for (const auto& c : cases) EXPECT_EQ(s.call(c.method, c.path, c.body, bob).status, 404) << c.method << " " << c.path;
  EXPECT_EQ(s.call("GET", "/tasks", nullptr, bob).data().size(), 0u);
  EXPECT_EQ(s.call("GET", "/backtests", nullptr, bob).data().size(), 0u);
  EXPECT_EQ(s.call("GET", "/tasks/scheduled", nullptr, bob).data().size(), 0u);
  EXPECT_EQ(s.call("GET", "/templates", nullptr, bob).data().size(), 0u);
  // Alice's records are untouched.
  auto task = s.call("GET", "/tasks/" + id, nullptr, alice);
  ASSERT_EQ(task.status, 200);
  // The attempts above tried to set progress to 5 and to start, stop and retry the task. A 404
  // that had still written something would show here or in the status checks that follow.
  EXPECT_EQ(task.data()["progress"], 0);
  EXPECT_EQ(task.data()["status"], "pending");
  EXPECT_EQ(s.call("GET", "/tasks/scheduled", nullptr, alice).data()[0]["status"], "scheduled");
}

// One task is walked through its states, and the order matters: pending, running, cancelled,
// pending again, then deleted. Each step relies on the state the previous one left.
TEST(CloudTasks, StopRetryStartAndDelete) {
  TestServer s;
  auto [token, refresh] = s.sign_up("erin");
  auto id = std::to_string(s.call("POST", "/tasks", creation_body(), token).data()["id"].get<std::int64_t>());
  auto path = "/tasks/" + id;
  EXPECT_EQ(s.call("POST", path + "/start", nullptr, token).data()["status"], "running");
  EXPECT_EQ(s.call("POST", path + "/retry", nullptr, token).status, 409);  // a running task is not retried
  // Sets a progress and an error so that the retry below has something to clear; on a fresh task
  // the checks for 0 and null would pass without any reset.
  EXPECT_EQ(s.call("PATCH", path, {{"progress", 40}, {"error_message", "x"}}, token).status, 200);
  EXPECT_EQ(s.call("POST", path + "/stop", nullptr, token).data()["status"], "cancelled");
  auto retried = s.call("POST", path + "/retry", nullptr, token);
  EXPECT_EQ(retried.data()["status"], "pending");
  EXPECT_EQ(retried.data()["progress"], 0);
  EXPECT_TRUE(retried.data()["error_message"].is_null());
  // Stored only so that the deletion can be seen to take the task's results with it: /backtests
  // must be empty afterwards.
  ASSERT_EQ(s.call("POST", path + "/backtest", {{"profit", 3}}, token).status, 200);
  EXPECT_EQ(s.call("DELETE", path, nullptr, token).status, 200);
  EXPECT_EQ(s.call("GET", path, nullptr, token).status, 404);
  EXPECT_EQ(s.call("GET", "/backtests", nullptr, token).data().size(), 0u);
  EXPECT_EQ(s.call("DELETE", path, nullptr, token).status, 404);
}

// Two tasks are needed: one to show that the task_id filter leaves the other's results out, and
// one to show that a result cannot be reached through a task it does not belong to.
TEST(CloudTasks, BacktestResultsStoredListedAndReported) {
  TestServer s;
  auto [token, refresh] = s.sign_up("fay");
  auto a = std::to_string(s.call("POST", "/tasks", creation_body(), token).data()["id"].get<std::int64_t>());
  auto b = std::to_string(s.call("POST", "/tasks", creation_body(), token).data()["id"].get<std::int64_t>());
  // The synchronisation's result record, in its order.
  json record{{"parameters", {{"Period", "10"}}},
              {"profit", 512.25},
              {"profit_percent", 5.1},
              {"drawdown", 80.5},
              {"drawdown_percent", 0.8},
              {"win_rate", 61.5},
              {"total_trades", 120},
              {"profit_trades", 70},
              {"loss_trades", 50},
              {"sharpe_ratio", nullptr},
              {"profit_factor", 1.4}};
  auto r = s.call("POST", "/tasks/" + a + "/backtest", record, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.envelope["code"], 200);
  EXPECT_TRUE(r.data()["id"].is_number_integer());
  // Every field must come back as sent, including the null sharpe_ratio, which must not turn into
  // 0.
  for (auto& [k, v] : record.items()) EXPECT_EQ(r.data()[k], v) << k;
  // A result with nothing but a profit is accepted.
  ASSERT_EQ(s.call("POST", "/tasks/" + b + "/backtest", {{"profit", -3}}, token).status, 200);
  EXPECT_EQ(s.call("GET", "/backtests", nullptr, token).data().size(), 2u);
  auto only_a = s.call("GET", "/backtests?task_id=" + a, nullptr, token);
  ASSERT_EQ(only_a.data().size(), 1u);
  EXPECT_EQ(only_a.data()[0]["profit"], 512.25);
  // A filter that is not a number is refused. Ignoring it would return the results of all the
  // user's tasks as if they were filtered.
  EXPECT_EQ(s.call("GET", "/backtests?task_id=x", nullptr, token).status, 400);
  auto rid = std::to_string(r.data()["id"].get<std::int64_t>());
  // Posting to an existing result changes the fields sent and keeps the rest: profit goes from
  // 512.25 to 600 while win_rate stays 61.5.
  auto rep = s.call("POST", "/tasks/" + a + "/backtest/" + rid, {{"profit", 600}}, token);
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.data()["profit"], 600);
  EXPECT_EQ(rep.data()["win_rate"], 61.5);
  // The result exists and the user owns both tasks, but it was stored under task a, so the path
  // through b gives 404.
  EXPECT_EQ(s.call("POST", "/tasks/" + b + "/backtest/" + rid, {{"profit", 1}}, token).status, 404);
  EXPECT_EQ(s.call("POST", "/tasks/" + a + "/backtest", {{"profit", "lots"}}, token).status, 400);
}

// Literal segments win over parameters wherever both match.
TEST(CloudRoutes, LiteralRoutesWinOverParameters) {
  TestServer s;
  auto [token, refresh] = s.sign_up("gus");
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // If a parameter route took /tasks/scheduled, the word would be read as a bad task id and give
  // 404. The two 405 cases go further: DELETE exists for /tasks/{id} and /templates/{id}, yet a
  // path that matches a literal route must not fall through to them.
  const Case cases[] = {{"GET", "/tasks/scheduled", 200},
                        {"GET", "/templates/builtin", 200},
                        {"GET", "/templates/builtin/categories", 200},
                        {"GET", "/templates/market", 200},
                        {"DELETE", "/tasks/scheduled", 405},
                        {"DELETE", "/templates/market", 405},
                        {"GET", "/templates/builtin_ma_cross", 200},
                        {"GET", "/templates/unknown", 404}};
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.path, nullptr, token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(r.envelope["code"], 200);
      // This path names a single template, so its data is one object and not an array. The
      // std::string makes the comparison one of text; two char pointers would be compared by
      // address.
      if (std::string(c.path) != "/templates/builtin_ma_cross") {
        EXPECT_TRUE(r.data().is_array()) << c.path;
      }
    }
  }
  auto posted = s.call("POST", "/tasks/schedule", {{"name", "n"}, {"ea_name", "E"}, {"schedule_type", "once"}}, token);
  EXPECT_EQ(posted.status, 200) << posted.body;
}

// A refused origin still gets 204 on the preflight. The refusal lies in the missing allow-origin
// header, which reads as an empty text here, so the status alone proves nothing.
TEST(CloudRoutes, CorsAllowsOnlyConfiguredOrigins) {
  TestServer s;
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The refused entries near localhost rule out loose matching: one host merely begins with
  // "localhost", and the other has a port, 80x, that is not all digits.
  const Case cases[] = {{"quorvex://localhost", true},
                        {"http://localhost:5173", true},
                        {"http://localhost:8000", true},
                        {"https://evil.example", false},
                        {"http://localhost.evil.example:80", false},
                        {"http://localhost:80x", false}};
  for (const auto& c : cases) {
    // Sent without a token, as browsers send no credentials with a preflight; it must therefore be
    // answered before any sign-in check.
    auto pre = s.raw("OPTIONS", "/api/v1/tasks", "",
                     {{"Origin", c.origin},
                      {"Access-Control-Request-Method", "PATCH"},
                      {"Access-Control-Request-Headers", "content-type,authorization"}});
    EXPECT_EQ(pre.status, 204) << c.origin;
    EXPECT_EQ(pre.header("access-control-allow-origin"), c.allowed ? c.origin : "") << c.origin;
    if (c.allowed) {
      auto methods = pre.header("access-control-allow-methods");
      for (auto m : {"GET", "POST", "PATCH", "DELETE"}) EXPECT_NE(methods.find(m), std::string::npos) << m;
      auto headers = pre.header("access-control-allow-headers");
      for (auto h : {"Content-Type", "Authorization"}) EXPECT_NE(headers.find(h), std::string::npos) << h;
    }
    // Actual replies (errors included) carry the origin too.
    auto get = s.raw("GET", "/api/v1/tasks", "", {{"Origin", c.origin}});
    // The request has no token, so 401 is expected. A browser hides a reply without the
    // allow-origin header from the page, which could then not tell an expired session from a
    // network failure.
    EXPECT_EQ(get.status, 401);
    EXPECT_EQ(get.header("access-control-allow-origin"), c.allowed ? c.origin : "") << c.origin;
  }
  TestServer custom([](Config& c) { c.allow_origins = {"https://app.example"}; });
  auto pre = custom.raw("OPTIONS", "/api/v1/tasks", "", {{"Origin", "quorvex://localhost"}});
  EXPECT_EQ(pre.header("access-control-allow-origin"), "");
  pre = custom.raw("OPTIONS", "/api/v1/tasks", "", {{"Origin", "https://app.example"}});
  EXPECT_EQ(pre.header("access-control-allow-origin"), "https://app.example");
}

// A key is tied to its user, endpoint and body. The same three give the stored reply again, while
// another endpoint or another body under that key gives 422. The list counts along the way show
// how many tasks were really made.
TEST(CloudRoutes, RepeatedPostWithIdempotencyKeyReplaysTheFirstReply) {
  TestServer s;
  auto [alice, r1] = s.sign_up("alice");
  auto [bob, r2] = s.sign_up("bob");
  auto first = s.call("POST", "/tasks", creation_body(), alice, {{"Idempotency-Key", "k-1"}});
  auto again = s.call("POST", "/tasks", creation_body(), alice, {{"Idempotency-Key", "k-1"}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.data()["id"], first.data()["id"]);
  EXPECT_EQ(s.call("GET", "/tasks", nullptr, alice).data().size(), 1u);
  // The same key on another endpoint is refused; another user's key is their own.
  EXPECT_EQ(s.call("POST", "/tasks/schedule", {{"name", "n"}, {"ea_name", "E"}, {"schedule_type", "once"}}, alice,
                   {{"Idempotency-Key", "k-1"}})
                .status,
            422);
  auto bobs = s.call("POST", "/tasks", creation_body(), bob, {{"Idempotency-Key", "k-1"}});
  EXPECT_EQ(bobs.status, 200);
  EXPECT_NE(bobs.data()["id"], first.data()["id"]);
  // A failed first attempt is replayed as the same failure; the key with another body is refused.
  auto bad1 = s.call("POST", "/tasks", {{"name", 1}}, alice, {{"Idempotency-Key", "k-2"}});
  auto bad2 = s.call("POST", "/tasks", {{"name", 1}}, alice, {{"Idempotency-Key", "k-2"}});
  EXPECT_EQ(bad1.status, 400);
  EXPECT_EQ(bad2.status, 400);
  // Running the bad request a second time would also give 400, so the equal status does not show a
  // replay. This header does.
  EXPECT_EQ(bad2.header("idempotent-replayed"), "true");
  auto other_body = s.call("POST", "/tasks", creation_body(), alice, {{"Idempotency-Key", "k-1"}});
  EXPECT_EQ(other_body.status, 200);  // the same body: a replay
  auto changed = creation_body();
  changed["name"] = "another task";
  EXPECT_EQ(s.call("POST", "/tasks", changed, alice, {{"Idempotency-Key", "k-1"}}).status, 422);
  // After 24 hours the key is new again.
  s.clock().advance(24 * 3600 + 1);
  // The clock has just moved by 86401 seconds, one past the 24 hours, so a new access token is
  // fetched with the refresh token before alice goes on.
  alice = s.call("POST", "/auth/refresh", {{"refresh_token", r1}}).data()["access_token"];
  auto later = s.call("POST", "/tasks", creation_body(), alice, {{"Idempotency-Key", "k-1"}});
  EXPECT_NE(later.data()["id"], first.data()["id"]);
  // The first task and the one made after the key ran out; none of the replays or refusals added
  // one. The two POSTs without a key then bring the total to 4.
  EXPECT_EQ(s.call("GET", "/tasks", nullptr, alice).data().size(), 2u);
  // Without a key every POST counts.
  s.call("POST", "/tasks", creation_body(), alice);
  s.call("POST", "/tasks", creation_body(), alice);
  EXPECT_EQ(s.call("GET", "/tasks", nullptr, alice).data().size(), 4u);
}

// Lists come one page at a time, newest first, with the total beside the list.
TEST(CloudTasks, ListIsPagedWithItsTotal) {
  TestServer s;
  auto [token, refresh] = s.sign_up("gina");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 120; ++i) {
    auto body = creation_body();
    body["name"] = "task " + std::to_string(i);
    ids.push_back(s.call("POST", "/tasks", body, token).data()["id"].get<std::int64_t>());
  }
  auto first = s.call("GET", "/tasks", nullptr, token);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.data().size(), 50u);
  EXPECT_EQ(first.envelope["total"], 120);
  EXPECT_EQ(first.envelope["limit"], 50);
  EXPECT_EQ(first.envelope["offset"], 0);
  EXPECT_EQ(first.data()[0]["id"], ids.back());
  auto capped = s.call("GET", "/tasks?limit=1000", nullptr, token);
  EXPECT_EQ(capped.data().size(), 100u);
  EXPECT_EQ(capped.envelope["limit"], 100);
  std::vector<std::int64_t> seen;
  // Offsets 0, 45 and 90 give pages of 45, 45 and 30. Joined, they must equal all 120 ids in
  // reverse order of creation, which shows any gap, repeat or wrong order at a page border.
  for (int offset = 0; offset < 120; offset += 45) {
    auto page = s.call("GET", "/tasks?limit=45&offset=" + std::to_string(offset), nullptr, token);
    for (auto& t : page.data()) seen.push_back(t["id"].get<std::int64_t>());
  }
  EXPECT_EQ(seen, std::vector<std::int64_t>(ids.rbegin(), ids.rend()));
  EXPECT_EQ(s.call("GET", "/tasks?offset=500", nullptr, token).data().size(), 0u);
  for (const char* bad : {"limit=0", "limit=-1", "limit=ten", "offset=-5"})
    EXPECT_EQ(s.call("GET", std::string("/tasks?") + bad, nullptr, token).status, 400) << bad;
  // Results are paged the same way.
  for (int i = 0; i < 3; ++i) s.call("POST", "/tasks/" + std::to_string(ids[0]) + "/backtest", {{"profit", i}}, token);
  auto results = s.call("GET", "/backtests?limit=2&offset=1", nullptr, token);
  EXPECT_EQ(results.data().size(), 2u);
  EXPECT_EQ(results.envelope["total"], 3);
  // The profits were stored as 0, 1, 2, so newest first they read 2, 1, 0. Skipping one leaves 1
  // at the front.
  EXPECT_EQ(results.data()[0]["profit"], 1);
}

// Stored fields have bounds and exact values: a refusal names the field; null objects are empty.
TEST(CloudTasks, StoredFieldsAreBoundedKeptExactAndNullObjectsAreEmpty) {
  TestServer s;
  auto [token, refresh] = s.sign_up("hugo");
  json big_ranges = json::object();
  // The 2000 entries come to roughly 80 KB of JSON, far below the 1 MiB limit on a whole body. The
  // 413 expected for them is thus the field's own bound, and its message can name the field.
  for (int i = 0; i < 2000; ++i) big_ranges["Input" + std::to_string(i)] = {{"min", 1}, {"max", 100}, {"step", 1}};
  struct Case {
    const char* what;
    json change;
    int status;
    const char* field;  // named in the refusal
  };
  // Values sit on both sides of a limit where possible: 2147483647, the largest signed 32-bit
  // integer, is kept and one more is refused. The description is one character over 100000. The
  // seed does not fit in 64 bits and would lose digits as a floating-point number, so it is
  // refused, with its key in the name.
  const Case cases[] = {
      {"ranges null", {{"param_ranges", nullptr}}, 200, ""},
      {"config null", {{"optimization_config", nullptr}}, 200, ""},
      {"iteration 2^31", {{"current_iteration", 2147483648LL}}, 400, "current_iteration"},
      {"iteration 2^31-1", {{"current_iteration", 2147483647LL}}, 200, ""},
      {"total iterations huge", {{"total_iterations", 1e12}}, 400, "total_iterations"},
      {"ranges too large", {{"param_ranges", big_ranges}}, 413, "param_ranges"},
      {"parameters too large", {{"parameters", big_ranges}}, 413, "parameters"},
      {"description too long", {{"description", std::string(100001, 'x')}}, 400, "description"},
      {"best parameter beyond 64 bits",
       {{"best_parameters", json::parse(R"({"Seed": 123456789012345678901234})")}},
       400,
       "best_parameters.Seed"},
  };
  auto id = std::to_string(s.call("POST", "/tasks", creation_body(), token).data()["id"].get<std::int64_t>());
  for (const auto& c : cases) {
    auto body = creation_body();
    for (auto& [k, v] : c.change.items()) body[k] = v;
    for (const char* method : {"POST", "PATCH"}) {
      // PATCH would answer this case with 400 for changing a fixed field, not with the 413 the
      // table expects.
      if (std::string(method) == "PATCH" && c.change.contains("parameters")) continue;  // fixed at creation
      // POST sends the complete body with the change laid over it; PATCH sends the change alone,
      // to the one task made before the loop.
      auto r = std::string(method) == "POST" ? s.call("POST", "/tasks", body, token)
                                             : s.call("PATCH", "/tasks/" + id, c.change, token);
      EXPECT_EQ(r.status, c.status) << method << " " << c.what << ": " << r.body;
      if (c.status != 200) {
        EXPECT_NE(r.envelope["detail"].get<std::string>().find(c.field), std::string::npos) << c.what << r.body;
      } else {
        for (auto& [k, v] : c.change.items())
          EXPECT_EQ(r.data()[k], v.is_null() ? json::object() : v) << method << " " << c.what;
      }
    }
  }
  // Integers up to 2^64-1 come back digit for digit.
  auto exact = s.call(
      "PATCH", "/tasks/" + id,
      {{"best_parameters", json::parse(R"({"Big": 18446744073709551615, "Neg": -9223372036854775808})")}}, token);
  ASSERT_EQ(exact.status, 200) << exact.body;
  // The values are 2^64-1 and -2^63, the outermost integers that fit in 64 bits. Passing through a
  // double would round the first to 18446744073709551616.
  EXPECT_EQ(exact.data()["best_parameters"], (json{{"Big", "18446744073709551615"}, {"Neg", "-9223372036854775808"}}));
}

// A field fixed at creation may be sent back unchanged, but a change is refused, not ignored.
TEST(CloudTasks, PatchRefusesChangesToFixedFields) {
  TestServer s;
  auto [token, refresh] = s.sign_up("iris");
  auto task = s.call("POST", "/tasks", creation_body(), token).data();
  auto path = "/tasks/" + std::to_string(task["id"].get<std::int64_t>());
  // Each request pairs the forbidden change with a valid progress of 10, so that the check after
  // the loop can tell a PATCH refused whole from one stored in part.
  for (auto [field, value] : std::vector<std::pair<std::string, json>>{
           {"ea_name", "OtherEA"}, {"symbol", "GBPUSD"}, {"initial_deposit", 5}, {"parameters", {{"A", "1"}}}}) {
    auto r = s.call("PATCH", path, {{field, value}, {"progress", 10}}, token);
    EXPECT_EQ(r.status, 400) << field << " " << r.body;
    EXPECT_NE(r.envelope["detail"].get<std::string>().find(field), std::string::npos) << r.body;
  }
  // Nothing of a refused PATCH was stored.
  EXPECT_EQ(s.call("GET", path, nullptr, token).data()["progress"], 0);
  // Unchanged means equal in value: the deposit was created as 10000 and comes back as 10000.0,
  // which must still be accepted.
  auto same = s.call("PATCH", path, {{"ea_name", "TrendEA"}, {"initial_deposit", 10000.0}, {"progress", 10}}, token);
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.data()["progress"], 10);
}

// start and stop sent at once: whichever wins, the answers agree with the task's final status.
TEST(CloudTasks, ConcurrentStartAndStopAgreeWithTheFinalStatus) {
  TestServer s;
  auto [token, refresh] = s.sign_up("jack");
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto path =
        "/tasks/" + std::to_string(s.call("POST", "/tasks", creation_body(), token).data()["id"].get<std::int64_t>());
    // A small barrier: each thread adds one and waits until both have, so the requests leave as
    // close together as possible. It is made anew for each attempt, since it is not counted down.
    std::atomic<int> ready{0};
    Reply start, stop;
    auto go = [&](Reply& out, const char* action) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      out = s.call("POST", path + action, nullptr, token);
    };
    // Each thread writes to its own Reply, and both are joined before either is read, so the
    // replies need no lock.
    std::thread a(go, std::ref(start), "/start"), b(go, std::ref(stop), "/stop");
    a.join();
    b.join();
    auto final_status = s.call("GET", path, nullptr, token).data()["status"];
    ASSERT_EQ(stop.status, 200) << stop.body;  // stop applies to pending and running alike
    EXPECT_EQ(stop.data()["status"], "cancelled");
    EXPECT_EQ(final_status, "cancelled") << "attempt " << attempt << ": start answered " << start.body;
    if (start.status == 200)
      EXPECT_EQ(start.data()["status"], "running");
    else
      EXPECT_EQ(start.status, 409);
  }
}

// A PATCH is one transaction on a locked row: of two that complete a task at once, one sees
// it running and announces the completion, the other sees it completed already.
TEST(CloudTasks, ConcurrentPatchesAnnounceACompletionOnce) {
  TestServer s;
  auto [token, refresh] = s.sign_up("lucy");
  // Opened before the first task is made, so that no announcement can be sent before someone is
  // listening.
  auto ws = s.socket(token);
  ASSERT_TRUE(ws);
  const int tries = 20;
  for (int attempt = 0; attempt < tries; ++attempt) {
    auto path =
        "/tasks/" + std::to_string(s.call("POST", "/tasks", creation_body(), token).data()["id"].get<std::int64_t>());
    // Puts the task in the running state first, so that the step to completed is a real change for
    // whichever PATCH gets there first.
    ASSERT_EQ(s.call("PATCH", path, {{"status", "running"}}, token).status, 200);
    std::atomic<int> ready{0};
    auto complete = [&] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      // Both requests must succeed. The one that comes second finds the task completed already,
      // which is not an error; it just must not announce it again.
      EXPECT_EQ(s.call("PATCH", path, {{"status", "completed"}, {"progress", 100}}, token).status, 200);
    };
    std::thread a(complete), b(complete);
    a.join();
    b.join();
  }
  int completions = 0;
  while (ws->next_of("task_complete", std::chrono::milliseconds(500))) ++completions;
  // The loop above counts until half a second passes without another completion. A count of 20
  // means one for each task; if both PATCHes announced theirs, it would be up to 40.
  EXPECT_EQ(completions, tries);
}

// Concurrent POSTs with one key make one task and all answer it.
TEST(CloudRoutes, ConcurrentPostsWithOneIdempotencyKeyMakeOneTask) {
  TestServer s;
  auto [token, refresh] = s.sign_up("kim");
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto key = "same-" + std::to_string(attempt);
    // Sized before any thread starts, because the threads hold references to the elements and a
    // growing vector would move them.
    std::vector<Reply> replies(6);
    std::vector<std::thread> threads;
    for (auto& r : replies)
      threads.emplace_back([&, key] {
        r = s.call("POST", "/tasks", creation_body(), token, {{"Idempotency-Key", key}});
      });
    for (auto& t : threads) t.join();
    std::set<std::int64_t> ids;
    for (auto& r : replies) {
      if (r.status == 409) continue;  // still being handled elsewhere: the page retries
      ASSERT_EQ(r.status, 200) << r.body;
      ids.insert(r.data()["id"].get<std::int64_t>());
    }
    // The set drops equal ids, so six replies naming one task leave one entry. An empty set fails
    // too: at least one of the six has to answer 200.
    EXPECT_EQ(ids.size(), 1u);
  }
  // Five attempts with a key each make five tasks. The total also catches a duplicate that was
  // stored although no reply named it.
  EXPECT_EQ(s.call("GET", "/tasks", nullptr, token).envelope["total"], 5);
}

}  // namespace
}  // namespace quorvex::cloud::testing
