// The quorvex-cloud executable: ready lines with the real ports, --help, clean SIGTERM, and a
// clear start-up failure.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "harness.hpp"

extern char** environ;

namespace quorvex::cloud::testing {
namespace {

std::string binary() {
  const char* dir = std::getenv("QUORVEX_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/src/cloud/quorvex-cloud";
}

struct Child {
  pid_t pid = -1;
  int err = -1;  // its standard error
  std::string text;

  explicit Child(std::vector<std::string> args) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    args.insert(args.begin(), binary());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    err = p[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(err);
  }
  // Reads standard error until `pattern` matches or time runs out.
  bool wait_for(const std::regex& pattern, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!std::regex_search(text, pattern)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{err, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      auto n = read(err, buf, sizeof buf);
      if (n <= 0) return std::regex_search(text, pattern);
      text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  int wait_exit(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

TEST(CloudProcess, ReportsItsPortsServesAndStopsOnSigterm) {
  auto db = test_database_url("process");
  if (!db::is_postgres_url(db)) std::filesystem::remove(db);
  Child c({"--listen", "127.0.0.1:0", "--ws-listen", "127.0.0.1:0", "--database", db});
  const std::regex ready(
      "quorvex-cloud: http listening on http://127\\.0\\.0\\.1:([0-9]+)\nquorvex-cloud: websocket listening on "
      "ws://127\\.0\\.0\\.1:([0-9]+)/ws\n");
  ASSERT_TRUE(c.wait_for(ready, std::chrono::seconds(10))) << c.text;
  std::smatch m;
  std::regex_search(c.text, m, ready);
  auto http_port = static_cast<std::uint16_t>(std::stoi(m[1]));
  auto ws_port = static_cast<std::uint16_t>(std::stoi(m[2]));
  EXPECT_NE(http_port, 0);
  EXPECT_NE(ws_port, 0);
  auto health = http_request(http_port, "GET", "/api/v1/health", "", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.envelope["data"]["version"], server_version);
  auto ws = WsClient::connect(ws_port, "/ws?token=x");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->wait_closed(), 1008);
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait_exit(std::chrono::seconds(10)), 0);
  if (!db::is_postgres_url(db)) {
    EXPECT_TRUE(std::filesystem::exists(db));
  }
}

TEST(CloudProcess, HelpAndStartUpErrors) {
  {
    Child c({"--help"});
    EXPECT_EQ(c.wait_exit(std::chrono::seconds(10)), 0);
    c.wait_for(std::regex("never matches$^"), std::chrono::milliseconds(100));
  }
  {
    Child c({"--listen", "127.0.0.1:99999"});
    EXPECT_TRUE(c.wait_for(std::regex("--listen"), std::chrono::seconds(10))) << c.text;
    EXPECT_EQ(c.wait_exit(std::chrono::seconds(10)), 2);
  }
  {
    // A database that cannot be reached is a clear error, not a hang or a crash.
    Child c({"--listen", "127.0.0.1:0", "--ws-listen", "127.0.0.1:0", "--database",
             "postgresql://nobody@127.0.0.1:1/none?connect_timeout=2"});
    EXPECT_TRUE(c.wait_for(std::regex("quorvex-cloud: .*"), std::chrono::seconds(10))) << c.text;
    EXPECT_EQ(c.wait_exit(std::chrono::seconds(10)), 1) << c.text;
  }
}

}  // namespace
}  // namespace quorvex::cloud::testing
