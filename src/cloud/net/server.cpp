// Boost.Beast HTTP and WebSocket sessions. Reading and writing run on the event loop; the
// API itself runs on a worker pool so a slow request never stalls other sockets, and password
// hashing and analysis each on a bounded pool of its own so that they never delay the others.
//
// What a connection may hold is bounded before it holds it: each listener admits a bounded
// number of connections, and of one address; a connection that sends nothing, or a head too
// slowly, is closed; a route's token and body limit are checked from the head, and bodies
// are read only within a server-wide byte budget.
#include "cloud/net/server.hpp"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloud/net/signout.hpp"
#include "common/log.hpp"

namespace quorvex::cloud::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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

namespace {

constexpr std::size_t ws_queue_limit = 1024;
constexpr const char* not_signed_in = "not signed in, or the access token is invalid or expired";

// A fixed set of threads with a bounded queue: a job beyond the bound is refused, not queued.
class BoundedPool {
 public:
  using Job = std::move_only_function<void()>;

  BoundedPool(int threads, std::size_t queue_limit) : m_limit(queue_limit) {
    for (int i = 0; i < std::max(threads, 1); ++i) m_threads.emplace_back([this] { work(); });
  }
  ~BoundedPool() { join(); }

  // False when queue_limit jobs already wait. A job that yields waits behind the others and
  // finds the queue full at half of it, so the rest is always room for the others.
  bool try_post(Job job, bool yields = false) {
    {
      std::lock_guard lock(m_mutex);
      const auto waiting = m_jobs.size() + m_later.size();
      if (m_stop || waiting >= m_limit || (yields && m_later.size() >= std::max<std::size_t>(m_limit / 2, 1)))
        return false;
      (yields ? m_later : m_jobs).push_back(std::move(job));
    }
    m_cv.notify_one();
    return true;
  }

  // Runs what is queued, then ends the threads.
  void join() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    for (auto& t : m_threads)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_stop || !m_jobs.empty() || !m_later.empty(); });
        auto& from = m_jobs.empty() ? m_later : m_jobs;
        if (from.empty()) return;
        job = std::move(from.front());
        from.pop_front();
      }
      job();
    }
  }

  std::size_t m_limit;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Job> m_jobs;
  std::deque<Job> m_later;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

class Session;

// One admitted connection: its address group, and whether it is idle (waiting for a request).
struct Ticket {
  std::string key;
  std::atomic<bool> idle{true};
  bool evicted = false;  // under the admissions' lock
  std::weak_ptr<Session> session;
};

// Open connections of one listener, in all and by client address (an IPv6 address by its /64,
// which one subscriber usually holds whole). The per-address bound applies only while the
// listener is at least half full, so a proxy or a load test from one address is let in while
// there is room. When the listener is full, a newcomer takes the place of an idle connection
// of the address holding the most, so idle sockets cannot keep everyone else out.
class Admissions : public std::enable_shared_from_this<Admissions> {
 public:
  Admissions(std::size_t limit, std::size_t per_address) : m_limit(limit), m_per_address(per_address) {}

  void attach(Ticket* t, const std::shared_ptr<Session>& session) {
    std::lock_guard lock(m_mutex);
    t->session = session;
  }

  // Counts a connection in, or refuses it (nullptr) when a bound is reached. `evict` is the
  // idle connection whose place it takes, for the caller to cut.
  std::shared_ptr<Ticket> admit(const std::string& key, std::shared_ptr<Session>& evict) {
    std::shared_ptr<Ticket> ticket;
    {
      std::lock_guard lock(m_mutex);
      auto& n = m_by_address[key];
      bool refused = m_open * 2 >= m_limit && n >= m_per_address;
      if (!refused && m_open >= m_limit) {
        evict = take_idle_victim();
        refused = !evict;
      }
      if (refused) {
        if (n == 0) m_by_address.erase(key);
        return nullptr;
      }
      ++n;
      ++m_open;
      auto* t = new Ticket;
      t->key = key;
      ticket = std::shared_ptr<Ticket>(t, [self = shared_from_this()](Ticket* t) {
        self->release(t);
        delete t;
      });
      m_tickets.insert(t);
    }
    return ticket;
  }

 private:
  std::shared_ptr<Session> take_idle_victim() {
    Ticket* best = nullptr;
    std::shared_ptr<Session> session;
    for (auto* t : m_tickets) {
      if (t->evicted || !t->idle) continue;
      if (best && m_by_address[t->key] <= m_by_address[best->key]) continue;
      if (auto s = t->session.lock()) {
        best = t;
        session = std::move(s);
      }
    }
    if (best) best->evicted = true;
    return session;
  }

  void release(Ticket* t) {
    std::lock_guard lock(m_mutex);
    m_tickets.erase(t);
    --m_open;
    if (auto it = m_by_address.find(t->key); it != m_by_address.end() && --it->second == 0) m_by_address.erase(it);
  }

  std::size_t m_limit, m_per_address;
  std::mutex m_mutex;
  std::size_t m_open = 0;
  std::unordered_map<std::string, std::size_t> m_by_address;
  std::unordered_set<Ticket*> m_tickets;
};

// Bytes of request bodies being read or handled; a body is read only once its size fits, in
// all and in the share of its client address (a quarter), so that heads from one address
// cannot hold the whole budget.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : m_limit(limit), m_per_address(std::max<std::size_t>(limit / 4, 1)) {}

  // A hold on `n` bytes until released; nullptr when they do not fit (one body alone always fits).
  std::shared_ptr<void> reserve(std::size_t n, const std::string& address) {
    std::lock_guard lock(m_mutex);
    auto& mine = m_by_address[address];
    if ((m_used != 0 && m_used + n > m_limit) || (mine != 0 && mine + n > m_per_address)) {
      if (mine == 0) m_by_address.erase(address);
      return nullptr;
    }
    m_used += n;
    mine += n;
    return std::shared_ptr<void>(static_cast<void*>(this), [this, n, address](void*) { release(n, address); });
  }

 private:
  void release(std::size_t n, const std::string& address) {
    std::lock_guard lock(m_mutex);
    m_used -= n;
    if (auto it = m_by_address.find(address); it != m_by_address.end() && (it->second -= n) == 0)
      m_by_address.erase(it);
  }

  std::size_t m_limit, m_per_address;
  std::mutex m_mutex;
  std::size_t m_used = 0;
  std::unordered_map<std::string, std::size_t> m_by_address;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual void shutdown() = 0;  // closes once the current exchange is over
  virtual void cut() = 0;       // closes now
};

class WsSession;

// Sockets by user; delivery posts onto each socket's strand.
class Hub {
 public:
  // Bytes of notifications queued for all sockets of one user.
  using Bytes = std::shared_ptr<std::atomic<std::size_t>>;

  // The user's byte count, or nullptr when the user already has `limit` sockets.
  Bytes add(std::int64_t user, const std::shared_ptr<WsSession>& s, std::size_t limit) {
    std::lock_guard lock(m_mutex);
    auto& entry = m_sockets[user];
    std::erase_if(entry.list, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
    if (entry.list.size() >= limit) {
      if (entry.list.empty()) m_sockets.erase(user);
      return nullptr;
    }
    if (!entry.bytes) entry.bytes = std::make_shared<std::atomic<std::size_t>>(0);
    entry.list.push_back(s);
    return entry.bytes;
  }
  void remove(std::int64_t user, const WsSession* s) {
    std::lock_guard lock(m_mutex);
    auto it = m_sockets.find(user);
    if (it == m_sockets.end()) return;
    std::erase_if(it->second.list, [&](const std::weak_ptr<WsSession>& w) {
      auto p = w.lock();
      return !p || p.get() == s;
    });
    if (it->second.list.empty()) m_sockets.erase(it);
  }
  // A notification, or a sign-out that closes the sockets it covers.
  void deliver(std::int64_t user, const std::string& text);
  std::vector<std::shared_ptr<WsSession>> all() {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<WsSession>> out;
    for (auto& [u, entry] : m_sockets)
      for (auto& w : entry.list)
        if (auto p = w.lock()) out.push_back(p);
    return out;
  }

 private:
  std::vector<std::shared_ptr<WsSession>> of(std::int64_t user) {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<WsSession>> out;
    if (auto it = m_sockets.find(user); it != m_sockets.end())
      for (auto& w : it->second.list)
        if (auto p = w.lock()) out.push_back(p);
    return out;
  }

  struct Entry {
    std::vector<std::weak_ptr<WsSession>> list;
    Bytes bytes;  // shared with the sockets, which count what they queue
  };
  std::mutex m_mutex;
  std::map<std::int64_t, Entry> m_sockets;
};

struct Shared {
  App& app;
  ServerOptions options;
  // Declared before the event loop: sessions left in it at destruction still unregister.
  std::mutex sessions_mutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  BodyBudget bodies;
  asio::io_context ioc;
  asio::thread_pool workers;
  BoundedPool hashing;
  BoundedPool analysis;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::atomic<bool> stopping{false};

  Shared(App& a, ServerOptions o)
      : app(a),
        options(o),
        bodies(o.max_body_memory),
        ioc(o.io_threads),
        workers(static_cast<std::size_t>(o.worker_threads)),
        hashing(o.hash_threads, o.hash_queue),
        analysis(o.analysis_threads, o.analysis_queue) {}

  void enrol(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(sessions_mutex);
    sessions.emplace(s.get(), s);
  }
  void leave(Session* s) {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(s);
  }
  std::vector<std::shared_ptr<Session>> all_sessions() {
    std::lock_guard lock(sessions_mutex);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) out.push_back(s);
    return out;
  }
};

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

// A token's sign-in, none for a token that is not valid, or the failure when the database could
// not tell (a job on the worker pool must not throw).
struct TokenAnswer {
  std::optional<App::TokenInfo> info;
  std::optional<http::ApiError> failure;
};
TokenAnswer ask_token(App& app, const std::string& token) {
  try {
    return {app.token_info(token), std::nullopt};
  } catch (const http::ApiError& e) {
    return {std::nullopt, e};
  } catch (const std::exception&) {
    return {std::nullopt, http::ApiError{500, "internal server error"}};
  }
}

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Shared& s, tcp::socket socket, std::string peer, std::shared_ptr<Ticket> admission)
      : m_s(s),
        m_admission(std::move(admission)),
        m_stream(std::move(socket)),
        m_body_timer(m_stream.get_executor()),
        m_peer(std::move(peer)) {}
  ~HttpSession() override { m_s.leave(this); }

  void start() {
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

class WsSession : public Session, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Shared& s, tcp::socket socket, std::shared_ptr<Ticket> admission)
      : m_s(s), m_admission(std::move(admission)), m_ws(std::move(socket)), m_write_timer(m_ws.get_executor()) {}
  ~WsSession() override { m_s.leave(this); }

  void start() {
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
              log::record(log::Level::warn, log::target::cloud, "{} accept failed: {}; pausing", l.name, ec.message());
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
            std::shared_ptr<S> session;
            if constexpr (std::is_same_v<S, HttpSession>)
              session = std::make_shared<HttpSession>(s, std::move(socket), address, std::move(admission));
            else
              session = std::make_shared<WsSession>(s, std::move(socket), std::move(admission));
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
      auto now = s.app.now();
      for (auto& socket : s.hub->all())
        if (socket->expires_at() <= now) socket->close(websocket::close_code::policy_error);
      expiry_tick();
    });
  }

  void stop() {
    {
      std::lock_guard lock(watchdog_mutex);
      if (s.stopping.exchange(true)) return;
      stop_started = std::chrono::steady_clock::now();
      // Peers that do not finish their close handshake do not hold the shut-down up: after the
      // grace their sockets are cut, and a little later the loop is stopped. Started under the
      // lock, before the loop is told to end: run() takes the thread under the same lock once the
      // loop has ended, so it never reads the handle while this assigns it.
      watchdog = std::thread([this] {
        std::unique_lock wait_lock(watchdog_mutex);
        if (watchdog_cv.wait_for(wait_lock, std::chrono::milliseconds(s.options.shutdown_grace_ms),
                                 [this] { return loop_done; }))
          return;
        for (auto& session : s.all_sessions()) session->cut();
        if (!watchdog_cv.wait_for(wait_lock, std::chrono::milliseconds(1000), [this] { return loop_done; }))
          s.ioc.stop();
      });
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
  std::thread watchdog;
  {
    std::lock_guard lock(m_impl->watchdog_mutex);
    m_impl->loop_done = true;
    watchdog = std::move(m_impl->watchdog);
  }
  m_impl->watchdog_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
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
  std::thread watchdog;
  {
    std::unique_lock lock(impl.watchdog_mutex);
    auto started = impl.stop_started == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now()
                                                                                : impl.stop_started;
    auto deadline = started + std::chrono::milliseconds(impl.s.options.shutdown_deadline_ms);
    finished = impl.watchdog_cv.wait_until(lock, deadline, [&] { return impl.workers_done; });
    impl.loop_done = true;
    watchdog = std::move(impl.watchdog);
  }
  impl.watchdog_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  if (finished) impl.joiner.join();
  return finished;
}

void Server::stop() { m_impl->stop(); }

}  // namespace quorvex::cloud::net
