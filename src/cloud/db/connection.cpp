// Dialect-independent parts of the storage interface: values, results, the pool, opening by
// URL and the in-process notifier.
#include "cloud/db/connection.hpp"

#include <charconv>
#include <cstdlib>

namespace quorvex::cloud::db {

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

double Value::as_real() const {
  if (auto* d = std::get_if<double>(&m_v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&m_v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&m_v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&m_v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&m_v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&m_v)) return std::to_string(*d);
  return {};
}

int Result::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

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

#ifndef QUORVEX_CLOUD_HAVE_POSTGRES
namespace detail {
Expected<std::unique_ptr<Connection>> open_postgres(const std::string&) {
  return std::unexpected(std::string("this server was built without PostgreSQL support; use a SQLite file path"));
}
Expected<std::unique_ptr<Notifier>> open_postgres_notifier(const std::string&) {
  return std::unexpected(std::string("this server was built without PostgreSQL support; use a SQLite file path"));
}
}  // namespace detail
#endif

Expected<std::unique_ptr<Connection>> open_connection(const std::string& url) {
  if (is_postgres_url(url)) return detail::open_postgres(url);
  return detail::open_sqlite(url);
}

Expected<std::unique_ptr<Notifier>> open_notifier(const std::string& url) {
  if (is_postgres_url(url)) return detail::open_postgres_notifier(url);
  return std::unique_ptr<Notifier>(new LocalNotifier());
}

Expected<std::unique_ptr<Pool>> Pool::open(const std::string& url, std::size_t size) {
  if (!is_postgres_url(url)) size = 1;
  std::vector<std::unique_ptr<Connection>> connections;
  for (std::size_t i = 0; i < std::max<std::size_t>(size, 1); ++i) {
    auto c = open_connection(url);
    if (!c) return std::unexpected(c.error());
    connections.push_back(std::move(*c));
  }
  return std::make_unique<Pool>(std::move(connections));
}

Pool::Pool(std::vector<std::unique_ptr<Connection>> connections)
    : m_free(std::move(connections)), m_dialect(m_free.front()->dialect()) {}

Pool::Lease Pool::lease() {
  std::unique_lock lock(m_mutex);
  m_cv.wait(lock, [&] { return !m_free.empty(); });
  auto c = std::move(m_free.back());
  m_free.pop_back();
  return Lease(*this, std::move(c));
}

void Pool::give_back(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(m_mutex);
    m_free.push_back(std::move(c));
  }
  m_cv.notify_one();
}

void LocalNotifier::publish(std::int64_t user_id, const std::string& text) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(m_mutex);
    callbacks = m_callbacks;
  }
  for (auto& cb : callbacks) cb(user_id, text);
}

void LocalNotifier::subscribe(Callback callback) {
  std::lock_guard lock(m_mutex);
  m_callbacks.push_back(std::move(callback));
}

}  // namespace quorvex::cloud::db
