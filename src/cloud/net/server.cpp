// Boost.Beast HTTP and WebSocket sessions. Reading and writing run on the event loop; the
// API itself runs on a worker pool so a slow request (analysis) never stalls other sockets.
#include "cloud/net/server.hpp"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace quorvex::cloud::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view log_target = "quorvex::cloud";
constexpr std::size_t ws_queue_limit = 1024;

class WsSession;

// Sockets by user; delivery posts onto each socket's strand.
class Hub {
 public:
  void add(std::int64_t user, const std::shared_ptr<WsSession>& s) {
    std::lock_guard lock(m_mutex);
    m_sockets[user].push_back(s);
  }
  void remove(std::int64_t user, const WsSession* s) {
    std::lock_guard lock(m_mutex);
    auto it = m_sockets.find(user);
    if (it == m_sockets.end()) return;
    std::erase_if(it->second, [&](const std::weak_ptr<WsSession>& w) {
      auto p = w.lock();
      return !p || p.get() == s;
    });
    if (it->second.empty()) m_sockets.erase(it);
  }
  void deliver(std::int64_t user, const std::string& text);
  std::vector<std::shared_ptr<WsSession>> all() {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<WsSession>> out;
    for (auto& [u, list] : m_sockets)
      for (auto& w : list)
        if (auto p = w.lock()) out.push_back(p);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::map<std::int64_t, std::vector<std::weak_ptr<WsSession>>> m_sockets;
};

struct Shared {
  App& app;
  ServerOptions options;
  asio::io_context ioc;
  asio::thread_pool workers;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> stopping{false};
  std::mutex sessions_mutex;
  std::vector<std::weak_ptr<class HttpSession>> http_sessions;

  Shared(App& a, ServerOptions o)
      : app(a), options(o), ioc(o.io_threads), workers(static_cast<std::size_t>(o.worker_threads)) {}
};

struct ConnectionCount {
  Shared& s;
  explicit ConnectionCount(Shared& sh) : s(sh) { ++s.connections; }
  ~ConnectionCount() { --s.connections; }
};

std::string lower(std::string_view v) {
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class Body>
http::Request to_request(const bhttp::request<Body>& req, const std::string& client) {
  http::Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers[lower(f.name_string())] = std::string(f.value());
  r.body = req.body();
  r.client_address = client;
  return r;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Shared& s, tcp::socket socket) : m_s(s), m_count(s), m_stream(std::move(socket)) {
    beast::error_code ec;
    auto ep = m_stream.socket().remote_endpoint(ec);
    m_client = ec ? std::string("?") : ep.address().to_string();
  }

  void start() {
    asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

  // Called at shut-down: an idle connection closes now, a busy one after its reply.
  void shutdown() {
    asio::post(m_stream.get_executor(), [self = shared_from_this()] {
      self->m_closing = true;
      if (!self->m_busy) {
        beast::error_code ec;
        self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->m_stream.close();
      }
    });
  }

 private:
  void read_head() {
    if (m_closing) return close();
    m_busy = false;
    m_parser.emplace();
    m_parser->header_limit(16 * 1024);
    m_parser->body_limit(boost::none);
    m_stream.expires_after(std::chrono::seconds(m_s.options.header_timeout_seconds));
    bhttp::async_read_header(m_stream, m_buffer, *m_parser,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::eof)
        return close();
      return reply_error(400, "malformed HTTP request");
    }
    m_busy = true;
    auto& head = m_parser->get();
    std::size_t limit = m_s.app.body_limit(std::string(head.method_string()), std::string(head.target()));
    if (auto len = m_parser->content_length(); len && *len > limit)
      return reply_error(413, "request body larger than " + std::to_string(limit) + " bytes");
    m_parser->body_limit(limit);
    m_limit = limit;
    m_stream.expires_after(std::chrono::seconds(m_s.options.body_timeout_seconds));
    if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
      // Clients that wait for it (curl, load tools) would otherwise stall a second per request.
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, head.version());
      bhttp::async_write(m_stream, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(m_stream, m_buffer, *m_parser,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == bhttp::error::body_limit)
      return reply_error(413, "request body larger than " + std::to_string(m_limit) + " bytes");
    if (ec == beast::error::timeout) return reply_error(408, "the request body did not arrive in time");
    if (ec) return close();
    m_stream.expires_never();
    auto req = std::make_shared<bhttp::request<bhttp::string_body>>(m_parser->release());
    m_keep_alive = req->keep_alive();
    m_version = req->version();
    // The guard keeps the event loop running while the worker computes the reply.
    asio::post(m_s.workers, [self = shared_from_this(), req, work = asio::make_work_guard(m_stream.get_executor())] {
      auto response = std::make_shared<http::Response>(self->m_s.app.handle(to_request(*req, self->m_client)));
      asio::post(self->m_stream.get_executor(), [self, response] { self->write(*response); });
    });
  }

  void reply_error(int status, const std::string& detail) {
    m_keep_alive = false;
    write(http::error(status, detail));
  }

  template <class Body>
  void fill(bhttp::response<Body>& res, const http::Response& r) {
    res.version(m_version);
    res.set(bhttp::field::server, "quorvex-cloud");
    if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.keep_alive(m_keep_alive && !m_closing && !m_s.stopping);
  }

  void write(const http::Response& r) {
    m_stream.expires_after(std::chrono::seconds(m_s.options.body_timeout_seconds));
    if (r.file) {
      auto res = std::make_shared<bhttp::response<bhttp::file_body>>();
      beast::error_code ec;
      res->body().open(r.file->c_str(), beast::file_mode::scan, ec);
      if (ec) return write(http::error(404, "file not found"));
      res->result(static_cast<unsigned>(r.status));
      fill(*res, r);
      res->prepare_payload();
      bhttp::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
        self->after_write(ec, res->keep_alive());
      });
      return;
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->result(static_cast<unsigned>(r.status));
    fill(*res, r);
    res->body() = r.body;
    res->prepare_payload();
    bhttp::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->after_write(ec, res->keep_alive());
    });
  }

  void after_write(beast::error_code ec, bool keep) {
    m_busy = false;
    if (ec) return close();
    if (!keep) return linger();
    read_head();
  }

  // Ends the connection after a reply while the client may still be sending (a refused
  // body): closing with unread data would reset the connection before the reply is read.
  void linger() {
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    m_stream.expires_after(std::chrono::seconds(2));
    m_stream.async_read_some(asio::buffer(m_drain), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->m_stream.close();
      self->linger_more();
    });
  }
  void linger_more() {
    m_stream.async_read_some(asio::buffer(m_drain), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->m_stream.close();
      self->linger_more();
    });
  }

  void close() {
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    m_stream.close();
  }

  Shared& m_s;
  ConnectionCount m_count;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
  std::string m_client;
  std::size_t m_limit = 0;
  std::array<char, 16384> m_drain{};
  unsigned m_version = 11;
  bool m_keep_alive = true;
  bool m_busy = false;
  bool m_closing = false;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Shared& s, tcp::socket socket) : m_s(s), m_count(s), m_ws(std::move(socket)) {}

  void start() {
    asio::dispatch(m_ws.get_executor(), [self = shared_from_this()] { self->read_upgrade(); });
  }

  void send(std::shared_ptr<const std::string> text) {
    asio::post(m_ws.get_executor(), [self = shared_from_this(), text] {
      if (!self->m_open) return;
      if (self->m_queue.size() >= ws_queue_limit) return self->close(websocket::close_code::policy_error);
      self->m_queue.push_back(text);
      if (self->m_queue.size() == 1) self->write_next();
    });
  }

  void close(websocket::close_code code) {
    asio::post(m_ws.get_executor(), [self = shared_from_this(), code] {
      if (!self->m_open || self->m_closing) return;
      self->m_closing = true;
      self->m_ws.async_close(code, [self](beast::error_code) { self->finish(); });
    });
  }

 private:
  void read_upgrade() {
    beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(m_s.options.header_timeout_seconds));
    m_parser.emplace();
    m_parser->header_limit(16 * 1024);
    m_parser->body_limit(0);
    bhttp::async_read(beast::get_lowest_layer(m_ws), m_buffer, *m_parser,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_upgrade(ec); });
  }

  void plain_reply(int status, const std::string& detail) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    auto r = http::error(status, detail);
    res->result(static_cast<unsigned>(status));
    res->set(bhttp::field::content_type, "application/json");
    res->set(bhttp::field::server, "quorvex-cloud");
    res->keep_alive(false);
    res->body() = r.body;
    res->prepare_payload();
    bhttp::async_write(beast::get_lowest_layer(m_ws), *res,
                       [self = shared_from_this(), res](beast::error_code, std::size_t) {
                         beast::error_code ec;
                         beast::get_lowest_layer(self->m_ws).socket().shutdown(tcp::socket::shutdown_send, ec);
                         beast::get_lowest_layer(self->m_ws).close();
                       });
  }

  void on_upgrade(beast::error_code ec) {
    if (ec) {
      beast::get_lowest_layer(m_ws).close();
      return;
    }
    auto req = m_parser->release();
    auto path = http::decode_path(std::string(req.target()));
    if (!path || (*path != "/ws" && *path != "/ws/")) return plain_reply(404, "the WebSocket is at /ws");
    if (!websocket::is_upgrade(req)) return plain_reply(426, "this address accepts WebSocket connections only");
    auto query = http::decode_query(std::string(req.target()));
    // The pages send the token as is; a token has only URL-safe characters, so decoding is harmless.
    auto token = query.contains("token") ? query.at("token") : std::string();
    m_req = std::move(req);
    asio::post(m_s.workers, [self = shared_from_this(), token, work = asio::make_work_guard(m_ws.get_executor())] {
      auto user = token.empty() ? std::nullopt : self->m_s.app.user_for_token(token);
      asio::post(self->m_ws.get_executor(), [self, user] { self->accept(user); });
    });
  }

  void accept(std::optional<std::int64_t> user) {
    beast::get_lowest_layer(m_ws).expires_never();
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    m_ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(bhttp::field::server, "quorvex-cloud"); }));
    m_ws.read_message_max(64 * 1024);
    m_ws.async_accept(m_req, [self = shared_from_this(), user](beast::error_code ec) {
      if (ec) return;
      self->m_open = true;
      if (!user || self->m_s.stopping) {
        self->m_closing = true;
        auto code = user ? websocket::close_code::going_away : websocket::close_code::policy_error;
        self->m_ws.async_close(code, [self](beast::error_code) { self->finish(); });
        return;
      }
      self->m_user = *user;
      self->m_s.hub->add(*user, self);
      self->read();
    });
  }

  // The pages send nothing; reading keeps the control frames flowing and sees the close.
  void read() {
    m_ws.async_read(m_in, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->m_in.consume(self->m_in.size());
      self->read();
    });
  }

  void write_next() {
    m_ws.text(true);
    m_ws.async_write(asio::buffer(*m_queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->m_queue.pop_front();
      if (!self->m_queue.empty() && !self->m_closing) self->write_next();
    });
  }

  void finish() {
    if (m_user) m_s.hub->remove(*m_user, this);
    m_user.reset();
    m_open = false;
    m_queue.clear();
  }

  Shared& m_s;
  ConnectionCount m_count;
  websocket::stream<beast::tcp_stream> m_ws;
  beast::flat_buffer m_buffer;
  beast::flat_buffer m_in;
  std::optional<bhttp::request_parser<bhttp::empty_body>> m_parser;
  bhttp::request<bhttp::empty_body> m_req;
  std::optional<std::int64_t> m_user;
  std::deque<std::shared_ptr<const std::string>> m_queue;
  bool m_open = false;
  bool m_closing = false;
};

void Hub::deliver(std::int64_t user, const std::string& text) {
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_sockets.find(user);
    if (it == m_sockets.end()) return;
    for (auto& w : it->second)
      if (auto p = w.lock()) targets.push_back(p);
  }
  auto shared = std::make_shared<const std::string>(text);
  for (auto& t : targets) t->send(shared);
}

}  // namespace

struct Server::Impl {
  Shared s;
  tcp::acceptor http_acceptor;
  tcp::acceptor ws_acceptor;
  asio::steady_timer scheduler_timer;
  std::thread watchdog;
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_cv;
  bool loop_done = false;
  std::optional<asio::signal_set> signals;
  std::atomic<bool> scheduler_busy{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;

  Impl(App& app, ServerOptions o)
      : s(app, o), http_acceptor(s.ioc), ws_acceptor(s.ioc), scheduler_timer(s.ioc), guard(s.ioc.get_executor()) {}

  template <class Session>
  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept(asio::make_strand(s.ioc), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        if (s.connections >= s.options.max_connections || s.stopping) {
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          auto session = std::make_shared<Session>(s, std::move(socket));
          if constexpr (std::is_same_v<Session, HttpSession>) {
            std::lock_guard lock(s.sessions_mutex);
            std::erase_if(s.http_sessions, [](auto& w) { return w.expired(); });
            s.http_sessions.push_back(session);
          }
          session->start();
        }
      }
      accept<Session>(acceptor);
    });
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

  void stop() {
    if (s.stopping.exchange(true)) return;
    asio::post(s.ioc, [this] {
      beast::error_code ec;
      http_acceptor.close(ec);
      ws_acceptor.close(ec);
      scheduler_timer.cancel();
      if (signals) signals->cancel();
      {
        std::lock_guard lock(s.sessions_mutex);
        for (auto& w : s.http_sessions)
          if (auto p = w.lock()) p->shutdown();
      }
      for (auto& ws : s.hub->all()) ws->close(websocket::close_code::going_away);
      guard.reset();
    });
    // Peers that do not finish their close handshake do not hold the shut-down up.
    watchdog = std::thread([this] {
      std::unique_lock lock(watchdog_mutex);
      if (!watchdog_cv.wait_for(lock, std::chrono::seconds(10), [this] { return loop_done; })) s.ioc.stop();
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
  m_impl->s.workers.join();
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
  if (auto r = open(m_impl->http_acceptor, http_ep, "HTTP"); !r) return r;
  if (auto r = open(m_impl->ws_acceptor, ws_ep, "WebSocket"); !r) return r;
  return {};
}

Endpoint Server::http_endpoint() const {
  auto ep = m_impl->http_acceptor.local_endpoint();
  return {ep.address().to_string(), ep.port()};
}
Endpoint Server::ws_endpoint() const {
  auto ep = m_impl->ws_acceptor.local_endpoint();
  return {ep.address().to_string(), ep.port()};
}

void Server::handle_signals() {
  m_impl->signals.emplace(m_impl->s.ioc, SIGINT, SIGTERM);
  m_impl->signals->async_wait([this](beast::error_code ec, int) {
    if (!ec) stop();
  });
}

void Server::run() {
  m_impl->accept<HttpSession>(m_impl->http_acceptor);
  m_impl->accept<WsSession>(m_impl->ws_acceptor);
  m_impl->schedule_tick();
  std::vector<std::thread> threads;
  for (int i = 1; i < m_impl->s.options.io_threads; ++i) threads.emplace_back([this] { m_impl->s.ioc.run(); });
  m_impl->s.ioc.run();
  for (auto& t : threads) t.join();
  m_impl->s.workers.join();
  {
    std::lock_guard lock(m_impl->watchdog_mutex);
    m_impl->loop_done = true;
  }
  m_impl->watchdog_cv.notify_all();
  if (m_impl->watchdog.joinable()) m_impl->watchdog.join();
}

void Server::stop() { m_impl->stop(); }

}  // namespace quorvex::cloud::net
