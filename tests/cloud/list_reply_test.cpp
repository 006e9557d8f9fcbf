// Every list reply holds each record exactly as the record's own reply gives it, through real
// HTTP: a field written one way in a list and another in a single reply is a fault the pages
// would show as a record that changes when opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/harness.hpp"

namespace quorvex::cloud::testing {
namespace {

// Records of a list reply beside the single replies they must equal, compared as text of the
// parsed values so a number's kind (1 against 1.0) counts too.
void expect_same(const json& list, const std::vector<json>& singles, const std::string& what) {
  // An ASSERT that fails here leaves only this helper, and the calling test goes on. The size
  // check has to precede the loop, which indexes list by the positions of singles.
  ASSERT_TRUE(list.is_array()) << what;
  ASSERT_EQ(list.size(), singles.size()) << what;
  // Records are paired by position, so the caller must build singles in the list's own order.
  // EXPECT rather than ASSERT lets one run report each record that differs.
  for (std::size_t i = 0; i < singles.size(); ++i) EXPECT_EQ(list[i].dump(), singles[i].dump()) << what << " #" << i;
}

TEST(CloudListReplies, TasksEqualTheirSingleReplies) {
  TestServer s;
  auto [token, refresh] = s.sign_up("lister");
  // The bodies run from the two required-looking fields alone to nested objects, escapes,
  // non-ASCII text and a null inside an array. 12345678901234567 lies above 2^53, so a path that
  // took it through a double would give 12345678901234568 and differ from one that kept the
  // integer.
  const std::vector<json> bodies = {
      {{"name", "plain"}, {"ea_name", "EA"}},
      {{"name", "全部 \"quoted\"\n\tline"},
       {"ea_name", "EA"},
       {"description", "ü ∑ \\ /"},
       {"initial_deposit", 12345.5},
       {"parameters", {{"Lots", 0.1}, {"Name", "x\"y"}, {"Big", 12345678901234567LL}}},
       {"param_ranges", {{"Lots", {{"start", 0.01}, {"stop", 1.0}, {"step", 0.01}}}}},
       {"optimization_config", {{"population", 20}, {"nested", {{"a", json::array({1, 2.5, "three", nullptr})}}}}},
       {"schedule", {{"type", "daily"}}},
       {"ai_enhanced", true}},
      {{"name", "ended"}, {"ea_name", "EA"}, {"ai_enhanced", false}, {"initial_deposit", 100}},
  };
  // Kept in creation order: ids[2] is the task named "ended", which the PATCH below changes.
  std::vector<std::int64_t> ids;
  for (const auto& b : bodies) {
    auto r = s.call("POST", "/tasks", b, token);
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.data()["id"].get<std::int64_t>());
  }
  // Sets fields that none of the create bodies carry. It must come before both reads, so that the
  // list and the single reply show the same state of the task.
  auto patched = s.call("PATCH", "/tasks/" + std::to_string(ids[2]),
                        {{"status", "failed"},
                         {"progress", 42},
                         {"best_profit", -3.25},
                         {"best_parameters", {{"Lots", 0.2}}},
                         {"error_message", "bad \"thing\"\nhappened é"}},
                        token);
  ASSERT_EQ(patched.status, 200) << patched.body;

  auto list = s.call("GET", "/tasks?limit=100", nullptr, token);
  ASSERT_EQ(list.status, 200);
  std::vector<json> singles;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {  // the list is newest first
    auto one = s.call("GET", "/tasks/" + std::to_string(*it), nullptr, token);
    ASSERT_EQ(one.status, 200);
    singles.push_back(one.data());
  }
  expect_same(list.data(), singles, "/tasks");
}

TEST(CloudListReplies, TemplatesAndTheMarketEqualTheirSingleReplies) {
  TestServer s;
  auto [token, refresh] = s.sign_up("maker");
  // Each element is spelled json{...} because the loop deduces its type from the braced list. Only
  // the second template is public.
  for (const json& b : {json{{"name", "mine"}, {"category", "趋势跟踪"}, {"ea_name", "EA"}},
                        json{{"name", "shared \"one\""},
                             {"category", "均值回归"},
                             {"ea_name", "EA"},
                             {"initial_deposit", 5000.25},
                             {"tags", {"a", "ß"}},
                             {"param_ranges", {{"Lots", {{"start", 0.1}}}}},
                             {"is_public", true}}}) {
    auto r = s.call("POST", "/templates", b, token);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
  // lambda that returns one.
  auto single = [&](const json& item) {
    auto r = s.call("GET", "/templates/" + item["id"].get<std::string>(), nullptr, token);
    EXPECT_EQ(r.status, 200) << item["id"];
    return r.data();
  };
  // The market is read in its default order and sorted by name, so both forms of the request are
  // compared.
  for (const char* path :
       {"/templates", "/templates/market?limit=200", "/templates/market?sort=name&limit=200", "/templates/builtin"}) {
    auto list = s.call("GET", path, nullptr, token);
    ASSERT_EQ(list.status, 200) << path;
    // An empty list would match an empty singles and pass with nothing compared.
    ASSERT_FALSE(list.data().empty()) << path;
    std::vector<json> singles;
    // The ids come from the list itself, since it may hold templates this test did not create, as
    // the builtin ones. So the contents of each record are checked here, not the order or which
    // records are listed.
    for (const auto& item : list.data()) singles.push_back(single(item));
    expect_same(list.data(), singles, path);
  }
}

// Schedules and results have no single GET: their create replies are the single form.
TEST(CloudListReplies, SchedulesAndResultsEqualTheirCreateReplies) {
  TestServer s;
  auto [token, refresh] = s.sign_up("planner");
  std::vector<json> schedules;
  for (const json& b : {json{{"name", "nightly"}, {"ea_name", "EA"}, {"schedule_type", "daily"}},
                        json{{"name", "weekly \"w\""},
                             {"ea_name", "EA"},
                             {"schedule_type", "weekly"},
                             {"day_of_week", 3},
                             {"initial_deposit", 2500.5},
                             {"parameters", {{"Lots", 0.3}}}}}) {
    auto r = s.call("POST", "/tasks/schedule", b, token);
    ASSERT_EQ(r.status, 200) << r.body;
    // Inserting at the front turns the creation order nightly, weekly into weekly, nightly.
    schedules.insert(schedules.begin(), r.data());  // listed newest first
  }
  expect_same(s.call("GET", "/tasks/scheduled", nullptr, token).data(), schedules, "/tasks/scheduled");

  auto task = s.call("POST", "/tasks", {{"name", "t"}, {"ea_name", "EA"}}, token).data()["id"].get<std::int64_t>();
  std::vector<json> results;
  // The second body omits profit and sends total_trades as an explicit null, so absent and null
  // values are compared as well as set ones.
  for (const json& b : {json{{"profit", 12.5}, {"total_trades", 3}, {"parameters", {{"Lots", 0.1}}}},
                        json{{"max_drawdown", 4.0}, {"win_rate", 0.5}, {"total_trades", nullptr}}}) {
    auto r = s.call("POST", "/tasks/" + std::to_string(task) + "/backtest", b, token);
    ASSERT_EQ(r.status, 200) << r.body;
    results.push_back(r.data());  // listed oldest first
  }
  expect_same(s.call("GET", "/backtests", nullptr, token).data(), results, "/backtests");
}

}  // namespace
}  // namespace quorvex::cloud::testing
