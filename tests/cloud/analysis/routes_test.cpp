// The analysis routes through real HTTP: hostile uploads answered in bounded time, a pattern
// limit hit answered 422, and the memory the server holds for concurrent large bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/analysis/fixtures.hpp"
#include "cloud/analysis/stand_in_service.hpp"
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
  // This took 30-42 s of a worker (bench/cloud_bench.cpp times the reading).
  auto r = upload(s, token, "E.mq5", "input int X = " + std::string(1000000, ' ') + "x");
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

// A source of 100,000 distinct `input group` lines: each line searched the groups so far, so one
// upload took minutes, and 16 of them held every worker while /health waited behind them.
std::string many_groups(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "input group \"G" + std::to_string(i) + "\"\n";
  return text;
}

TEST(AnalysisRoutesHostile, HealthAnswersWhileManyHeavyUploadsRun) {
  TestServer s;
  auto [token, refresh] = s.sign_up("groups");
  const std::string source = many_groups(99999);
  std::mutex m;
  std::vector<int> statuses;
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&] {
      auto r = upload(s, token, "E.mq5", source);
      std::lock_guard lock(m);
      statuses.push_back(r.status);
    });
  auto health = std::async(std::launch::async, [&] { return s.raw("GET", "/api/v1/health", "").status; });
  ASSERT_EQ(health.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "/health waited a minute";
  EXPECT_EQ(health.get(), 200);
  for (auto& c : clients) c.join();
  // Each upload is read, or refused while the analysis pool's queue is full.
  for (int status : statuses) EXPECT_TRUE(status == 200 || status == 503) << status;
  EXPECT_GT(std::count(statuses.begin(), statuses.end(), 200), 0);
  auto r = upload(s, token, "E.mq5", source);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.data()["groups"].size(), 99999u);
  EXPECT_EQ(r.data()["groups"][99998], "G99998");
  // Past 100,000 lines a source is refused, as a .set file is.
  EXPECT_EQ(upload(s, token, "E.mq5", many_groups(100002)).status, 413);
}

// Analysis runs on a bounded pool of its own: while its one thread waits for a service that
// does not answer and its queue is full, another analysis is answered 503 with Retry-After at
// once, and the other routes are served meanwhile.
TEST(AnalysisRoutesHostile, FullAnalysisQueueAnswers503WithRetryAfter) {
  auto service = std::make_unique<analysis::testing::StandInService>(
      [](const analysis::testing::StandInService::Request&, analysis::testing::StandInService& self) {
        self.hang(std::chrono::seconds(25));
        return analysis::testing::StandInService::Response{500, "{}"};
      });
  TestServer s(
      [&](Config& c) {
        c.analysis.base_url = service->base_url();
        c.analysis.model = "stand-in-model";
        c.analysis.timeout = std::chrono::seconds(25);
      },
      [](net::ServerOptions& o) {
        o.analysis_threads = 1;
        o.analysis_queue = 1;
      });
  auto [token, refresh] = s.sign_up("queued");
  const json body = {{"ea_name", "E"}, {"parameters", {{"Period", "14"}}}};
  auto analyse = [&] { return s.call("POST", "/ea/analyze-set", body, token).status; };
  auto held = std::async(std::launch::async, analyse);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service->requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(service->requests().size(), 1u) << "the first analysis never reached the service";
  // Of three more, one waits in the queue and two are refused at once.
  std::vector<std::future<Reply>> more;
  for (int i = 0; i < 3; ++i)
    more.push_back(std::async(std::launch::async, [&] {
      return s.call("POST", "/ea/analyze-set", body, token, {{"Origin", "quorvex://localhost"}});
    }));
  std::vector<Reply> refused;
  std::vector<bool> taken(more.size(), false);
  while (refused.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < more.size(); ++i)
      if (!taken[i] && more[i].wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
        taken[i] = true;
        refused.push_back(more[i].get());
      }
  }
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.header("retry-after"), "2");
    EXPECT_EQ(r.header("access-control-allow-origin"), "quorvex://localhost");
  }
  EXPECT_EQ(s.call("GET", "/auth/me", nullptr, token).status, 200);
  EXPECT_EQ(s.call("GET", "/health").status, 200);
  service.reset();  // the service stops hanging: the held and the queued analysis fall back to the rules
  EXPECT_EQ(held.get(), 200);
  for (std::size_t i = 0; i < more.size(); ++i) {
    if (!taken[i]) {
      EXPECT_EQ(more[i].get().status, 200);
    }
  }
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
