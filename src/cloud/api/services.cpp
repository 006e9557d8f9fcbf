// The services every area of the API works over: statements and the request's transaction,
// notifications, throttles, the reset-mail queue and the shared reply helpers.
#include "cloud/api/services.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "cloud/analysis/analyzer.hpp"
#include "common/log.hpp"
#include "platform/command.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;

namespace {
// Bounds the waiting mails in memory when the mail command is slower than the requests. The mail
// being sent has already left the queue and isn't counted.
constexpr std::size_t mail_queue_bound = 100;
// Reset mails waiting that one client address asked for.
constexpr std::size_t mail_queue_per_address = 5;

// The request's transaction on this thread (see Transaction).
struct Current {
  // Tells whose transaction is open. query(), notify() and Transaction compare it with their own
  // Services, so a second instance used on the same thread doesn't join a transaction on another
  // database.
  const Services* services = nullptr;
  // Borrowed from the lease held by the outermost Transaction, and null when no transaction is
  // open.
  db::Connection* connection = nullptr;
  // Counts the open savepoints and is 0 in the outermost transaction. It also numbers them:
  // unit_1, then unit_2 inside it.
  int depth = 0;
  std::vector<std::pair<std::int64_t, std::string>> pending;  // notifications held for the commit
};
// Being thread-local, it lets query() find the transaction without a parameter. A transaction's
// statements must therefore run on the thread that opened it; elsewhere they would take a
// connection of their own and commit separately.
thread_local Current current;

// Walks the whole value and carries the path along, so the error names the exact place, such as
// parameters.lots[2]. Keys are checked before they are added to the path, which keeps a NUL out of
// the message.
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

// Treats the two ends of the range differently: below lo is an error, above hi is lowered to hi.
// With limits 1 and 200, limit=500 gives 200 and limit=0 gives 400 Bad Request. At most 12 digits
// reach std::stoll, so it can't overflow, and a minus sign fails the digit test.
std::int64_t query_number(const std::map<std::string, std::string>& q, const char* name, std::int64_t fallback,
                          std::int64_t lo, std::int64_t hi) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return fallback;
  const auto& v = it->second;
  if (v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos || std::stoll(v) < lo)
    throw ApiError{400, std::string(name) + " must be a whole number of at least " + std::to_string(lo)};
  return std::min<std::int64_t>(std::stoll(v), hi);
}

constexpr int database_retry_after = 5;
// After the database was found out of reach, requests are answered 503 at once for this long
// rather than each waiting out the time-outs; the first after it tries again.
constexpr auto database_pause = std::chrono::seconds(2);

// Uses the steady clock so that a change of the system time can neither stretch nor cut short the
// pause after a database failure.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// At most `max` bytes of `text`, cut at a character boundary, with "…" when cut.
std::string short_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx). If a
  // two-byte character occupies bytes 199 and 200 and max is 200, the cut moves to 199 and the
  // character is dropped whole. The ellipsis is added on top of max.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

constexpr std::size_t note_text_bytes = 200;
constexpr std::size_t note_value_bytes = 4096;
}  // namespace

// Formats in UTC, which is why the offset can be fixed text: 0 gives 1970-01-01T00:00:00+00:00.
std::string iso_time(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// The bound applies to the serialised text in bytes, as it will be stored, so escapes and
// multi-byte characters count in full.
std::string stored_json(const json& value, std::string_view field, std::size_t max_bytes) {
  auto text = dump_json(value);
  if (text.size() > max_bytes)
    throw ApiError{413, std::string(field) + " is too large: at most " + std::to_string(max_bytes) + " bytes"};
  return text;
}

json json_text(const db::Value& v, json fallback) {
  if (v.is_null()) return fallback;
  // Parsing with exceptions turned off yields a discarded value for bad text, so one damaged
  // column gives the fallback instead of failing the whole reply.
  auto j = json::parse(v.as_text(), nullptr, false);
  return j.is_discarded() ? fallback : j;
}

// The conversion sits last in the condition, so it runs only on 1 to 18 digits and can't throw.
// Zero is refused as well, and every bad id reads as not found.
std::int64_t id_param(const std::string& text, const char* what) {
  std::int64_t v = 0;
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos ||
      (v = std::stoll(text)) <= 0)
    throw ApiError{404, std::string(what) + " not found"};
  return v;
}

// Unkeyed BLAKE2b with a 32-byte result, written as 64 hex digits plus the closing NUL. The same
// token always gives the same text, so token_info can look it up by equality and the table needs
// no readable token.
std::string token_hash(std::string_view token) {
  unsigned char h[32];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

// Parses the request again on each call, so a handler should keep the result instead of calling it
// per field.
json Context::body() const {
  auto v = http::parse_object_body(request.body);
  refuse_nul(v, "");
  return v;
}

Page page_of(const Context& ctx, std::int64_t default_limit, std::int64_t max_limit) {
  return Page{query_number(ctx.query, "limit", default_limit, 1, max_limit),
              query_number(ctx.query, "offset", 0, 0, 1'000'000'000)};
}

http::Response paged(json items, std::int64_t total, const Page& page) {
  json body = {{"code", 200},    {"message", "ok"},     {"detail", nullptr},    {"data", std::move(items)},
               {"total", total}, {"limit", page.limit}, {"offset", page.offset}};
  http::Response r;
  r.body = dump_json(body);
  return r;
}

PageWriter::PageWriter(const Page& page) : m_page(page) {
  m_reply.body = R"({"code":200,"message":"ok","detail":null,"data":[)";
}

// Returns false once the page is full, and the caller should stop there. The first item is taken
// whatever its size, otherwise one larger than page_bytes could never be listed. Being full is
// final: a smaller item coming later would leave a gap in the order.
bool PageWriter::add(std::string_view item) {
  if (m_full || (m_taken > 0 && m_reply.body.size() + item.size() + 1 > page_bytes)) {
    m_full = true;
    return false;
  }
  if (m_taken) m_reply.body += ',';
  m_reply.body += item;
  ++m_taken;
  return true;
}

// May be called only on a writer being given up, since it moves the reply out. The total comes
// from the caller and may exceed the number of items taken.
http::Response PageWriter::finish(std::int64_t total) && {
  m_reply.body += R"(],"total":)" + std::to_string(total) + R"(,"limit":)" + std::to_string(m_page.limit) +
                  R"(,"offset":)" + std::to_string(m_page.offset) + "}";
  return std::move(m_reply);
}

Route route(Services& services, Handler handler) {
  // Services is captured by reference and so must outlive the router. The two empty members leave
  // the route without a rebuild step.
  return Route{[&services, handler](Context& ctx) { return handler(services, ctx); }, {}, {}};
}

Route route(Services& services, Handler handler, Rebuild rebuild) {
  auto r = route(services, handler);
  r.rebuild = [&services, rebuild](Context& ctx, const json& id) { return rebuild(services, ctx, id); };
  return r;
}

// ---- services ----

Services::Services(Config c, std::shared_ptr<Clock> clock, std::unique_ptr<db::Pool> pool,
                   std::shared_ptr<db::Notifier> notifier)
    : config(std::move(c)),
      throttle(*clock),
      mail(config),
      m_clock(std::move(clock)),
      m_pool(std::move(pool)),
      m_notifier(std::move(notifier)),
      m_analyzer(std::make_unique<analysis::Analyzer>(config.analysis)) {
  if (const char* f = std::getenv("QUORVEX_CLOUD_FAULT")) m_fault = f;
}

// Defined here, where Analyzer is a complete type, because the owning unique_ptr needs that to
// delete it.
Services::~Services() = default;

// Never returns normally; query() relies on this when it reads the result right after the call.
// The database's own message goes to the log only. An unreachable database also starts the pause:
// a failure at 10000 ms turns requests away until 12000 ms.
void Services::database_failed(db::Connection& c, const std::string& error) {
  log::record(log::Level::error, log::target::cloud, "database: {}", error);
  if (!c.unavailable()) throw ApiError{500, "database error"};
  m_database_away_until = steady_ms() + std::chrono::milliseconds(database_pause).count();
  throw ApiError{503, "the database is not answering; try again shortly", 0, database_retry_after};
}

void Services::check_database_reachable() const {
  if (steady_ms() < m_database_away_until.load())
    throw ApiError{503, "the database is not answering; try again shortly", 0, database_retry_after};
}

db::Result Services::query(std::string_view sql, const std::vector<db::Value>& params) {
  std::optional<db::Pool::Lease> lease;
  // Inside a transaction the statement uses that connection, so it sees the uncommitted writes and
  // is undone with them. Otherwise it borrows one chosen for the statement and gives it back on
  // return. The reachability check is skipped in a transaction, which already holds its
  // connection.
  db::Connection* c = current.services == this ? current.connection : nullptr;
  if (!c) {
    check_database_reachable();
    c = &*lease.emplace(m_pool->lease_for(sql));
  }
  auto r = c->execute(sql, params);
  if (!r) database_failed(*c, r.error());
  return std::move(*r);
}

// A notification carries ids, numbers and short texts: every socket of the user queues it, so
// a long error or a large parameter set would be held once per socket. Longer texts are cut;
// a larger object (best parameters) is left out, and the page reads the task instead.
void Services::notify(std::int64_t user_id, std::string_view type, json data, std::string_view message) {
  // erase() returns the next element, so the iterator is advanced only when nothing was removed;
  // stepping on after an erase would skip an entry.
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
  // A message the caller put in data is kept; by now it has been shortened by the loop like any
  // other text.
  if (!data.contains("message")) data["message"] = text;
  json msg = {{"type", type}, {"data", std::move(data)}, {"message", text}};
  if (current.services == this && current.connection)
    current.pending.emplace_back(user_id, dump_json(msg));  // sent once the writes are committed
  else
    m_notifier->publish(user_id, dump_json(msg));
}

// Empty and overlong tokens are refused without asking the database. Revoking a session ends all
// its access tokens through the join, and a token is already expired in the second named by
// expires_at.
std::optional<Services::TokenInfo> Services::token_info(std::string_view token) {
  if (token.empty() || token.size() > 200) return std::nullopt;
  auto r = query(
      "SELECT a.user_id, a.session_id, a.expires_at FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
      "WHERE a.token_hash = ? AND a.revoked = 0 AND s.revoked = 0",
      {token_hash(token)});
  if (r.empty() || r.at(0, "expires_at").as_int() <= now()) return std::nullopt;
  return TokenInfo{r.at(0, "user_id").as_int(), r.at(0, "session_id").as_int(), r.at(0, "expires_at").as_int()};
}

// ---- the transaction ----

Transaction::Transaction(Services& services) : m_services(services) {
  // A transaction within a transaction becomes a savepoint on the same connection, so it can fail
  // alone while the outer one goes on. The mark remembers how many notifications were already
  // waiting.
  if (current.services == &services && current.connection) {
    m_depth = ++current.depth;
    m_pending_mark = current.pending.size();
    if (!current.connection->execute("SAVEPOINT unit_" + std::to_string(m_depth))) {
      // The destructor doesn't run when a constructor throws, so the depth has to be taken back
      // here.
      --current.depth;
      m_done = true;
      throw ApiError{500, "database error"};
    }
    return;
  }
  services.check_database_reachable();
  auto& lease = m_lease.emplace(services.m_pool->lease());
  if (!m_tx.emplace(*lease).started()) {
    m_done = true;
    m_tx.reset();
    // The reason is asked again for the log and the reply: begin() gives it once only.
    services.database_failed(*lease, "could not begin a transaction");
  }
  // Set last, so a failure to borrow or begin leaves the thread without an open transaction.
  current = Current{&services, &*lease, 0, {}};
}

Transaction::~Transaction() {
  if (m_done) return;
  if (m_depth) {
    // Rolling back to a savepoint undoes its writes but keeps it open, hence the release after it.
    // Notifications queued since the mark are dropped with the writes they told of; earlier ones
    // stay.
    const auto name = "unit_" + std::to_string(m_depth);
    (void)current.connection->execute("ROLLBACK TO SAVEPOINT " + name);
    (void)current.connection->execute("RELEASE SAVEPOINT " + name);
    current.pending.resize(m_pending_mark);
    --current.depth;
    return;
  }
  m_tx.reset();  // rolls back
  current = Current{};
}

void Transaction::commit() {
  // Set before anything can fail, so the destructor doesn't roll back or lower the depth a second
  // time when this throws.
  m_done = true;
  // An inner commit only merges its work into the outer transaction. Its notifications keep
  // waiting, because an outer rollback can still undo the writes.
  if (m_depth) {
    auto r = current.connection->execute("RELEASE SAVEPOINT unit_" + std::to_string(m_depth));
    --current.depth;
    if (!r) throw ApiError{500, "database error"};
    return;
  }
  auto r = m_tx->commit();
  m_tx.reset();
  // The shared state is cleared before the result is checked, so a failed commit leaves the thread
  // ready for the next request and its notifications unsent. The lease is kept until then, as
  // database_failed needs the connection, and is given back before publishing.
  auto pending = std::move(current.pending);
  current = Current{};
  if (!r) m_services.database_failed(**m_lease, r.error());
  m_lease.reset();
  for (auto& [user, text] : pending) m_services.notifier().publish(user, text);
}

// ---- throttling ----

std::optional<std::int64_t> Throttle::begin_attempt(const std::vector<Limit>& limits) {
  std::lock_guard lock(m_mutex);
  const auto now = m_clock.now();
  if (m_failures.size() > 100000) {  // bound memory under a spray of names
    for (auto it = m_failures.begin(); it != m_failures.end();)
      it = it->second.last < now - 3600 && it->second.in_flight == 0 ? m_failures.erase(it) : std::next(it);
  }
  std::int64_t wait = 0;
  for (const auto& l : limits) {
    auto& f = m_failures[l.key];
    // An hour without a new failure wipes the count, unless an attempt is still open.
    if (f.in_flight == 0 && f.last < now - 3600) f.count = 0;
    // Attempts still being evaluated count as failures, so concurrent ones cannot all pass.
    if (f.count + f.in_flight < l.free_failures) continue;
    if (f.in_flight > 0) {
      wait = std::max<std::int64_t>(wait, 1);
      continue;
    }
    // The wait doubles with each failure past the free ones. With 5 free, the fifth failure costs
    // 1 second, the eighth 2^3 = 8 and the fifteenth 2^10 = 1024, cut to 900. Capping the exponent
    // at 10 also keeps the shift in range. Time already passed since the last failure is
    // subtracted.
    int over = std::min(f.count - l.free_failures, 10);
    std::int64_t left = f.last + std::min<std::int64_t>(std::int64_t{1} << over, 900) - now;
    wait = std::max(wait, left);
  }
  // No key is marked until all have been checked, so a refused attempt leaves nothing in flight.
  if (wait > 0) return wait;
  for (const auto& l : limits) ++m_failures[l.key].in_flight;
  return std::nullopt;
}

void Throttle::end_attempt(const std::vector<Limit>& limits, bool failed) {
  std::lock_guard lock(m_mutex);
  const auto now = m_clock.now();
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

void Throttle::clear_failures(const std::string& key) {
  std::lock_guard lock(m_mutex);
  auto it = m_failures.find(key);
  if (it == m_failures.end()) return;
  // An entry with open attempts is kept, because end_attempt must still find it to take its mark
  // back.
  if (it->second.in_flight == 0)
    m_failures.erase(it);
  else
    it->second.count = 0;
}

// One token returns every refill seconds, up to burst; refill must be above zero because it is a
// divisor. Returns the seconds until the next token when none is left.
std::optional<std::int64_t> Throttle::take_token(const std::string& key, int burst, std::int64_t refill) {
  std::lock_guard lock(m_mutex);
  const auto now = m_clock.now();
  if (m_buckets.size() > 100000) {
    for (auto it = m_buckets.begin(); it != m_buckets.end();)
      it = it->second.last < now - refill * burst ? m_buckets.erase(it) : std::next(it);
  }
  auto [it, fresh] = m_buckets.try_emplace(key, Bucket{burst, now});
  auto& b = it->second;
  if (auto regained = (now - b.last) / refill; regained > 0) {
    b.tokens = static_cast<int>(std::min<std::int64_t>(burst, b.tokens + regained));
    // Moves on by whole refills only, so part of one isn't lost. With refill 60, last 1000 and now
    // 1130, two tokens return and last becomes 1120, leaving 10 seconds towards the next.
    b.last += regained * refill;
  }
  // A full bucket gains nothing while idle, so its timer starts when a token is next taken.
  if (b.tokens == burst) b.last = now;
  if (b.tokens == 0) return std::max<std::int64_t>(1, b.last + refill - now);
  --b.tokens;
  return std::nullopt;
}

// ---- reset mail ----

Mailer::Mailer(const Config& config) : m_config(config) {
  // Without a thread nothing is ever queued; the other methods test joinable() to learn this.
  if (m_config.dev || m_config.mail_command.empty()) return;
  m_thread = std::thread([this] {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      // Woken with an empty queue means stop was requested. Mails still waiting at shutdown are
      // sent first, so the destructor can block for as long as their commands take.
      if (m_queue.empty()) return;
      auto mail = std::move(m_queue.front());
      m_queue.pop_front();
      // The mail command runs without the lock; otherwise a slow one would hold up every request
      // that queues a mail.
      lock.unlock();
      run(mail.email, mail.code);
      lock.lock();
    }
  });
}

Mailer::~Mailer() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

// Refuses the request before a mail is queued. The limit per address is tested first, so a client
// with 5 waiting gets 429 even when the whole queue is full too.
void Mailer::check_room(const std::string& requester) {
  if (!m_thread.joinable()) return;
  std::lock_guard lock(m_mutex);
  auto mine = std::count_if(m_queue.begin(), m_queue.end(), [&](const Mail& m) { return m.requester == requester; });
  if (static_cast<std::size_t>(mine) >= mail_queue_per_address)
    throw ApiError{429, "too many reset mails from this address are waiting to be sent; try again shortly",
                   http::codes::too_many_attempts, 30};
  if (m_queue.size() >= mail_queue_bound)
    throw ApiError{503, "too many reset mails are waiting to be sent; try again shortly", 0, 30};
}

// Queued for the mail thread: the request answers at once, whatever the mail command does.
void Mailer::send_reset_code(const std::string& email, const std::string& code, const std::string& requester) {
  if (m_config.dev) {
    std::fprintf(stderr, "quorvex-cloud: reset code for %s: %s\n", email.c_str(), code.c_str());
    std::fflush(stderr);
    return;
  }
  if (m_config.mail_command.empty()) {
    log::record(log::Level::warn, log::target::cloud, "no mail command configured: the reset code for {} was not sent",
                email);
    return;
  }
  {
    // The search for a waiting mail comes before the bound, so a newer code still gets in when the
    // queue is full. The bound is tested again here because check_room has let go of the lock
    // since.
    std::lock_guard lock(m_mutex);
    // A newer code replaces the old one, which no longer works: one mail per address waits.
    for (auto& m : m_queue)
      if (m.email == email) {
        m.code = code;
        return;
      }
    if (m_queue.size() < mail_queue_bound) {
      m_queue.push_back(Mail{email, code, requester});
      m_cv.notify_one();
      return;
    }
  }
  log::record(log::Level::warn, log::target::cloud, "the mail queue is full: the reset code for {} was not sent",
              email);
}

void Mailer::run(const std::string& email, const std::string& code) {
  const std::string text = "Your Quorvex password reset code is " + code + ".\nIt is valid for 15 minutes.\n";
  // The recipient and subject are passed beside the command and not pasted into its text, so the
  // shell doesn't parse the address as part of the command. A failure is only logged: the mail
  // isn't queued again.
  auto status = platform::run_with_input(
      {"/bin/sh", "-c", m_config.mail_command},
      {{"QUORVEX_MAIL_TO", email}, {"QUORVEX_MAIL_SUBJECT", "Quorvex password reset code"}}, text);
  if (!status || *status != 0)
    log::record(log::Level::warn, log::target::cloud, "the mail command failed for {}", email);
}

}  // namespace quorvex::cloud
