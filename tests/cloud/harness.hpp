// Test harness of the cloud server: an in-process server on 127.0.0.1 port 0 with a clock the
// test moves, a small HTTP client and a WebSocket client that collects pushed messages.
// The database is a fresh SQLite file, or QUORVEX_CLOUD_TEST_DATABASE (e.g. a postgresql://
// URL, whose public schema is emptied first) so the same suite runs against PostgreSQL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cloud/api/app.hpp"
#include "cloud/manual_clock.hpp"
#include "cloud/net/server.hpp"
#include "common/json.hpp"
#include "support/hang_limit.hpp"

namespace quorvex::cloud::testing {

using quorvex::json;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  json envelope;  // parsed body, null when it is not JSON

  const json& data() const { return envelope["data"]; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a fresh connection. `headers` are sent as given; a body goes as JSON text.
// `from` is the local address to connect from (any of 127.0.0.0/8), empty for any.
Reply http_request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                   const std::map<std::string, std::string>& headers, const std::string& from = "");

// The resident memory of this process, in MiB (the in-process server's included).
double resident_mib();

class WsClient {
 public:
  ~WsClient();
  // Connects to ws://127.0.0.1:port<target>, then sends `first` when given (the socket is
  // read on a thread of its own from then on); fails the test on a refused handshake.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, const std::string& target,
                                           const std::string& first = "");
  // Next message within `timeout`, or nullopt.
  std::optional<json> next(std::chrono::milliseconds timeout = quorvex::testing::hang_limit);
  // Next message of `type`, skipping others.
  std::optional<json> next_of(const std::string& type,
                              std::chrono::milliseconds timeout = quorvex::testing::hang_limit);
  // Close code the server sent, once the connection has ended (0 while open).
  int wait_closed(std::chrono::milliseconds timeout = quorvex::testing::hang_limit);

  struct State;

 private:
  std::shared_ptr<State> m_state;
  std::thread m_reader;
};

std::string test_database_url(const std::string& name);
std::string fresh_postgres_database(const std::string& url, const std::string& test_name);

class TestServer {
 public:
  explicit TestServer(std::function<void(Config&)> tweak = {}, std::function<void(net::ServerOptions&)> net_tweak = {});
  ~TestServer();

  App& app() { return *m_app; }
  ManualClock& clock() { return *m_clock; }
  std::uint16_t port() const { return m_http_port; }
  std::uint16_t ws_port() const { return m_ws_port; }
  const std::string& database_url() const { return m_database_url; }

  // Requests to /api/v1 + path with the given token (empty: none).
  Reply call(const std::string& method, const std::string& path, const json& body = nullptr,
             const std::string& token = "", std::map<std::string, std::string> headers = {});
  Reply raw(const std::string& method, const std::string& target, const std::string& body,
            std::map<std::string, std::string> headers = {});

  // Registers and signs in a user; returns {access, refresh}.
  std::pair<std::string, std::string> sign_up(const std::string& username, const std::string& password = "secret123");
  std::unique_ptr<WsClient> socket(const std::string& token);

 private:
  std::shared_ptr<ManualClock> m_clock;
  std::unique_ptr<App> m_app;
  std::unique_ptr<net::Server> m_server;
  std::thread m_thread;
  std::uint16_t m_http_port = 0, m_ws_port = 0;
  std::string m_db_path;
  std::string m_database_url;
};

}  // namespace quorvex::cloud::testing
