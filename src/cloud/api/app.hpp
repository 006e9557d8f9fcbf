// The cloud API independent of the network: routes, authentication, idempotent POSTs, CORS,
// the handlers of every endpoint, and the scheduler step. The network layer calls handle()
// from worker threads; everything here is thread-safe.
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

#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
namespace analysis {
class Analyzer;
}
#endif

inline constexpr const char* server_version = "1.0.0";

class App {
 public:
  // Opens nothing itself: the pool is migrated here.
  static db::Expected<std::unique_ptr<App>> create(Config config, std::shared_ptr<Clock> clock,
                                                   std::unique_ptr<db::Pool> pool,
                                                   std::shared_ptr<db::Notifier> notifier);
  ~App();

  http::Response handle(const http::Request& request);

  // Largest body accepted for this request (known from the head alone).
  std::size_t body_limit(std::string_view method, std::string_view target) const;
  // The route's options as known from the head alone (an unknown route needs no token).
  http::RouteOptions route_options(std::string_view method, std::string_view target) const;

  // The user of a valid access token, for the WebSocket handshake.
  std::optional<std::int64_t> user_for_token(std::string_view token);
  struct TokenInfo {
    std::int64_t user_id = 0;
    std::int64_t session_id = 0;
    std::int64_t expires_at = 0;
  };
  std::optional<TokenInfo> token_info(std::string_view token);
  std::int64_t now() const { return m_clock->now(); }

  // Fires every schedule that is due; returns how many fired. Also drops expired rows.
  int run_scheduler();

  db::Notifier& notifier() { return *m_notifier; }
  const Config& config() const { return m_config; }

  struct Context {
    const http::Request& request;
    const std::vector<std::string>& params;
    std::int64_t user_id = 0;
    std::string path;
    std::map<std::string, std::string> query;
    // A password change checked before the request's transaction (see check_password_change).
    struct PasswordChange {
      std::optional<http::ApiError> refusal;
      std::string old_hash, new_hash;
    };
    std::optional<PasswordChange> password_change;
    // The JSON object body; a string holding a NUL anywhere in it is a 400 naming the field.
    http::json body() const;
  };
  using Handler = http::Response (App::*)(Context&);

  // Position in a listed collection: `limit` and `offset` of the query, checked and capped.
  struct Page {
    std::int64_t limit = 50;
    std::int64_t offset = 0;
  };
  static Page page_of(const Context& ctx, std::int64_t default_limit, std::int64_t max_limit);
  // {"code":200, ..., "data":[items], "total":n, "limit":l, "offset":o}: `data` stays the list.
  static http::Response paged(http::json items, std::int64_t total, const Page& page);

 private:
  App(Config config, std::shared_ptr<Clock> clock, std::unique_ptr<db::Pool> pool,
      std::shared_ptr<db::Notifier> notifier);
  void add_routes();
  http::Response dispatch(const http::Request& request);
  http::Response with_idempotency(Context& ctx, Handler handler);
  // Claims `key` for this request, or answers the reply stored for it (replay, 409, 422).
  std::optional<http::Response> claim_key(const Context& ctx, const std::string& key, const std::string& fingerprint);
  std::optional<std::int64_t> authenticate(const http::Request& request);

  void notify(std::int64_t user_id, std::string_view type, http::json data, std::string_view message);
  db::Result query(std::string_view sql, const std::vector<db::Value>& params = {});
  // Throws the ApiError for a failed statement: 503 with Retry-After when the database is out
  // of reach (and for a short while after), else 500.
  [[noreturn]] void database_failed(db::Connection& c, const std::string& error);
  void check_database_reachable() const;

  // One transaction for a request's writes. While it lives, query() on this thread runs on its
  // connection and notifications wait for the commit; a Unit inside a Unit is a savepoint.
  class Unit {
   public:
    explicit Unit(App& app);
    ~Unit();  // rolls back unless committed
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    void commit();  // ApiError 500 when the database refuses

   private:
    App& m_app;
    std::optional<db::Pool::Lease> m_lease;
    int m_depth = 0;
    std::size_t m_pending_mark = 0;
    bool m_done = false;
  };

  // Throttling of sign-in, registration and reset attempts. An attempt is counted when it
  // begins (so concurrent attempts cannot all pass one check) and settled when its outcome
  // is known; begin_attempt answers the seconds to wait when any key is over its bound.
  struct Limit {
    std::string key;
    int free_failures;  // failures allowed before waits begin
  };
  std::optional<std::int64_t> begin_attempt(const std::vector<Limit>& limits);
  // failed: the attempt counts as a failure; else it is dropped. clear: forget the key's failures.
  void end_attempt(const std::vector<Limit>& limits, bool failed);
  void clear_failures(const std::string& key);
  // A bucket of `burst` attempts per key, one more every `refill` seconds; the wait when empty.
  std::optional<std::int64_t> take_token(const std::string& key, int burst, std::int64_t refill);

  // auth
  http::Response register_user(Context&);
  http::Response login(Context&);
  http::Response refresh(Context&);
  http::Response logout(Context&);
  http::Response me(Context&);
  http::Response change_password(Context&);
  void check_password_change(Context&);
  http::Response forgot_password(Context&);
  http::Response reset_password(Context&);
  http::json issue_session(std::int64_t user_id, const std::string& username);
  void send_reset_code(const std::string& email, const std::string& code, const std::string& requester);
  void run_mail(const std::string& email, const std::string& code);

  // tasks and results
  http::Response list_tasks(Context&);
  http::Response create_task(Context&);
  http::Response get_task(Context&);
  http::Response update_task(Context&);
  http::Response delete_task(Context&);
  http::Response start_task(Context&);
  http::Response stop_task(Context&);
  http::Response retry_task(Context&);
  http::Response create_result(Context&);
  http::Response report_result(Context&);
  http::Response list_results(Context&);
  http::json load_task(std::int64_t user_id, std::int64_t id);
  http::Response set_task_status(Context&, const std::vector<std::string>& from, const std::string& to, bool reset);

  // templates and catalogues
  http::Response builtin_templates(Context&);
  http::Response template_categories(Context&);
  http::Response list_templates(Context&);
  http::Response create_template(Context&);
  http::Response delete_template(Context&);
  http::Response market_templates(Context&);
  http::Response fork_template(Context&);
  http::Response get_template(Context&);
  http::Response backtest_models(Context&);
  http::Response ai_usage(Context&);
  http::json user_template_json(const db::Result& r, std::size_t i);
  std::optional<http::json> find_template(std::int64_t user_id, const std::string& id);

  // schedules
  http::Response create_schedule(Context&);
  http::Response list_schedules(Context&);
  http::Response delete_schedule(Context&);
  http::Response toggle_schedule(Context&);

  // analysis and updates
  http::Response analysis_call(Context&);
  http::Response ai_models(Context&);
  http::Response upload_ea(Context&);
  http::Response update_check(Context&);
  http::Response update_file(Context&);
  http::Response health(Context&);

  Config m_config;
  std::shared_ptr<Clock> m_clock;
  std::unique_ptr<db::Pool> m_pool;
  std::shared_ptr<db::Notifier> m_notifier;
  http::Router<Handler> m_router;
  std::atomic<std::int64_t> m_database_away_until{0};  // steady-clock milliseconds
#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
  std::unique_ptr<analysis::Analyzer> m_analyzer;
#endif

  struct Failures {
    int count = 0;
    int in_flight = 0;
    std::int64_t last = 0;
  };
  std::mutex m_throttle_mutex;
  std::map<std::string, Failures> m_failures;
  struct Bucket {
    int tokens = 0;
    std::int64_t last = 0;
  };
  std::map<std::string, Bucket> m_buckets;

  // Reset mail goes out on its own thread, so a slow mail command holds no request worker
  // and known and unknown addresses answer alike. The queue is bounded in all and per client
  // address; a request that finds no room is refused before the address is looked up.
  struct Mail {
    std::string email, code, requester;
  };
  std::mutex m_mail_mutex;
  std::condition_variable m_mail_cv;
  std::deque<Mail> m_mail;
  bool m_mail_stop = false;
  std::thread m_mail_thread;

  // Test seam: "after-write" kills the process between an idempotent write and its commit.
  std::string m_fault;
};

// A JSON document as stored: its text, or an ApiError 413 naming the field when it is longer.
std::string stored_json(const http::json& value, std::string_view field, std::size_t max_bytes = 64 * 1024);

// Next run of a schedule strictly after `now` in the server's local time zone, or nullopt for
// a type that does not repeat once it has run ("once" after its first run).
struct ScheduleSpec {
  std::string type;  // interval, daily, weekly, monthly, once
  int hour = 0, minute = 0;
  int interval_hours = 24;
  int day_of_week = 1;   // 0 = Sunday
  int day_of_month = 1;  // 1-31, clamped to the month's length
};
std::int64_t next_run(const ScheduleSpec& spec, std::int64_t now);

}  // namespace quorvex::cloud
