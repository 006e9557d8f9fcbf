// Network front of the cloud server: the HTTP listener and the WebSocket listener on one
// event loop, a worker pool for the API, a pool of its own for password hashing, the per-user
// socket hub and the scheduler timer.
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
  // Password hashing (sign-up, sign-in, password changes) runs apart so that it never delays
  // other requests; a request finding the queue full is answered 503 with Retry-After.
  int hash_threads = 2;
  std::size_t hash_queue = 64;
  std::size_t max_connections = 1024;        // per listener (HTTP and WebSocket each)
  std::size_t max_per_address = 64;          // per listener and client address
  std::size_t max_sockets_per_user = 16;     // open WebSockets of one user
  std::size_t max_body_memory = 256u << 20;  // bytes of request bodies held at once
  int first_byte_timeout_seconds = 5;        // a new connection that sends nothing
  int keep_alive_seconds = 15;               // idle time between requests of a connection
  int header_timeout_seconds = 10;           // the rest of a request head once it began
  int body_timeout_seconds = 120;
  int ws_idle_seconds = 60;  // a silent WebSocket is pinged after half of it, closed after all
  bool trust_proxy = false;  // take the client address from X-Forwarded-For
  int scheduler_interval_ms = 1000;
  int shutdown_grace_ms = 3000;     // then sockets that did not finish are cut
  int shutdown_deadline_ms = 4500;  // then run() stops waiting for requests still being handled
};

// Bodies up to this size are not counted against max_body_memory: the connection bounds
// already bound them, and they are checked after reading.
inline constexpr std::size_t small_body = 64 * 1024;

// Descriptors the bounds of `options` need (both listeners full, plus files and databases).
std::size_t descriptors_needed(const ServerOptions& options);

// Raises the soft limit of open descriptors to `wanted`, or to the hard limit when that is
// lower; returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit(std::size_t wanted);

// The client address of a request: the peer's, or with a trusted proxy the last address of
// X-Forwarded-For (the one the proxy added; earlier ones are the client's own claims).
std::string client_address(const std::string& peer, const std::string& forwarded_for, bool trust_proxy);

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

  // Serves until stop(); returns once open requests are answered and sockets closed, or
  // false when requests were still being handled at the shut-down deadline (they go on; the
  // destructor waits for them, a process may rather end at once).
  bool run();
  // Thread-safe; also called for SIGINT/SIGTERM when handle_signals() was called before run().
  void stop();
  void handle_signals();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvex::cloud::net
