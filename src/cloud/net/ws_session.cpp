// The WebSocket sessions of the server (server.cpp): the upgrade and its token check, the
// bounded queue of notifications, renewals of the access token and the close.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "cloud/net/server_parts.hpp"
#include "cloud/net/signout.hpp"

namespace quorvex::cloud::net::internal {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t ws_queue_limit = 1024;

}  // namespace

class WsSession : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Shared& s, tcp::socket socket, std::shared_ptr<Ticket> admission)
      : m_s(s), m_admission(std::move(admission)), m_ws(std::move(socket)), m_write_timer(m_ws.get_executor()) {}
  ~WsSession() override { m_s.leave(this); }

  void start() override {
    asio::dispatch(m_ws.get_executor(), [self = shared_from_this()] { self->wait_upgrade(); });
  }

  void send(std::shared_ptr<const std::string> text) {
    asio::post(m_ws.get_executor(), [self = shared_from_this(), text] {
      if (!self->m_user || self->m_closing || self->m_pending_close) return;
      // One message always goes; behind that, the socket's and its user's queued bytes are bounded.
      if (!self->m_queue.empty() &&
          (self->m_queue.size() >= ws_queue_limit ||
           self->m_queued_bytes + text->size() > self->m_s.options.ws_socket_bytes ||
           (self->m_user_bytes && *self->m_user_bytes + text->size() > self->m_s.options.ws_user_bytes)))
        return self->begin_close(websocket::close_code::policy_error);
      self->push(text);
      // Before the handshake is done messages wait in the queue.
      if (self->m_open && !self->m_writing) self->write_next();
    });
  }

  void close(websocket::close_code code) {
    asio::post(m_ws.get_executor(), [self = shared_from_this(), code] { self->begin_close(code); });
  }

  void shutdown() override {
    asio::post(m_ws.get_executor(), [self = shared_from_this()] {
      if (self->m_open || self->m_accepting)
        self->begin_close(websocket::close_code::going_away);
      else
        beast::get_lowest_layer(self->m_ws).close();
    });
  }
  void cut() override {
    asio::post(m_ws.get_executor(), [self = shared_from_this()] { beast::get_lowest_layer(self->m_ws).close(); });
  }

  std::int64_t session() const { return m_session; }
  std::int64_t expires_at() const { return m_expires_at; }

 private:
  void wait_upgrade() {
    auto& tcp_layer = beast::get_lowest_layer(m_ws);
    tcp_layer.expires_after(std::chrono::seconds(m_s.options.first_byte_timeout_seconds));
    tcp_layer.async_read_some(m_buffer.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return beast::get_lowest_layer(self->m_ws).close();
      self->m_admission->idle = false;
      self->m_buffer.commit(n);
      self->read_upgrade();
    });
  }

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
    m_token = token;
    m_accepting = true;
    asio::post(m_s.workers, [self = shared_from_this(), token, work = asio::make_work_guard(m_ws.get_executor())] {
      auto answer = token.empty() ? TokenAnswer{} : ask_token(self->m_s.app, token);
      asio::post(self->m_ws.get_executor(), [self, answer] { self->accept(answer.info, answer.failure.has_value()); });
    });
  }

  // unchecked: the database could not say whether the token is valid.
  void accept(std::optional<App::TokenInfo> info, bool unchecked = false) {
    beast::get_lowest_layer(m_ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(std::min(m_s.options.header_timeout_seconds, 5));
    t.idle_timeout = std::chrono::seconds(m_s.options.ws_idle_seconds);
    t.keep_alive_pings = true;
    m_ws.set_option(t);
    m_ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(bhttp::field::server, "quorvex-cloud"); }));
    m_ws.read_message_max(64 * 1024);
    // Joining the hub before the handshake reply goes out means nothing published after the
    // client saw the socket open is missed, and the per-user bound counts in connection order.
    std::optional<websocket::close_code> refuse;
    if (m_s.stopping) {
      refuse = websocket::close_code::going_away;
    } else if (!info) {
      refuse = unchecked ? websocket::close_code::try_again_later : websocket::close_code::policy_error;
    } else {
      m_session = info->session_id;
      m_expires_at = info->expires_at;
      if (auto bytes = m_s.hub->add(info->user_id, shared_from_this(), m_s.options.max_sockets_per_user)) {
        m_user_bytes = std::move(bytes);
        m_user = info->user_id;
        recheck();
      } else {
        refuse = websocket::close_code::try_again_later;
      }
    }
    m_ws.async_accept(m_req, [self = shared_from_this(), refuse](beast::error_code ec) {
      self->m_accepting = false;
      if (ec) return self->finish();
      self->m_open = true;
      if (refuse) return self->begin_close(*refuse);
      if (self->m_pending_close) return self->begin_close(*self->m_pending_close);
      self->read();
      if (!self->m_queue.empty()) self->write_next();
    });
  }

  // A sign-out published between the token check and joining the hub reached no socket of
  // this one's; a second check, now that it is in the hub, closes it then.
  void recheck() {
    asio::post(m_s.workers, [self = shared_from_this(), work = asio::make_work_guard(m_ws.get_executor())] {
      auto answer = ask_token(self->m_s.app, self->m_token);
      if (!answer.failure && !answer.info) self->close(websocket::close_code::policy_error);
    });
  }

  // The page may send {"type":"auth","token":...} with a renewed access token of the same
  // user, which moves the socket's end to that token's; everything else it sends is ignored.
  // Reading also keeps the control frames flowing and sees the close.
  // A page sends a renewal now and then: a socket sending more than a burst of messages, or
  // faster than the refill after it, is closed as a policy violation (each renewal is a token
  // look-up, and a flood queued millions of them).
  void read() {
    m_ws.async_read(m_in, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      if (!self->take_message()) {
        self->m_in.consume(self->m_in.size());
        return self->begin_close(websocket::close_code::policy_error);
      }
      auto msg = http::json::parse(beast::buffers_to_string(self->m_in.data()), nullptr, false);
      self->m_in.consume(self->m_in.size());
      if (msg.is_object() && msg.value("type", "") == "auth" && msg.contains("token") && msg["token"].is_string())
        self->renew(msg["token"].get<std::string>());
      self->read();
    });
  }

  bool take_message() {
    auto now = std::chrono::steady_clock::now();
    const double burst = static_cast<double>(m_s.options.ws_message_burst);
    if (m_last_message.time_since_epoch().count() == 0) m_allowance = burst;
    m_allowance = std::min(burst, m_allowance + std::chrono::duration<double>(now - m_last_message).count() *
                                                    m_s.options.ws_messages_per_second);
    m_last_message = now;
    if (m_allowance < 1.0) return false;
    m_allowance -= 1.0;
    return true;
  }

  // One renewal at a time: one sent while another is checked waits, and only the latest does.
  void renew(std::string token) {
    if (m_renewing) {
      m_next_renewal = std::move(token);
      return;
    }
    m_renewing = true;
    asio::post(m_s.workers, [self = shared_from_this(), token = std::move(token),
                             work = asio::make_work_guard(m_ws.get_executor())] {
      auto answer = ask_token(self->m_s.app, token);
      if (answer.failure) return;  // the socket keeps its sign-in until the database answers
      auto info = answer.info;
      asio::post(self->m_ws.get_executor(), [self, info] {
        self->m_renewing = false;
        if (!self->m_user) return;
        if (!info || info->user_id != *self->m_user) return self->begin_close(websocket::close_code::policy_error);
        self->m_session = info->session_id;
        self->m_expires_at = info->expires_at;
        if (self->m_next_renewal) {
          auto next = std::move(*self->m_next_renewal);
          self->m_next_renewal.reset();
          self->renew(std::move(next));
        }
      });
    });
  }

  void push(std::shared_ptr<const std::string> text) {
    m_queued_bytes += text->size();
    if (m_user_bytes) *m_user_bytes += text->size();
    m_queue.push_back(std::move(text));
  }
  void pop_front() {
    m_queued_bytes -= m_queue.front()->size();
    if (m_user_bytes) *m_user_bytes -= m_queue.front()->size();
    m_queue.pop_front();
  }
  void pop_back() {
    m_queued_bytes -= m_queue.back()->size();
    if (m_user_bytes) *m_user_bytes -= m_queue.back()->size();
    m_queue.pop_back();
  }
  void clear_queue() {
    while (!m_queue.empty()) pop_back();
  }

  // A frame the peer does not take within the write time-out ends the socket: a peer that
  // does not read would otherwise hold it, and a close waiting behind the frame, for ever.
  void write_next() {
    m_writing = true;
    auto text = m_queue.front();
    m_ws.text(true);
    m_write_timer.expires_after(std::chrono::seconds(m_s.options.ws_write_timeout_seconds));
    m_write_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::get_lowest_layer(self->m_ws).close();
    });
    m_ws.async_write(asio::buffer(*text), [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
      self->m_writing = false;
      self->m_write_timer.cancel();
      if (ec) return self->finish();
      if (!self->m_queue.empty()) self->pop_front();
      if (self->m_closing) return self->do_close();
      if (!self->m_queue.empty()) self->write_next();
    });
  }

  // A close waits for a write in progress (one write at a time); queued messages are dropped.
  void begin_close(websocket::close_code code) {
    if (m_accepting && !m_open) {  // closes once the handshake is done
      if (!m_pending_close) m_pending_close = code;
      return;
    }
    if (!m_open || m_closing) return;
    m_closing = true;
    m_close_code = code;
    // Out of the hub at once: nothing more is queued for it, and it no longer counts against
    // the user's sockets while its last frame (if any) goes or times out.
    if (m_user) m_s.hub->remove(*m_user, this);
    if (m_writing) {
      while (m_queue.size() > 1) pop_back();
      return;
    }
    clear_queue();
    do_close();
  }

  void do_close() {
    if (m_close_started) return;
    m_close_started = true;
    if (m_user) m_s.hub->remove(*m_user, this);
    m_ws.async_close(m_close_code, [self = shared_from_this()](beast::error_code) {
      self->finish();
      beast::get_lowest_layer(self->m_ws).close();
    });
  }

  void finish() {
    if (m_user) m_s.hub->remove(*m_user, this);
    m_user.reset();
    m_open = false;
    m_write_timer.cancel();
    clear_queue();
  }

  Shared& m_s;
  std::shared_ptr<Ticket> m_admission;
  websocket::stream<beast::tcp_stream> m_ws;
  beast::flat_buffer m_buffer;
  beast::flat_buffer m_in;
  std::optional<bhttp::request_parser<bhttp::empty_body>> m_parser;
  bhttp::request<bhttp::empty_body> m_req;
  std::string m_token;  // as opened; set before any worker reads it
  std::optional<std::int64_t> m_user;
  std::atomic<std::int64_t> m_session{0};
  std::atomic<std::int64_t> m_expires_at{0};
  std::deque<std::shared_ptr<const std::string>> m_queue;
  std::size_t m_queued_bytes = 0;
  bool m_renewing = false;
  std::optional<std::string> m_next_renewal;
  std::chrono::steady_clock::time_point m_last_message{};
  double m_allowance = 0;
  Hub::Bytes m_user_bytes;
  asio::steady_timer m_write_timer;
  websocket::close_code m_close_code = websocket::close_code::normal;
  std::optional<websocket::close_code> m_pending_close;
  bool m_open = false;
  bool m_accepting = false;
  bool m_writing = false;
  bool m_closing = false;
  bool m_close_started = false;
};

void Hub::deliver(std::int64_t user, const std::string& text) {
  auto targets = of(user);
  if (auto sign_out = parse_sign_out(text)) {
    for (auto& t : targets)
      if (sign_out->covers(t->session())) t->close(websocket::close_code::policy_error);
    return;
  }
  auto shared = std::make_shared<const std::string>(text);
  for (auto& t : targets) t->send(shared);
}

std::shared_ptr<Session> make_ws_session(Shared& s, tcp::socket socket, std::shared_ptr<Ticket> admission) {
  return std::make_shared<WsSession>(s, std::move(socket), std::move(admission));
}

void close_expired(Hub& hub, std::int64_t now) {
  for (auto& socket : hub.all())
    if (socket->expires_at() <= now) socket->close(websocket::close_code::policy_error);
}

}  // namespace quorvex::cloud::net::internal
