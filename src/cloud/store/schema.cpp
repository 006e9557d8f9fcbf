// Cloud database schema. Times are Unix seconds, booleans 0/1, JSON documents TEXT; only the
// auto-increment key differs between the dialects.
#include "cloud/store/schema.hpp"

#include <string>

namespace quorvex::cloud::store {
namespace {

// "@ID@" becomes the dialect's auto-increment primary key.
constexpr const char* migration_1 = R"(
CREATE TABLE users (
  id @ID@, username TEXT NOT NULL UNIQUE, email TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE TABLE sessions (
  id @ID@, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  refresh_hash TEXT NOT NULL UNIQUE, refresh_expires_at BIGINT NOT NULL, created_at BIGINT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE access_tokens (
  token_hash TEXT PRIMARY KEY, session_id BIGINT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL, expires_at BIGINT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX access_tokens_session ON access_tokens(session_id);
CREATE TABLE reset_codes (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE, code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE tasks (
  id @ID@, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL, description TEXT, ea_name TEXT NOT NULL, ea_file TEXT, symbol TEXT NOT NULL,
  timeframe TEXT NOT NULL, date_from TEXT, date_to TEXT, initial_deposit DOUBLE PRECISION,
  parameters TEXT NOT NULL, param_ranges TEXT NOT NULL, optimization_algorithm TEXT,
  optimization_config TEXT NOT NULL, schedule TEXT, ai_enhanced INTEGER, llm_provider TEXT,
  status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0, current_iteration INTEGER NOT NULL DEFAULT 0,
  total_iterations INTEGER NOT NULL DEFAULT 0, best_profit DOUBLE PRECISION, best_parameters TEXT,
  error_message TEXT, scheduled_task_id BIGINT, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE INDEX tasks_user ON tasks(user_id, id);
CREATE TABLE backtest_results (
  id @ID@, user_id BIGINT NOT NULL, task_id BIGINT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  parameters TEXT NOT NULL, profit DOUBLE PRECISION, profit_percent DOUBLE PRECISION,
  drawdown DOUBLE PRECISION, drawdown_percent DOUBLE PRECISION, win_rate DOUBLE PRECISION,
  total_trades BIGINT, profit_trades BIGINT, loss_trades BIGINT, sharpe_ratio DOUBLE PRECISION,
  profit_factor DOUBLE PRECISION, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE INDEX backtest_results_task ON backtest_results(task_id, id);
CREATE INDEX backtest_results_user ON backtest_results(user_id, id);
CREATE TABLE templates (
  id @ID@, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL, category TEXT NOT NULL, description TEXT NOT NULL, ea_name TEXT NOT NULL,
  symbol TEXT NOT NULL, timeframe TEXT NOT NULL, initial_deposit DOUBLE PRECISION,
  optimization_algorithm TEXT NOT NULL, optimization_config TEXT NOT NULL, param_ranges TEXT NOT NULL,
  tags TEXT NOT NULL, is_public INTEGER NOT NULL DEFAULT 0, download_count BIGINT NOT NULL DEFAULT 0,
  forked_from TEXT, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE INDEX templates_user ON templates(user_id);
CREATE TABLE builtin_downloads (template_id TEXT PRIMARY KEY, download_count BIGINT NOT NULL);
CREATE TABLE scheduled_tasks (
  id @ID@, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL, ea_name TEXT NOT NULL, symbol TEXT NOT NULL, timeframe TEXT NOT NULL,
  date_from TEXT NOT NULL, date_to TEXT NOT NULL, initial_deposit DOUBLE PRECISION NOT NULL,
  parameters TEXT NOT NULL, param_ranges TEXT NOT NULL, optimization_algorithm TEXT NOT NULL,
  schedule_type TEXT NOT NULL, schedule_time TEXT NOT NULL, interval_hours INTEGER,
  day_of_week INTEGER, day_of_month INTEGER, run_at BIGINT, last_run_at BIGINT,
  status TEXT NOT NULL, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE INDEX scheduled_tasks_due ON scheduled_tasks(status, run_at);
CREATE TABLE ai_usage (user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  calls BIGINT NOT NULL DEFAULT 0, tokens BIGINT NOT NULL DEFAULT 0);
CREATE TABLE idempotency_keys (
  user_id BIGINT NOT NULL, key TEXT NOT NULL, request TEXT NOT NULL, status INTEGER NOT NULL,
  body TEXT, created_at BIGINT NOT NULL, PRIMARY KEY (user_id, key));
)";

// The market pages public templates by popularity in SQL.
constexpr const char* migration_2 = R"(
CREATE INDEX templates_public ON templates(is_public, download_count, id);
)";

// Housekeeping finds expired rows through these instead of reading whole tables.
constexpr const char* migration_3 = R"(
CREATE INDEX idempotency_keys_created ON idempotency_keys(created_at);
CREATE INDEX access_tokens_expiry ON access_tokens(expires_at);
CREATE INDEX sessions_expiry ON sessions(refresh_expires_at);
)";

// What each account stores is counted as it is written (see charged_tables): a charge on each
// record and one usage row per user, so a bound is checked without reading the account. An
// idempotency record too large to keep holds what rebuilds its reply instead (`rebuild`).
constexpr const char* migration_4 = R"(
ALTER TABLE tasks ADD COLUMN stored_bytes BIGINT NOT NULL DEFAULT 0;
ALTER TABLE backtest_results ADD COLUMN stored_bytes BIGINT NOT NULL DEFAULT 0;
ALTER TABLE templates ADD COLUMN stored_bytes BIGINT NOT NULL DEFAULT 0;
ALTER TABLE scheduled_tasks ADD COLUMN stored_bytes BIGINT NOT NULL DEFAULT 0;
CREATE TABLE user_usage (user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  records BIGINT NOT NULL DEFAULT 0, bytes BIGINT NOT NULL DEFAULT 0);
ALTER TABLE idempotency_keys ADD COLUMN rebuild TEXT;
)";

// An account's oldest sessions and replay records, dropped past their bounds, are found through
// these (IF NOT EXISTS: a database put back to an older version migrates again).
constexpr const char* migration_5 = R"(
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id, id);
CREATE INDEX IF NOT EXISTS idempotency_keys_user ON idempotency_keys(user_id, created_at, key);
)";

// Records stored before the counting began are charged once, in the migration.
std::string usage_backfill(db::Dialect d) {
  // Builds one script in two halves: an UPDATE per charged table that fills stored_bytes, then a
  // single INSERT that sums those values per user. The UPDATEs must come first, because the INSERT
  // reads the column they fill.
  std::string sql, all;
  for (const auto& t : charged_tables) {
    sql += std::string("UPDATE ") + t.table + " SET stored_bytes = " + stored_bytes_sql(t.table, d) + ";\n";
    // UNION ALL keeps equal rows. Two tasks of one user charged 200 bytes each must count as 2
    // records and 400 bytes, where a plain UNION would merge them into one.
    all += std::string(all.empty() ? "" : " UNION ALL ") + "SELECT user_id, stored_bytes FROM " + t.table;
  }
  // The join leaves out rows whose user no longer exists: backtest_results.user_id has no foreign
  // key, while user_usage.user_id must reference a user. A user without records gets no usage row
  // here.
  return sql +
         "INSERT INTO user_usage (user_id, records, bytes) SELECT c.user_id, COUNT(*), SUM(c.stored_bytes) FROM (" +
         all + ") c JOIN users u ON u.id = c.user_id GROUP BY c.user_id;\n";
}

// Takes the script by value and edits that copy; a script without the marker comes back unchanged.
std::string for_dialect(std::string sql, db::Dialect d) {
  const std::string id = d == db::Dialect::postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
  // The search resumes at the start of the text just inserted, which works because neither
  // replacement contains the marker.
  for (auto pos = sql.find("@ID@"); pos != std::string::npos; pos = sql.find("@ID@", pos)) sql.replace(pos, 4, id);
  return sql;
}

}  // namespace

// Adds one term per column to the fixed overhead. For backtest_results on PostgreSQL the result is
// "128 + COALESCE(octet_length(parameters), 0)". COALESCE matters because one NULL column would
// make the whole sum NULL, which the NOT NULL stored_bytes column refuses.
std::string stored_bytes_sql(std::string_view table, db::Dialect d) {
  std::string out = std::to_string(record_overhead);
  for (const auto& t : charged_tables) {
    // The argument is only compared, so the SQL text holds nothing but names from charged_tables.
    // A table not listed there yields the bare overhead.
    if (table != t.table) continue;
    std::string_view cols = t.columns;
    // Takes one column name off the front of the list per pass, until nothing is left.
    while (!cols.empty()) {
      auto comma = cols.find(',');
      // Without a comma the count is npos, so the last name takes the whole rest.
      auto col = cols.substr(0, comma);
      while (col.starts_with(' ')) col.remove_prefix(1);
      // Bytes, not characters: SQLite's length() counts characters of a text.
      out += d == db::Dialect::postgres ? " + COALESCE(octet_length(" + std::string(col) + "), 0)"
                                        : " + COALESCE(length(CAST(" + std::string(col) + " AS BLOB)), 0)";
      // The last column needs its own case: npos + 1 wraps to 0, so substr would return the same
      // text again and the loop would not end.
      cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 1);
    }
  }
  return out;
}

// The order matters: take the lock, lift the deadline for the wait, and only then read the
// version, so an instance that waited sees what the other one already applied. The guards are
// destroyed in reverse order, so the normal deadline is back in force before the unlock runs.
db::Expected<void> migrate(db::Connection& c) {
  // Server instances starting together on one PostgreSQL database migrate one at a time.
  struct Lock {
    // Stays null on SQLite and when taking the lock failed, so the destructor then does nothing.
    db::Connection* c = nullptr;
    ~Lock() {
      // An advisory lock taken this way belongs to the database session, not to a transaction, so
      // no commit releases it. The key must equal the one used to take it. The result is dropped
      // because a destructor has no way to return it.
      if (c) (void)c->execute("SELECT pg_advisory_unlock(4187203311)");
    }
  } lock;
  // A migration may wait for another instance's, or build an index over a large table.
  struct Unbounded {
    db::Connection& c;
    explicit Unbounded(db::Connection& conn) : c(conn) { c.set_statement_deadline(std::chrono::milliseconds(0)); }
    // Sets the standard deadline, not whatever value the connection had before the call.
    ~Unbounded() { c.set_statement_deadline(db::statement_deadline); }
  } unbounded(c);
  if (c.dialect() == db::Dialect::postgres) {
    if (auto r = c.execute("SELECT pg_advisory_lock(4187203311)"); !r) return std::unexpected(r.error());
    // Set only once the lock is held, so every early return below releases it.
    lock.c = &c;
  }
  if (auto r = c.execute_script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !r) return r;
  auto current = c.execute("SELECT MAX(version) FROM schema_version");
  if (!current) return std::unexpected(current.error());
  // MAX over an empty table is NULL, and the fallback 0 makes a new database start at migration 1.
  int version = static_cast<int>(current->first_int().value_or(0));
  // Checked before any migration runs, so a newer database keeps its tables as they are.
  if (version > schema_version)
    return std::unexpected("the database has schema version " + std::to_string(version) +
                           ", newer than this server's " + std::to_string(schema_version));
  // Entry v - 1 leads to version v, so the order is fixed and the array needs an entry for each
  // number up to schema_version. A new migration goes at the end, together with a higher
  // schema_version.
  const char* migrations[] = {migration_1, migration_2, migration_3, migration_4, migration_5};
  // A database at version 3 runs 4 and 5; one already at schema_version runs none.
  for (int v = version + 1; v <= schema_version; ++v) {
    // One transaction per step keeps finished steps. If migration 5 fails, the database stays at 4
    // and the next start tries 5 again.
    db::Transaction tx(c);
    if (!tx.started()) return std::unexpected(std::string("cannot start the migration"));
    auto script = for_dialect(migrations[v - 1], c.dialect());
    // Appended after the script because the UPDATEs need the columns it adds. The backfill reads
    // the present charged_tables, so a table or column listed there that does not exist at version
    // 4 would make this step fail on older databases.
    if (v == 4) script += usage_backfill(c.dialect());
    if (auto r = c.execute_script(script); !r)
      return std::unexpected("migration " + std::to_string(v) + ": " + r.error());
    // Written in the same transaction as the script, so the recorded version and the tables change
    // together. Each step adds a row, which is why the version is read with MAX.
    if (auto r = c.execute("INSERT INTO schema_version (version) VALUES (?)", {v}); !r)
      return std::unexpected(r.error());
    if (auto r = tx.commit(); !r) return r;
  }
  return {};
}

}  // namespace quorvex::cloud::store
