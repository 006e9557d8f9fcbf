// The HTTP sessions of the server (server.cpp): reading a request within its time-outs and the
// body budget, handing it to the workers, and writing the reply.
#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cloud/net/server_parts.hpp"

namespace quorvex::cloud::net::internal {

namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr const char* not_signed_in = "not signed in, or the access token is invalid or expired";

std::string lower(std::string_view v) {
  std::string out(v);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_http_error(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_chunk).category();
}

std::string bearer_token(std::string_view header) {
  if (header.size() < 8 || lower(header.substr(0, 7)) != "bearer ") return {};
  return std::string(header.substr(7));
}

}  // namespace

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Shared& s, tcp::socket socket, std::string peer, std::shared_ptr<Ticket> admission)
      : m_s(s),
        m_admission(std::move(admission)),
        m_stream(std::move(socket)),
        m_body_timer(m_stream.get_executor()),
        m_peer(std::move(peer)) {}
  ~HttpSession() override { m_s.leave(this); }

  void start() override {
    asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->wait_request(); });
  }

  void shutdown() override {
    asio::post(m_stream.get_executor(), [self = shared_from_this()] {
      self->m_closing = true;
      if (!self->m_busy) self->close();
    });
  }
  void cut() override {
    asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->m_stream.close(); });
  }

 private:
  // A connection that sends nothing, at first or between requests, ends soon.
  void wait_request() {
    if (m_closing) return close();
    m_busy = false;
    if (m_buffer.size() > 0) return read_head();  // pipelined
    m_stream.expires_after(
        std::chrono::seconds(m_served ? m_s.options.keep_alive_seconds : m_s.options.first_byte_timeout_seconds));
    m_admission->idle = true;
    m_stream.async_read_some(m_buffer.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->m_admission->idle = false;
      self->m_buffer.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    m_parser.emplace();
    m_parser->header_limit(16 * 1024);
    m_parser->body_limit(boost::none);
    m_origin.clear();
    m_stream.expires_after(std::chrono::seconds(m_s.options.header_timeout_seconds));
    bhttp::async_read_header(m_stream, m_buffer, *m_parser,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (ec) {
      if (is_http_error(ec) && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream)
        return reply_error(400, "malformed HTTP request");
      return close();
    }
    m_busy = true;
    m_served = true;
    auto& head = m_parser->get();
    m_version = head.version();
    m_origin = std::string(head[bhttp::field::origin]);
    // A body framed by a coding other than a final `chunked` has no length this server can
    // trust: reading on would take the body for the next request.
    if (head.count(bhttp::field::transfer_encoding) > 0 && !m_parser->chunked())
      return reply_error(400, "Transfer-Encoding must end with chunked");
    auto route = m_s.app.route_options(std::string(head.method_string()), std::string(head.target()));
    m_limit = route.body_limit;
    m_hashing = route.hashing;
    m_analysis = route.analysis;
    m_yields = route.yields;
    auto length = m_parser->content_length();
    // No route takes this request: it is answered (404, 405, a preflight) without its body,
    // which is never read; the connection then ends when one was announced.
    if (!route.found) return answer_from_head(m_parser->chunked() || length.value_or(0) > 0);
    if (length && *length > m_limit)
      return reply_error(413, "request body larger than " + std::to_string(m_limit) + " bytes");
    m_declared = m_parser->chunked() ? m_limit : length.value_or(0);
    if (!route.auth || m_declared <= small_body) return admit_body();
    // A large body is read only for a valid token.
    auto token = bearer_token(head[bhttp::field::authorization]);
    if (token.empty()) return reply_error(401, not_signed_in);
    asio::post(m_s.workers, [self = shared_from_this(), token, work = asio::make_work_guard(m_stream.get_executor())] {
      auto answer = ask_token(self->m_s.app, token);
      asio::post(self->m_stream.get_executor(), [self, answer] {
        if (answer.failure)
          return self->reply_error(answer.failure->status, answer.failure->detail, answer.failure->retry_after);
        if (!answer.info) return self->reply_error(401, not_signed_in);
        self->admit_body();
      });
    });
  }

  void admit_body() {
    if (m_declared > small_body) {
      const auto& head = m_parser->get();
      m_reservation = m_s.bodies.reserve(
          m_declared, client_address(m_peer, std::string(head["x-forwarded-for"]), m_s.options.trust_proxy));
      if (!m_reservation)
        return reply_error(503, "the server is receiving too many large requests; try again shortly", 2);
    }
    m_parser->body_limit(m_limit);
    // The stream's own time-out would close the socket, leaving no way to answer 408.
    m_stream.expires_never();
    m_body_late = false;
    m_body_timer.expires_after(std::chrono::seconds(m_s.options.body_timeout_seconds));
    m_body_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->m_body_late = true;
      beast::error_code ignored;
      self->m_stream.socket().cancel(ignored);
    });
    auto& head = m_parser->get();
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
    m_body_timer.cancel();
    if (ec == bhttp::error::body_limit)
      return reply_error(413, "request body larger than " + std::to_string(m_limit) + " bytes");
    if (ec && m_body_late) return reply_error(408, "the request body did not arrive in time");
    if (ec && is_http_error(ec) && ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream)
      return reply_error(400, "malformed request body");
    if (ec) return close();
    m_stream.expires_never();
    auto raw = m_parser->release();
    m_parser.reset();
    m_keep_alive = raw.keep_alive();
    auto req = std::make_unique<http::Request>();
    req->method = std::string(raw.method_string());
    req->target = std::string(raw.target());
    for (const auto& f : raw) req->headers[lower(f.name_string())] = std::string(f.value());
    req->body = std::move(raw.body());
    req->client_address = client_address(m_peer, req->header("x-forwarded-for"), m_s.options.trust_proxy);
    dispatch(std::move(req));
  }

  void answer_from_head(bool body_announced) {
    m_stream.expires_never();
    const auto& head = m_parser->get();
    m_keep_alive = head.keep_alive() && !body_announced;
    auto req = std::make_unique<http::Request>();
    req->method = std::string(head.method_string());
    req->target = std::string(head.target());
    for (const auto& f : head) req->headers[lower(f.name_string())] = std::string(f.value());
    req->client_address = client_address(m_peer, req->header("x-forwarded-for"), m_s.options.trust_proxy);
    m_parser.reset();
    dispatch(std::move(req));
  }

  void dispatch(std::unique_ptr<http::Request> req) {
    // The health check needs no database: it is answered here, never queued behind workers
    // that wait on one.
    if (req->method == "GET" && http::decode_path(req->target).value_or("") == "/api/v1/health") {
      m_reservation.reset();
      return write(m_s.app.handle(*req));
    }
    // The guard keeps the event loop running while the worker computes the reply.
    auto job = [self = shared_from_this(), req = std::move(req), hold = std::move(m_reservation),
                work = asio::make_work_guard(m_stream.get_executor())]() mutable {
      auto response = std::make_shared<http::Response>(self->m_s.app.handle(*req));
      req.reset();
      hold.reset();
      asio::post(self->m_stream.get_executor(), [self, response] { self->write(*response); });
    };
    if (m_hashing) {
      // Sign-ups yield to sign-ins: a burst of them never leaves a user unable to sign in.
      if (!m_s.hashing.try_post(std::move(job), m_yields))
        reply_error(503, "the server is busy checking passwords; try again shortly", 1);
      return;
    }
    if (m_analysis) {
      if (!m_s.analysis.try_post(std::move(job)))
        reply_error(503, "the server is busy with other analyses; try again shortly", 2);
      return;
    }
    asio::post(m_s.workers, std::move(job));
  }

  void reply_error(int status, const std::string& detail, int retry_after = 0) {
    m_reservation.reset();
    m_parser.reset();
    m_busy = true;
    m_keep_alive = false;
    auto r = http::error(status, detail);
    if (retry_after > 0) r.headers.emplace_back("Retry-After", std::to_string(retry_after));
    // As the API's own replies do: without these a page sees a network failure instead.
    if (!m_origin.empty() && origin_allowed(m_s.app.config().allow_origins, m_origin)) {
      r.headers.emplace_back("Access-Control-Allow-Origin", m_origin);
      r.headers.emplace_back("Vary", "Origin");
    }
    write(r);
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
    if (r.file) {
      auto res = std::make_shared<bhttp::response<bhttp::file_body>>();
      beast::error_code ec;
      res->body().open(r.file->c_str(), beast::file_mode::scan, ec);
      if (ec) return write(http::error(404, "file not found"));
      res->result(static_cast<unsigned>(r.status));
      fill(*res, r);
      res->prepare_payload();
      return send(res);
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->result(static_cast<unsigned>(r.status));
    fill(*res, r);
    res->body() = r.body;
    res->prepare_payload();
    send(res);
  }

  // A reply goes piece by piece, each within the write time-out: a client that reads slowly
  // gets all of it, one that stops reading is dropped soon instead of holding the reply.
  template <class Body>
  void send(std::shared_ptr<bhttp::response<Body>> res) {
    auto sr = std::make_shared<bhttp::response_serializer<Body>>(*res);
    send_some(std::move(res), std::move(sr));
  }
  template <class Body>
  void send_some(std::shared_ptr<bhttp::response<Body>> res, std::shared_ptr<bhttp::response_serializer<Body>> sr) {
    m_stream.expires_after(std::chrono::seconds(m_s.options.write_timeout_seconds));
    bhttp::async_write_some(m_stream, *sr,
                            [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) mutable {
                              if (!ec && !sr->is_done()) return self->send_some(std::move(res), std::move(sr));
                              self->after_write(ec, res->keep_alive());
                            });
  }

  void after_write(beast::error_code ec, bool keep) {
    m_busy = false;
    if (ec) return close();
    if (!keep) return linger();
    wait_request();
  }

  // Ends the connection after a reply while the client may still be sending (a refused
  // body): closing with unread data would reset the connection before the reply is read.
  void linger() {
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    m_buffer.clear();
    m_stream.expires_after(std::chrono::seconds(2));
    linger_more();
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
  std::shared_ptr<Ticket> m_admission;
  beast::tcp_stream m_stream;
  asio::steady_timer m_body_timer;
  beast::flat_buffer m_buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
  std::shared_ptr<void> m_reservation;
  std::string m_peer;
  std::string m_origin;
  std::size_t m_limit = 0;
  std::size_t m_declared = 0;
  std::array<char, 16384> m_drain{};
  unsigned m_version = 11;
  bool m_keep_alive = true;
  bool m_busy = false;
  bool m_closing = false;
  bool m_served = false;
  bool m_hashing = false;
  bool m_analysis = false;
  bool m_yields = false;
  bool m_body_late = false;
};

std::shared_ptr<Session> make_http_session(Shared& s, tcp::socket socket, std::string peer,
                                           std::shared_ptr<Ticket> admission) {
  return std::make_shared<HttpSession>(s, std::move(socket), std::move(peer), std::move(admission));
}

}  // namespace quorvex::cloud::net::internal
