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
  // Analysis (and uploads) likewise: one request's long work never takes every worker.
  int analysis_threads = 4;
  std::size_t analysis_queue = 32;
  std::size_t max_connections = 1024;        // per listener (HTTP and WebSocket each)
  std::size_t max_per_address = 64;          // per listener and client address
  std::size_t max_sockets_per_user = 16;     // open WebSockets of one user
  std::size_t max_body_memory = 256u << 20;  // bytes of request bodies held at once
  int first_byte_timeout_seconds = 5;        // a new connection that sends nothing
  int keep_alive_seconds = 15;               // idle time between requests of a connection
  int header_timeout_seconds = 10;           // the rest of a request head once it began
  int body_timeout_seconds = 120;
  int write_timeout_seconds = 10;  // a reply of which the client takes nothing for this long: closed
  int ws_idle_seconds = 60;        // a silent WebSocket is pinged after half of it, closed after all
  // Notifications waiting for a socket, in bytes, of one socket and of all sockets of one user:
  // a socket that falls behind (its peer does not read) is closed instead of holding more.
  std::size_t ws_socket_bytes = 1u << 20;
  std::size_t ws_user_bytes = 4u << 20;
  int ws_write_timeout_seconds = 10;  // one frame that the peer does not take in time: cut
  // Messages a client may send on its WebSocket: a burst, then this many a second; past that
  // the socket is closed with 1008.
  int ws_message_burst = 20;
  double ws_messages_per_second = 2.0;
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

// The client address of a request: the peer's, or with a trusted proxy the last address of
// X-Forwarded-For (the one the proxy added; earlier ones are the client's own claims).
std::string client_address(const std::string& peer, const std::string& forwarded_for, bool trust_proxy);

// The group a client address is counted in by the per-address connection bound: an IPv4
// address itself, an IPv6 address by its /64 ("2001:db8:1:2::/64").
std::string address_group(const std::string& address);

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
