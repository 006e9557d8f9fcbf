// Idempotency-Key across a crash: the quorvex-cloud process is killed (SIGKILL, through its
// fault seam) after a POST's writes and before they are committed with the key's reply; a
// retry with the same key on the restarted server must answer the one task it then holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.hpp"

// Runs a real server process against a database, lets it be killed in the middle of a keyed POST,
// then starts a second process on the same database and repeats that POST. The server's stderr
// comes back through a pipe, and the port announced there is what every later request uses. The
// first process must be gone before the second starts, so its lifetime is a block of its own. The
// final task count shows whether the interrupted attempt left a duplicate.
extern char** environ;

namespace quorvex::cloud::testing {
namespace {

using namespace std::chrono_literals;

// A quorvex-cloud process on loopback with extra environment; its HTTP port once ready.
class Server {
 public:
  Server(const std::string& database, const std::vector<std::string>& extra_env) {
    const char* dir = std::getenv("QUORVEX_TEST_BIN_DIR");
    std::string binary = std::string(dir ? dir : ".") + "/src/cloud/quorvex-cloud";
    // Port 0 lets the kernel choose a free port, so the real one has to be read from the log.
    std::vector<std::string> args{binary,        "--listen",   "127.0.0.1:0", "--ws-listen",
                                  "127.0.0.1:0", "--database", database};
    // The extra entries go ahead of the inherited ones because getenv commonly returns the first
    // match for a name.
    std::vector<std::string> env(extra_env);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    // These pointers lead into the strings of args and env, so neither vector may change before
    // posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    EXPECT_EQ(posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end still open, read would not report the end of the pipe when the
    // child dies early, and the wait would last until the limit.
    close(p[1]);
    m_err = p[0];
    const std::regex ready("http listening on http://127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    // The whole log is searched after each read, since the ready line may arrive in pieces. A
    // time-out, an error or the end of the pipe leaves port at 0.
    for (auto end = std::chrono::steady_clock::now() + quorvex::testing::hang_limit;
         !std::regex_search(m_log, m, ready);) {
      pollfd fd{m_err, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      char buf[4096];
      ssize_t n = 0;
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0 ||
          (n = read(m_err, buf, sizeof buf)) <= 0)
        break;
      m_log.append(buf, static_cast<std::size_t>(n));
    }
    if (std::regex_search(m_log, m, ready)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  ~Server() {
    // After signal_ended has reaped the child, m_pid is -1, and kill(-1, ...) would signal every
    // process this user may signal.
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    close(m_err);
  }
  // How the process ended, waiting up to 10 s: the signal number, or -1.
  int signal_ended() {
    for (auto end = std::chrono::steady_clock::now() + quorvex::testing::hang_limit;
         std::chrono::steady_clock::now() < end;) {
      int status = 0;
      // WNOHANG gives 0 while the child runs. An ordinary exit and a time-out both return -1, but
      // after a time-out m_pid is kept, so the destructor still kills the child.
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  Reply call(const std::string& method, const std::string& path, const json& body, const std::string& token = "",
             std::map<std::string, std::string> headers = {}) {
    // emplace keeps an existing entry, so a header given by the caller wins over these defaults.
    headers.emplace("Content-Type", "application/json");
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return http_request(port, method, "/api/v1" + path, body.is_null() ? "" : dump_json(body), headers);
  }
  // Sends one request on a plain socket and answers whatever came back before the end.
  std::string send_unanswered(const std::string& method, const std::string& target, const std::string& body,
                              const std::string& headers) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The headers argument goes in verbatim, so each of its lines must bring its own CRLF.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string reply;
    char buf[4096];
    // A close and a reset both end the loop, so a server killed before replying yields an empty
    // string.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return reply;
  }
  std::uint16_t port = 0;
  const std::string& log() const { return m_log; }

 private:
  pid_t m_pid = -1;
  int m_err = -1;
  std::string m_log;
};

TEST(CloudIdempotency, RetryAfterACrashBetweenWriteAndKeyRunsOnceAndAnswers) {
  auto db = test_database_url("idempotency_crash");
  if (db::is_postgres_url(db))
    db = fresh_postgres_database(db, "idempotency_crash");
  else
    std::filesystem::remove(db);
  std::string token;
  const json task{{"name", "crash"}, {"ea_name", "CrashEA"}};
  {
    Server s(db, {"QUORVEX_CLOUD_FAULT=after-write"});
    ASSERT_NE(s.port, 0) << s.log();
    // Sign-up and sign-in carry no Idempotency-Key and must succeed even with the fault set.
    ASSERT_EQ(s.call("POST", "/auth/register",
                     {{"username", "olga"}, {"email", "olga@example.com"}, {"password", "secret123"}})
                  .status,
              200);
    token = s.call("POST", "/auth/login", {{"username", "olga"}, {"password", "secret123"}})
                .data()
                .value("access_token", "");
    ASSERT_FALSE(token.empty());
    // The server dies inside this request: no reply reaches the client.
    EXPECT_EQ(s.send_unanswered("POST", "/api/v1/tasks", dump_json(task),
                                "Authorization: Bearer " + token + "\r\nIdempotency-Key: crash-1\r\n"),
              "");
    // Shows that the empty reply came from the kill and not from an ordinary exit.
    EXPECT_EQ(s.signal_ended(), SIGKILL);
  }
  Server s(db, {});
  ASSERT_NE(s.port, 0) << s.log();
  // The token was issued by the killed process, so the sign-in must also outlast the restart.
  auto retry = s.call("POST", "/tasks", task, token, {{"Idempotency-Key", "crash-1"}});
  ASSERT_EQ(retry.status, 200) << retry.body;
  auto again = s.call("POST", "/tasks", task, token, {{"Idempotency-Key", "crash-1"}});
  EXPECT_EQ(again.data()["id"], retry.data()["id"]);
  auto list = s.call("GET", "/tasks", nullptr, token);
  // Three POSTs were sent with one key; a total of 2 would mean one of them ran again.
  EXPECT_EQ(list.envelope["total"], 1) << list.body;
  EXPECT_EQ(list.data()[0]["id"], retry.data()["id"]);
  // SQLite may keep -wal and -shm files beside the database; remove just returns false for one
  // that does not exist.
  if (!db::is_postgres_url(db))
    for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
}

}  // namespace
}  // namespace quorvex::cloud::testing
