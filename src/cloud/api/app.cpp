// Wiring of the cloud API: the services, each area's routes, and what every request goes
// through (CORS, the path and query checks, authentication, idempotent POSTs).
#include "cloud/api/app.hpp"

#include <sodium.h>

#include "cloud/store/schema.hpp"
#include "common/log.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F can have.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// The first two are prefixes and cover everything below them; the last must match whole, so
// "/api/v1/backtests/7" is not an analysis path.
bool is_analysis_path(std::string_view path) {
  return path.starts_with("/api/v1/ai/") || path.starts_with("/api/v1/ea/") || path == "/api/v1/backtests/analyze";
}

// Does the steps that can fail and report as text before the App exists, since a constructor could
// not return an error.
db::Expected<std::unique_ptr<App>> App::create(Config config, std::shared_ptr<Clock> clock,
                                               std::unique_ptr<db::Pool> pool, std::shared_ptr<db::Notifier> notifier) {
  // sodium_init returns 1 when the library was already started, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
  {
    // The block ends the lease before the pool is moved into the App.
    auto c = pool->lease();
    if (auto r = store::migrate(*c); !r) return std::unexpected("database schema: " + r.error());
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<App>(new App(std::move(config), std::move(clock), std::move(pool), std::move(notifier)));
}

// Handlers keep a reference to m_services, so it must be built before the routes are added and
// stay at the same address; the App is therefore handed out by pointer.
App::App(Config config, std::shared_ptr<Clock> clock, std::unique_ptr<db::Pool> pool,
         std::shared_ptr<db::Notifier> notifier)
    : m_services(std::move(config), std::move(clock), std::move(pool), std::move(notifier)) {
  add_auth_routes(m_router, m_services);
  add_task_routes(m_router, m_services);
  add_result_routes(m_router, m_services);
  add_schedule_routes(m_router, m_services);
  add_template_routes(m_router, m_services);
  add_analysis_routes(m_router, m_services);
  add_update_routes(m_router, m_services);
}

// A matched route's own limit comes first. When the router gives no options, an analysis path
// still gets the analysis bound, and everything else, undecodable paths included, gets 1 MiB (1 <<
// 20 bytes).
std::size_t App::body_limit(std::string_view method, std::string_view target) const {
  auto path = http::decode_path(target);
  if (!path) return 1 << 20;
  auto m = m_router.find(method, *path);
  if (m.options) return m.options->body_limit;
  if (is_analysis_path(*path)) return m_services.config.analysis.max_request_bytes;
  return 1 << 20;
}

http::RouteOptions App::route_options(std::string_view method, std::string_view target) const {
  http::RouteOptions out{.auth = false, .found = false};
  if (auto path = http::decode_path(target))
    if (auto m = m_router.find(method, *path); m.options) out = *m.options;
  // With no route matched the defaults go back: no sign-in asked for, and found = false tells the
  // caller why.
  if (!out.found) return out;
  out.body_limit = body_limit(method, target);
  return out;
}

// Turns whatever dispatch throws into a reply. The CORS headers are added after that, so a browser
// page can read error replies too.
http::Response App::handle(const http::Request& request) {
  http::Response response;
  const std::string origin = request.header("origin");
  const bool origin_ok = !origin.empty() && origin_allowed(m_services.config.allow_origins, origin);
  // A preflight is answered here for any path, without routing or sign-in, as browsers send it
  // without the Authorization header. An origin that is not allowed also gets 204, but without the
  // headers that would permit the request.
  if (request.method == "OPTIONS") {
    response.status = 204;
    response.content_type.clear();
    if (origin_ok) {
      response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
      response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization, Idempotency-Key");
      response.headers.emplace_back("Access-Control-Max-Age", "600");
    }
  } else {
    try {
      response = dispatch(request);
    } catch (const ApiError& e) {
      response = http::error(e);
    } catch (const std::exception& e) {
      // The cause goes to the log only; the client gets a fixed text, as the exception may hold
      // internal details.
      log::record(log::Level::error, log::target::cloud, "request {} {} failed: {}", request.method,
                  http::decode_path(request.target).value_or("?"), e.what());
      response = http::error(500, "internal server error");
    }
  }
  if (origin_ok) {
    // The origin itself is returned, not a wildcard, so Vary tells caches to keep the replies for
    // different origins apart.
    response.headers.emplace_back("Access-Control-Allow-Origin", origin);
    response.headers.emplace_back("Vary", "Origin");
  }
  return response;
}

// Routing comes before authentication: an unknown path is 404 and a wrong method 405, with or
// without a token.
http::Response App::dispatch(const http::Request& request) {
  auto path = http::decode_path(request.target);
  if (!path) throw ApiError{400, "malformed request path"};
  auto match = m_router.find(request.method, *path);
  if (!match.handler) {
    // An empty list means that no method is served on this path; otherwise the path exists and the
    // reply is 405.
    if (match.allowed.empty()) throw ApiError{404, "no such endpoint: " + *path};
    // Built and returned rather than thrown, because the Allow header, such as "GET, POST", has to
    // be added to it.
    auto r = http::error(405, "method " + request.method + " is not allowed on " + *path);
    std::string allow;
    for (auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  // The user id starts at 0, meaning nobody is signed in, and is set only on routes that require
  // sign-in.
  Context ctx{request, match.params, 0, *path, http::decode_query(request.target), std::nullopt};
  // libpq takes text as C strings: a NUL would cut a value short, so none goes further.
  if (path->find('\0') != std::string::npos) throw ApiError{400, "the request path must not contain NUL characters"};
  for (const auto& [k, v] : ctx.query)
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos)
      throw ApiError{400, "query parameter " + k.substr(0, k.find('\0')) + " must not contain NUL characters"};
  if (match.options->auth) {
    auto user = authenticate(request);
    if (!user) throw ApiError{401, "not signed in, or the access token is invalid or expired"};
    ctx.user_id = *user;
  }
  // Replies are stored per signed-in user, so on public routes, where the id is still 0, an
  // Idempotency-Key has no effect and the handler runs directly.
  if (request.method == "POST" && ctx.user_id && !request.header("idempotency-key").empty())
    return run_idempotent(m_services, ctx, *match.handler);
  return match.handler->run(ctx);
}

std::optional<std::int64_t> App::authenticate(const http::Request& request) {
  // "Bearer " is 7 characters, so 8 is the shortest header that holds any token. The scheme is
  // compared without regard to case, the token is passed on unchanged.
  auto header = request.header("authorization");
  if (header.size() < 8 || lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
  return user_for_token(std::string_view(header).substr(7));
}

std::optional<std::int64_t> App::user_for_token(std::string_view token) {
  auto t = token_info(token);
  if (!t) return std::nullopt;
  return t->user_id;
}

}  // namespace quorvex::cloud
