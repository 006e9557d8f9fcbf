// Core of the cloud API: route table, CORS, authentication, idempotent POSTs and the
// account endpoints.
#include "cloud/api/app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "cloud/net/signout.hpp"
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
// A key claimed by a long-running request (analysis) that never stored its reply (the server
// stopped in between) is free again after this long.
constexpr std::int64_t idempotency_pending_window = 600;
constexpr std::size_t mail_queue_bound = 100;
// Reset mails waiting that one client address asked for.
constexpr std::size_t mail_queue_per_address = 5;

// Throttle bounds: failures per user name, per client address across names, failed reset
// codes per address across accounts, and registrations per address (a bucket of this many,
// one more every registration_refill seconds).
constexpr int sign_in_name_failures = 5;
constexpr int sign_in_address_failures = 100;
constexpr int reset_address_failures = 20;
constexpr int registration_burst = 60;
constexpr std::int64_t registration_refill = 60;

// The request's transaction on this thread (see App::Unit).
struct Current {
  const void* app = nullptr;
  db::Connection* connection = nullptr;
  int depth = 0;
  std::vector<std::pair<std::int64_t, std::string>> pending;  // notifications held for the commit
};
thread_local Current current;

void refuse_nul(const json& v, const std::string& where) {
  auto name = [&](const std::string& key) { return where.empty() ? key : where + "." + key; };
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
      throw ApiError{400, (where.empty() ? std::string("a text") : where) + " must not contain NUL characters"};
  } else if (v.is_object()) {
    for (auto& [k, item] : v.items()) {
      if (k.find('\0') != std::string::npos) throw ApiError{400, "a field name must not contain NUL characters"};
      refuse_nul(item, name(k));
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) refuse_nul(v[i], where + "[" + std::to_string(i) + "]");
  }
}

std::int64_t query_number(const std::map<std::string, std::string>& q, const char* name, std::int64_t fallback,
                          std::int64_t lo, std::int64_t hi) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return fallback;
  const auto& v = it->second;
  if (v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos || std::stoll(v) < lo)
    throw ApiError{400, std::string(name) + " must be a whole number of at least " + std::to_string(lo)};
  return std::min<std::int64_t>(std::stoll(v), hi);
}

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

std::string stored_json(const json& value, std::string_view field, std::size_t max_bytes) {
  auto text = dump_json(value);
  if (text.size() > max_bytes)
    throw ApiError{413, std::string(field) + " is too large: at most " + std::to_string(max_bytes) + " bytes"};
  return text;
}

json App::Context::body() const {
  auto v = http::parse_object_body(request.body);
  refuse_nul(v, "");
  return v;
}

App::Page App::page_of(const Context& ctx, std::int64_t default_limit, std::int64_t max_limit) {
  return Page{query_number(ctx.query, "limit", default_limit, 1, max_limit),
              query_number(ctx.query, "offset", 0, 0, 1'000'000'000)};
}

http::Response App::paged(json items, std::int64_t total, const Page& page) {
  json body = {{"code", 200},    {"message", "ok"},     {"detail", nullptr},    {"data", std::move(items)},
               {"total", total}, {"limit", page.limit}, {"offset", page.offset}};
  http::Response r;
  r.body = dump_json(body);
  return r;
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
  if (const char* f = std::getenv("QUORVEX_CLOUD_FAULT")) m_fault = f;
  if (!m_config.dev && !m_config.mail_command.empty()) {
    m_mail_thread = std::thread([this] {
      std::unique_lock lock(m_mail_mutex);
      for (;;) {
        m_mail_cv.wait(lock, [this] { return m_mail_stop || !m_mail.empty(); });
        if (m_mail.empty()) return;
        auto mail = std::move(m_mail.front());
        m_mail.pop_front();
        lock.unlock();
        run_mail(mail.email, mail.code);
        lock.lock();
      }
    });
  }
}

// Mail still queued is sent before the server ends.
App::~App() {
  if (m_mail_thread.joinable()) {
    {
      std::lock_guard lock(m_mail_mutex);
      m_mail_stop = true;
    }
    m_mail_cv.notify_all();
    m_mail_thread.join();
  }
}

void App::add_routes() {
  // Routes open to anyone take small bodies: a head without a token reserves nothing.
  constexpr std::size_t public_body = 8 * 1024;
  http::RouteOptions pub{.auth = false, .body_limit = public_body};
  http::RouteOptions pub_hashing{.auth = false, .body_limit = public_body, .hashing = true};
  http::RouteOptions sign_up{.auth = false, .body_limit = public_body, .hashing = true, .yields = true};
  http::RouteOptions hashing{.hashing = true};
  http::RouteOptions analysis_opts{.analysis = true};
#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
  analysis_opts.body_limit = m_config.analysis.max_request_bytes;
#endif
  auto& r = m_router;
  const std::string v1 = "/api/v1";
  r.add("GET", v1 + "/health", &App::health, pub);
  r.add("POST", v1 + "/auth/register", &App::register_user, sign_up);
  r.add("POST", v1 + "/auth/login", &App::login, pub_hashing);
  r.add("POST", v1 + "/auth/refresh", &App::refresh, pub);
  r.add("POST", v1 + "/auth/logout", &App::logout, pub);
  r.add("POST", v1 + "/auth/forgot-password", &App::forgot_password, pub);
  r.add("POST", v1 + "/auth/reset-password", &App::reset_password, pub_hashing);
  r.add("GET", v1 + "/auth/me", &App::me);
  r.add("POST", v1 + "/auth/change-password", &App::change_password, hashing);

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

http::RouteOptions App::route_options(std::string_view method, std::string_view target) const {
  http::RouteOptions out{.auth = false, .found = false};
  if (auto path = http::decode_path(target))
    if (auto m = m_router.find(method, *path); m.options) out = *m.options;
  if (!out.found) return out;
  out.body_limit = body_limit(method, target);
  return out;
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
  if (request.method == "POST" && ctx.user_id && !request.header("idempotency-key").empty()) {
    if (*match.handler == &App::change_password) check_password_change(ctx);
    return with_idempotency(ctx, *match.handler);
  }
  return (this->**match.handler)(ctx);
}

// The reply of an idempotent POST is stored in the transaction of the writes it answers, so a
// crash leaves either both (a retry replays the reply) or neither (a retry runs afresh).
// Analysis requests run too long to hold a transaction: their key is claimed first and freed
// again when the reply is never stored.
http::Response App::with_idempotency(Context& ctx, Handler handler) {
  const std::string key = ctx.request.header("idempotency-key");
  if (key.size() > 200) throw ApiError{400, "Idempotency-Key is too long"};
  if (key.find('\0') != std::string::npos) throw ApiError{400, "Idempotency-Key must not contain NUL characters"};
  // The body is part of the request: the same key with another body is refused.
  const std::string fingerprint = ctx.request.method + " " + ctx.path + " " + token_hash(ctx.request.body);
  const bool long_running = is_analysis_path(ctx.path);
  std::optional<Unit> unit;
  if (!long_running) unit.emplace(*this);
  if (auto stored = claim_key(ctx, key, fingerprint)) return std::move(*stored);

  http::Response response;
  try {
    Unit work(*this);  // a refused request's own writes are undone, its reply is kept
    response = (this->*handler)(ctx);
    if (response.status < 500 && !response.file) work.commit();
  } catch (const ApiError& e) {
    response = http::error(e);
  } catch (...) {
    if (long_running) query("DELETE FROM idempotency_keys WHERE user_id = ? AND key = ?", {ctx.user_id, key});
    throw;
  }
  if (response.status >= 500 || response.status == 429 || response.file) {
    // Nothing is stored: a retry runs afresh (the transaction, if any, rolls back); a throttled
    // request, too, is to be tried again later.
    if (long_running) query("DELETE FROM idempotency_keys WHERE user_id = ? AND key = ?", {ctx.user_id, key});
    return response;
  }
  if (m_fault == "after-write") raise(SIGKILL);
  query("UPDATE idempotency_keys SET status = ?, body = ? WHERE user_id = ? AND key = ?",
        {response.status, response.body, ctx.user_id, key});
  if (unit) unit->commit();
  return response;
}

std::optional<http::Response> App::claim_key(const Context& ctx, const std::string& key,
                                             const std::string& fingerprint) {
  const auto now = m_clock->now();
  auto claimed = query(
      "INSERT INTO idempotency_keys (user_id, key, request, status, body, created_at) VALUES (?, ?, ?, 0, NULL, ?) "
      "ON CONFLICT (user_id, key) DO NOTHING",
      {ctx.user_id, key, fingerprint, now});
  if (claimed.affected == 1) return std::nullopt;
  auto existing = query("SELECT request, status, body, created_at FROM idempotency_keys WHERE user_id = ? AND key = ?",
                        {ctx.user_id, key});
  if (existing.empty()) throw ApiError{409, "a request with this Idempotency-Key is still being handled"};
  const auto created = existing.at(0, "created_at").as_int();
  const int status = static_cast<int>(existing.at(0, "status").as_int());
  const bool expired = created <= now - idempotency_window;
  const bool abandoned = status == 0 && created <= now - idempotency_pending_window;
  if (!expired && !abandoned) {
    if (existing.at(0, "request").as_text() != fingerprint)
      throw ApiError{422, "this Idempotency-Key was already used for another request"};
    if (status == 0) throw ApiError{409, "a request with this Idempotency-Key is still being handled"};
    http::Response replay;
    replay.status = status;
    replay.body = existing.at(0, "body").as_text();
    replay.headers.emplace_back("Idempotent-Replayed", "true");
    return replay;
  }
  // A stale record: taken over only if no other request took it over first.
  auto retaken = query(
      "UPDATE idempotency_keys SET request = ?, status = 0, body = NULL, created_at = ? "
      "WHERE user_id = ? AND key = ? AND created_at = ? AND status = ?",
      {fingerprint, now, ctx.user_id, key, created, status});
  if (retaken.affected != 1) throw ApiError{409, "a request with this Idempotency-Key is still being handled"};
  return std::nullopt;
}

namespace {
constexpr int database_retry_after = 5;
// After the database was found out of reach, requests are answered 503 at once for this long
// rather than each waiting out the time-outs; the first after it tries again.
constexpr auto database_pause = std::chrono::seconds(2);

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void App::database_failed(db::Connection& c, const std::string& error) {
  log::record(log::Level::error, log_target, "database: {}", error);
  if (!c.unavailable()) throw ApiError{500, "database error"};
  m_database_away_until = steady_ms() + std::chrono::milliseconds(database_pause).count();
  throw ApiError{503, "the database is not answering; try again shortly", 0, database_retry_after};
}

void App::check_database_reachable() const {
  if (steady_ms() < m_database_away_until.load())
    throw ApiError{503, "the database is not answering; try again shortly", 0, database_retry_after};
}

db::Result App::query(std::string_view sql, const std::vector<db::Value>& params) {
  std::optional<db::Pool::Lease> lease;
  db::Connection* c = current.app == this ? current.connection : nullptr;
  if (!c) {
    check_database_reachable();
    c = &*lease.emplace(m_pool->lease_for(sql));
  }
  auto r = c->execute(sql, params);
  if (!r) database_failed(*c, r.error());
  return std::move(*r);
}

App::Unit::Unit(App& app) : m_app(app) {
  if (current.app == &app && current.connection) {
    m_depth = ++current.depth;
    m_pending_mark = current.pending.size();
    if (!current.connection->execute("SAVEPOINT unit_" + std::to_string(m_depth))) {
      --current.depth;
      m_done = true;
      throw ApiError{500, "database error"};
    }
    return;
  }
  app.check_database_reachable();
  auto& lease = m_lease.emplace(app.m_pool->lease());
  if (auto r = lease->begin(); !r) {
    m_done = true;
    app.database_failed(*lease, r.error());
  }
  current = Current{&app, &*lease, 0, {}};
}

App::Unit::~Unit() {
  if (m_done) return;
  if (m_depth) {
    const auto name = "unit_" + std::to_string(m_depth);
    (void)current.connection->execute("ROLLBACK TO SAVEPOINT " + name);
    (void)current.connection->execute("RELEASE SAVEPOINT " + name);
    current.pending.resize(m_pending_mark);
    --current.depth;
    return;
  }
  (void)current.connection->rollback();
  current = Current{};
}

void App::Unit::commit() {
  m_done = true;
  if (m_depth) {
    auto r = current.connection->execute("RELEASE SAVEPOINT unit_" + std::to_string(m_depth));
    --current.depth;
    if (!r) throw ApiError{500, "database error"};
    return;
  }
  auto r = current.connection->commit();
  auto pending = std::move(current.pending);
  current = Current{};
  if (!r) m_app.database_failed(**m_lease, r.error());
  m_lease.reset();
  for (auto& [user, text] : pending) m_app.m_notifier->publish(user, text);
}

namespace {

// At most `max` bytes of `text`, cut at a character boundary, with "…" when cut.
std::string short_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

constexpr std::size_t note_text_bytes = 200;
constexpr std::size_t note_value_bytes = 4096;

}  // namespace

// A notification carries ids, numbers and short texts: every socket of the user queues it, so
// a long error or a large parameter set would be held once per socket. Longer texts are cut;
// a larger object (best parameters) is left out, and the page reads the task instead.
void App::notify(std::int64_t user_id, std::string_view type, json data, std::string_view message) {
  for (auto it = data.begin(); it != data.end();) {
    if (it->is_string()) {
      *it = short_text(it->get<std::string>(), note_text_bytes);
    } else if (it->is_structured() && dump_json(*it).size() > note_value_bytes) {
      it = data.erase(it);
      continue;
    }
    ++it;
  }
  const std::string text = short_text(message, note_text_bytes);
  if (!data.contains("message")) data["message"] = text;
  json msg = {{"type", type}, {"data", std::move(data)}, {"message", text}};
  if (current.app == this && current.connection)
    current.pending.emplace_back(user_id, dump_json(msg));  // sent once the writes are committed
  else
    m_notifier->publish(user_id, dump_json(msg));
}

std::optional<std::int64_t> App::authenticate(const http::Request& request) {
  auto header = request.header("authorization");
  if (header.size() < 8 || lower(header.substr(0, 7)) != "bearer ") return std::nullopt;
  return user_for_token(std::string_view(header).substr(7));
}

std::optional<std::int64_t> App::user_for_token(std::string_view token) {
  auto t = token_info(token);
  if (!t) return std::nullopt;
  return t->user_id;
}

std::optional<App::TokenInfo> App::token_info(std::string_view token) {
  if (token.empty() || token.size() > 200) return std::nullopt;
  auto r = query(
      "SELECT a.user_id, a.session_id, a.expires_at FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
      "WHERE a.token_hash = ? AND a.revoked = 0 AND s.revoked = 0",
      {token_hash(token)});
  if (r.empty() || r.at(0, "expires_at").as_int() <= m_clock->now()) return std::nullopt;
  return TokenInfo{r.at(0, "user_id").as_int(), r.at(0, "session_id").as_int(), r.at(0, "expires_at").as_int()};
}

// ---- throttling ----

std::optional<std::int64_t> App::begin_attempt(const std::vector<Limit>& limits) {
  std::lock_guard lock(m_throttle_mutex);
  const auto now = m_clock->now();
  if (m_failures.size() > 100000) {  // bound memory under a spray of names
    for (auto it = m_failures.begin(); it != m_failures.end();)
      it = it->second.last < now - 3600 && it->second.in_flight == 0 ? m_failures.erase(it) : std::next(it);
  }
  std::int64_t wait = 0;
  for (const auto& l : limits) {
    auto& f = m_failures[l.key];
    if (f.in_flight == 0 && f.last < now - 3600) f.count = 0;
    // Attempts still being evaluated count as failures, so concurrent ones cannot all pass.
    if (f.count + f.in_flight < l.free_failures) continue;
    if (f.in_flight > 0) {
      wait = std::max<std::int64_t>(wait, 1);
      continue;
    }
    int over = std::min(f.count - l.free_failures, 10);
    std::int64_t left = f.last + std::min<std::int64_t>(std::int64_t{1} << over, 900) - now;
    wait = std::max(wait, left);
  }
  if (wait > 0) return wait;
  for (const auto& l : limits) ++m_failures[l.key].in_flight;
  return std::nullopt;
}

void App::end_attempt(const std::vector<Limit>& limits, bool failed) {
  std::lock_guard lock(m_throttle_mutex);
  const auto now = m_clock->now();
  for (const auto& l : limits) {
    auto it = m_failures.find(l.key);
    if (it == m_failures.end()) continue;
    auto& f = it->second;
    if (f.in_flight > 0) --f.in_flight;
    if (failed) {
      ++f.count;
      f.last = now;
    } else if (f.count == 0 && f.in_flight == 0) {
      m_failures.erase(it);
    }
  }
}

void App::clear_failures(const std::string& key) {
  std::lock_guard lock(m_throttle_mutex);
  auto it = m_failures.find(key);
  if (it == m_failures.end()) return;
  if (it->second.in_flight == 0)
    m_failures.erase(it);
  else
    it->second.count = 0;
}

namespace {
http::Response too_many(std::int64_t wait, const std::string& what) {
  auto r = http::error(429, "too many " + what + "; try again in " + std::to_string(wait) + " seconds",
                       codes::too_many_attempts);
  r.headers.emplace_back("Retry-After", std::to_string(wait));
  return r;
}

// Runs its action when the scope ends, also when a handler throws.
struct Settle {
  std::function<void()> action;
  ~Settle() { action(); }
};
}  // namespace

std::optional<std::int64_t> App::take_token(const std::string& key, int burst, std::int64_t refill) {
  std::lock_guard lock(m_throttle_mutex);
  const auto now = m_clock->now();
  if (m_buckets.size() > 100000) {
    for (auto it = m_buckets.begin(); it != m_buckets.end();)
      it = it->second.last < now - refill * burst ? m_buckets.erase(it) : std::next(it);
  }
  auto [it, fresh] = m_buckets.try_emplace(key, Bucket{burst, now});
  auto& b = it->second;
  if (auto regained = (now - b.last) / refill; regained > 0) {
    b.tokens = static_cast<int>(std::min<std::int64_t>(burst, b.tokens + regained));
    b.last += regained * refill;
  }
  if (b.tokens == burst) b.last = now;
  if (b.tokens == 0) return std::max<std::int64_t>(1, b.last + refill - now);
  --b.tokens;
  return std::nullopt;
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
  // Each registration costs a password hash: one address gets a bucket of them. Taken before
  // the look-up, so that "already registered" cannot be asked of any number of addresses.
  if (auto wait = take_token("g:" + ctx.request.client_address, registration_burst, registration_refill))
    return too_many(*wait, "registrations from this address");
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
  if (!r) {
    // Taken by a registration beside this one, or the database refused the write (a full disk,
    // an outage): only the first is "already registered".
    auto again = c->execute("SELECT username FROM users WHERE username = ? OR email = ?", {username, email});
    if (again && !again->empty())
      throw ApiError{409, "this username or e-mail address is already registered", codes::already_registered};
    log::record(log::Level::error, log_target, "database: {}", r.error());
    throw ApiError{503, "the account could not be stored; try again shortly", 0, 5};
  }
  log::record(log::Level::info, log_target, "registered user {}", username);
  return ok(json{{"id", *r->first_int()}, {"username", username}, {"email", email}, {"created_at", iso_time(now)}},
            "registered");
}

json App::issue_session(std::int64_t user_id, const std::string& username) {
  auto now = m_clock->now();
  auto refresh_token = random_token();
  auto access_token = random_token();
  Unit unit(*this);
  auto s = query(
      "INSERT INTO sessions (user_id, refresh_hash, refresh_expires_at, created_at) VALUES (?, ?, ?, ?) RETURNING id",
      {user_id, token_hash(refresh_token), now + m_config.refresh_ttl, now});
  query("INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) VALUES (?, ?, ?, ?)",
        {token_hash(access_token), *s.first_int(), user_id, now + m_config.access_ttl});
  unit.commit();
  return json{{"access_token", access_token},
              {"refresh_token", refresh_token},
              {"token_type", "bearer"},
              {"expires_in", m_config.access_ttl},
              {"refresh_expires_in", m_config.refresh_ttl},
              {"username", username},
              {"user_id", user_id}};
}

// Failed sign-ins slow down the name tried (keyed on the name exactly as the lookup matches
// it) and, far more loosely, the client address, so one address cannot lock out the others
// behind it but cannot spray passwords across many names either.
http::Response App::login(Context& ctx) {
  auto body = ctx.body();
  auto username = required_string(body, "username", 254);
  auto password = required_string(body, "password", 1024);
  const std::vector<Limit> limits{{"u:" + username, sign_in_name_failures},
                                  {"a:" + ctx.request.client_address, sign_in_address_failures}};
  if (auto wait = begin_attempt(limits)) return too_many(*wait, "failed sign-ins");
  bool failed = false;  // only a wrong password counts, not a database failure
  Settle settle{[&] { end_attempt(limits, failed); }};
  auto u = query("SELECT id, username, password_hash FROM users WHERE username = ?", {username});
  bool good = !u.empty() ? verify_password(u.at(0, "password_hash").as_text(), password)
                         : (verify_password(dummy_hash(), password), false);
  if (!good) {
    failed = true;
    log::record(log::Level::info, log_target, "failed sign-in for {} from {}", username, ctx.request.client_address);
    throw ApiError{400, "incorrect username or password", codes::wrong_credentials};
  }
  clear_failures(limits[0].key);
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
    auto a = query("SELECT session_id, user_id FROM access_tokens WHERE token_hash = ?", {token_hash(t)});
    if (a.empty()) continue;
    query("UPDATE access_tokens SET revoked = 1 WHERE session_id = ?", {a.at(0, "session_id").as_int()});
    query("UPDATE sessions SET revoked = 1 WHERE id = ?", {a.at(0, "session_id").as_int()});
    net::announce_sign_out(*m_notifier, a.at(0, "user_id").as_int(), net::SignOutScope::session,
                           a.at(0, "session_id").as_int());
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

// The checks and both hashes, before any transaction: with an Idempotency-Key the request's
// transaction would otherwise hold SQLite's one writer through them. Wrong current passwords
// are throttled per user as failed sign-ins are, on the same key.
void App::check_password_change(Context& ctx) {
  auto& check = ctx.password_change.emplace();
  try {
    auto body = ctx.body();
    auto old_password = required_string(body, "old_password", 1024);
    auto new_password = required_string(body, "new_password", 1024);
    auto u = query("SELECT username, password_hash FROM users WHERE id = ?", {ctx.user_id});
    if (u.empty()) throw ApiError{401, "the account no longer exists"};
    const std::vector<Limit> limits{{"u:" + u.at(0, "username").as_text(), sign_in_name_failures}};
    if (auto wait = begin_attempt(limits))
      throw ApiError{429, "too many failed password checks; try again in " + std::to_string(*wait) + " seconds",
                     codes::too_many_attempts, static_cast<int>(*wait)};
    bool good = false;
    Settle settle{[&] { end_attempt(limits, !good); }};
    good = verify_password(u.at(0, "password_hash").as_text(), old_password);
    if (!good) {
      log::record(log::Level::info, log_target, "failed password check for user {} from {}", ctx.user_id,
                  ctx.request.client_address);
      throw ApiError{400, "the current password is incorrect", codes::wrong_current_password};
    }
    if (!password_acceptable(new_password))
      throw ApiError{400, std::string("new ") + password_rule, codes::weak_password};
    check.old_hash = u.at(0, "password_hash").as_text();
    check.new_hash = hash_password(new_password);
  } catch (const ApiError& e) {
    check.refusal = e;
  }
}

http::Response App::change_password(Context& ctx) {
  if (!ctx.password_change) check_password_change(ctx);
  const auto& check = *ctx.password_change;
  if (check.refusal) throw *check.refusal;
  // Changed since the check (another change beside this one): the old password was not checked
  // against what is stored now.
  auto u = query("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ? AND password_hash = ?",
                 {check.new_hash, m_clock->now(), ctx.user_id, check.old_hash});
  if (u.affected == 0) throw ApiError{409, "the password was changed meanwhile; try again"};
  // Other sign-ins end; the session making the change stays.
  auto header = ctx.request.header("authorization");
  auto mine = query("SELECT session_id FROM access_tokens WHERE token_hash = ?", {token_hash(header.substr(7))});
  std::int64_t keep = mine.empty() ? 0 : mine.at(0, "session_id").as_int();
  query("UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ?", {ctx.user_id, keep});
  net::announce_sign_out(*m_notifier, ctx.user_id, net::SignOutScope::other_sessions, keep);
  return ok(nullptr, "password changed");
}

http::Response App::forgot_password(Context& ctx) {
  auto body = ctx.body();
  auto email = lower(required_string(body, "email", 254));
  if (!valid_email(email)) throw ApiError{400, "email is not a valid e-mail address"};
  // Room in the mail queue is checked before the address is looked up, so a full queue is
  // said as such, and alike for known and unknown addresses.
  if (m_mail_thread.joinable()) {
    std::lock_guard lock(m_mail_mutex);
    auto mine = std::count_if(m_mail.begin(), m_mail.end(),
                              [&](const Mail& m) { return m.requester == ctx.request.client_address; });
    if (static_cast<std::size_t>(mine) >= mail_queue_per_address)
      throw ApiError{429, "too many reset mails from this address are waiting to be sent; try again shortly",
                     codes::too_many_attempts, 30};
    if (m_mail.size() >= mail_queue_bound)
      throw ApiError{503, "too many reset mails are waiting to be sent; try again shortly", 0, 30};
  }
  auto u = query("SELECT id FROM users WHERE email = ?", {email});
  // The same answer whether or not the address is known, so addresses cannot be probed.
  if (!u.empty()) {
    const std::vector<Limit> limits{{"r:" + email, 3}};
    if (!begin_attempt(limits)) {
      end_attempt(limits, true);
      std::uint32_t n = randombytes_uniform(1000000);
      char code[8];
      std::snprintf(code, sizeof code, "%06u", n);
      auto user_id = u.at(0, "id").as_int();
      query("DELETE FROM reset_codes WHERE user_id = ?", {user_id});
      query("INSERT INTO reset_codes (user_id, code_hash, expires_at, attempts) VALUES (?, ?, ?, 0)",
            {user_id, token_hash(std::to_string(user_id) + ":" + code), m_clock->now() + 900});
      send_reset_code(email, code, ctx.request.client_address);
    }
  }
  return ok(nullptr, "if the address is registered, a reset code has been sent to it");
}

// Queued for the mail thread: the request answers at once, whatever the mail command does.
void App::send_reset_code(const std::string& email, const std::string& code, const std::string& requester) {
  if (m_config.dev) {
    std::fprintf(stderr, "quorvex-cloud: reset code for %s: %s\n", email.c_str(), code.c_str());
    std::fflush(stderr);
    return;
  }
  if (m_config.mail_command.empty()) {
    log::record(log::Level::warn, log_target, "no mail command configured: the reset code for {} was not sent", email);
    return;
  }
  {
    std::lock_guard lock(m_mail_mutex);
    // A newer code replaces the old one, which no longer works: one mail per address waits.
    for (auto& m : m_mail)
      if (m.email == email) {
        m.code = code;
        return;
      }
    if (m_mail.size() < mail_queue_bound) {
      m_mail.push_back(Mail{email, code, requester});
      m_mail_cv.notify_one();
      return;
    }
  }
  log::record(log::Level::warn, log_target, "the mail queue is full: the reset code for {} was not sent", email);
}

void App::run_mail(const std::string& email, const std::string& code) {
  // Everything the child needs is made before the fork: between fork and exec a child of this
  // many-threaded process may only make async-signal-safe calls (setenv's allocation could wait
  // for ever on a lock another thread held at the fork).
  std::vector<std::string> env_texts{"QUORVEX_MAIL_TO=" + email, "QUORVEX_MAIL_SUBJECT=Quorvex password reset code"};
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("QUORVEX_MAIL_TO=") && !entry.starts_with("QUORVEX_MAIL_SUBJECT="))
      env_texts.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string shell = "/bin/sh", name = "sh", flag = "-c", command = m_config.mail_command;
  char* argv[] = {name.data(), flag.data(), command.data(), nullptr};
  // The text goes into the pipe before the fork: a command that ends without reading it (or
  // fails to start) must not leave a write to a pipe without a reader, whose SIGPIPE would end
  // the whole server. It is far below the pipe's capacity, so the write never waits.
  std::string text = "Your Quorvex password reset code is " + code + ".\nIt is valid for 15 minutes.\n";
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(in[0]);
    close(in[1]);
    return;
  }
  close(in[1]);
  pid_t pid = fork();
  if (pid == 0) {
    if (in[0] == 0)
      fcntl(0, F_SETFD, 0);
    else
      dup2(in[0], 0);  // the copy does not close on exec
    execve(shell.c_str(), argv, envp.data());
    _exit(127);
  }
  close(in[0]);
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
  // Wrong codes from one address are bounded across every account it tries.
  const std::vector<Limit> limits{{"p:" + ctx.request.client_address, reset_address_failures}};
  if (auto wait = begin_attempt(limits)) return too_many(*wait, "wrong reset codes");
  bool failed = false;  // only a wrong or dead code counts, not a database failure
  Settle settle{[&] { end_attempt(limits, failed); }};
  auto u = query(
      "SELECT u.id, r.code_hash, r.expires_at, r.attempts FROM users u JOIN reset_codes r ON r.user_id = u.id "
      "WHERE u.email = ?",
      {email});
  const ApiError invalid{400, "the reset code is invalid or expired", codes::invalid_reset_code};
  failed = true;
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
  failed = false;
  query("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
        {hash_password(new_password), m_clock->now(), user_id});
  query("DELETE FROM reset_codes WHERE user_id = ?", {user_id});
  query("UPDATE sessions SET revoked = 1 WHERE user_id = ?", {user_id});
  net::announce_sign_out(*m_notifier, user_id, net::SignOutScope::all_sessions);
  clear_failures("r:" + email);
  return ok(nullptr, "password reset");
}

}  // namespace quorvex::cloud
