// The parts of the server that its files share: the bounded pools and budgets, the admissions,
// the sessions' common base, the hub of WebSocket sessions and what every session reaches. The
// HTTP and WebSocket sessions are compiled in files of their own (http_session.cpp,
// ws_session.cpp), beside each other, each with only the Beast templates it instantiates.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloud/net/server.hpp"

namespace quorvex::cloud::net::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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
  virtual void start() = 0;
  virtual void shutdown() = 0;  // closes once the current exchange is over
  virtual void cut() = 0;       // closes now
};

class HttpSession;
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

// A token's sign-in, none for a token that is not valid, or the failure when the database could
// not tell (a job on the worker pool must not throw).
struct TokenAnswer {
  std::optional<App::TokenInfo> info;
  std::optional<http::ApiError> failure;
};
TokenAnswer ask_token(App& app, const std::string& token);

// A new session on an accepted socket, not yet started.
std::shared_ptr<Session> make_http_session(Shared& s, tcp::socket socket, std::string peer,
                                           std::shared_ptr<Ticket> admission);
std::shared_ptr<Session> make_ws_session(Shared& s, tcp::socket socket, std::shared_ptr<Ticket> admission);

// Closes the hub's sockets whose access token expired by `now`.
void close_expired(Hub& hub, std::int64_t now);

}  // namespace quorvex::cloud::net::internal
