// What every area of the cloud API works over: the database (with the request's one
// transaction), the clock, notifications, throttles, the reset-mail queue and the settings; and
// the request context, route type and reply helpers the areas share. Each area registers its
// routes through one function declared at the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/api/clock.hpp"
#include "cloud/config.hpp"
#include "cloud/db/connection.hpp"
#include "cloud/http/message.hpp"
#include "cloud/http/router.hpp"

namespace quorvex::cloud {

namespace analysis {
class Analyzer;
}

inline constexpr const char* server_version = "1.0.0";

struct Context {
  const http::Request& request;
  const std::vector<std::string>& params;
  std::int64_t user_id = 0;
  std::string path;
  std::map<std::string, std::string> query;
  // A password change checked before the request's transaction (see the change-password route).
  struct PasswordChange {
    std::optional<http::ApiError> refusal;
    std::string old_hash, new_hash;
  };
  std::optional<PasswordChange> password_change;
  // The JSON object body; a string holding a NUL anywhere in it is a 400 naming the field.
  http::json body() const;
};

class Services;

struct Route {
  std::function<http::Response(Context&)> run;
  // Work of an idempotent POST done before its transaction opens (a password hash would hold
  // SQLite's one writer otherwise).
  std::function<void(Context&)> prepare;
  // For a POST answering one record: that record's `data` as it is now, by the reply's
  // `data.id` (ApiError 404 when it is gone). An idempotent replay whose first reply was too
  // large to keep is answered from it.
  std::function<http::json(Context&, const http::json& id)> rebuild;
};
using Router = http::Router<Route>;
using Handler = http::Response (*)(Services&, Context&);
using Rebuild = http::json (*)(Services&, Context&, const http::json& id);
// A route running `handler` over `services`.
Route route(Services& services, Handler handler);
// The same, for a POST whose reply is the record `rebuild` reads again.
Route route(Services& services, Handler handler, Rebuild rebuild);

// Routes open to anyone take small bodies: a head without a token reserves nothing.
inline constexpr std::size_t public_body = 8 * 1024;
inline constexpr http::RouteOptions public_route{.auth = false, .body_limit = public_body};

// Position in a listed collection: `limit` and `offset` of the query, checked and capped.
struct Page {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};
Page page_of(const Context& ctx, std::int64_t default_limit, std::int64_t max_limit);
// {"code":200, ..., "data":[items], "total":n, "limit":l, "offset":o}: `data` stays the list.
http::Response paged(http::json items, std::int64_t total, const Page& page);

// The same reply written record by record, stopping before it passes `page_bytes` (one record
// always goes): a client that asks for the largest page of large records and never reads it
// would hold the whole page. Such a page has fewer records in `data` than `limit` while `total`
// counts more; the client goes on from `offset` plus the records it got.
inline constexpr std::size_t page_bytes = 4u << 20;
class PageWriter {
 public:
  explicit PageWriter(const Page& page);
  // Adds one record's reply text; false, adding nothing, once the page is full.
  bool add(std::string_view item);
  std::int64_t taken() const { return m_taken; }
  // Whether another record may still come: the page is neither full nor at its limit.
  bool open() const { return !m_full && m_taken < m_page.limit; }
  // The whole reply; `total` counts every record of the list.
  http::Response finish(std::int64_t total) &&;

 private:
  Page m_page;
  http::Response m_reply;
  std::int64_t m_taken = 0;
  bool m_full = false;
};

// A JSON document as stored: its text, or an ApiError 413 naming the field when it is longer.
std::string stored_json(const http::json& value, std::string_view field, std::size_t max_bytes = 64 * 1024);
// A stored JSON column read back: `fallback` for NULL or text that does not parse.
http::json json_text(const db::Value& v, http::json fallback);
// A positive id of the path, else a 404 naming `what`.
std::int64_t id_param(const std::string& text, const char* what);

// Tokens carry 256 random bits, so a fast unkeyed hash is enough to store them.
std::string token_hash(std::string_view token);

// Throttling of sign-in, registration, reset and password-check attempts. An attempt is
// counted when it begins (so concurrent attempts cannot all pass one check) and settled when
// its outcome is known; begin_attempt answers the seconds to wait when any key is over its bound.
class Throttle {
 public:
  explicit Throttle(const Clock& clock) : m_clock(clock) {}
  struct Limit {
    std::string key;
    int free_failures;  // failures allowed before waits begin
  };
  std::optional<std::int64_t> begin_attempt(const std::vector<Limit>& limits);
  // failed: the attempt counts as a failure; else it is dropped.
  void end_attempt(const std::vector<Limit>& limits, bool failed);
  void clear_failures(const std::string& key);
  // A bucket of `burst` attempts per key, one more every `refill` seconds; the wait when empty.
  std::optional<std::int64_t> take_token(const std::string& key, int burst, std::int64_t refill);

 private:
  const Clock& m_clock;
  struct Failures {
    int count = 0;
    int in_flight = 0;
    std::int64_t last = 0;
  };
  std::mutex m_mutex;
  std::map<std::string, Failures> m_failures;
  struct Bucket {
    int tokens = 0;
    std::int64_t last = 0;
  };
  std::map<std::string, Bucket> m_buckets;
};

// Reset mail goes out on its own thread, so a slow mail command holds no request worker and
// known and unknown addresses answer alike. The queue is bounded in all and per client
// address; a request that finds no room is refused before the address is looked up.
class Mailer {
 public:
  explicit Mailer(const Config& config);
  ~Mailer();  // mail still queued is sent first
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;
  // Throws the ApiError (429 for this address, 503 for all) when the queue has no room.
  void check_room(const std::string& requester);
  void send_reset_code(const std::string& email, const std::string& code, const std::string& requester);

 private:
  void run(const std::string& email, const std::string& code);
  const Config& m_config;
  struct Mail {
    std::string email, code, requester;
  };
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Mail> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};

class Services {
 public:
  Services(Config config, std::shared_ptr<Clock> clock, std::unique_ptr<db::Pool> pool,
           std::shared_ptr<db::Notifier> notifier);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const Config config;
  std::int64_t now() const { return m_clock->now(); }
  db::Dialect dialect() const { return m_pool->dialect(); }
  db::Notifier& notifier() { return *m_notifier; }
  analysis::Analyzer& analyzer() { return *m_analyzer; }
  // A connection of the pool, outside any transaction (a write whose failure is told apart).
  db::Pool::Lease lease() { return m_pool->lease(); }
  Throttle throttle;
  Mailer mail;

  // A statement on the request's transaction when one is open on this thread, else on a
  // connection of the pool. Throws the ApiError of a failed statement.
  db::Result query(std::string_view sql, const std::vector<db::Value>& params = {});
  // A notification of `type` to every socket of the user, held back until the open transaction
  // (if any) commits. Long texts are cut and large objects left out.
  void notify(std::int64_t user_id, std::string_view type, http::json data, std::string_view message);

  struct TokenInfo {
    std::int64_t user_id = 0;
    std::int64_t session_id = 0;
    std::int64_t expires_at = 0;
  };
  std::optional<TokenInfo> token_info(std::string_view token);

  // Throws the ApiError for a failed statement: 503 with Retry-After when the database is out
  // of reach (and for a short while after), else 500.
  [[noreturn]] void database_failed(db::Connection& c, const std::string& error);
  void check_database_reachable() const;

  // Test seam: "after-write" kills the process between an idempotent write and its commit.
  const std::string& fault() const { return m_fault; }

 private:
  friend class Transaction;
  std::shared_ptr<Clock> m_clock;
  std::unique_ptr<db::Pool> m_pool;
  std::shared_ptr<db::Notifier> m_notifier;
  std::unique_ptr<analysis::Analyzer> m_analyzer;
  std::atomic<std::int64_t> m_database_away_until{0};  // steady-clock milliseconds
  std::string m_fault;
};

// The one transaction of the API. While it lives, Services::query on this thread runs on its
// connection and notifications wait for the commit; a Transaction inside another is a savepoint.
class Transaction {
 public:
  explicit Transaction(Services& services);
  ~Transaction();  // rolls back unless committed
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();  // ApiError 500 (or 503 when the database is away) when the database refuses

 private:
  Services& m_services;
  std::optional<db::Pool::Lease> m_lease;
  std::optional<db::Transaction> m_tx;
  int m_depth = 0;
  std::size_t m_pending_mark = 0;
  bool m_done = false;
};

// The areas of the API, each registering its routes.
void add_auth_routes(Router& router, Services& services);
void add_task_routes(Router& router, Services& services);
void add_result_routes(Router& router, Services& services);
void add_template_routes(Router& router, Services& services);
void add_schedule_routes(Router& router, Services& services);
void add_analysis_routes(Router& router, Services& services);
void add_update_routes(Router& router, Services& services);

// Fires every schedule that is due; returns how many fired. Also drops expired rows.
int run_scheduler(Services& services);

// Next run of a schedule strictly after `now` in the server's local time zone.
struct ScheduleSpec {
  std::string type;  // interval, daily, weekly, monthly, once
  int hour = 0, minute = 0;
  int interval_hours = 24;
  int day_of_week = 1;   // 0 = Sunday
  int day_of_month = 1;  // 1-31, clamped to the month's length
};
std::int64_t next_run(const ScheduleSpec& spec, std::int64_t now);

}  // namespace quorvex::cloud
