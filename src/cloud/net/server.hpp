// Network front of the cloud server: the HTTP listener and the WebSocket listener on one
// event loop, a worker pool for the API, the per-user socket hub and the scheduler timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "cloud/api/app.hpp"

namespace quorvex::cloud::net {

struct ServerOptions {
  int io_threads = 2;
  int worker_threads = 8;
  std::size_t max_connections = 1024;
  int header_timeout_seconds = 30;  // whole request head, also the keep-alive idle time
  int body_timeout_seconds = 120;
  int scheduler_interval_ms = 1000;
};

class Server {
 public:
  Server(App& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds both listeners (port 0 picks a free one).
  std::expected<void, std::string> bind(const Endpoint& http, const Endpoint& ws);
  Endpoint http_endpoint() const;
  Endpoint ws_endpoint() const;

  // Serves until stop(); returns once open requests are answered and sockets closed.
  void run();
  // Thread-safe; also called for SIGINT/SIGTERM when handle_signals() was called before run().
  void stop();
  void handle_signals();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvex::cloud::net
