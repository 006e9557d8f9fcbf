// SQLite implementation of the storage connection: one file, WAL journal, busy time-out.
#include <sqlite3.h>

#include <filesystem>

#include "cloud/db/connection.hpp"

namespace quorvex::cloud::db {
namespace {

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : m_db(db) {}
  ~SqliteConnection() override { sqlite3_close_v2(m_db); }

  Dialect dialect() const override { return Dialect::sqlite; }

  Expected<Result> execute(std::string_view sql, const std::vector<Value>& params) override {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      return std::unexpected(error_text());
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{stmt};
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
        rc = sqlite3_bind_text(stmt, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else
        rc = sqlite3_bind_null(stmt, idx);
      if (rc != SQLITE_OK) return std::unexpected(error_text());
    }
    Result result;
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) result.columns.emplace_back(sqlite3_column_name(stmt, c));
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(error_text());
      std::vector<Value> row;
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
      result.rows.push_back(std::move(row));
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
  std::string error_text() const { return sqlite3_errmsg(m_db); }
  sqlite3* m_db;
};

}  // namespace

namespace detail {
Expected<std::unique_ptr<Connection>> open_sqlite(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("empty database path"));
  if (path != ":memory:") {
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("cannot create the database folder " + parent.string() + ": " + ec.message());
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = "cannot open the database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return std::unexpected(message);
  }
  auto c = std::make_unique<SqliteConnection>(db);
  sqlite3_busy_timeout(db, 5000);
  if (auto r = c->execute_script("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"); !r)
    return std::unexpected("cannot set up the database " + path + ": " + r.error());
  return std::unique_ptr<Connection>(std::move(c));
}
}  // namespace detail

}  // namespace quorvex::cloud::db
