// Opening the one connection, the poisoning lock, schema set-up with migrations, crash recovery.
#include "db/local_db/database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <vector>

#include "common/log.hpp"
#include "db/local_db/statement.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace quorvex::db::local_db {
namespace {

// Every statement is IF NOT EXISTS, so the batch can run at each start without touching stored
// rows. It also leaves an existing table's columns as they are, which is why added columns need
// the migrations below.
constexpr const char* schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS local_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    cloud_id INTEGER,
    name TEXT NOT NULL,
    description TEXT DEFAULT '',
    ea_name TEXT NOT NULL,
    ea_file TEXT DEFAULT '',
    symbol TEXT NOT NULL,
    timeframe TEXT NOT NULL,
    date_from TEXT DEFAULT '',
    date_to TEXT DEFAULT '',
    initial_deposit REAL DEFAULT 10000.0,
    parameters TEXT DEFAULT '{}',
    param_ranges TEXT DEFAULT '{}',
    optimization_algorithm TEXT DEFAULT 'genetic',
    optimization_config TEXT DEFAULT '{}',
    status TEXT DEFAULT 'pending',
    progress INTEGER DEFAULT 0,
    current_iteration INTEGER DEFAULT 0,
    total_iterations INTEGER DEFAULT 0,
    best_profit REAL,
    best_parameters TEXT,
    error_message TEXT,
    ai_enhanced INTEGER DEFAULT 0,
    llm_provider TEXT,
    sync_status TEXT DEFAULT 'local',
    created_at TEXT DEFAULT (datetime('now','localtime')),
    updated_at TEXT DEFAULT (datetime('now','localtime'))
);
CREATE TABLE IF NOT EXISTS local_backtest_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id INTEGER NOT NULL,
    cloud_id INTEGER,
    iteration INTEGER DEFAULT 0,
    parameters TEXT DEFAULT '{}',
    profit REAL DEFAULT 0,
    total_trades INTEGER DEFAULT 0,
    win_rate REAL DEFAULT 0,
    max_drawdown REAL DEFAULT 0,
    sharpe_ratio REAL,
    profit_factor REAL,
    avg_profit_trade REAL,
    avg_loss_trade REAL,
    max_consecutive_wins INTEGER,
    max_consecutive_losses INTEGER,
    sync_status TEXT DEFAULT 'local',
    created_at TEXT DEFAULT (datetime('now','localtime')),
    FOREIGN KEY (task_id) REFERENCES local_tasks(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS local_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON local_tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_cloud_id ON local_tasks(cloud_id);
CREATE INDEX IF NOT EXISTS idx_results_task_id ON local_backtest_results(task_id);
)sql";

// The schema version the store brings every file to.
constexpr std::int32_t schema_version = 2;

// These columns are not in the CREATE TABLE above, so a newly created file gets them from this
// step too.
constexpr const char* migration_1_sql =
    "ALTER TABLE local_backtest_results ADD COLUMN drawdown_percent REAL DEFAULT 0;"
    "ALTER TABLE local_backtest_results ADD COLUMN profit_percent REAL DEFAULT 0;"
    "ALTER TABLE local_backtest_results ADD COLUMN sortino_ratio REAL;";

// Serves files whose local_tasks table exists without ea_file, which CREATE TABLE IF NOT EXISTS
// would not add.
constexpr const char* migration_2_sql = "ALTER TABLE local_tasks ADD COLUMN ea_file TEXT DEFAULT '';";

constexpr const char* poisoned_line = "DB lock error (recovered): poisoned lock: another task failed inside\n";

// The process-wide state behind lock_db(). The connection is opened without SQLite's own mutex, so
// `mutex` is what keeps two threads from using it at once.
struct LocalDatabase {
  sqlite3* connection = nullptr;
  std::mutex mutex;
  bool poisoned = false;  // read and written only under `mutex`
};

sqlite3* open_local_db() {
  auto file = database_file();
  // The store holds the trading account's password: the folder and its files are the user's
  // alone. Failures are left to the open below to report.
  (void)platform::make_private_dir(file.parent_path());
  (void)platform::make_private_file(file);
  // SQLite gives the journal files the database file's mode; older ones are narrowed here.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto companion = file;
    // Appends to the file name itself, giving "local.db-wal"; the / operator would name a child of
    // local.db instead.
    companion += suffix;
    (void)platform::restrict_to_owner(companion);
  }

  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's locking of the connection, so each use of the handle must happen
  // while a DbLock is held.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and it carries the fuller message;
    // without one only the code's general text is available. The message is copied before the
    // close because its memory belongs to the handle.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    std::fputs(fmt::format("Failed to open local database: {}\n", message).c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to five seconds for a lock held by another connection before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  // Best effort: a file that refuses WAL still works in its current journal mode.
  (void)detail::execute_batch(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  return db;
}

LocalDatabase& local_database() {
  // The language runs this initialiser once even when several threads arrive together; the others
  // wait until the file is open.
  static LocalDatabase* instance = [] {
    auto* created = new LocalDatabase;  // lives until the process ends, never closed
    created->connection = open_local_db();
    return created;
  }();
  return *instance;
}

DbResult<std::int32_t> read_user_version(sqlite3* db) {
  auto stmt = detail::Statement::prepare(db, "PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row counts as version 0, the value SQLite also reports for a new file, so both start from
  // the first migration.
  if (!*row) return 0;
  return stmt->int32(0);
}

DbResult<void> write_user_version(sqlite3* db, std::int32_t version) {
  return detail::execute_batch(db, fmt::format("PRAGMA user_version = {}", version).c_str());
}

}  // namespace

// Without a roaming folder the path falls back to the working directory: "./quorvex/local.db".
std::filesystem::path database_file() {
  std::filesystem::path base = platform::roaming_app_data_dir().value_or(std::filesystem::path("."));
  return base / "quorvex" / "local.db";
}

// Expects `hold` to own the mutex already. The number of exceptions in flight is noted so the
// destructor can tell a new one from those already unwinding.
DbLock::DbLock(std::unique_lock<std::mutex> hold, sqlite3* handle)
    : m_hold(std::move(hold)), m_handle(handle), m_exceptions_at_start(std::uncaught_exceptions()) {}

DbLock::~DbLock() {
  // Comparing counts matters when the lock is taken during unwinding: it starts at 1 and ends at
  // 1, which is no failure of its own. This body runs before m_hold is destroyed, so the flag is
  // still written under the mutex.
  if (std::uncaught_exceptions() > m_exceptions_at_start) local_database().poisoned = true;
}

// The mutex is not recursive: a thread that holds a DbLock must release it before calling this
// again. Poisoning only prints a line; the caller still gets the connection, and the flag stays
// set.
DbLock lock_db() {
  LocalDatabase& db = local_database();
  std::unique_lock hold(db.mutex);
  if (db.poisoned) {
    std::fputs(poisoned_line, stderr);
    std::fflush(stderr);
  }
  return DbLock(std::move(hold), db.connection);
}

// Can run at every start. A file at version 0 goes through both steps (0 to 1 to 2), one at
// version 1 only through the second, and one at 2 or above through neither. The lock is held
// throughout, so no other thread sees a half-migrated schema.
DbResult<void> init_db() {
  auto lock = lock_db();
  sqlite3* db = lock.handle();
  if (auto r = detail::execute_batch(db, schema_sql); !r) return r;
  auto version = read_user_version(db);
  if (!version) return std::unexpected(std::move(version.error()));

  std::int32_t v = *version;
  if (v <= 0) {
    // A failing ALTER means the column is already there; the version still moves on.
    (void)detail::execute_batch(db, migration_1_sql);
    // Stored after each step, so a start that fails later resumes from the step it reached.
    if (auto r = write_user_version(db, 1); !r) return r;
    // Lets the same call go on into the second step.
    v = 1;
  }
  if (v == 1) {
    // Files created by the schema above already have ea_file: the duplicate-column error is expected.
    (void)detail::execute_batch(db, migration_2_sql);
    if (auto r = write_user_version(db, schema_version); !r) return r;
  }
  return {};
}

// Marks every running row as failed without asking whether its task is alive, so it fits only a
// moment when no task is running.
DbResult<void> recover_interrupted_tasks() {
  int changed = 0;
  {
    auto lock = lock_db();
    auto r = detail::execute_batch(lock.handle(),
                                   "UPDATE local_tasks SET status='failed', "
                                   "error_message='应用异常退出，任务已自动恢复', "
                                   "updated_at=datetime('now','localtime') WHERE status='running'");
    if (!r) return r;
    // Read while the lock is still held: the count belongs to the connection's latest change, and
    // another thread's statement could replace it.
    changed = sqlite3_changes(lock.handle());
  }
  if (changed > 0) log::info(log::target::store, "已恢复{}个异常任务(running→failed)", changed);
  return {};
}

// Works in two phases: the ids are collected under one lock, then each is checked and updated
// separately. The callback is called with no lock held, so it may use the database itself without
// deadlocking.
DbResult<void> recover_interrupted_tasks(const std::function<bool(std::int64_t task_id)>& still_running) {
  std::vector<std::int64_t> running;
  {
    auto lock = lock_db();
    // Declared after the lock, so the statement is destroyed first, while the connection is still
    // held.
    auto stmt = detail::Statement::prepare(lock.handle(), "SELECT id FROM local_tasks WHERE status='running'");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = stmt->int64(0);
      if (!id) return std::unexpected(id.error());
      running.push_back(*id);
    }
  }
  int changed = 0;
  for (std::int64_t id : running) {
    if (still_running(id)) continue;
    // The lock was free since the listing, so the task may have ended meanwhile; the status test
    // in the WHERE clause keeps such a row's own outcome. A later error returns at once, and rows
    // already updated stay updated.
    auto lock = lock_db();
    auto stmt = detail::Statement::prepare(lock.handle(),
                                           "UPDATE local_tasks SET status='failed', "
                                           "error_message='应用异常退出，任务已自动恢复', "
                                           "updated_at=datetime('now','localtime') WHERE id=?1 AND status='running'");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, id); !bound) return std::unexpected(bound.error());
    if (auto done = stmt->run(); !done) return std::unexpected(done.error());
    // Adds 0 when the row was no longer running. With ids 3, 5 and 8 listed, 5 still running and 8
    // finished meanwhile, the total is 1.
    changed += sqlite3_changes(lock.handle());
  }
  if (changed > 0) log::info(log::target::store, "已恢复{}个异常任务(running→failed)", changed);
  return {};
}

}  // namespace quorvex::db::local_db
