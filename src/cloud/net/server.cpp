// The server: its listeners, their admissions, the timers and the shut-down; the HTTP and
// WebSocket sessions (Boost.Beast) are in http_session.cpp and ws_session.cpp. Reading and writing run on the event
// loop; the API itself runs on a worker pool so a slow request never stalls other sockets, and password hashing and
// analysis each on a bounded pool of its own so that they never delay the others.
//
// What a connection may hold is bounded before it holds it: each listener admits a bounded
// number of connections, and of one address; a connection that sends nothing, or a head too
// slowly, is closed; a route's token and body limit are checked from the head, and bodies
// are read only within a server-wide byte budget.

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/net/server_parts.hpp"
#include "common/log.hpp"

namespace quorvex::cloud::net {

using namespace internal;
namespace beast = boost::beast;

std::size_t descriptors_needed(const ServerOptions& o) { return 2 * o.max_connections + 256; }

std::string client_address(const std::string& peer, const std::string& forwarded_for, bool trust_proxy) {
  if (!trust_proxy || forwarded_for.empty()) return peer;
  auto comma = forwarded_for.rfind(',');
  std::string last = forwarded_for.substr(comma == std::string::npos ? 0 : comma + 1);
  auto first = last.find_first_not_of(" \t");
  auto end = last.find_last_not_of(" \t");
  if (first == std::string::npos) return peer;
  last = last.substr(first, end - first + 1);
  beast::error_code ec;
  auto address = asio::ip::make_address(last, ec);
  return ec ? peer : address.to_string();
}

std::string address_group(const std::string& address) {
  beast::error_code ec;
  auto a = asio::ip::make_address(address, ec);
  if (ec || !a.is_v6()) return address;
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

TokenAnswer internal::ask_token(App& app, const std::string& token) {
  try {
    return {app.token_info(token), std::nullopt};
  } catch (const http::ApiError& e) {
    return {std::nullopt, e};
  } catch (const std::exception&) {
    return {std::nullopt, http::ApiError{500, "internal server error"}};
  }
}

namespace {

constexpr std::string_view log_target = "quorvex::cloud";

// One listening socket: its admissions and its pause after a failed accept. Its accepts, its
// pause and its close at a stop all run on its own strand, never beside each other.
struct Listener {
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::shared_ptr<Admissions> admissions;
  std::chrono::milliseconds backoff{0};
  const char* name;

  Listener(asio::io_context& ioc, const ServerOptions& o, const char* n)
      : strand(asio::make_strand(ioc)),
        acceptor(strand),
        retry(strand),
        admissions(std::make_shared<Admissions>(o.max_connections, o.max_per_address)),
        name(n) {}
};

}  // namespace

struct Server::Impl {
  Shared s;
  Listener http;
  Listener ws;
  asio::steady_timer scheduler_timer;
  asio::steady_timer expiry_timer;
  std::thread watchdog;
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_cv;
  bool loop_done = false;
  std::chrono::steady_clock::time_point stop_started;
  std::thread joiner;  // waits for the workers once the loop has ended
  bool workers_done = false;
  std::optional<asio::signal_set> signals;
  std::atomic<bool> scheduler_busy{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;

  Impl(App& app, ServerOptions o)
      : s(app, o),
        http(s.ioc, o, "HTTP"),
        ws(s.ioc, o, "WebSocket"),
        scheduler_timer(s.ioc),
        expiry_timer(s.ioc),
        guard(s.ioc.get_executor()) {}

  template <class S>
  void accept(Listener& l) {
    // The new socket gets a strand of its own; this handler runs on the listener's.
    l.acceptor.async_accept(
        asio::make_strand(s.ioc), asio::bind_executor(l.strand, [this, &l](beast::error_code ec, tcp::socket socket) {
          if (ec == asio::error::operation_aborted || s.stopping || !l.acceptor.is_open()) return;
          if (ec) {
            // Out of descriptors or memory: accepting again at once would spin; pause, longer
            // each time, until an accept succeeds.
            l.backoff =
                std::min(std::max(l.backoff * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
            if (l.backoff == std::chrono::milliseconds(50))
              log::record(log::Level::warn, log_target, "{} accept failed: {}; pausing", l.name, ec.message());
            l.retry.expires_after(l.backoff);
            l.retry.async_wait(asio::bind_executor(l.strand, [this, &l](beast::error_code e) {
              if (!e && !s.stopping) accept<S>(l);
            }));
            return;
          }
          l.backoff = std::chrono::milliseconds(0);
          beast::error_code peer_ec;
          auto peer = socket.remote_endpoint(peer_ec);
          std::string address = peer_ec ? std::string("?") : peer.address().to_string();
          std::shared_ptr<Session> evict;
          auto admission = l.admissions->admit(address_group(address), evict);
          if (evict) evict->cut();
          if (admission) {
            auto* ticket = admission.get();
            std::shared_ptr<Session> session;
            if constexpr (std::is_same_v<S, HttpSession>)
              session = make_http_session(s, std::move(socket), address, std::move(admission));
            else
              session = make_ws_session(s, std::move(socket), std::move(admission));
            l.admissions->attach(ticket, session);
            s.enrol(session);
            session->start();
          } else {
            beast::error_code ignored;
            socket.close(ignored);
          }
          accept<S>(l);
        }));
  }

  void schedule_tick() {
    scheduler_timer.expires_after(std::chrono::milliseconds(s.options.scheduler_interval_ms));
    scheduler_timer.async_wait([this](beast::error_code ec) {
      if (ec || s.stopping) return;
      if (!scheduler_busy.exchange(true))
        asio::post(s.workers, [this] {
          s.app.run_scheduler();
          scheduler_busy = false;
        });
      schedule_tick();
    });
  }

  // Each second, sockets whose access token expired close (unless the page renewed it).
  void expiry_tick() {
    expiry_timer.expires_after(std::chrono::seconds(1));
    expiry_timer.async_wait([this](beast::error_code ec) {
      if (ec || s.stopping) return;
      close_expired(*s.hub, s.app.now());
      expiry_tick();
    });
  }

  void stop() {
    {
      std::lock_guard lock(watchdog_mutex);
      if (s.stopping.exchange(true)) return;
      stop_started = std::chrono::steady_clock::now();
    }
    for (Listener* l : {&http, &ws})
      asio::post(l->strand, [l] {
        beast::error_code ec;
        l->acceptor.close(ec);
        l->retry.cancel();
      });
    asio::post(s.ioc, [this] {
      scheduler_timer.cancel();
      expiry_timer.cancel();
      if (signals) signals->cancel();
      for (auto& session : s.all_sessions()) session->shutdown();
      guard.reset();
    });
    // Peers that do not finish their close handshake do not hold the shut-down up: after the
    // grace their sockets are cut, and a little later the loop is stopped.
    watchdog = std::thread([this] {
      std::unique_lock lock(watchdog_mutex);
      if (watchdog_cv.wait_for(lock, std::chrono::milliseconds(s.options.shutdown_grace_ms),
                               [this] { return loop_done; }))
        return;
      for (auto& session : s.all_sessions()) session->cut();
      if (!watchdog_cv.wait_for(lock, std::chrono::milliseconds(1000), [this] { return loop_done; })) s.ioc.stop();
    });
  }
};

Server::Server(App& app, ServerOptions options) : m_impl(std::make_unique<Impl>(app, options)) {
  std::weak_ptr<Hub> hub = m_impl->s.hub;
  app.notifier().subscribe([hub](std::int64_t user, const std::string& text) {
    if (auto h = hub.lock()) h->deliver(user, text);
  });
}

Server::~Server() {
  stop();
  {
    std::lock_guard lock(m_impl->watchdog_mutex);
    m_impl->loop_done = true;
  }
  m_impl->watchdog_cv.notify_all();
  if (m_impl->watchdog.joinable()) m_impl->watchdog.join();
  if (m_impl->joiner.joinable()) m_impl->joiner.join();
  m_impl->s.workers.join();
  m_impl->s.hashing.join();
  m_impl->s.analysis.join();
}

std::expected<void, std::string> Server::bind(const Endpoint& http_ep, const Endpoint& ws_ep) {
  auto open = [&](tcp::acceptor& a, const Endpoint& e, const char* what) -> std::expected<void, std::string> {
    beast::error_code ec;
    auto address = asio::ip::make_address(e.host == "localhost" ? "127.0.0.1" : e.host, ec);
    if (ec) return std::unexpected(std::string(what) + " address '" + e.host + "' is not an IP address");
    tcp::endpoint ep(address, e.port);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected(std::string("cannot listen for ") + what + " on " + e.host + ":" + std::to_string(e.port) +
                             ": " + ec.message());
    return {};
  };
  if (auto r = open(m_impl->http.acceptor, http_ep, "HTTP"); !r) return r;
  if (auto r = open(m_impl->ws.acceptor, ws_ep, "WebSocket"); !r) return r;
  return {};
}

Endpoint Server::http_endpoint() const {
  auto ep = m_impl->http.acceptor.local_endpoint();
  return {ep.address().to_string(), ep.port()};
}
Endpoint Server::ws_endpoint() const {
  auto ep = m_impl->ws.acceptor.local_endpoint();
  return {ep.address().to_string(), ep.port()};
}

void Server::handle_signals() {
  m_impl->signals.emplace(m_impl->s.ioc, SIGINT, SIGTERM);
  m_impl->signals->async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
}

bool Server::run() {
  m_impl->accept<HttpSession>(m_impl->http);
  m_impl->accept<WsSession>(m_impl->ws);
  m_impl->schedule_tick();
  m_impl->expiry_tick();
  std::vector<std::thread> threads;
  for (int i = 1; i < m_impl->s.options.io_threads; ++i) threads.emplace_back([this] { m_impl->s.ioc.run(); });
  m_impl->s.ioc.run();
  for (auto& t : threads) t.join();
  // A request still being handled (a slow analysis, a database that does not answer) does not
  // hold the shut-down past its deadline.
  auto& impl = *m_impl;
  impl.joiner = std::thread([&impl] {
    impl.s.workers.join();
    impl.s.hashing.join();
    impl.s.analysis.join();
    {
      std::lock_guard lock(impl.watchdog_mutex);
      impl.workers_done = true;
    }
    impl.watchdog_cv.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(impl.watchdog_mutex);
    auto started = impl.stop_started == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now()
                                                                                : impl.stop_started;
    auto deadline = started + std::chrono::milliseconds(impl.s.options.shutdown_deadline_ms);
    finished = impl.watchdog_cv.wait_until(lock, deadline, [&] { return impl.workers_done; });
    impl.loop_done = true;
  }
  impl.watchdog_cv.notify_all();
  if (impl.watchdog.joinable()) impl.watchdog.join();
  if (finished) impl.joiner.join();
  return finished;
}

void Server::stop() { m_impl->stop(); }

}  // namespace quorvex::cloud::net
