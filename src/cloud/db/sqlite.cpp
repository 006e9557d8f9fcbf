// SQLite implementation of the storage connection: one file, WAL journal, busy time-out, and
// the prepared statements of the connection kept by their text.
#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "cloud/db/connection.hpp"

namespace quorvex::cloud::db {
namespace {

// WAL frames (pages) after which the writer asks for a checkpoint, SQLite's own default.
constexpr int checkpoint_frames = 1000;

// Copies the WAL back into the database file on a connection and thread of its own, so that a
// commit never waits for that copy and its fsyncs. A passive checkpoint runs beside readers and
// the writer and stops at the oldest snapshot still read.
class Checkpointer {
 public:
  explicit Checkpointer(sqlite3* db) : m_db(db), m_thread([this] { run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_one();
    m_thread.join();
    sqlite3_close_v2(m_db);
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Installed as the writer's WAL hook: called after each commit with the WAL's size.
  static int after_commit(void* self, sqlite3*, const char*, int frames) {
    if (frames >= checkpoint_frames) static_cast<Checkpointer*>(self)->wake();
    return SQLITE_OK;
  }

 private:
  void wake() {
    {
      std::lock_guard lock(m_mutex);
      m_due = true;
    }
    m_cv.notify_one();
  }

  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [&] { return m_due || m_stop; });
      if (m_stop) return;
      m_due = false;
      lock.unlock();
      sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  sqlite3* m_db;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_due = false;
  bool m_stop = false;
  std::thread m_thread;
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : m_db(db) {}
  ~SqliteConnection() override {
    clear_statements();
    sqlite3_close_v2(m_db);
  }

  // From now on the WAL is checkpointed by `checkpointer` instead of inside this connection's
  // commits.
  void hand_checkpoints_to(std::unique_ptr<Checkpointer> checkpointer) {
    m_checkpointer = std::move(checkpointer);
    sqlite3_wal_hook(m_db, &Checkpointer::after_commit, m_checkpointer.get());
  }

  Dialect dialect() const override { return Dialect::sqlite; }

  Expected<Result> execute(std::string_view sql, const std::vector<Value>& params) override {
    auto prepared = statement(sql);
    if (!prepared) return std::unexpected(prepared.error());
    sqlite3_stmt* stmt = *prepared;
    // The statement goes back to the cache reset, so it holds no read snapshot or lock, and
    // with its bindings cleared, so it points into no caller's strings.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != params.size())
      return std::unexpected(std::string("wrong number of query parameters"));
    for (std::size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      const auto& raw = params[i].raw();
      int rc = SQLITE_OK;
      if (auto* v = std::get_if<std::int64_t>(&raw))
        rc = sqlite3_bind_int64(stmt, idx, *v);
      else if (auto* d = std::get_if<double>(&raw))
        rc = sqlite3_bind_double(stmt, idx, *d);
      else if (auto* s = std::get_if<std::string>(&raw))
        rc = sqlite3_bind_text(stmt, idx, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
      else
        rc = sqlite3_bind_null(stmt, idx);
      if (rc != SQLITE_OK) return std::unexpected(error_text());
    }
    Result result;
    int rc = sqlite3_step(stmt);
    // Columns are read after the first step: a statement prepared before a schema change is
    // prepared again there, possibly with other columns.
    int n = sqlite3_column_count(stmt);
    result.columns.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) result.columns.emplace_back(sqlite3_column_name(stmt, c));
    for (; rc != SQLITE_DONE; rc = sqlite3_step(stmt)) {
      if (rc != SQLITE_ROW) return std::unexpected(error_text());
      auto& row = result.rows.emplace_back();
      row.reserve(static_cast<std::size_t>(n));
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER:
            row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
            break;
          case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(stmt, c));
            break;
          case SQLITE_NULL:
            row.emplace_back();
            break;
          default: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            row.emplace_back(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          }
        }
      }
    }
    result.affected = sqlite3_changes(m_db);
    return result;
  }

  Expected<void> execute_script(std::string_view sql) override {
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : "SQLite error";
      sqlite3_free(err);
      return std::unexpected(message);
    }
    return {};
  }

  Expected<void> begin() override { return execute_script("BEGIN IMMEDIATE"); }
  Expected<void> commit() override { return execute_script("COMMIT"); }
  Expected<void> rollback() override { return execute_script("ROLLBACK"); }

 private:
  Expected<sqlite3_stmt*> statement(std::string_view sql) {
    if (auto it = m_statements.find(sql); it != m_statements.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
      return std::unexpected(error_text());
    if (!stmt) return std::unexpected(std::string("empty statement"));
    if (m_statements.size() >= statement_cache_limit) clear_statements();
    m_statements.emplace(std::string(sql), stmt);
    return stmt;
  }

  void clear_statements() {
    for (auto& [text, stmt] : m_statements) sqlite3_finalize(stmt);
    m_statements.clear();
  }

  std::string error_text() const { return sqlite3_errmsg(m_db); }
  std::unique_ptr<Checkpointer> m_checkpointer;  // closed after m_db
  sqlite3* m_db;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> m_statements;
};

// Opens `path` for one thread at a time.
Expected<sqlite3*> open_handle(const std::string& path) {
  sqlite3* db = nullptr;
  // Each connection serves one thread at a time (the pool sees to it), so SQLite's own
  // per-call locking is not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = "cannot open the database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return std::unexpected(message);
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

namespace detail {
Expected<std::unique_ptr<Connection>> open_sqlite(const std::string& path, SqliteRole role) {
  if (path.empty()) return std::unexpected(std::string("empty database path"));
  if (path != ":memory:") {
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("cannot create the database folder " + parent.string() + ": " + ec.message());
  }
  auto db = open_handle(path);
  if (!db) return std::unexpected(db.error());
  auto c = std::make_unique<SqliteConnection>(*db);
  std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;";
  if (role == SqliteRole::reader) pragmas += " PRAGMA query_only=ON;";
  if (auto r = c->execute_script(pragmas); !r)
    return std::unexpected("cannot set up the database " + path + ": " + r.error());
  if (role == SqliteRole::writer && path != ":memory:") {
    auto own = open_handle(path);
    if (!own) return std::unexpected(own.error());
    // A connection checkpoints only once it has opened the WAL, which reading the mode does.
    if (sqlite3_exec(*own, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string message = "cannot set up the database " + path + ": " + sqlite3_errmsg(*own);
      sqlite3_close_v2(*own);
      return std::unexpected(message);
    }
    c->hand_checkpoints_to(std::make_unique<Checkpointer>(*own));
  }
  return std::unique_ptr<Connection>(std::move(c));
}
}  // namespace detail

}  // namespace quorvex::cloud::db
