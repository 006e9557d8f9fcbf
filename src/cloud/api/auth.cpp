// Accounts: registration, sign-in, refresh, sign-out, the account, password change and reset.
#include <sodium.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "cloud/api/services.hpp"
#include "cloud/net/signout.hpp"
#include "common/log.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;
using http::ok;
namespace codes = http::codes;

namespace {

// Throttle bounds: failures per user name, per client address across names, failed reset
// codes per address across accounts, and registrations per address (a bucket of this many,
// one more every registration_refill seconds).
constexpr int sign_in_name_failures = 5;
constexpr int sign_in_address_failures = 100;
constexpr int reset_address_failures = 20;
constexpr int registration_burst = 60;
constexpr std::int64_t registration_refill = 60;

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

std::string hash_password(const PasswordCost& cost, const std::string& password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.passes, cost.memory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw ApiError{500, "out of memory while hashing the password"};
  return out;
}

bool verify_password(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// A hash to verify against when the user does not exist, so both cases take as long: one of
// each cost a server in this process hashes at.
const std::string& dummy_hash(const PasswordCost& cost) {
  static std::mutex m;
  static std::map<std::pair<unsigned long long, std::size_t>, std::string> hashes;
  std::lock_guard lock(m);
  auto [it, made] = hashes.try_emplace({cost.passes, cost.memory});
  if (made) it->second = hash_password(cost, "not a real password 0");
  return it->second;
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

http::Response health(Services&, Context&) { return ok(json{{"version", server_version}}); }

http::Response register_user(Services& s, Context& ctx) {
  auto body = ctx.body();
  auto username = required_string(body, "username", 64);
  auto email = lower(required_string(body, "email", 254));
  auto password = required_string(body, "password", 1024);
  if (!valid_username(username)) throw ApiError{400, "username must be 3 to 32 letters, digits, '_', '-' or '.'"};
  if (!valid_email(email)) throw ApiError{400, "email is not a valid e-mail address"};
  if (!password_acceptable(password)) throw ApiError{400, password_rule, codes::weak_password};
  // Each registration costs a password hash: one address gets a bucket of them. Taken before
  // the look-up, so that "already registered" cannot be asked of any number of addresses.
  if (auto wait = s.throttle.take_token("g:" + ctx.request.client_address, registration_burst, registration_refill))
    return too_many(*wait, "registrations from this address");
  auto taken = s.query("SELECT username, email FROM users WHERE username = ? OR email = ?", {username, email});
  if (!taken.empty()) {
    bool name = taken.at(0, "username").as_text() == username;
    throw ApiError{409, name ? "this username is already taken" : "this e-mail address is already registered",
                   codes::already_registered};
  }
  auto now = s.now();
  auto hash = hash_password(s.config.password_cost, password);
  auto c = s.lease();
  auto r = c->execute(
      "INSERT INTO users (username, email, password_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?) RETURNING id",
      {username, email, hash, now, now});
  if (!r) {
    // Taken by a registration beside this one, or the database refused the write (a full disk,
    // an outage): only the first is "already registered".
    auto again = c->execute("SELECT username FROM users WHERE username = ? OR email = ?", {username, email});
    if (again && !again->empty())
      throw ApiError{409, "this username or e-mail address is already registered", codes::already_registered};
    log::record(log::Level::error, log::target::cloud, "database: {}", r.error());
    throw ApiError{503, "the account could not be stored; try again shortly", 0, 5};
  }
  log::record(log::Level::info, log::target::cloud, "registered user {}", username);
  return ok(json{{"id", *r->first_int()}, {"username", username}, {"email", email}, {"created_at", iso_time(now)}},
            "registered");
}

// An account keeps its newest sign-ins up to the bound: those before them end as a sign-out
// ends them (tokens and all), so signing in again and again never locks the account out and
// never grows its sessions without end.
void drop_oldest_sessions(Services& s, std::int64_t user_id) {
  auto cut = s.query("SELECT id FROM sessions WHERE user_id = ? ORDER BY id DESC LIMIT 1 OFFSET ?",
                     {user_id, s.config.max_sessions_per_user});
  if (cut.empty()) return;
  const auto last = cut.at(0, "id").as_int();
  auto dropped = s.query("SELECT id, revoked FROM sessions WHERE user_id = ? AND id <= ?", {user_id, last});
  s.query("DELETE FROM access_tokens WHERE session_id IN (SELECT id FROM sessions WHERE user_id = ? AND id <= ?)",
          {user_id, last});
  s.query("DELETE FROM sessions WHERE user_id = ? AND id <= ?", {user_id, last});
  for (std::size_t i = 0; i < dropped.rows.size(); ++i)
    if (dropped.at(i, "revoked").as_int() == 0)
      net::announce_sign_out(s.notifier(), user_id, net::SignOutScope::session, dropped.at(i, "id").as_int());
}

json issue_session(Services& s, std::int64_t user_id, const std::string& username) {
  auto now = s.now();
  auto refresh_token = random_token();
  auto access_token = random_token();
  Transaction unit(s);
  auto session = s.query(
      "INSERT INTO sessions (user_id, refresh_hash, refresh_expires_at, created_at) VALUES (?, ?, ?, ?) RETURNING id",
      {user_id, token_hash(refresh_token), now + s.config.refresh_ttl, now});
  s.query("INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) VALUES (?, ?, ?, ?)",
          {token_hash(access_token), *session.first_int(), user_id, now + s.config.access_ttl});
  drop_oldest_sessions(s, user_id);
  unit.commit();
  return json{{"access_token", access_token},
              {"refresh_token", refresh_token},
              {"token_type", "bearer"},
              {"expires_in", s.config.access_ttl},
              {"refresh_expires_in", s.config.refresh_ttl},
              {"username", username},
              {"user_id", user_id}};
}

// Failed sign-ins slow down the name tried (keyed on the name exactly as the lookup matches
// it) and, far more loosely, the client address, so one address cannot lock out the others
// behind it but cannot spray passwords across many names either.
http::Response login(Services& s, Context& ctx) {
  auto body = ctx.body();
  auto username = required_string(body, "username", 254);
  auto password = required_string(body, "password", 1024);
  const std::vector<Throttle::Limit> limits{{"u:" + username, sign_in_name_failures},
                                            {"a:" + ctx.request.client_address, sign_in_address_failures}};
  if (auto wait = s.throttle.begin_attempt(limits)) return too_many(*wait, "failed sign-ins");
  bool failed = false;  // only a wrong password counts, not a database failure
  Settle settle{[&] { s.throttle.end_attempt(limits, failed); }};
  auto u = s.query("SELECT id, username, password_hash FROM users WHERE username = ?", {username});
  bool good = !u.empty() ? verify_password(u.at(0, "password_hash").as_text(), password)
                         : (verify_password(dummy_hash(s.config.password_cost), password), false);
  if (!good) {
    failed = true;
    log::record(log::Level::info, log::target::cloud, "failed sign-in for {} from {}", username,
                ctx.request.client_address);
    throw ApiError{400, "incorrect username or password", codes::wrong_credentials};
  }
  s.throttle.clear_failures(limits[0].key);
  return ok(issue_session(s, u.at(0, "id").as_int(), u.at(0, "username").as_text()), "signed in");
}

// Access tokens one sign-in keeps: a refresh past them ends the oldest.
constexpr int session_access_tokens = 8;

http::Response refresh(Services& s, Context& ctx) {
  auto body = ctx.body();
  auto token = required_string(body, "refresh_token", 200);
  auto now = s.now();
  auto session = s.query(
      "SELECT s.id, s.user_id, s.refresh_expires_at, u.username FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.refresh_hash = ? AND s.revoked = 0",
      {token_hash(token)});
  if (session.empty() || session.at(0, "refresh_expires_at").as_int() <= now)
    throw ApiError{401, "the refresh token is invalid or expired"};
  auto access_token = random_token();
  const auto hash = token_hash(access_token);
  const auto session_id = session.at(0, "id").as_int();
  s.query("INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) VALUES (?, ?, ?, ?)",
          {hash, session_id, session.at(0, "user_id").as_int(), now + s.config.access_ttl});
  // A sign-in keeps its newest access tokens, so refreshing again and again stores no more than
  // that; older ones, and those that expired long ago, are of no further use.
  s.query(
      "DELETE FROM access_tokens WHERE session_id = ? AND token_hash <> ? AND (expires_at < ? OR token_hash IN "
      "(SELECT token_hash FROM access_tokens WHERE session_id = ? AND token_hash <> ? "
      "ORDER BY expires_at DESC, token_hash DESC LIMIT 64 OFFSET ?))",
      {session_id, hash, now - 86400, session_id, hash, session_access_tokens - 1});
  return ok(json{{"access_token", access_token},
                 {"refresh_token", token},
                 {"token_type", "bearer"},
                 {"expires_in", s.config.access_ttl},
                 {"username", session.at(0, "username").as_text()}},
            "refreshed");
}

// Ends the session of the access token given (header or body): its access tokens and its
// refresh token stop working. Always succeeds, as the pages ignore the answer.
http::Response logout(Services& s, Context& ctx) {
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
    auto a = s.query("SELECT session_id, user_id FROM access_tokens WHERE token_hash = ?", {token_hash(t)});
    if (a.empty()) continue;
    s.query("UPDATE access_tokens SET revoked = 1 WHERE session_id = ?", {a.at(0, "session_id").as_int()});
    s.query("UPDATE sessions SET revoked = 1 WHERE id = ?", {a.at(0, "session_id").as_int()});
    net::announce_sign_out(s.notifier(), a.at(0, "user_id").as_int(), net::SignOutScope::session,
                           a.at(0, "session_id").as_int());
  }
  return ok(nullptr, "signed out");
}

http::Response me(Services& s, Context& ctx) {
  auto u = s.query("SELECT id, username, email, created_at FROM users WHERE id = ?", {ctx.user_id});
  if (u.empty()) throw ApiError{401, "the account no longer exists"};
  return ok(json{{"id", u.at(0, "id").as_int()},
                 {"username", u.at(0, "username").as_text()},
                 {"email", u.at(0, "email").as_text()},
                 {"created_at", iso_time(u.at(0, "created_at").as_int())}});
}

// The checks and both hashes, before any transaction: with an Idempotency-Key the request's
// transaction would otherwise hold SQLite's one writer through them. Wrong current passwords
// are throttled per user as failed sign-ins are, on the same key.
void check_password_change(Services& s, Context& ctx) {
  auto& check = ctx.password_change.emplace();
  try {
    auto body = ctx.body();
    auto old_password = required_string(body, "old_password", 1024);
    auto new_password = required_string(body, "new_password", 1024);
    auto u = s.query("SELECT username, password_hash FROM users WHERE id = ?", {ctx.user_id});
    if (u.empty()) throw ApiError{401, "the account no longer exists"};
    const std::vector<Throttle::Limit> limits{{"u:" + u.at(0, "username").as_text(), sign_in_name_failures}};
    if (auto wait = s.throttle.begin_attempt(limits))
      throw ApiError{429, "too many failed password checks; try again in " + std::to_string(*wait) + " seconds",
                     codes::too_many_attempts, static_cast<int>(*wait)};
    bool good = false;
    Settle settle{[&] { s.throttle.end_attempt(limits, !good); }};
    good = verify_password(u.at(0, "password_hash").as_text(), old_password);
    if (!good) {
      log::record(log::Level::info, log::target::cloud, "failed password check for user {} from {}", ctx.user_id,
                  ctx.request.client_address);
      throw ApiError{400, "the current password is incorrect", codes::wrong_current_password};
    }
    if (!password_acceptable(new_password))
      throw ApiError{400, std::string("new ") + password_rule, codes::weak_password};
    check.old_hash = u.at(0, "password_hash").as_text();
    check.new_hash = hash_password(s.config.password_cost, new_password);
  } catch (const ApiError& e) {
    check.refusal = e;
  }
}

http::Response change_password(Services& s, Context& ctx) {
  if (!ctx.password_change) check_password_change(s, ctx);
  const auto& check = *ctx.password_change;
  if (check.refusal) throw *check.refusal;
  // Changed since the check (another change beside this one): the old password was not checked
  // against what is stored now.
  auto u = s.query("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ? AND password_hash = ?",
                   {check.new_hash, s.now(), ctx.user_id, check.old_hash});
  if (u.affected == 0) throw ApiError{409, "the password was changed meanwhile; try again"};
  // Other sign-ins end; the session making the change stays.
  auto header = ctx.request.header("authorization");
  auto mine = s.query("SELECT session_id FROM access_tokens WHERE token_hash = ?", {token_hash(header.substr(7))});
  std::int64_t keep = mine.empty() ? 0 : mine.at(0, "session_id").as_int();
  s.query("UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ?", {ctx.user_id, keep});
  net::announce_sign_out(s.notifier(), ctx.user_id, net::SignOutScope::other_sessions, keep);
  return ok(nullptr, "password changed");
}

http::Response forgot_password(Services& s, Context& ctx) {
  auto body = ctx.body();
  auto email = lower(required_string(body, "email", 254));
  if (!valid_email(email)) throw ApiError{400, "email is not a valid e-mail address"};
  // Room in the mail queue is checked before the address is looked up, so a full queue is
  // said as such, and alike for known and unknown addresses.
  s.mail.check_room(ctx.request.client_address);
  auto u = s.query("SELECT id FROM users WHERE email = ?", {email});
  // The same answer whether or not the address is known, so addresses cannot be probed.
  if (!u.empty()) {
    const std::vector<Throttle::Limit> limits{{"r:" + email, 3}};
    if (!s.throttle.begin_attempt(limits)) {
      s.throttle.end_attempt(limits, true);
      std::uint32_t n = randombytes_uniform(1000000);
      char code[8];
      std::snprintf(code, sizeof code, "%06u", n);
      auto user_id = u.at(0, "id").as_int();
      s.query("DELETE FROM reset_codes WHERE user_id = ?", {user_id});
      s.query("INSERT INTO reset_codes (user_id, code_hash, expires_at, attempts) VALUES (?, ?, ?, 0)",
              {user_id, token_hash(std::to_string(user_id) + ":" + code), s.now() + 900});
      s.mail.send_reset_code(email, code, ctx.request.client_address);
    }
  }
  return ok(nullptr, "if the address is registered, a reset code has been sent to it");
}

http::Response reset_password(Services& s, Context& ctx) {
  auto body = ctx.body();
  auto email = lower(required_string(body, "email", 254));
  auto code = required_string(body, "code", 32);
  auto new_password = required_string(body, "new_password", 1024);
  if (!password_acceptable(new_password))
    throw ApiError{400, std::string("new ") + password_rule, codes::weak_password};
  // Wrong codes from one address are bounded across every account it tries.
  const std::vector<Throttle::Limit> limits{{"p:" + ctx.request.client_address, reset_address_failures}};
  if (auto wait = s.throttle.begin_attempt(limits)) return too_many(*wait, "wrong reset codes");
  bool failed = false;  // only a wrong or dead code counts, not a database failure
  Settle settle{[&] { s.throttle.end_attempt(limits, failed); }};
  auto u = s.query(
      "SELECT u.id, r.code_hash, r.expires_at, r.attempts FROM users u JOIN reset_codes r ON r.user_id = u.id "
      "WHERE u.email = ?",
      {email});
  const ApiError invalid{400, "the reset code is invalid or expired", codes::invalid_reset_code};
  failed = true;
  if (u.empty()) throw invalid;
  auto user_id = u.at(0, "id").as_int();
  if (u.at(0, "expires_at").as_int() <= s.now() || u.at(0, "attempts").as_int() >= 5) {
    s.query("DELETE FROM reset_codes WHERE user_id = ?", {user_id});
    throw invalid;
  }
  if (u.at(0, "code_hash").as_text() != token_hash(std::to_string(user_id) + ":" + code)) {
    s.query("UPDATE reset_codes SET attempts = attempts + 1 WHERE user_id = ?", {user_id});
    throw invalid;
  }
  failed = false;
  s.query("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
          {hash_password(s.config.password_cost, new_password), s.now(), user_id});
  s.query("DELETE FROM reset_codes WHERE user_id = ?", {user_id});
  s.query("UPDATE sessions SET revoked = 1 WHERE user_id = ?", {user_id});
  net::announce_sign_out(s.notifier(), user_id, net::SignOutScope::all_sessions);
  s.throttle.clear_failures("r:" + email);
  return ok(nullptr, "password reset");
}

}  // namespace

void add_auth_routes(Router& r, Services& s) {
  const http::RouteOptions pub = public_route;
  http::RouteOptions pub_hashing{.auth = false, .body_limit = public_body, .hashing = true};
  http::RouteOptions sign_up{.auth = false, .body_limit = public_body, .hashing = true, .yields = true};
  http::RouteOptions hashing{.hashing = true};
  auto route = [&s](Handler handler) { return cloud::route(s, handler); };
  const std::string v1 = "/api/v1";
  r.add("GET", v1 + "/health", route(health), pub);
  r.add("POST", v1 + "/auth/register", route(register_user), sign_up);
  r.add("POST", v1 + "/auth/login", route(login), pub_hashing);
  r.add("POST", v1 + "/auth/refresh", route(refresh), pub);
  r.add("POST", v1 + "/auth/logout", route(logout), pub);
  r.add("POST", v1 + "/auth/forgot-password", route(forgot_password), pub);
  r.add("POST", v1 + "/auth/reset-password", route(reset_password), pub_hashing);
  r.add("GET", v1 + "/auth/me", route(me));
  auto change = route(change_password);
  change.prepare = [&s](Context& ctx) { check_password_change(s, ctx); };
  r.add("POST", v1 + "/auth/change-password", std::move(change), hashing);
}

}  // namespace quorvex::cloud
