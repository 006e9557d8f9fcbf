// The task list as the pages read it: pages in SQL, and each task's text exactly as a single
// task's reply gives it, whatever the stored fields hold.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace quorvex::cloud::testing {
namespace {

constexpr std::string_view envelope_start = R"({"code":200,"message":"ok","detail":null,"data":)";

// The `data` text of a reply, as sent (a list's page is followed by its total, limit and offset).
std::string data_text(const Reply& r) {
  EXPECT_TRUE(r.body.starts_with(envelope_start)) << r.body;
  auto end = r.body.rfind(R"(],"total":)");
  if (end != std::string::npos) return r.body.substr(envelope_start.size(), end + 1 - envelope_start.size());
  return r.body.substr(envelope_start.size(), r.body.size() - envelope_start.size() - 1);
}

TEST(CloudTaskList, EachTaskReadsAsItsOwnReplyAndPagesComeFromTheQuery) {
  TestServer s;
  auto [token, refresh] = s.sign_up("lister");
  // Stored fields of every kind the list writes: texts needing escapes and non-ASCII, floats of
  // every form, integers beyond what is copied as it is, nested lists, nulls and flags.
  const json bodies[] = {
      {{"name", "plain"}, {"ea_name", "EA"}},
      {{"name", "caf\xc3\xa9 \"quoted\" back\\slash\ttab"},
       {"ea_name", "EA"},
       {"description", "line\nnext \xe2\x82\xac"},
       {"initial_deposit", 10000.5},
       {"ai_enhanced", true},
       {"parameters", {{"Lots", 0.1}, {"Use", true}, {"Name", "x\"y"}, {"Big", 12345678901234567}}},
       {"param_ranges", {{"Period", {{"min", -5}, {"max", 1e300}, {"step", 0.25}}}, {"List", {1, 2, 3}}}},
       {"optimization_config", {{"rates", {0.7, 1e-7, -0.0}}, {"nested", {{"deep", {{"x", nullptr}}}}}}},
       {"schedule", {{"type", "once"}}}},
      {{"name", "flags"}, {"ea_name", "EA"}, {"ai_enhanced", false}, {"optimization_config", {{"a", 1}, {"b", 2}}}},
  };
  std::vector<std::int64_t> ids;
  for (const auto& b : bodies) {
    auto r = s.call("POST", "/tasks", b, token);
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.data()["id"].get<std::int64_t>());
  }
  auto patched = s.call("PATCH", "/tasks/" + std::to_string(ids[0]),
                        {{"status", "completed"},
                         {"progress", 100},
                         {"best_profit", -12.125},
                         {"best_parameters", {{"Period", 14}, {"Lots", 0.01}}},
                         {"error_message", nullptr}},
                        token);
  ASSERT_EQ(patched.status, 200) << patched.body;

  std::vector<std::string> texts;  // newest first, as the list orders them
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto got = s.call("GET", "/tasks/" + std::to_string(*it), nullptr, token);
    ASSERT_EQ(got.status, 200) << got.body;
    texts.push_back(data_text(got));
  }
  auto list_of = [&](std::size_t from, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = from; i < std::min(texts.size(), from + count); ++i) out += (i > from ? "," : "") + texts[i];
    return out + "]";
  };
  struct Case {
    std::string query;
    std::size_t from, count;
  };
  for (const auto& [query, from, count] :
       {Case{"", 0, 99}, Case{"?limit=50&offset=0", 0, 50}, Case{"?limit=2", 0, 2}, Case{"?limit=2&offset=1", 1, 2},
        Case{"?offset=2", 2, 99}, Case{"?limit=5&offset=7", 7, 5}}) {
    auto list = s.call("GET", "/tasks" + query, nullptr, token);
    ASSERT_EQ(list.status, 200) << query << ": " << list.body;
    EXPECT_EQ(data_text(list), list_of(from, count)) << query;
    EXPECT_EQ(list.envelope["total"], texts.size()) << query;
  }
  for (const char* bad : {"?limit=x", "?offset=-1", "?limit=1.5", "?limit=0"})
    EXPECT_EQ(s.call("GET", std::string("/tasks") + bad, nullptr, token).status, 400) << bad;
  // Another user's list is empty.
  auto [other, other_refresh] = s.sign_up("stranger");
  EXPECT_EQ(data_text(s.call("GET", "/tasks?limit=50&offset=0", nullptr, other)), "[]");
}

// A page of large tasks stops at a byte bound (a page of 100 tasks of a MB each was 100 MB held
// per connection); `total` tells the client there is more, and it goes on from the tasks it got.
TEST(CloudTaskList, PageOfLargeTasksStopsAtItsByteBound) {
  TestServer s;
  auto [token, refresh] = s.sign_up("hoarder");
  // The longest description, of characters the reply writes as six bytes each: 600 KB a task.
  // Eight of them pass the 4 MiB of a page (seven would, by a few KB).
  const std::string big(100000, '\x01');
  constexpr std::int64_t count = 8;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < count; ++i) {
    auto r =
        s.call("POST", "/tasks", {{"name", "big" + std::to_string(i)}, {"ea_name", "EA"}, {"description", big}}, token);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    ids.push_back(r.data()["id"].get<std::int64_t>());
  }
  std::vector<std::int64_t> seen;
  for (std::int64_t offset = 0, pages = 0; offset < count; ++pages) {
    ASSERT_LT(pages, count) << "the pages do not move on";
    auto list = s.call("GET", "/tasks?limit=100&offset=" + std::to_string(offset), nullptr, token);
    ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
    EXPECT_LE(list.body.size(), 4u << 20);
    EXPECT_EQ(list.envelope["total"], count);
    EXPECT_EQ(list.envelope["limit"], 100);
    EXPECT_EQ(list.envelope["offset"], offset);
    const auto& data = list.data();
    ASSERT_GT(data.size(), 0u);
    if (offset + static_cast<std::int64_t>(data.size()) < count) {
      EXPECT_GE(data.size(), 3u);  // the pages are full
    }
    for (const auto& t : data) {
      seen.push_back(t["id"].get<std::int64_t>());
      EXPECT_EQ(t["description"], big);
    }
    offset += static_cast<std::int64_t>(data.size());
  }
  std::vector<std::int64_t> newest_first(ids.rbegin(), ids.rend());
  EXPECT_EQ(seen, newest_first);
  // Small tasks still come as a whole page.
  auto [other, other_refresh] = s.sign_up("modest");
  for (int i = 0; i < 30; ++i) s.call("POST", "/tasks", {{"name", "t" + std::to_string(i)}, {"ea_name", "EA"}}, other);
  EXPECT_EQ(s.call("GET", "/tasks?limit=100", nullptr, other).data().size(), 30u);
  EXPECT_EQ(s.call("GET", "/tasks?limit=25&offset=20", nullptr, other).data().size(), 10u);
}

}  // namespace
}  // namespace quorvex::cloud::testing
