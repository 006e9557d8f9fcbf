// The cloud API independent of the network: routes, authentication, idempotent POSTs, CORS,
// the handlers of every endpoint, and the scheduler step. The network layer calls handle()
// from worker threads; everything here is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    http::json body() const { return http::parse_object_body(request.body); }
  };
  using Handler = http::Response (App::*)(Context&);

 private:
  App(Config config, std::shared_ptr<Clock> clock, std::unique_ptr<db::Pool> pool,
      std::shared_ptr<db::Notifier> notifier);
  void add_routes();
  http::Response dispatch(const http::Request& request);
  http::Response with_idempotency(Context& ctx, Handler handler);
  std::optional<std::int64_t> authenticate(const http::Request& request);

  void notify(std::int64_t user_id, std::string_view type, http::json data, std::string_view message);
  db::Result query(std::string_view sql, const std::vector<db::Value>& params = {});

  // Sign-in throttling (per user name and per client address).
  std::optional<std::int64_t> throttled_for(const std::string& key, int free_failures);
  void record_failure(const std::string& key);
  void clear_failures(const std::string& key);

  // auth
  http::Response register_user(Context&);
  http::Response login(Context&);
  http::Response refresh(Context&);
  http::Response logout(Context&);
  http::Response me(Context&);
  http::Response change_password(Context&);
  http::Response forgot_password(Context&);
  http::Response reset_password(Context&);
  http::json issue_session(std::int64_t user_id, const std::string& username);
  void send_reset_code(const std::string& email, const std::string& code);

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
#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
  std::unique_ptr<analysis::Analyzer> m_analyzer;
#endif

  struct Failures {
    int count = 0;
    std::int64_t last = 0;
  };
  std::mutex m_throttle_mutex;
  std::map<std::string, Failures> m_failures;
};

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
