// The analysis routes through real HTTP: hostile uploads answered in bounded time, a pattern
// limit hit answered 422, and the memory the server holds for concurrent large bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/analysis/fixtures.hpp"
#include "cloud/harness.hpp"

namespace quorvex::cloud::testing {
namespace {

Reply upload(TestServer& s, const std::string& token, const std::string& file_name, const std::string& content) {
  const std::string boundary = "----qa";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return s.raw("POST", "/api/v1/ea/upload", body,
               {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=" + boundary}});
}

TEST(AnalysisRoutesHostile, BacktrackingUploadIsAnsweredInBoundedTime) {
  TestServer s;
  auto [token, refresh] = s.sign_up("hostile");
  auto started = std::chrono::steady_clock::now();
  auto r = upload(s, token, "E.mq5", "input int X = " + std::string(1000000, ' ') + "x");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(5 * analysis::testing::slow_build_factor));  // was 30-42 s
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.data()["total_count"], 0);
  // The server is free for others meanwhile and after.
  EXPECT_EQ(s.raw("GET", "/api/v1/health", "").status, 200);
}

TEST(AnalysisRoutesHostile, PatternLimitHitAnswers422) {
  TestServer s([](Config& c) { c.analysis.pattern_limits.match = 1; });
  auto [token, refresh] = s.sign_up("limited");
  auto r = upload(s, token, "E.mq5", "input int Period = 14;\n");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.envelope.value("detail", std::string()).find("line 1:"), std::string::npos) << r.body;
}

// Peak resident memory of this process (server and client both), in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// 8 clients at once each sending an 8 MiB body: one wide array (the server kept a full tree of
// each, 1,378 MiB in all) or a trade log of one row of a million and a half cells (a string per
// cell). What the server keeps is bounded: the wide body is refused, the log read.
TEST(AnalysisRoutesHostile, ConcurrentLargeBodiesStayBoundedInMemory) {
  // The address sanitizer keeps freed memory in quarantine and shadows the rest: resident
  // memory says nothing about what the server keeps there.
  if (analysis::testing::sanitized_build) GTEST_SKIP() << "resident memory is not measurable under a sanitizer";
  struct Case {
    const char* path;
    std::string head, piece, tail;
    int status;
  };
  const std::vector<Case> cases{
      {"/api/v1/ea/analyze-set", R"({"ea_name":"E","parameters":{"A":"1"},"junk":[)", "[],", "[]]}", 413},
      {"/api/v1/ea/replicate", R"({"ea_name":"E","trade_log":"<tr>)", "<td>1", "\"}", 200},
  };
  for (const auto& c : cases) {
    TestServer s;
    auto [token, refresh] = s.sign_up("wide");
    std::string body = c.head;
    while (body.size() < (8u << 20) - 16) body += c.piece;
    body += c.tail;
    long before = peak_kib();
    // Resets the peak to the current use (Linux 4.0 and later), so the figure is this case's.
    std::ofstream("/proc/self/clear_refs") << "5";
    long reset = peak_kib();
    std::vector<int> statuses(8, 0);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      clients.emplace_back([&, i] {
        statuses[i] = http_request(s.port(), "POST", c.path, body,
                                   {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}})
                          .status;
      });
    }
    for (auto& t : clients) t.join();
    for (int status : statuses) EXPECT_EQ(status, c.status) << c.path;
    long peak = peak_kib();
    ASSERT_GT(peak, 0);
    long base = reset > 0 && reset < before ? reset : before;
    // The client's requests and the server's received bodies are 8 x 8 MiB each; what the
    // analysis keeps must add little (the wide bodies added 900 MiB).
    EXPECT_LT(peak - base, 400L << 10) << c.path << ": peak " << peak << " KiB, from " << base << " KiB";
    auto ok = s.call("POST", "/ea/analyze-set", {{"ea_name", "E"}, {"parameters", {{"GridStep", "200"}}}}, token);
    EXPECT_EQ(ok.status, 200) << ok.body;
  }
}

}  // namespace
}  // namespace quorvex::cloud::testing
