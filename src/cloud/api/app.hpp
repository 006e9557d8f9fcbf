// The cloud API independent of the network: the services, every area's routes, CORS,
// authentication and idempotent POSTs. The network layer calls handle() from worker threads;
// everything here is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cloud/api/services.hpp"

namespace quorvex::cloud {

class App {
 public:
  // Opens nothing itself: the pool is migrated here.
  static db::Expected<std::unique_ptr<App>> create(Config config, std::shared_ptr<Clock> clock,
                                                   std::unique_ptr<db::Pool> pool,
                                                   std::shared_ptr<db::Notifier> notifier);

  http::Response handle(const http::Request& request);

  // Largest body accepted for this request (known from the head alone).
  std::size_t body_limit(std::string_view method, std::string_view target) const;
  // The route's options as known from the head alone (an unknown route needs no token).
  http::RouteOptions route_options(std::string_view method, std::string_view target) const;

  // The user of a valid access token, for the WebSocket handshake.
  std::optional<std::int64_t> user_for_token(std::string_view token);
  using TokenInfo = Services::TokenInfo;
  std::optional<TokenInfo> token_info(std::string_view token) { return m_services.token_info(token); }
  std::int64_t now() const { return m_services.now(); }

  // Fires every schedule that is due; returns how many fired. Also drops expired rows.
  int run_scheduler() { return cloud::run_scheduler(m_services); }

  db::Notifier& notifier() { return m_services.notifier(); }
  const Config& config() const { return m_services.config; }

 private:
  App(Config config, std::shared_ptr<Clock> clock, std::unique_ptr<db::Pool> pool,
      std::shared_ptr<db::Notifier> notifier);
  http::Response dispatch(const http::Request& request);
  std::optional<std::int64_t> authenticate(const http::Request& request);

  Services m_services;
  Router m_router;
};

// The reply of an idempotent POST (with an Idempotency-Key) of a signed-in user: stored with the
// writes it answers, replayed for the same key and body.
http::Response run_idempotent(Services& services, Context& ctx, const Route& route);

// The analysis routes: their bodies have a bound of their own, and their replies are not kept for
// a replay (an analysis runs long, and a retry runs afresh).
bool is_analysis_path(std::string_view path);

}  // namespace quorvex::cloud
