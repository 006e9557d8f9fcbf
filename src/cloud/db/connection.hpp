// Storage interface of the cloud server: one SQL connection (SQLite or PostgreSQL behind the
// same calls), a small pool of them, and the cross-instance notifier that carries WebSocket
// messages between server instances sharing one database.
//
// Queries are written once for both dialects: `?` placeholders (the PostgreSQL layer rewrites
// them to $1, $2, ...), `RETURNING id` for new rows, integers for booleans and times (Unix
// seconds), TEXT for JSON. Only schema text may differ per dialect.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvex::cloud::db {

enum class Dialect { sqlite, postgres };

// One parameter or column value. Booleans travel as integers 0/1.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) : m_v(static_cast<std::int64_t>(v)) {}
  Value(bool v) : m_v(std::int64_t{v ? 1 : 0}) {}
  Value(double v) : m_v(v) {}
  Value(std::string v) : m_v(std::move(v)) {}
  Value(std::string_view v) : m_v(std::string(v)) {}
  Value(const char* v) : m_v(std::string(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(m_v); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(m_v); }
  bool is_real() const { return std::holds_alternative<double>(m_v); }
  bool is_text() const { return std::holds_alternative<std::string>(m_v); }
  // Conversions are lenient: PostgreSQL hands every column over as text, so a text column
  // that holds a number converts, and null converts to 0 / "".
  std::int64_t as_int() const;
  double as_real() const;
  std::string as_text() const;
  const auto& raw() const { return m_v; }

 private:
  std::variant<std::monostate, std::int64_t, double, std::string> m_v;
};

struct Result {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::int64_t affected = 0;  // rows changed by INSERT/UPDATE/DELETE

  bool empty() const { return rows.empty(); }
  // Column index by name, or -1.
  int column(std::string_view name) const;
  // Value of `name` in row `row`; a missing column reads as null.
  const Value& at(std::size_t row, std::string_view name) const;
  // First column of the first row (the id of `INSERT ... RETURNING id`), when there is one.
  std::optional<std::int64_t> first_int() const;
};

template <class T>
using Expected = std::expected<T, std::string>;

// How long a statement may take on PostgreSQL before its connection gives it up.
inline constexpr std::chrono::milliseconds statement_deadline{10000};

// Prepared statements a connection keeps, by their text; the server's texts are far fewer. Past
// the bound the cache starts again empty, which only costs the parsing again.
inline constexpr std::size_t statement_cache_limit = 256;

// The hash of a statement text, so the cache is searched with a string_view and no copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Used by one thread at a time (the pool hands each connection to one caller); it keeps the
// statements it has prepared, so running the same text again skips parsing and planning.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Dialect dialect() const = 0;
  // One statement with `?` placeholders bound in order.
  virtual Expected<Result> execute(std::string_view sql, const std::vector<Value>& params = {}) = 0;
  // Several statements without parameters (schema set-up).
  virtual Expected<void> execute_script(std::string_view sql) = 0;
  virtual Expected<void> begin() = 0;
  virtual Expected<void> commit() = 0;
  virtual Expected<void> rollback() = 0;
  // Whether the last failure was the database being out of reach (lost, not answering in
  // time, refusing connections) rather than the statement itself: worth trying again later.
  virtual bool unavailable() const { return false; }
  // How long one statement may take before the connection gives it up (0: no bound);
  // schema migrations lift it.
  virtual void set_statement_deadline(std::chrono::milliseconds) {}
};

// Rolls back unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Connection& c) : m_c(c) { m_ok = c.begin().has_value(); }
  ~Transaction() {
    if (m_ok && !m_done) (void)m_c.rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool started() const { return m_ok; }
  Expected<void> commit() {
    m_done = true;
    return m_c.commit();
  }

 private:
  Connection& m_c;
  bool m_ok = false;
  bool m_done = false;
};

// True for a URL that names a PostgreSQL database ("postgresql://" or "postgres://").
bool is_postgres_url(std::string_view url);

// Opens a connection: a PostgreSQL URL, else a SQLite file path (its folder is created; WAL
// journal, foreign keys on, a busy time-out). Fails with a clear text.
Expected<std::unique_ptr<Connection>> open_connection(const std::string& url);

// How long a caller waits for a pooled PostgreSQL connection while every one is in use (held
// by statements that do not answer, say) before it is told the database is out of reach.
inline constexpr std::chrono::milliseconds lease_wait_limit = statement_deadline;

// A fixed set of connections handed out one caller at a time. On SQLite one connection writes
// (SQLite has a single writer anyway) and the others only read, each on its own WAL snapshot,
// so reads never queue behind a write and never see part of one. On PostgreSQL every
// connection serves both. A caller waits while every fitting connection is in use. On
// PostgreSQL the wait is bounded (lease_wait_limit): past it the lease holds a stand-in whose
// every call fails as the database being out of reach (unavailable()), so callers answer it as
// they answer an outage; leasing itself never fails.
class Pool {
 public:
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<Connection> c, bool reader)
        : m_pool(&pool), m_c(std::move(c)), m_reader(reader) {}
    // A stand-in not taken from the pool and not given back to it.
    explicit Lease(std::unique_ptr<Connection> c) : m_pool(nullptr), m_c(std::move(c)), m_reader(false) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (m_c && m_pool) m_pool->give_back(std::move(m_c), m_reader);
    }
    Connection& operator*() const { return *m_c; }
    Connection* operator->() const { return m_c.get(); }

   private:
    Pool* m_pool;
    std::unique_ptr<Connection> m_c;
    bool m_reader;
  };

  // PostgreSQL: `size` connections to `url`. SQLite: one writer and `size` readers (none for
  // ":memory:", where every connection would be a database of its own).
  static Expected<std::unique_ptr<Pool>> open(const std::string& url, std::size_t size);
  // `writers` must not be empty; without `readers`, reads use the writers.
  explicit Pool(std::vector<std::unique_ptr<Connection>> writers,
                std::vector<std::unique_ptr<Connection>> readers = {});
  // A connection for writes and transactions.
  Lease lease();
  // A connection for statements that only read; a reader when the pool has them.
  Lease read();
  // read() for a statement that only reads (a SELECT), else lease().
  Lease lease_for(std::string_view sql);
  Dialect dialect() const { return m_dialect; }
  // How long lease() and read() wait for a connection (0: without bound); set before use.
  void set_lease_wait(std::chrono::milliseconds wait) { m_lease_wait = wait; }

 private:
  Lease take(bool reader);
  void give_back(std::unique_ptr<Connection> c, bool reader);
  std::mutex m_mutex;
  std::condition_variable m_writer_free;
  std::condition_variable m_reader_free;
  std::vector<std::unique_ptr<Connection>> m_writers;
  std::vector<std::unique_ptr<Connection>> m_readers;
  bool m_has_readers;
  Dialect m_dialect;
  std::chrono::milliseconds m_lease_wait{0};
};

// Whether `sql` is a statement for a reader: it begins with the keyword SELECT (after blanks).
// On SQLite a reader refuses writes, so a SELECT with side effects fails there, never silently.
bool reads_only(std::string_view sql);

// Carries notification texts for a user to every server instance (including this one).
// Callbacks run on an instance-owned thread or inside publish(); they must not block long.
class Notifier {
 public:
  using Callback = std::function<void(std::int64_t user_id, const std::string& text)>;
  virtual ~Notifier() = default;
  virtual void publish(std::int64_t user_id, const std::string& text) = 0;
  virtual void subscribe(Callback callback) = 0;
};

// Delivers within this process: publish() calls every subscriber directly.
class LocalNotifier final : public Notifier {
 public:
  void publish(std::int64_t user_id, const std::string& text) override;
  void subscribe(Callback callback) override;

 private:
  std::mutex m_mutex;
  std::vector<Callback> m_callbacks;
};

// The notifier fitting the database URL: PostgreSQL LISTEN/NOTIFY, else LocalNotifier.
Expected<std::unique_ptr<Notifier>> open_notifier(const std::string& url);

namespace detail {
// single: a connection on its own. writer: the one writing connection of a pool; a thread of
// its own checkpoints the WAL, so commits never wait for that. reader: refuses writes
// (PRAGMA query_only).
enum class SqliteRole { single, writer, reader };
Expected<std::unique_ptr<Connection>> open_sqlite(const std::string& path, SqliteRole role = SqliteRole::single);
// Provided by postgres.cpp.
Expected<std::unique_ptr<Connection>> open_postgres(const std::string& url);
Expected<std::unique_ptr<Notifier>> open_postgres_notifier(const std::string& url);
}  // namespace detail

}  // namespace quorvex::cloud::db
