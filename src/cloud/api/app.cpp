// Core of the cloud API: route table, CORS, authentication, idempotent POSTs and the
// account endpoints.
#include "cloud/api/app.hpp"

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "cloud/store/schema.hpp"
#include "common/log.hpp"

#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
#include "cloud/analysis/analyzer.hpp"
#endif

namespace quorvex::cloud {

using http::ApiError;
using http::json;
using http::ok;
namespace codes = http::codes;

namespace {
constexpr std::string_view log_target = "quorvex::cloud";
constexpr std::int64_t idempotency_window = 24 * 3600;

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

// Tokens carry 256 random bits, so a fast keyed-free hash is enough to store them.
std::string token_hash(std::string_view token) {
  unsigned char h[32];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

// Argon2id, 19 MiB and 2 passes: the interactive floor, so parallel sign-ins stay affordable.
constexpr unsigned long long pw_ops = 2;
constexpr std::size_t pw_mem = 19u << 20;

std::string hash_password(const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), pw_ops, pw_mem, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw ApiError{500, "out of memory while hashing the password"};
  return out;
}

bool verify_password(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// A hash to verify against when the user does not exist, so both cases take as long.
const std::string& dummy_hash() {
  static const std::string h = hash_password("not a real password 0");
  return h;
}

bool password_acceptable(const std::string& p) {
  bool letter = false, digit = false;
  for (unsigned char c : p) {
    if (std::isalpha(c) || c >= 0x80) letter = true;
    if (std::isdigit(c)) digit = true;
  }
  return p.size() >= 8 && p.size() <= 128 && letter && digit;
}
const char* password_rule = "password must be 8 to 128 characters and contain letters and digits";

std::string required_string(const json& body, const char* name, std::size_t max = 1000) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) throw ApiError{400, std::string(name) + " is required"};
  if (!it->is_string()) throw ApiError{400, std::string(name) + " must be a string"};
  auto v = it->get<std::string>();
  if (v.empty()) throw ApiError{400, std::string(name) + " must not be empty"};
  if (v.size() > max) throw ApiError{400, std::string(name) + " is too long"};
  return v;
}

bool valid_username(const std::string& u) {
  if (u.size() < 3 || u.size() > 32) return false;
  for (unsigned char c : u)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

bool valid_email(const std::string& e) {
  auto at = e.find('@');
  if (at == std::string::npos || at == 0 || e.size() > 254 || e.find('@', at + 1) != std::string::npos) return false;
  auto dot = e.find('.', at);
  if (dot == std::string::npos || dot == at + 1 || dot + 1 >= e.size()) return false;
  for (unsigned char c : e)
    if (std::isspace(c) || c < 0x20) return false;
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_analysis_path(std::string_view path) {
  return path.starts_with("/api/v1/ai/") || path.starts_with("/api/v1/ea/") || path == "/api/v1/backtests/analyze";
}
}  // namespace

std::string iso_time(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

db::Expected<std::unique_ptr<App>> App::create(Config config, std::shared_ptr<Clock> clock,
                                               std::unique_ptr<db::Pool> pool, std::shared_ptr<db::Notifier> notifier) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not start"));
  {
    auto c = pool->lease();
    if (auto r = store::migrate(*c); !r) return std::unexpected("database schema: " + r.error());
  }
  return std::unique_ptr<App>(new App(std::move(config), std::move(clock), std::move(pool), std::move(notifier)));
}

App::App(Config config, std::shared_ptr<Clock> clock, std::unique_ptr<db::Pool> pool,
         std::shared_ptr<db::Notifier> notifier)
    : m_config(std::move(config)), m_clock(std::move(clock)), m_pool(std::move(pool)), m_notifier(std::move(notifier)) {
#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
  m_analyzer = std::make_unique<analysis::Analyzer>(m_config.analysis);
#endif
  add_routes();
}

App::~App() = default;

void App::add_routes() {
  http::RouteOptions pub{.auth = false};
  http::RouteOptions analysis_opts;
#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
  analysis_opts.body_limit = m_config.analysis.max_request_bytes;
#endif
  auto& r = m_router;
  const std::string v1 = "/api/v1";
  r.add("GET", v1 + "/health", &App::health, pub);
  r.add("POST", v1 + "/auth/register", &App::register_user, pub);
  r.add("POST", v1 + "/auth/login", &App::login, pub);
  r.add("POST", v1 + "/auth/refresh", &App::refresh, pub);
  r.add("POST", v1 + "/auth/logout", &App::logout, pub);
  r.add("POST", v1 + "/auth/forgot-password", &App::forgot_password, pub);
  r.add("POST", v1 + "/auth/reset-password", &App::reset_password, pub);
  r.add("GET", v1 + "/auth/me", &App::me);
  r.add("POST", v1 + "/auth/change-password", &App::change_password);

  r.add("GET", v1 + "/tasks", &App::list_tasks);
  r.add("POST", v1 + "/tasks", &App::create_task);
  r.add("GET", v1 + "/tasks/{id}", &App::get_task);
  r.add("PATCH", v1 + "/tasks/{id}", &App::update_task);
  r.add("DELETE", v1 + "/tasks/{id}", &App::delete_task);
  r.add("POST", v1 + "/tasks/{id}/start", &App::start_task);
  r.add("POST", v1 + "/tasks/{id}/stop", &App::stop_task);
  r.add("POST", v1 + "/tasks/{id}/retry", &App::retry_task);
  r.add("POST", v1 + "/tasks/{id}/backtest", &App::create_result);
  r.add("POST", v1 + "/tasks/{id}/backtest/{result}", &App::report_result);
  r.add("GET", v1 + "/backtests", &App::list_results);

  r.add("POST", v1 + "/tasks/schedule", &App::create_schedule);
  r.add("GET", v1 + "/tasks/scheduled", &App::list_schedules);
  r.add("DELETE", v1 + "/tasks/scheduled/{id}", &App::delete_schedule);
  r.add("POST", v1 + "/tasks/scheduled/{id}/toggle", &App::toggle_schedule);

  r.add("GET", v1 + "/templates/builtin", &App::builtin_templates);
  r.add("GET", v1 + "/templates/builtin/categories", &App::template_categories);
  r.add("GET", v1 + "/templates", &App::list_templates);
  r.add("POST", v1 + "/templates", &App::create_template);
  r.add("GET", v1 + "/templates/market", &App::market_templates);
  r.add("POST", v1 + "/templates/market/{id}/fork", &App::fork_template);
  r.add("GET", v1 + "/templates/{id}", &App::get_template);
  r.add("DELETE", v1 + "/templates/{id}", &App::delete_template);

  r.add("GET", v1 + "/backtest-models/list", &App::backtest_models);
  r.add("GET", v1 + "/ai/usage", &App::ai_usage);
  r.add("GET", v1 + "/ai/models", &App::ai_models);
  for (const char* p : {"/ai/optimize", "/ai/analyze", "/backtests/analyze", "/ea/analyze-set", "/ea/analyze-trades",
                        "/ea/analyze-strategy", "/ea/replicate", "/ea/analyze-image", "/ea/generate-mql5"})
    r.add("POST", v1 + p, &App::analysis_call, analysis_opts);
  r.add("POST", v1 + "/ea/upload", &App::upload_ea, analysis_opts);

  r.add("GET", "/updates/files/{name}", &App::update_file, pub);
  r.add("GET", "/updates/{target}/{arch}/{version}", &App::update_check, pub);
}

std::size_t App::body_limit(std::string_view method, std::string_view target) const {
  auto path = http::decode_path(target);
  if (!path) return 1 << 20;
  auto m = m_router.find(method, *path);
  if (m.options) return m.options->body_limit;
  if (is_analysis_path(*path)) {
#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
    return m_config.analysis.max_request_bytes;
#endif
  }
  return 1 << 20;
}

http::Response App::handle(const http::Request& request) {
  http::Response response;
  const std::string origin = request.header("origin");
  const bool origin_ok = !origin.empty() && origin_allowed(m_config.allow_origins, origin);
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
      log::record(log::Level::error, log_target, "request {} {} failed: {}", request.method,
                  http::decode_path(request.target).value_or("?"), e.what());
      response = http::error(500, "internal server error");
    }
  }
  if (origin_ok) {
    response.headers.emplace_back("Access-Control-Allow-Origin", origin);
    response.headers.emplace_back("Vary", "Origin");
  }
  return response;
}

http::Response App::dispatch(const http::Request& request) {
  auto path = http::decode_path(request.target);
  if (!path) throw ApiError{400, "malformed request path"};
  auto match = m_router.find(request.method, *path);
  if (!match.handler) {
    if (match.allowed.empty()) throw ApiError{404, "no such endpoint: " + *path};
    auto r = http::error(405, "method " + request.method + " is not allowed on " + *path);
    std::string allow;
    for (auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  Context ctx{request, match.params, 0, *path, http::decode_query(request.target)};
  if (match.options->auth) {
    auto user = authenticate(request);
    if (!user) throw ApiError{401, "not signed in, or the access token is invalid or expired"};
    ctx.user_id = *user;
  }
  if (request.method == "POST" && ctx.user_id && !request.header("idempotency-key").empty())
    return with_idempotency(ctx, *match.handler);
  return (this->**match.handler)(ctx);
}

http::Response App::with_idempotency(Context& ctx, Handler handler) {
  const std::string key = ctx.request.header("idempotency-key");
  if (key.size() > 200) throw ApiError{400, "Idempotency-Key is too long"};
  const std::string fingerprint = ctx.request.method + " " + ctx.path;
  const auto now = m_clock->now();
  auto existing = query("SELECT request, status, body, created_at FROM idempotency_keys WHERE user_id = ? AND key = ?",
                        {ctx.user_id, key});
  if (!existing.empty()) {
    if (existing.at(0, "created_at").as_int() > now - idempotency_window) {
      if (existing.at(0, "request").as_text() != fingerprint)
        throw ApiError{422, "this Idempotency-Key was already used for another request"};
      int status = static_cast<int>(existing.at(0, "status").as_int());
      if (status == 0) throw ApiError{409, "a request with this Idempotency-Key is still being handled"};
      http::Response replay;
      replay.status = status;
      replay.body = existing.at(0, "body").as_text();
      replay.headers.emplace_back("Idempotent-Replayed", "true");
      return replay;
    }
    query("DELETE FROM idempotency_keys WHERE user_id = ? AND key = ?", {ctx.user_id, key});
  }
  {
    auto c = m_pool->lease();
    auto ins = c->execute(
        "INSERT INTO idempotency_keys (user_id, key, request, status, body, created_at) VALUES (?, ?, ?, 0, NULL, ?)",
        {ctx.user_id, key, fingerprint, now});
    if (!ins) throw ApiError{409, "a request with this Idempotency-Key is still being handled"};
  }
  http::Response response;
  try {
    response = (this->*handler)(ctx);
  } catch (const ApiError& e) {
    response = http::error(e);
  } catch (...) {
    query("DELETE FROM idempotency_keys WHERE user_id = ? AND key = ?", {ctx.user_id, key});
    throw;
  }
  if (response.status >= 500 || response.file) {
    query("DELETE FROM idempotency_keys WHERE user_id = ? AND key = ?", {ctx.user_id, key});
  } else {
    query("UPDATE idempotency_keys SET status = ?, body = ? WHERE user_id = ? AND key = ?",
          {response.status, response.body, ctx.user_id, key});
  }
  return response;
}

db::Result App::query(std::string_view sql, const std::vector<db::Value>& params) {
  auto c = m_pool->lease_for(sql);
  auto r = c->execute(sql, params);
  if (!r) {
    log::record(log::Level::error, log_target, "database: {}", r.error());
    throw ApiError{500, "database error"};
  }
  return std::move(*r);
}

void App::notify(std::int64_t user_id, std::string_view type, json data, std::string_view message) {
  if (!data.contains("message")) data["message"] = message;
  json msg = {{"type", type}, {"data", std::move(data)}, {"message", message}};
  m_notifier->publish(user_id, dump_json(msg));
}

std::optional<std::int64_t> App::authenticate(const http::Request& request) {
  auto header = request.header("authorization");
  if (header.size() < 8 || lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
  return user_for_token(std::string_view(header).substr(7));
}

std::optional<std::int64_t> App::user_for_token(std::string_view token) {
  if (token.empty() || token.size() > 200) return std::nullopt;
  auto r = query(
      "SELECT a.user_id, a.expires_at FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
      "WHERE a.token_hash = ? AND a.revoked = 0 AND s.revoked = 0",
      {token_hash(token)});
  if (r.empty() || r.at(0, "expires_at").as_int() <= m_clock->now()) return std::nullopt;
  return r.at(0, "user_id").as_int();
}

// ---- sign-in throttling ----

std::optional<std::int64_t> App::throttled_for(const std::string& key, int free_failures) {
  std::lock_guard lock(m_throttle_mutex);
  auto it = m_failures.find(key);
  if (it == m_failures.end() || it->second.count < free_failures) return std::nullopt;
  int over = std::min(it->second.count - free_failures, 10);
  std::int64_t wait = std::min<std::int64_t>(std::int64_t{1} << over, 900);
  std::int64_t left = it->second.last + wait - m_clock->now();
  if (left > 0) return left;
  return std::nullopt;
}

void App::record_failure(const std::string& key) {
  std::lock_guard lock(m_throttle_mutex);
  auto now = m_clock->now();
  if (m_failures.size() > 100000) {  // bound memory under a spray of names
    for (auto it = m_failures.begin(); it != m_failures.end();)
      it = it->second.last < now - 3600 ? m_failures.erase(it) : std::next(it);
  }
  auto& f = m_failures[key];
  if (f.last < now - 3600) f.count = 0;
  ++f.count;
  f.last = now;
}

void App::clear_failures(const std::string& key) {
  std::lock_guard lock(m_throttle_mutex);
  m_failures.erase(key);
}

// ---- accounts ----

http::Response App::health(Context&) { return ok(json{{"version", server_version}}); }

http::Response App::register_user(Context& ctx) {
  auto body = ctx.body();
  auto username = required_string(body, "username", 64);
  auto email = lower(required_string(body, "email", 254));
  auto password = required_string(body, "password", 1024);
  if (!valid_username(username)) throw ApiError{400, "username must be 3 to 32 letters, digits, '_', '-' or '.'"};
  if (!valid_email(email)) throw ApiError{400, "email is not a valid e-mail address"};
  if (!password_acceptable(password)) throw ApiError{400, password_rule, codes::weak_password};
  auto taken = query("SELECT username, email FROM users WHERE username = ? OR email = ?", {username, email});
  if (!taken.empty()) {
    bool name = taken.at(0, "username").as_text() == username;
    throw ApiError{409, name ? "this username is already taken" : "this e-mail address is already registered",
                   codes::already_registered};
  }
  auto now = m_clock->now();
  auto hash = hash_password(password);
  auto c = m_pool->lease();
  auto r = c->execute(
      "INSERT INTO users (username, email, password_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?) RETURNING id",
      {username, email, hash, now, now});
  if (!r) throw ApiError{409, "this username or e-mail address is already registered", codes::already_registered};
  log::record(log::Level::info, log_target, "registered user {}", username);
  return ok(json{{"id", *r->first_int()}, {"username", username}, {"email", email}, {"created_at", iso_time(now)}},
            "registered");
}

json App::issue_session(std::int64_t user_id, const std::string& username) {
  auto now = m_clock->now();
  auto refresh_token = random_token();
  auto access_token = random_token();
  auto c = m_pool->lease();
  db::Transaction tx(*c);
  auto s = c->execute(
      "INSERT INTO sessions (user_id, refresh_hash, refresh_expires_at, created_at) VALUES (?, ?, ?, ?) RETURNING id",
      {user_id, token_hash(refresh_token), now + m_config.refresh_ttl, now});
  if (!s) throw ApiError{500, "database error"};
  auto a = c->execute("INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) VALUES (?, ?, ?, ?)",
                      {token_hash(access_token), *s->first_int(), user_id, now + m_config.access_ttl});
  if (!a || !tx.commit()) throw ApiError{500, "database error"};
  return json{{"access_token", access_token},
              {"refresh_token", refresh_token},
              {"token_type", "bearer"},
              {"expires_in", m_config.access_ttl},
              {"refresh_expires_in", m_config.refresh_ttl},
              {"username", username},
              {"user_id", user_id}};
}

http::Response App::login(Context& ctx) {
  auto body = ctx.body();
  auto username = required_string(body, "username", 254);
  auto password = required_string(body, "password", 1024);
  const std::string user_key = "u:" + lower(username);
  const std::string addr_key = "a:" + ctx.request.client_address;
  auto wait = throttled_for(user_key, 5);
  if (!wait) wait = throttled_for(addr_key, 20);
  if (wait) {
    auto r = http::error(429, "too many failed sign-ins; try again in " + std::to_string(*wait) + " seconds",
                         codes::too_many_attempts);
    r.headers.emplace_back("Retry-After", std::to_string(*wait));
    return r;
  }
  auto u = query("SELECT id, username, password_hash FROM users WHERE username = ?", {username});
  bool good = !u.empty() ? verify_password(u.at(0, "password_hash").as_text(), password)
                         : (verify_password(dummy_hash(), password), false);
  if (!good) {
    record_failure(user_key);
    record_failure(addr_key);
    log::record(log::Level::info, log_target, "failed sign-in for {} from {}", username, ctx.request.client_address);
    throw ApiError{400, "incorrect username or password", codes::wrong_credentials};
  }
  clear_failures(user_key);
  return ok(issue_session(u.at(0, "id").as_int(), u.at(0, "username").as_text()), "signed in");
}

http::Response App::refresh(Context& ctx) {
  auto body = ctx.body();
  auto token = required_string(body, "refresh_token", 200);
  auto now = m_clock->now();
  auto s = query(
      "SELECT s.id, s.user_id, s.refresh_expires_at, u.username FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.refresh_hash = ? AND s.revoked = 0",
      {token_hash(token)});
  if (s.empty() || s.at(0, "refresh_expires_at").as_int() <= now)
    throw ApiError{401, "the refresh token is invalid or expired"};
  auto access_token = random_token();
  query("INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) VALUES (?, ?, ?, ?)",
        {token_hash(access_token), s.at(0, "id").as_int(), s.at(0, "user_id").as_int(), now + m_config.access_ttl});
  // Access tokens of this session that expired long ago are of no further use.
  query("DELETE FROM access_tokens WHERE session_id = ? AND expires_at < ?", {s.at(0, "id").as_int(), now - 86400});
  return ok(json{{"access_token", access_token},
                 {"refresh_token", token},
                 {"token_type", "bearer"},
                 {"expires_in", m_config.access_ttl},
                 {"username", s.at(0, "username").as_text()}},
            "refreshed");
}

// Ends the session of the access token given (header or body): its access tokens and its
// refresh token stop working. Always succeeds, as the pages ignore the answer.
http::Response App::logout(Context& ctx) {
  std::vector<std::string> tokens;
  auto header = ctx.request.header("authorization");
  if (header.size() > 7 && lower(header.substr(0, 7)) == "bearer ") tokens.push_back(header.substr(7));
  try {
    auto body = ctx.body();
    if (auto it = body.find("access_token"); it != body.end() && it->is_string())
      tokens.push_back(it->get<std::string>());
  } catch (const ApiError&) {
  }
  for (const auto& t : tokens) {
    if (t.empty() || t.size() > 200) continue;
    auto a = query("SELECT session_id FROM access_tokens WHERE token_hash = ?", {token_hash(t)});
    if (a.empty()) continue;
    query("UPDATE access_tokens SET revoked = 1 WHERE session_id = ?", {a.at(0, "session_id").as_int()});
    query("UPDATE sessions SET revoked = 1 WHERE id = ?", {a.at(0, "session_id").as_int()});
  }
  return ok(nullptr, "signed out");
}

http::Response App::me(Context& ctx) {
  auto u = query("SELECT id, username, email, created_at FROM users WHERE id = ?", {ctx.user_id});
  if (u.empty()) throw ApiError{401, "the account no longer exists"};
  return ok(json{{"id", u.at(0, "id").as_int()},
                 {"username", u.at(0, "username").as_text()},
                 {"email", u.at(0, "email").as_text()},
                 {"created_at", iso_time(u.at(0, "created_at").as_int())}});
}

http::Response App::change_password(Context& ctx) {
  auto body = ctx.body();
  auto old_password = required_string(body, "old_password", 1024);
  auto new_password = required_string(body, "new_password", 1024);
  auto u = query("SELECT password_hash FROM users WHERE id = ?", {ctx.user_id});
  if (u.empty() || !verify_password(u.at(0, "password_hash").as_text(), old_password))
    throw ApiError{400, "the current password is incorrect", codes::wrong_current_password};
  if (!password_acceptable(new_password))
    throw ApiError{400, std::string("new ") + password_rule, codes::weak_password};
  query("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
        {hash_password(new_password), m_clock->now(), ctx.user_id});
  // Other sign-ins end; the session making the change stays.
  auto header = ctx.request.header("authorization");
  auto mine = query("SELECT session_id FROM access_tokens WHERE token_hash = ?", {token_hash(header.substr(7))});
  std::int64_t keep = mine.empty() ? 0 : mine.at(0, "session_id").as_int();
  query("UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ?", {ctx.user_id, keep});
  return ok(nullptr, "password changed");
}

http::Response App::forgot_password(Context& ctx) {
  auto body = ctx.body();
  auto email = lower(required_string(body, "email", 254));
  if (!valid_email(email)) throw ApiError{400, "email is not a valid e-mail address"};
  auto u = query("SELECT id FROM users WHERE email = ?", {email});
  // The same answer whether or not the address is known, so addresses cannot be probed.
  if (!u.empty()) {
    auto throttle_key = "r:" + email;
    if (!throttled_for(throttle_key, 3)) {
      record_failure(throttle_key);
      std::uint32_t n = randombytes_uniform(1000000);
      char code[8];
      std::snprintf(code, sizeof code, "%06u", n);
      auto user_id = u.at(0, "id").as_int();
      query("DELETE FROM reset_codes WHERE user_id = ?", {user_id});
      query("INSERT INTO reset_codes (user_id, code_hash, expires_at, attempts) VALUES (?, ?, ?, 0)",
            {user_id, token_hash(std::to_string(user_id) + ":" + code), m_clock->now() + 900});
      send_reset_code(email, code);
    }
  }
  return ok(nullptr, "if the address is registered, a reset code has been sent to it");
}

void App::send_reset_code(const std::string& email, const std::string& code) {
  if (m_config.dev) {
    std::fprintf(stderr, "quorvex-cloud: reset code for %s: %s\n", email.c_str(), code.c_str());
    std::fflush(stderr);
    return;
  }
  if (m_config.mail_command.empty()) {
    log::record(log::Level::warn, log_target, "no mail command configured: the reset code for {} was not sent", email);
    return;
  }
  int in[2];
  if (pipe(in) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    setenv("QUORVEX_MAIL_TO", email.c_str(), 1);
    setenv("QUORVEX_MAIL_SUBJECT", "Quorvex password reset code", 1);
    execl("/bin/sh", "sh", "-c", m_config.mail_command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  if (pid > 0) {
    std::string text = "Your Quorvex password reset code is " + code + ".\nIt is valid for 15 minutes.\n";
    (void)!write(in[1], text.data(), text.size());
  }
  close(in[1]);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      log::record(log::Level::warn, log_target, "the mail command failed for {}", email);
  }
}

http::Response App::reset_password(Context& ctx) {
  auto body = ctx.body();
  auto email = lower(required_string(body, "email", 254));
  auto code = required_string(body, "code", 32);
  auto new_password = required_string(body, "new_password", 1024);
  if (!password_acceptable(new_password))
    throw ApiError{400, std::string("new ") + password_rule, codes::weak_password};
  auto u = query(
      "SELECT u.id, r.code_hash, r.expires_at, r.attempts FROM users u JOIN reset_codes r ON r.user_id = u.id "
      "WHERE u.email = ?",
      {email});
  const ApiError invalid{400, "the reset code is invalid or expired", codes::invalid_reset_code};
  if (u.empty()) throw invalid;
  auto user_id = u.at(0, "id").as_int();
  if (u.at(0, "expires_at").as_int() <= m_clock->now() || u.at(0, "attempts").as_int() >= 5) {
    query("DELETE FROM reset_codes WHERE user_id = ?", {user_id});
    throw invalid;
  }
  if (u.at(0, "code_hash").as_text() != token_hash(std::to_string(user_id) + ":" + code)) {
    query("UPDATE reset_codes SET attempts = attempts + 1 WHERE user_id = ?", {user_id});
    throw invalid;
  }
  query("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
        {hash_password(new_password), m_clock->now(), user_id});
  query("DELETE FROM reset_codes WHERE user_id = ?", {user_id});
  query("UPDATE sessions SET revoked = 1 WHERE user_id = ?", {user_id});
  clear_failures("r:" + email);
  return ok(nullptr, "password reset");
}

}  // namespace quorvex::cloud
