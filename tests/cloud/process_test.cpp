// The quorvex-cloud executable: ready lines with the real ports, --help, clean SIGTERM, and a
// clear start-up failure.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.hpp"
#include "support/hang_limit.hpp"
#include "support/sanitizers.hpp"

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
    if (!args.empty() && args[0] == "--shell")  // {"--shell", script}: sh -c script with $0 the binary
      args = {"/bin/sh", "-c", args[1], binary()};
    else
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
  ASSERT_TRUE(c.wait_for(ready, quorvex::testing::hang_limit)) << c.text;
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
  EXPECT_EQ(c.wait_exit(quorvex::testing::hang_limit), 0);
  if (!db::is_postgres_url(db)) {
    EXPECT_TRUE(std::filesystem::exists(db));
  }
}

const std::regex ready_lines(
    "http listening on http://127\\.0\\.0\\.1:([0-9]+)\nquorvex-cloud: websocket listening on "
    "ws://127\\.0\\.0\\.1:([0-9]+)/ws\n");

// A server started through /bin/sh with `limits` (ulimit arguments) applied first.
struct Started {
  std::unique_ptr<Child> child;
  std::uint16_t http = 0, ws = 0;
};
Started start_server(const std::string& name, const std::string& limits = "") {
  auto db = test_database_url(name);
  if (!db::is_postgres_url(db)) std::filesystem::remove(db);
  Started s;
  if (limits.empty())
    s.child = std::make_unique<Child>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--ws-listen", "127.0.0.1:0", "--database", db, "--dev"});
  else
    s.child = std::make_unique<Child>(std::vector<std::string>{
        "--shell", "ulimit " + limits + " && exec \"$0\" --listen 127.0.0.1:0 --ws-listen 127.0.0.1:0 --database '" +
                       db + "' --dev"});
  EXPECT_TRUE(s.child->wait_for(ready_lines, quorvex::testing::hang_limit)) << s.child->text;
  std::smatch m;
  if (std::regex_search(s.child->text, m, ready_lines)) {
    s.http = static_cast<std::uint16_t>(std::stoi(m[1]));
    s.ws = static_cast<std::uint16_t>(std::stoi(m[2]));
  }
  return s;
}

// CPU seconds (user and system) a process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i >= 14) ticks += std::stod(f);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string register_and_sign_in(std::uint16_t port, const std::string& user) {
  std::map<std::string, std::string> json_type{{"Content-Type", "application/json"}};
  http_request(port, "POST", "/api/v1/auth/register",
               dump_json(json{{"username", user}, {"email", user + "@example.com"}, {"password", "secret123"}}),
               json_type);
  auto l = http_request(port, "POST", "/api/v1/auth/login",
                        dump_json(json{{"username", user}, {"password", "secret123"}}), json_type);
  return l.envelope["data"].value("access_token", "");
}

// SIGTERM with signed-in sockets open, one of them never answering: they close with 1001, a
// request in progress is answered, and the server exits 0.
TEST(CloudProcess, SigtermClosesSocketsAndExitsSoon) {
  auto s = start_server("sigterm_sockets");
  ASSERT_NE(s.http, 0);
  auto token = register_and_sign_in(s.http, "sam");
  ASSERT_FALSE(token.empty());
  auto ws = WsClient::connect(s.ws, "/ws?token=" + token);
  ASSERT_TRUE(ws);
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> mute(ioc);
  mute.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), s.ws});
  mute.handshake("127.0.0.1", "/ws?token=" + token);  // and never read again
  // A request whose body is still coming when the signal arrives.
  boost::asio::ip::tcp::socket busy(ioc);
  busy.connect({boost::asio::ip::make_address("127.0.0.1"), s.http});
  std::string body = dump_json(json{{"username", "sam"}, {"password", "secret123"}});
  boost::asio::write(busy, boost::asio::buffer("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                               "application/json\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the head is read
  kill(s.child->pid, SIGTERM);
  boost::asio::write(busy, boost::asio::buffer(body.substr(5)));
  std::string reply;
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) reply.append(buf, busy.read_some(boost::asio::buffer(buf), ec));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_EQ(ws->wait_closed(), 1001);
  // The mute socket is cut after the grace (3 s): only a shut-down that waits for it hangs.
  EXPECT_EQ(s.child->wait_exit(quorvex::testing::hang_limit), 0) << s.child->text;
}

// Started with a low soft limit of open files, the server raises it to what its bounds need.
TEST(CloudProcess, RaisesTheOpenFileLimitAtStart) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < 2400) GTEST_SKIP() << "the hard limit is too low";
  auto s = start_server("nofile_raise", "-Sn 256");
  ASSERT_NE(s.http, 0);
  std::ifstream in("/proc/" + std::to_string(s.child->pid) + "/limits");
  std::string line;
  long soft = 0;
  while (std::getline(in, line))
    if (line.starts_with("Max open files")) soft = std::stol(line.substr(26));
  EXPECT_GE(soft, 2 * 1024 + 256);
}

// Out of descriptors, accepting pauses instead of spinning, and serving resumes afterwards.
TEST(CloudProcess, AcceptErrorsDoNotSpin) {
  if (quorvex::testing::address_sanitized)
    GTEST_SKIP() << "out of descriptors, the sanitizers' own checks fail (they open files and pipes)";
  auto s = start_server("nofile_spin", "-n 64");
  ASSERT_NE(s.http, 0);
  EXPECT_NE(s.child->text.find("open-file limit"), std::string::npos) << s.child->text;
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<boost::asio::ip::tcp::socket>(ioc));
    held.back()->connect({boost::asio::ip::make_address("127.0.0.1"), s.http});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double before = cpu_seconds(s.child->pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double used = cpu_seconds(s.child->pid) - before;
  EXPECT_LT(used, 0.4) << "CPU seconds in 2 s while out of descriptors";
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the pause ends
  EXPECT_EQ(http_request(s.http, "GET", "/api/v1/health", "", {}).status, 200);
}

TEST(CloudProcess, HelpAndStartUpErrors) {
  {
    Child c({"--help"});
    EXPECT_EQ(c.wait_exit(quorvex::testing::hang_limit), 0);
    c.wait_for(std::regex("never matches$^"), std::chrono::milliseconds(100));
  }
  {
    Child c({"--listen", "127.0.0.1:99999"});
    EXPECT_TRUE(c.wait_for(std::regex("--listen"), quorvex::testing::hang_limit)) << c.text;
    EXPECT_EQ(c.wait_exit(quorvex::testing::hang_limit), 2);
  }
  {
    // A database that cannot be reached is a clear error, not a hang or a crash.
    Child c({"--listen", "127.0.0.1:0", "--ws-listen", "127.0.0.1:0", "--database",
             "postgresql://nobody@127.0.0.1:1/none?connect_timeout=2"});
    EXPECT_TRUE(c.wait_for(std::regex("quorvex-cloud: .*"), quorvex::testing::hang_limit)) << c.text;
    EXPECT_EQ(c.wait_exit(quorvex::testing::hang_limit), 1) << c.text;
  }
}

// Requests that do not finish (writes waiting on a database lock held elsewhere, one after the
// other for many seconds) do not hold SIGTERM past the documented 5 s.
TEST(CloudProcess, SigtermDoesNotWaitForTheSlowestRequest) {
  auto s = start_server("sigterm_slow");
  ASSERT_NE(s.http, 0);
  auto db = test_database_url("sigterm_slow");
  if (db::is_postgres_url(db)) GTEST_SKIP() << "holds SQLite's write lock";
  auto token = register_and_sign_in(s.http, "slow");
  ASSERT_FALSE(token.empty());
  auto blocker = db::open_connection(db);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE((*blocker)->begin());  // each write now waits out the busy time-out, in turn
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> writes;
  const std::string body = dump_json(json{{"name", "t"}, {"ea_name", "E"}});
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    c->connect({boost::asio::ip::make_address("127.0.0.1"), s.http});
    boost::asio::write(*c, boost::asio::buffer("POST /api/v1/tasks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                               token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body));
    writes.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the requests reach the workers
  kill(s.child->pid, SIGTERM);
  EXPECT_EQ(s.child->wait_exit(quorvex::testing::hang_limit), 0) << s.child->text;
  // The lock is still held: the last write could only have been answered after the three
  // before it and its own busy time-outs (20 s). The server ended without waiting for that.
  int answered = 0;
  for (auto& w : writes) {
    std::string got;
    char buf[512];
    boost::system::error_code ec;
    while (!ec) got.append(buf, w->read_some(boost::asio::buffer(buf), ec));
    answered += got.starts_with("HTTP/1.1 ");
  }
  EXPECT_LT(answered, static_cast<int>(writes.size())) << "SIGTERM waited for every request";
  (void)(*blocker)->rollback();
}

// The ready lines give addresses a client can use: an IPv6 host in brackets.
TEST(CloudProcess, ReadyLinesBracketAnIpv6Host) {
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto db = test_database_url("ipv6");
  if (!db::is_postgres_url(db)) std::filesystem::remove(db);
  Child c({"--listen", "[::1]:0", "--ws-listen", "[::1]:0", "--database", db});
  const std::regex ready(
      "http listening on http://\\[::1\\]:([0-9]+)\nquorvex-cloud: websocket listening on ws://\\[::1\\]:[0-9]+/ws\n");
  ASSERT_TRUE(c.wait_for(ready, std::chrono::seconds(30))) << c.text;
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait_exit(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace quorvex::cloud::testing
