// Dialect-independent parts of the storage interface: values, results, the pool, opening by
// URL and the in-process notifier.
#include "cloud/db/connection.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace quorvex::cloud::db {

// Reals lose their fraction toward zero (2.9 gives 2). Text is read up to the first character that
// is no digit, so "12abc" gives 12, while text with no leading number or one beyond 64 bits leaves
// the initial 0. Callers who must tell these from a real 0 have to check the type first.
std::int64_t Value::as_int() const {
  if (auto* i = std::get_if<std::int64_t>(&m_v)) return *i;
  if (auto* d = std::get_if<double>(&m_v)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&m_v)) {
    std::int64_t out = 0;
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}

// Integers beyond 2^53 may be rounded, as a double cannot hold each of them exactly.
double Value::as_real() const {
  if (auto* d = std::get_if<double>(&m_v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&m_v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&m_v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

// Null and empty text both come out as ""; is_null() tells them apart.
std::string Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&m_v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&m_v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&m_v)) return std::to_string(*d);
  return {};
}

// Names are compared with case, and of duplicate names the first column wins, so joined columns of
// the same name need aliases.
int Result::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

// The reference points into `rows`, or to the shared null, so it must not be kept past a change to
// this Result or its end.
const Value& Result::at(std::size_t row, std::string_view name) const {
  static const Value null_value;
  int c = column(name);
  if (c < 0 || row >= rows.size()) return null_value;
  return rows[row][static_cast<std::size_t>(c)];
}

std::optional<std::int64_t> Result::first_int() const {
  if (rows.empty() || rows[0].empty() || rows[0][0].is_null()) return std::nullopt;
  return rows[0][0].as_int();
}

bool is_postgres_url(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

Expected<std::unique_ptr<Connection>> open_connection(const std::string& url) {
  if (is_postgres_url(url)) return detail::open_postgres(url);
  return detail::open_sqlite(url);
}

Expected<std::unique_ptr<Notifier>> open_notifier(const std::string& url) {
  if (is_postgres_url(url)) return detail::open_postgres_notifier(url);
  return std::unique_ptr<Notifier>(new LocalNotifier());
}

// With size 4, PostgreSQL gets four writers and a SQLite file one writer plus four readers; a size
// of 0 counts as 1. If one connection fails to open, those already opened are closed with their
// vectors and the error is returned.
Expected<std::unique_ptr<Pool>> Pool::open(const std::string& url, std::size_t size) {
  size = std::max<std::size_t>(size, 1);
  std::vector<std::unique_ptr<Connection>> writers, readers;
  if (is_postgres_url(url)) {
    for (std::size_t i = 0; i < size; ++i) {
      auto c = detail::open_postgres(url);
      if (!c) return std::unexpected(c.error());
      writers.push_back(std::move(*c));
    }
  } else {
    auto w = detail::open_sqlite(url, detail::SqliteRole::writer);
    if (!w) return std::unexpected(w.error());
    writers.push_back(std::move(*w));
    for (std::size_t i = 0; url != ":memory:" && i < size; ++i) {
      auto r = detail::open_sqlite(url, detail::SqliteRole::reader);
      if (!r) return std::unexpected(r.error());
      readers.push_back(std::move(*r));
    }
  }
  auto pool = std::make_unique<Pool>(std::move(writers), std::move(readers));
  if (is_postgres_url(url)) pool->set_lease_wait(lease_wait_limit);
  return pool;
}

// `m_has_readers` is computed from the member, since the parameter has been moved from by then. It
// is stored because `m_readers` also becomes empty when all readers are on loan.
Pool::Pool(std::vector<std::unique_ptr<Connection>> writers, std::vector<std::unique_ptr<Connection>> readers)
    : m_writers(std::move(writers)),
      m_readers(std::move(readers)),
      m_has_readers(!m_readers.empty()),
      m_dialect(m_writers.front()->dialect()) {}

namespace {

// What a lease holds when no connection came free in time: every call fails as an outage.
class NoFreeConnection final : public Connection {
 public:
  explicit NoFreeConnection(Dialect d) : m_dialect(d) {}
  Dialect dialect() const override { return m_dialect; }
  Expected<Result> execute(std::string_view, const std::vector<Value>&) override { return std::unexpected(text()); }
  Expected<void> execute_script(std::string_view) override { return std::unexpected(text()); }
  Expected<void> begin() override { return std::unexpected(text()); }
  Expected<void> commit() override { return std::unexpected(text()); }
  // Succeeds because begin() always fails here, so there is nothing to undo.
  Expected<void> rollback() override { return {}; }
  bool unavailable() const override { return true; }

 private:
  static std::string text() { return "no database connection came free in time"; }
  Dialect m_dialect;
};

}  // namespace

// The predicate is checked under the lock before and after waiting, so a free connection is taken
// at once and a stray wake-up does no harm. The last one returned is handed out first. The lease
// remembers `reader`, which sends the connection back to its own list.
Pool::Lease Pool::take(bool reader) {
  auto& free = reader ? m_readers : m_writers;
  auto& cv = reader ? m_reader_free : m_writer_free;
  std::unique_lock lock(m_mutex);
  auto ready = [&] { return !free.empty(); };
  if (m_lease_wait.count() > 0) {
    if (!cv.wait_for(lock, m_lease_wait, ready)) return Lease(std::make_unique<NoFreeConnection>(m_dialect));
  } else {
    cv.wait(lock, ready);
  }
  auto c = std::move(free.back());
  free.pop_back();
  return Lease(*this, std::move(c), reader);
}

Pool::Lease Pool::lease() { return take(false); }

Pool::Lease Pool::read() { return m_has_readers ? take(true) : take(false); }

// Only the first word counts, so a query starting with WITH goes to a writer even if it merely
// reads.
Pool::Lease Pool::lease_for(std::string_view sql) { return reads_only(sql) ? read() : lease(); }

// The lock is released before notifying, so the woken thread need not wait for it. One returned
// connection can serve one waiter, hence notify_one.
void Pool::give_back(std::unique_ptr<Connection> c, bool reader) {
  {
    std::lock_guard lock(m_mutex);
    (reader ? m_readers : m_writers).push_back(std::move(c));
  }
  (reader ? m_reader_free : m_writer_free).notify_one();
}

// Needs SELECT as a whole word in either case: "select(1)" and a bare "SELECT" pass, "selected"
// does not. A leading SQL comment makes the result false, which leads to a writer.
bool reads_only(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  constexpr std::string_view select = "select";
  if (sql.size() - i < select.size()) return false;
  for (std::size_t k = 0; k < select.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(sql[i + k])) != select[k]) return false;
  char next = sql.size() - i == select.size() ? ' ' : sql[i + select.size()];
  return !std::isalnum(static_cast<unsigned char>(next)) && next != '_';
}

// Callbacks run on a copy, outside the lock, so one may itself subscribe or publish without a
// deadlock. A subscriber added meanwhile gets only later texts.
void LocalNotifier::publish(std::int64_t user_id, const std::string& text) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(m_mutex);
    callbacks = m_callbacks;
  }
  for (auto& cb : callbacks) cb(user_id, text);
}

// There is no way to unsubscribe, so whatever a callback refers to must stay alive as long as
// texts may be published.
void LocalNotifier::subscribe(Callback callback) {
  std::lock_guard lock(m_mutex);
  m_callbacks.push_back(std::move(callback));
}

}  // namespace quorvex::cloud::db
