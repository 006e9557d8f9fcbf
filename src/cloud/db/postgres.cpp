// PostgreSQL implementation of the storage connection (libpq, parameters as text, one reconnect
// on a lost connection outside transactions) and of the cross-instance notifier (LISTEN/NOTIFY
// on a dedicated connection with its own thread).
#include "cloud/db/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cloud/db/connection.hpp"

namespace quorvex::cloud::db {
namespace detail {

std::string rewrite_placeholders(std::string_view sql, std::size_t& count) {
  std::string out;
  out.reserve(sql.size() + 16);
  count = 0;
  std::size_t i = 0;
  auto copy_until = [&](std::string_view end) {
    auto pos = sql.find(end, i);
    std::size_t stop = pos == std::string_view::npos ? sql.size() : pos + end.size();
    out.append(sql.substr(i, stop - i));
    i = stop;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote inside stays inside; E'' strings also escape with a backslash.
      bool backslash = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      out += c;
      ++i;
      while (i < sql.size()) {
        char d = sql[i];
        out += d;
        ++i;
        if (backslash && d == '\\' && i < sql.size()) {
          out += sql[i++];
        } else if (d == c) {
          if (i < sql.size() && sql[i] == c) {
            out += sql[i++];
          } else {
            break;
          }
        }
      }
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      copy_until("\n");
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      copy_until("*/");
    } else if (c == '$') {
      // $tag$ ... $tag$ (tag empty or an identifier); a $n parameter is not a quote.
      std::size_t j = i + 1;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      bool tag_ok =
          j < sql.size() && sql[j] == '$' && (j == i + 1 || !std::isdigit(static_cast<unsigned char>(sql[i + 1])));
      if (tag_ok) {
        std::string tag(sql.substr(i, j - i + 1));
        out.append(tag);
        i = j + 1;
        copy_until(tag);
      } else {
        out += c;
        ++i;
      }
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++count);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string inline_payload(std::int64_t user_id, std::string_view text) {
  std::string p = "m " + std::to_string(user_id) + " ";
  p.append(text);
  return p;
}

std::string stored_payload(std::int64_t user_id, std::int64_t row_id) {
  return "r " + std::to_string(user_id) + " " + std::to_string(row_id);
}

std::optional<Payload> parse_payload(std::string_view p) {
  if (p.size() < 4 || (p[0] != 'm' && p[0] != 'r') || p[1] != ' ') return std::nullopt;
  Payload out;
  out.stored = p[0] == 'r';
  auto rest = p.substr(2);
  auto space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + space, out.user_id);
  if (ec != std::errc() || ptr != rest.data() + space) return std::nullopt;
  out.text = std::string(rest.substr(space + 1));
  if (out.stored) {
    std::int64_t id = 0;
    auto [p2, ec2] = std::from_chars(out.text.data(), out.text.data() + out.text.size(), id);
    if (ec2 != std::errc() || p2 != out.text.data() + out.text.size() || out.text.empty()) return std::nullopt;
  }
  return out;
}

}  // namespace detail

namespace {

void ignore_notice(void*, const char*) {}

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.starts_with("ERROR:  ")) s.erase(0, 8);
  return s.empty() ? std::string("PostgreSQL error") : s;
}

// Connects; the error text never repeats the URL, which may hold a password. `settings` are
// added to the URL's own "options" (server settings of the session, "-c name=value"); libpq
// keeps them for a reset too.
// A database that stops answering must not hold the server: connecting is bounded, and a TCP
// link whose peer vanished is noticed (keepalives, unacknowledged data). The URL's own values
// of these win, as they come after.
Expected<PGconn*> connect(const std::string& url, const std::string& settings = {}) {
  std::string options = settings;
  if (!settings.empty()) {
    char* error = nullptr;
    if (PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error)) {
      for (auto* o = parsed; o->keyword; ++o)
        if (std::strcmp(o->keyword, "options") == 0 && o->val && *o->val)
          options = std::string(o->val) + " " + settings;
      PQconninfoFree(parsed);
    }
    PQfreemem(error);
  }
  std::vector<const char*> keys{"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                                "keepalives_count", "tcp_user_timeout", "dbname"};
  std::vector<const char*> values{"5", "1", "10", "5", "3", "15000", url.c_str()};
  if (!settings.empty()) {
    keys.push_back("options");
    values.push_back(options.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
  if (!conn) return std::unexpected(std::string("cannot connect to PostgreSQL: out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = "cannot connect to PostgreSQL: " + trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return std::unexpected(message);
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  return conn;
}

struct ResultGuard {
  PGresult* r;
  ~ResultGuard() { PQclear(r); }
};

bool command_ok(PGresult* r) {
  auto s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// Column values in the same C++ types the SQLite layer yields, by the column's type.
Value column_value(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value();
  const char* text = PQgetvalue(r, row, col);
  std::size_t len = static_cast<std::size_t>(PQgetlength(r, row, col));
  switch (PQftype(r, col)) {
    case 16:  // bool
      return Value(std::int64_t{text[0] == 't' ? 1 : 0});
    case 20:    // int8
    case 21:    // int2
    case 23:    // int4
    case 26: {  // oid
      std::int64_t v = 0;
      std::from_chars(text, text + len, v);
      return Value(v);
    }
    case 700:   // float4
    case 701:   // float8
    case 1700:  // numeric
      return Value(std::strtod(text, nullptr));
    default:
      return Value(std::string(text, len));
  }
}

std::optional<std::string> parameter_text(const Value& v) {
  const auto& raw = v.raw();
  if (auto* i = std::get_if<std::int64_t>(&raw)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&raw)) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);  // shortest text that reads back exactly
    return std::string(buf, ec == std::errc() ? end : buf);
  }
  if (auto* s = std::get_if<std::string>(&raw)) return *s;
  return std::nullopt;
}

// The SQLSTATE of a failed result, or "".
std::string_view sql_state(PGresult* r) {
  const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

// Failures of reaching the database rather than of the statement: connection exceptions,
// a server shutting down or starting, too many connections, a statement cancelled (timed out).
bool unreachable_state(std::string_view state) {
  return state.starts_with("08") || state.starts_with("57P") || state == "53300" || state == "57014";
}

class PostgresConnection final : public Connection {
 public:
  PostgresConnection(std::string url, PGconn* conn) : m_url(std::move(url)), m_conn(conn) {}
  ~PostgresConnection() override {
    if (m_conn) PQfinish(m_conn);
  }

  Dialect dialect() const override { return Dialect::postgres; }
  bool unavailable() const override { return m_unavailable; }
  void set_statement_deadline(std::chrono::milliseconds d) override { m_deadline = d; }

  // Each text is prepared once per connection (a named statement) and then only executed.
  Expected<Result> execute(std::string_view sql, const std::vector<Value>& params) override {
    std::vector<std::optional<std::string>> texts;
    texts.reserve(params.size());
    for (const auto& p : params) texts.push_back(parameter_text(p));
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);

    m_unavailable = false;
    for (int attempt = 0;; ++attempt) {
      if (auto r = ensure_connected(); !r) return std::unexpected(r.error());
      auto prepared = statement(sql);
      if (!prepared) {
        if (m_timed_out) return std::unexpected(prepared.error());
        if (PQstatus(m_conn) == CONNECTION_BAD && !m_in_tx && attempt == 0) continue;
        m_unavailable = PQstatus(m_conn) == CONNECTION_BAD;
        return std::unexpected(prepared.error());
      }
      if ((*prepared)->parameters != params.size())
        return std::unexpected(std::string("wrong number of query parameters"));
      PGresult* r = await(PQsendQueryPrepared(m_conn, (*prepared)->name.c_str(), static_cast<int>(values.size()),
                                              values.data(), nullptr, nullptr, 0));
      ResultGuard guard{r};
      if (r && command_ok(r)) return read(r);
      if (m_timed_out) return std::unexpected(std::string("PostgreSQL did not answer in time"));
      std::string message = r ? trimmed(PQresultErrorMessage(r)) : trimmed(PQerrorMessage(m_conn));
      m_unavailable = PQstatus(m_conn) == CONNECTION_BAD || unreachable_state(sql_state(r));
      // A connection lost while idle (a server restart, a dropped link) is opened again and the
      // statement sent once more; inside a transaction the work so far is gone, so that fails.
      if (PQstatus(m_conn) == CONNECTION_BAD && !m_in_tx && attempt == 0) continue;
      // A statement whose tables changed shape since it was prepared ("cached plan must not
      // change result type"), or one dropped by DEALLOCATE, is prepared afresh once.
      auto state = sql_state(r);
      if ((state == "0A000" || state == "26000") && !m_in_tx && attempt == 0) {
        forget(sql);
        continue;
      }
      return std::unexpected(message);
    }
  }

  Expected<void> execute_script(std::string_view sql) override {
    std::string text(sql);
    m_unavailable = false;
    for (int attempt = 0;; ++attempt) {
      if (auto r = ensure_connected(); !r) return r;
      PGresult* r = await(PQsendQuery(m_conn, text.c_str()));
      ResultGuard guard{r};
      if (r && command_ok(r)) return {};
      if (m_timed_out) return std::unexpected(std::string("PostgreSQL did not answer in time"));
      std::string message = r ? trimmed(PQresultErrorMessage(r)) : trimmed(PQerrorMessage(m_conn));
      if (PQstatus(m_conn) == CONNECTION_BAD && !m_in_tx && attempt == 0) continue;
      m_unavailable = PQstatus(m_conn) == CONNECTION_BAD || unreachable_state(sql_state(r));
      return std::unexpected(message);
    }
  }

  Expected<void> begin() override {
    if (auto r = execute_script("BEGIN"); !r) return r;
    m_in_tx = true;
    return {};
  }

  Expected<void> commit() override {
    // COMMIT of a transaction that already failed answers "ROLLBACK" without an error.
    bool failed = m_conn && PQtransactionStatus(m_conn) == PQTRANS_INERROR;
    auto r = execute_script(failed ? "ROLLBACK" : "COMMIT");
    m_in_tx = false;
    if (!r) return r;
    if (failed) return std::unexpected(std::string("the transaction failed and was rolled back"));
    return {};
  }

  Expected<void> rollback() override {
    auto r = execute_script("ROLLBACK");
    m_in_tx = false;
    return r;
  }

 private:
  // Sends went out when `sent`; waits for the whole answer (the last result, or the first
  // error) within the statement deadline. A database that does not answer in time costs this
  // connection: it is closed, and opened again on next use.
  PGresult* await(int sent) {
    m_timed_out = false;
    if (!sent) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + m_deadline;
    PGresult* kept = nullptr;
    for (;;) {
      while (PQisBusy(m_conn)) {
        int wait = -1;
        if (m_deadline.count() > 0) {
          auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd fd{PQsocket(m_conn), POLLIN, 0};
        int n = ::poll(&fd, 1, wait);
        if (n == 0) {
          PQclear(kept);
          give_up();
          return nullptr;
        }
        if ((n < 0 && errno != EINTR) || (n > 0 && !PQconsumeInput(m_conn))) {
          PQclear(kept);
          return nullptr;
        }
      }
      PGresult* r = PQgetResult(m_conn);
      if (!r) return kept;
      if (kept && !command_ok(kept)) {
        PQclear(r);  // the first error is the one to report
        continue;
      }
      PQclear(kept);
      kept = r;
    }
  }

  void give_up() {
    PQfinish(m_conn);
    m_conn = nullptr;
    m_statements.clear();
    m_timed_out = true;
    m_unavailable = true;
  }

  Expected<void> ensure_connected() {
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK) return {};
    if (m_in_tx) {
      m_unavailable = true;
      return std::unexpected(std::string("the connection to PostgreSQL was lost during a transaction"));
    }
    if (!m_conn) {
      auto c = connect(m_url);
      if (!c) {
        m_unavailable = true;
        return std::unexpected(c.error());
      }
      m_conn = *c;
      return {};
    }
    PQreset(m_conn);
    m_statements.clear();  // a new session knows none of them
    if (PQstatus(m_conn) != CONNECTION_OK) {
      m_unavailable = true;
      return std::unexpected("cannot reconnect to PostgreSQL: " + trimmed(PQerrorMessage(m_conn)));
    }
    PQsetNoticeProcessor(m_conn, ignore_notice, nullptr);
    return {};
  }

  struct Prepared {
    std::string name;
    std::size_t parameters = 0;
  };

  Expected<const Prepared*> statement(std::string_view sql) {
    if (auto it = m_statements.find(sql); it != m_statements.end()) return &it->second;
    std::size_t count = 0;
    std::string text = detail::rewrite_placeholders(sql, count);
    if (m_statements.size() >= statement_cache_limit && PQtransactionStatus(m_conn) == PQTRANS_IDLE) {
      PGresult* r = PQexec(m_conn, "DEALLOCATE ALL");
      bool dropped = r && command_ok(r);
      PQclear(r);
      if (dropped) m_statements.clear();
    }
    Prepared p{"q" + std::to_string(++m_prepared_count), count};
    PGresult* r = await(PQsendPrepare(m_conn, p.name.c_str(), text.c_str(), static_cast<int>(count), nullptr));
    ResultGuard guard{r};
    if (m_timed_out) return std::unexpected(std::string("PostgreSQL did not answer in time"));
    if (!r || !command_ok(r))
      return std::unexpected(r ? trimmed(PQresultErrorMessage(r)) : trimmed(PQerrorMessage(m_conn)));
    return &m_statements.emplace(std::string(sql), std::move(p)).first->second;
  }

  void forget(std::string_view sql) {
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) return;
    PGresult* r = PQexec(m_conn, ("DEALLOCATE " + it->second.name).c_str());
    PQclear(r);
    m_statements.erase(it);
  }

  static Result read(PGresult* r) {
    Result result;
    int rows = PQntuples(r);
    int cols = PQnfields(r);
    result.columns.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) result.columns.emplace_back(PQfname(r, c));
    result.rows.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      std::vector<Value> row;
      row.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) row.push_back(column_value(r, i, c));
      result.rows.push_back(std::move(row));
    }
    const char* affected = PQcmdTuples(r);
    if (affected && *affected) std::from_chars(affected, affected + std::strlen(affected), result.affected);
    return result;
  }

  std::string m_url;
  PGconn* m_conn;  // null after a statement timed out, until the next use reconnects
  bool m_in_tx = false;
  bool m_timed_out = false;
  bool m_unavailable = false;
  std::chrono::milliseconds m_deadline = statement_deadline;
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> m_statements;
  std::uint64_t m_prepared_count = 0;
};

// Texts too long for a NOTIFY payload; rows live a few minutes, long enough for every
// instance to read them.
constexpr const char* overflow_table = R"(
CREATE TABLE IF NOT EXISTS notify_overflow (
  id BIGSERIAL PRIMARY KEY, user_id BIGINT NOT NULL, text TEXT NOT NULL, created_at BIGINT NOT NULL))";
constexpr std::int64_t overflow_keep_seconds = 300;
// Serialises the overflow table's creation between instances starting together.
constexpr const char* overflow_lock = "7311420551";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class PostgresNotifier final : public Notifier {
 public:
  static Expected<std::unique_ptr<PostgresNotifier>> open(const std::string& url) {
    // A notification is not kept across a crash anyway, so its commit need not wait for the
    // disk: with fsync on that wait would otherwise bound every instance's notifications.
    auto conn = connect(url, "-c synchronous_commit=off");
    if (!conn) return std::unexpected(conn.error());
    auto publisher = std::unique_ptr<Connection>(new PostgresConnection(url, *conn));
    auto& pub = *publisher;
    if (auto r = pub.execute(std::string("SELECT pg_advisory_lock(") + overflow_lock + ")"); !r)
      return std::unexpected(r.error());
    auto created = pub.execute_script(overflow_table);
    (void)pub.execute(std::string("SELECT pg_advisory_unlock(") + overflow_lock + ")");
    if (!created) return std::unexpected("cannot set up notifications: " + created.error());
    std::unique_ptr<PostgresNotifier> n(new PostgresNotifier(url, std::move(publisher)));
    if (auto r = n->listen(); !r) return std::unexpected(r.error());
    n->m_thread = std::thread([p = n.get()] { p->run(); });
    return n;
  }

  ~PostgresNotifier() override {
    m_stop = true;
    std::uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener) PQfinish(m_listener);
    ::close(m_wake);
  }

  void publish(std::int64_t user_id, const std::string& text) override {
    std::lock_guard lock(m_publish_mutex);
    if (auto r = send(user_id, text); !r) {
      // Without the database this instance still reaches its own sockets.
      report("notification not shared with other instances: " + r.error());
      deliver(user_id, text);
    }
  }

  void subscribe(Callback callback) override {
    std::lock_guard lock(m_callback_mutex);
    m_callbacks.push_back(std::move(callback));
  }

 private:
  PostgresNotifier(std::string url, std::unique_ptr<Connection> publisher)
      : m_url(std::move(url)), m_publisher(std::move(publisher)), m_wake(::eventfd(0, EFD_CLOEXEC)) {}

  Expected<void> send(std::int64_t user_id, const std::string& text) {
    std::string payload = detail::inline_payload(user_id, text);
    if (payload.size() > detail::notify_inline_limit) {
      std::int64_t now = unix_now();
      if (now - m_last_cleanup >= 60) {
        (void)m_publisher->execute("DELETE FROM notify_overflow WHERE created_at < ?", {now - overflow_keep_seconds});
        m_last_cleanup = now;
      }
      auto row =
          m_publisher->execute("INSERT INTO notify_overflow (user_id, text, created_at) VALUES (?, ?, ?) RETURNING id",
                               {user_id, text, now});
      if (!row) return std::unexpected(row.error());
      payload = detail::stored_payload(user_id, row->first_int().value_or(0));
    }
    auto r = m_publisher->execute("SELECT pg_notify(?, ?)", {detail::notify_channel, payload});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Expected<void> listen() {
    auto conn = connect(m_url);
    if (!conn) return std::unexpected(conn.error());
    PGresult* r = PQexec(*conn, (std::string("LISTEN ") + detail::notify_channel).c_str());
    ResultGuard guard{r};
    if (!r || !command_ok(r)) {
      std::string message = "cannot listen for notifications: " + trimmed(PQerrorMessage(*conn));
      PQfinish(*conn);
      return std::unexpected(message);
    }
    if (m_listener) PQfinish(m_listener);
    m_listener = *conn;
    return {};
  }

  // Waits for notifications; a lost connection is opened again every second until it works.
  void run() {
    while (!m_stop) {
      if (!m_listener) {
        if (auto r = listen(); !r) {
          if (wait_wake(1000)) return;
          continue;
        }
        report("listening for notifications again");
      }
      pollfd fds[2] = {{PQsocket(m_listener), POLLIN, 0}, {m_wake, POLLIN, 0}};
      int n = ::poll(fds, 2, 1000);
      if (m_stop) return;
      if (n <= 0) continue;
      if (fds[0].revents && !PQconsumeInput(m_listener)) {
        report("lost the notification connection: " + trimmed(PQerrorMessage(m_listener)));
        PQfinish(m_listener);
        m_listener = nullptr;
        continue;
      }
      while (PGnotify* note = PQnotifies(m_listener)) {
        std::string payload = note->extra ? note->extra : "";
        PQfreemem(note);
        handle(payload);
      }
    }
  }

  void handle(const std::string& raw) {
    auto p = detail::parse_payload(raw);
    if (!p) return;
    if (!p->stored) {
      deliver(p->user_id, p->text);
      return;
    }
    const char* values[] = {p->text.c_str()};
    PGresult* r = PQexecParams(m_listener, "SELECT text FROM notify_overflow WHERE id = $1", 1, nullptr, values,
                               nullptr, nullptr, 0);
    ResultGuard guard{r};
    if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
      deliver(p->user_id, std::string(PQgetvalue(r, 0, 0), static_cast<std::size_t>(PQgetlength(r, 0, 0))));
  }

  void deliver(std::int64_t user_id, const std::string& text) {
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(m_callback_mutex);
      callbacks = m_callbacks;
    }
    for (auto& cb : callbacks) cb(user_id, text);
  }

  // True when woken for shut-down.
  bool wait_wake(int ms) {
    pollfd fd{m_wake, POLLIN, 0};
    ::poll(&fd, 1, ms);
    return m_stop;
  }

  static void report(const std::string& text) { std::fprintf(stderr, "quorvex-cloud: %s\n", text.c_str()); }

  std::string m_url;
  std::mutex m_publish_mutex;
  std::unique_ptr<Connection> m_publisher;
  std::int64_t m_last_cleanup = 0;
  std::mutex m_callback_mutex;
  std::vector<Callback> m_callbacks;
  PGconn* m_listener = nullptr;  // used by the listening thread only, once it runs
  int m_wake;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace

namespace detail {

Expected<std::unique_ptr<Connection>> open_postgres(const std::string& url) {
  auto conn = connect(url);
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<Connection>(new PostgresConnection(url, *conn));
}

Expected<std::unique_ptr<Notifier>> open_postgres_notifier(const std::string& url) {
  auto n = PostgresNotifier::open(url);
  if (!n) return std::unexpected(n.error());
  return std::unique_ptr<Notifier>(std::move(*n));
}

}  // namespace detail
}  // namespace quorvex::cloud::db
