// Templates, the model list, usage counters, and the routes around the analysis and update
// libraries, through real HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "harness.hpp"

namespace quorvex::cloud::testing {
namespace {

// The order matters: the first test compares this array, element by element, with the list the
// categories route returns. A later test also picks categories by index modulo 7, so adding an
// entry here changes the counts expected there.
const char* const categories[] = {"趋势跟踪", "均值回归", "突破策略", "高频交易", "网格策略", "资金管理", "时段策略"};

// Percent-encodes a query value byte by byte, so a UTF-8 character becomes one escape per byte:
// "网" is the bytes E7 BD 91 and comes out as "%E7%BD%91". ASCII letters, digits, '-' and '_' pass
// through.
std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be read as unsigned. Where char is signed, bytes from 0x80 up would be
  // negative, which is undefined for isalnum and would make the shift below index before the start
  // of hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_')
      out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      // High half first: for 0xE7 the shift gives 14, 'E', and the mask on the next line gives 7,
      // '7'.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

TEST(CloudTemplates, BuiltinSetCoversEveryCategoryWithSensibleRanges) {
  TestServer s;
  auto [token, refresh] = s.sign_up("alice");
  auto cats = s.call("GET", "/templates/builtin/categories", nullptr, token);
  ASSERT_EQ(cats.envelope["code"], 200);
  EXPECT_EQ(cats.data(), json(std::vector<std::string>(std::begin(categories), std::end(categories))));
  // Collects ids across the whole category loop, so a template listed under two categories fails
  // as a duplicate, and the final size can be compared with the unfiltered list.
  std::set<std::string> ids;
  for (auto category : categories) {
    auto r = s.call("GET", "/templates/builtin?category=" + url_encode(category), nullptr, token);
    ASSERT_EQ(r.status, 200);
    ASSERT_GE(r.data().size(), 3u) << category;
    for (const auto& t : r.data()) {
      EXPECT_EQ(t["category"], category);
      auto id = t["id"].get<std::string>();
      EXPECT_TRUE(id.starts_with("builtin_")) << id;
      EXPECT_TRUE(ids.insert(id).second) << "duplicate " << id;
      for (auto key : {"name", "description", "ea_name", "symbol", "timeframe", "optimization_algorithm"})
        EXPECT_FALSE(t[key].get<std::string>().empty()) << id << " " << key;
      EXPECT_TRUE(t["initial_deposit"].is_number());
      EXPECT_GT(t["optimization_config"]["max_iterations"].get<int>(), 0);
      EXPECT_GT(t["optimization_config"]["population_size"].get<int>(), 0);
      EXPECT_TRUE(t["tags"].is_array());
      // Without this check an empty object would skip the range loop below and the template would
      // pass with nothing tested.
      ASSERT_FALSE(t["param_ranges"].empty()) << id;
      for (auto& [name, range] : t["param_ranges"].items()) {
        double lo = range["min"], hi = range["max"], step = range["step"];
        EXPECT_LT(lo, hi) << id << " " << name;
        EXPECT_GT(step, 0) << id << " " << name;
        // For example, min 10, max 100 and step 10 give 9 steps.
        EXPECT_LE((hi - lo) / step, 1000) << id << " " << name;  // a search space a run can cover
      }
    }
  }
  // The unfiltered list must be exactly the union of the seven filtered ones. A built-in with a
  // category outside the array would make this list longer than the set.
  EXPECT_EQ(s.call("GET", "/templates/builtin", nullptr, token).data().size(), ids.size());
  // A category that no template has yields an empty list.
  EXPECT_EQ(s.call("GET", "/templates/builtin?category=" + url_encode("其他"), nullptr, token).data().size(), 0u);
}

TEST(CloudTemplates, CommunityTemplatesForkAndCountDownloads) {
  TestServer s;
  auto [alice, r1] = s.sign_up("alice");
  auto [bob, r2] = s.sign_up("bob");
  auto shared = s.call("POST", "/templates",
                       {{"name", "Alice's grid"},
                        {"category", "网格策略"},
                        {"ea_name", "GridEA"},
                        {"is_public", true},
                        {"param_ranges", {{"Step", {{"min", 10}, {"max", 100}, {"step", 10}}}}},
                        {"tags", {"grid"}}},
                       alice);
  ASSERT_EQ(shared.status, 200) << shared.body;
  auto shared_id = shared.data()["id"].get<std::string>();
  // Leaves out is_public, so this also pins the default: a template stays out of the market unless
  // its owner shares it. The loop over Bob's market page checks that its name is absent.
  auto hidden =
      s.call("POST", "/templates", {{"name", "private"}, {"category", "网格策略"}, {"ea_name", "GridEA"}}, alice);
  ASSERT_EQ(hidden.status, 200);

  auto market =
      s.call("GET", "/templates/market?category=" + url_encode("网格策略") + "&sort=popular&limit=50", nullptr, bob);
  ASSERT_EQ(market.status, 200);
  bool seen = false;
  for (const auto& t : market.data()) {
    EXPECT_TRUE(t["download_count"].is_number_integer());
    EXPECT_EQ(t["category"], "网格策略");
    EXPECT_NE(t["name"], "private");
    seen |= t["id"] == shared_id;
  }
  EXPECT_TRUE(seen);

  // The same user forks twice on purpose: both forks must succeed, make separate copies and each
  // add one to the download count.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(s.call("POST", "/templates/market/" + shared_id + "/fork", nullptr, bob).status, 200);
  auto fork = s.call("POST", "/templates/market/builtin_fixed_grid/fork", nullptr, bob);
  ASSERT_EQ(fork.status, 200) << fork.body;
  EXPECT_EQ(fork.data()["forked_from"], "builtin_fixed_grid");
  // A fork starts private even though its source is public, so forking doesn't add entries to the
  // market.
  EXPECT_EQ(fork.data()["is_public"], false);
  auto mine = s.call("GET", "/templates", nullptr, bob);
  // Two copies of Alice's template plus one of the built-in grid.
  EXPECT_EQ(mine.data().size(), 3u);
  // The two forks of Alice's template keep her ea_name; the fork of the built-in has another one
  // and is filtered out.
  EXPECT_EQ(s.call("GET", "/templates?ea_name=GridEA", nullptr, bob).data().size(), 2u);

  // Popular first: Alice's template now has two downloads, the built-in grid one.
  auto popular =
      s.call("GET", "/templates/market?category=" + url_encode("网格策略") + "&sort=popular", nullptr, bob).data();
  EXPECT_EQ(popular[0]["id"], shared_id);
  EXPECT_EQ(popular[0]["download_count"], 2);
  EXPECT_EQ(popular[1]["id"], "builtin_fixed_grid");
  EXPECT_EQ(popular[1]["download_count"], 1);
  EXPECT_EQ(s.call("GET", "/templates/market?limit=2&offset=1", nullptr, bob).data().size(), 2u);
  EXPECT_EQ(s.call("GET", "/templates/market?sort=weird", nullptr, bob).status, 400);

  // The owner deletes; built-in ones cannot be deleted.
  EXPECT_EQ(s.call("DELETE", "/templates/" + shared_id, nullptr, bob).status, 404);
  EXPECT_EQ(s.call("DELETE", "/templates/builtin_fixed_grid", nullptr, alice).status, 403);
  EXPECT_EQ(s.call("DELETE", "/templates/" + shared_id, nullptr, alice).status, 200);
  EXPECT_EQ(s.call("GET", "/templates/" + shared_id, nullptr, bob).status, 404);
  // The body has no ea_name, which is required.
  EXPECT_EQ(s.call("POST", "/templates", {{"name", "x"}, {"category", "c"}}, alice).status, 400);
}

// The market is read one page at a time: the built-ins and the community templates merge in
// one order, whatever page boundaries fall between them.
TEST(CloudTemplates, MarketPagesMergeBuiltinsAndCommunityInOneOrder) {
  TestServer s;
  auto [alice, r1] = s.sign_up("alice");
  auto [bob, r2] = s.sign_up("bob");
  // Latin and Chinese names mix so that the name sort has to order multi-byte text. The loop joins
  // names[i % 6] with i % 4, a pair that repeats every 12 items, so items 0, 12 and 24 are all
  // "Alpha0" and the name order has ties too.
  const char* names[] = {"Alpha", "均线 X", "趋势 A", "Zeta", "网格 B", "资金 C"};
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    // Item 3 gets the time of item 2, item 6 that of item 5, and so on, which gives the newest
    // sort ties to break the same way on every page.
    s.clock().advance(i % 3 == 0 ? 0 : 5);  // some share a creation time
    auto r = s.call("POST", "/templates",
                    {{"name", std::string(names[i % 6]) + std::to_string(i % 4)},
                     {"category", categories[i % 7]},
                     {"ea_name", "EA"},
                     {"is_public", true}},
                    i % 2 ? alice : bob);
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.data()["id"].get<std::string>());
  }
  // Download counts that tie with each other and with the built-ins.
  for (int i = 0; i < 30; i += 3)
    for (int k = 0; k < i % 4; ++k) s.call("POST", "/templates/market/" + ids[i] + "/fork", nullptr, bob);
  // The loop above forks items 3, 15 and 27 three times, 6 and 18 twice, 9 and 21 once, and 0, 12
  // and 24 not at all. Here one built-in gets one download and another gets two, so community and
  // built-in entries tie at 0, 1 and 2.
  for (const char* b : {"builtin_ma_cross", "builtin_rsi_revert", "builtin_rsi_revert"})
    s.call("POST", "/templates/market/" + std::string(b) + "/fork", nullptr, bob);

  for (std::string sort : {"popular", "name", "newest"}) {
    auto whole = s.call("GET", "/templates/market?sort=" + sort + "&limit=200", nullptr, bob);
    ASSERT_EQ(whole.status, 200);
    // 30 community templates and 21 built-ins. The forks made above are private and don't count.
    EXPECT_EQ(whole.envelope["total"], 51) << sort;
    ASSERT_EQ(whole.data().size(), 51u) << sort;
    json paged = json::array();
    // Seven doesn't divide 51: the page at offset 49 holds the last two entries, and the one at 56
    // lies past the end, adds nothing and must still report the full total.
    for (int offset = 0; offset < 60; offset += 7) {
      auto page =
          s.call("GET", "/templates/market?sort=" + sort + "&limit=7&offset=" + std::to_string(offset), nullptr, bob);
      EXPECT_EQ(page.envelope["total"], 51);
      for (auto& t : page.data()) paged.push_back(t);
    }
    // Equality with the single large page catches an entry skipped, repeated or reordered at a
    // page boundary, including among ties, where the pairwise checks below would accept either
    // order.
    EXPECT_EQ(paged, whole.data()) << sort;
    std::set<std::string> seen;
    const auto& list = whole.data();
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_TRUE(seen.insert(list[i]["id"].get<std::string>()).second) << sort << " twice: " << list[i]["id"];
      if (i == 0) continue;
      const auto &a = list[i - 1], &b = list[i];
      if (sort == "popular") {
        EXPECT_GE(a["download_count"], b["download_count"]) << i;
        // On a tie the built-in comes first.
        EXPECT_FALSE(a["download_count"] == b["download_count"] && !a["is_builtin"] && b["is_builtin"]) << i;
      } else if (sort == "name") {
        // std::string compares bytes as unsigned values, so the names starting with Latin letters
        // come before the Chinese ones. The server's order has to agree with this byte order, not
        // with a locale's.
        EXPECT_LE(a["name"].get<std::string>(), b["name"].get<std::string>()) << i;
      } else {
        EXPECT_FALSE(a["is_builtin"] && !b["is_builtin"]) << i;  // built-ins have no date: last
        // The dates are compared only when both neighbours are community templates.
        EXPECT_TRUE(a["is_builtin"] || b["is_builtin"] || a["created_at"] >= b["created_at"]) << i;
      }
    }
  }
  // Filters apply to both parts, and the total counts what they leave.
  auto grid = s.call("GET", "/templates/market?category=" + url_encode("网格策略") + "&limit=2", nullptr, bob);
  EXPECT_EQ(grid.data().size(), 2u);
  // Items 4, 11, 18 and 25 have i % 7 == 4, the index of this category. The total ignores the
  // limit of 2.
  EXPECT_EQ(grid.envelope["total"], 3 + 4);  // three built-ins, four community templates
}

// A page of large templates stops at the byte bound, as a page of tasks does: 200 templates of
// 600 KB made one reply of 120 MB, held whole for a client that never reads it. The client goes
// on from the templates it got and sees each once, in the order of small pages.
TEST(CloudTemplates, PagesOfLargeTemplatesStopAtTheirByteBound) {
  TestServer s;
  auto [token, refresh] = s.sign_up("hoarder");
  // The longest texts, of characters the reply writes as six bytes each, and large documents.
  const std::string text(10000, '\x01');
  json ranges = json::object(), tags = json::array();
  for (int i = 0; i < 5; ++i) ranges["P" + std::to_string(i)] = std::string(12000, 'r');
  for (int i = 0; i < 5; ++i) tags.push_back(std::string(12000, 't'));
  // Twelve templates come to about 7.2 MB, well over the 4 MiB checked below, so a request with
  // limit 200 can't be answered in one page.
  constexpr int count = 12;
  for (int i = 0; i < count; ++i) {
    // The name drops two characters of the text to make room for the number, which has at most two
    // digits, so it never exceeds 10,000 characters.
    auto r = s.call("POST", "/templates",
                    {{"name", std::to_string(i) + text.substr(2)},
                     {"category", text},
                     {"description", text},
                     {"ea_name", text},
                     {"symbol", text},
                     {"timeframe", text},
                     {"optimization_algorithm", text},
                     {"optimization_config", ranges},
                     {"param_ranges", ranges},
                     {"tags", tags},
                     {"is_public", true}},
                    token);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  }
  // Pages of 3 fit the bound whole: the order to expect.
  auto ids_of = [&](const std::string& path, std::int64_t total, std::int64_t limit) {
    std::vector<std::string> ids;
    for (std::int64_t offset = 0, pages = 0; offset < total; ++pages) {
      EXPECT_LT(pages, total) << path << ": the pages do not move on";
      // EXPECT doesn't stop the test, so the loop needs its own exit. A page that moves on brings
      // at least one template, so total pages are always enough.
      if (pages >= total) break;
      auto sep = path.find('?') == std::string::npos ? "?" : "&";
      auto list = s.call("GET", path + sep + "limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset),
                         nullptr, token);
      EXPECT_EQ(list.status, 200) << path;
      EXPECT_LE(list.body.size(), 4u << 20) << path;
      EXPECT_EQ(list.envelope["total"], total) << path;
      EXPECT_EQ(list.envelope["offset"], offset) << path;
      const auto& data = list.data();
      EXPECT_GT(data.size(), 0u) << path;
      if (data.empty()) break;
      // Only the last page may hold fewer than three. Three large templates take about 1.8 MB and
      // fit, so a shorter page before the end was cut too early.
      if (offset + static_cast<std::int64_t>(data.size()) < total) {
        EXPECT_GE(data.size(), 3u) << path;
      }
      for (const auto& t : data) ids.push_back(t["id"].get<std::string>());
      offset += static_cast<std::int64_t>(data.size());
    }
    return ids;
  };
  const auto builtins = static_cast<std::int64_t>(s.call("GET", "/templates/builtin", nullptr, token).data().size());
  for (const std::string path : {"/templates", "/templates/market?sort=newest", "/templates/market?sort=name"}) {
    // The user's own list holds just the twelve created here; the market adds the built-ins.
    const std::int64_t total = path == "/templates" ? count : count + builtins;
    auto large = ids_of(path, total, 200);
    EXPECT_EQ(large, ids_of(path, total, 3)) << path;
    // Matching orders alone would not show an id repeated in both readings, so the distinct ids
    // are counted as well.
    EXPECT_EQ(std::set<std::string>(large.begin(), large.end()).size(), static_cast<std::size_t>(total)) << path;
  }
}

TEST(CloudCatalog, BacktestModelsUsageAndHealth) {
  TestServer s;
  auto [token, refresh] = s.sign_up("carol");
  auto all = s.call("GET", "/backtest-models/list", nullptr, token);
  ASSERT_EQ(all.envelope["code"], 200);
  ASSERT_EQ(all.data().size(), 6u);
  EXPECT_EQ(all.data()[0]["name"], "MT-Precision");
  EXPECT_EQ(all.data()[5]["name"], "MT-ControlPoint");
  for (const auto& m : all.data())
    for (auto key : {"name", "display_name", "description", "icon", "supported_terminal"})
      EXPECT_TRUE(m[key].is_string());
  auto mt4 = s.call("GET", "/backtest-models/list?terminal_type=MT4", nullptr, token);
  EXPECT_EQ(mt4.data().size(), 4u);
  auto usage = s.call("GET", "/ai/usage", nullptr, token);
  EXPECT_EQ(usage.data(), (json{{"calls", 0}, {"tokens", 0}}));
  // Called without a token: the health route answers anyone.
  auto health = s.call("GET", "/health");
  EXPECT_EQ(health.envelope,
            (json{{"code", 200}, {"message", "ok"}, {"detail", nullptr}, {"data", {{"version", server_version}}}}));
}

TEST(CloudAnalysisRoutes, RulesAnswerCountsUsageAndNotifies) {
  TestServer s;
  auto [token, refresh] = s.sign_up("dave");
  // Opened before the first analysis, so that its notification has a connection to arrive on.
  auto ws = s.socket(token);
  auto r = s.call("POST", "/ea/analyze-set",
                  {{"ea_name", "GridMaster"}, {"parameters", {{"GridStep", "200"}, {"LotMultiplier", "1.5"}}}}, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.envelope["code"], 200);
  EXPECT_EQ(r.data()["provider"], "rules");
  EXPECT_TRUE(r.data()["strategy_type"].is_string());
  auto note = ws->next_of("ai_analysis");
  ASSERT_TRUE(note);
  auto opt = s.call("POST", "/ai/optimize",
                    {{"current_parameters", {{"P", "5"}}},
                     {"param_ranges", {{"P", {{"min", 1}, {"max", 9}, {"step", 1}}}}},
                     {"backtest_results", json::array()},
                     {"strategy_type", "E"}},
                    token);
  ASSERT_EQ(opt.status, 200) << opt.body;
  EXPECT_TRUE(ws->next_of("ai_suggestion"));
  // The set analysis and the optimization count one each, so answers from the rules provider count
  // as usage too.
  EXPECT_EQ(s.call("GET", "/ai/usage", nullptr, token).data()["calls"], 2);
  EXPECT_EQ(s.call("POST", "/ea/analyze-set", nullptr, "").status, 401);
  EXPECT_EQ(s.call("GET", "/ai/models", nullptr, token).status, 200);
}

TEST(CloudAnalysisRoutes, AnalysisBodiesHaveTheirOwnLimit) {
  // Lets analysis bodies reach 3 MiB. The 2 MiB log below falls under this limit and the 4 MiB one
  // over it.
  TestServer s([](Config& c) { c.analysis.max_request_bytes = 3u << 20; });
  auto [token, refresh] = s.sign_up("erin");
  std::string big_log(2u << 20, 'x');
  auto r = s.call("POST", "/ea/analyze-trades", {{"trade_log", big_log}}, token);
  // Only the size matters here: a log of plain x's may be turned down for another reason, but not
  // as too large.
  EXPECT_NE(r.status, 413) << r.body.substr(0, 200);
  auto too_big = s.call("POST", "/ea/analyze-trades", {{"trade_log", std::string(4u << 20, 'x')}}, token);
  EXPECT_EQ(too_big.status, 413);
  // The same 2 MiB text is refused as a task name, which shows that the raised limit doesn't
  // extend to other routes.
  EXPECT_EQ(s.call("POST", "/tasks", {{"name", big_log}, {"ea_name", "E"}}, token).status, 413);
}

TEST(CloudAnalysisRoutes, UploadTakesTheMultipartFileField) {
  TestServer s;
  auto [token, refresh] = s.sign_up("fay");
  const std::string boundary = "----qb";
  // In the body each delimiter is "--" plus the boundary, and the last one ends with another "--".
  // The line break just before a delimiter belongs to the delimiter, so the file's content ends
  // after "Period=14" and one line break.
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"My EA.set\"\r\n" +
                     "Content-Type: application/octet-stream\r\n\r\nLots=0.1\r\nPeriod=14\r\n\r\n--" + boundary +
                     "--\r\n";
  auto r = s.raw("POST", "/api/v1/ea/upload", body,
                 {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["file_name"], "My EA.set");
  // This body is only the closing delimiter: valid multipart framing with no file field.
  auto missing =
      s.raw("POST", "/api/v1/ea/upload", "--" + boundary + "--\r\n",
            {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(missing.status, 400);
}

TEST(CloudUpdates, NoFolderMeansNoUpdate) {
  TestServer s;
  auto r = s.raw("GET", "/updates/linux/x86_64/1.0.0", "");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
}

TEST(CloudUpdates, SignedReleaseIsOfferedAndServed) {
  // Signing needs the real minisign tool, so a machine without it skips the test instead of
  // failing it.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("quorvex-cloud-updates-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Only the releases folder is given to the server. The key pair is created one level above it,
  // which the path check near the end relies on.
  std::filesystem::create_directories(dir / "releases");
  // The file name carries the version, system and architecture that the update URLs below ask for.
  auto release = dir / "releases" / "quorvex-1.2.0-linux-x86_64";
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // minisign signs it.
  std::ofstream(release) << "#!/bin/sh\necho new release\n";
  // -W makes and uses a key without a password; otherwise minisign would prompt for one and the
  // test would wait for input.
  auto cmd = "cd '" + dir.string() +
             "' && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1 && minisign -S -W -s key.sec -m '" +
             release.string() + "' -t 'quorvex 1.2.0' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  TestServer s([&](Config& c) { c.updates_dir = (dir / "releases").string(); });
  // A client already on 1.2.0 has nothing newer to fetch, so the reply is 204 even though the
  // release exists.
  auto none = s.raw("GET", "/updates/linux/x86_64/1.2.0", "");
  EXPECT_EQ(none.status, 204);
  auto offer = s.raw("GET", "/updates/linux/x86_64/1.0.0", "");
  ASSERT_EQ(offer.status, 200) << offer.body;
  EXPECT_EQ(offer.envelope["version"], "1.2.0");
  EXPECT_FALSE(offer.envelope["signature"].get<std::string>().empty());
  auto url = offer.envelope["url"].get<std::string>();
  // Keeps only the path of the offered URL, dropping whatever host comes before it, so the
  // download goes to this test server.
  auto path = url.substr(url.find("/updates/files/"));
  auto file = s.raw("GET", path, "");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "#!/bin/sh\necho new release\n");
  // %2F decodes to a slash, so this names the secret key one level above the served folder, a file
  // that does exist. Any 4xx status passes.
  EXPECT_EQ(s.raw("GET", "/updates/files/..%2Fkey.sec", "").status / 100, 4);
  EXPECT_EQ(s.raw("GET", "/updates/linux/x86_64/not-a-version", "").status, 400);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvex::cloud::testing
