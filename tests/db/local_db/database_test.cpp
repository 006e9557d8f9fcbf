// The connection, schema set-up and migrations, the poisoned lock and crash recovery.
#include "db/local_db/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "db/local_db/statement.hpp"
#include "db/local_db/store_fixture.hpp"

namespace quorvex::db::local_db {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

std::vector<std::string> column_names(const std::string& table) {
  std::vector<std::string> names;
  auto lock = lock_db();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(lock.handle(), ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  sqlite3_finalize(stmt);
  return names;
}

// Creates a database file the way an older program version left it, before the store opens it.
void write_old_file(const fs::path& file, const std::string& sql) {
  // sqlite3_open creates a missing file but not a missing folder, so the parent has to exist
  // first.
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  auto r = detail::execute_batch(db, sql.c_str());
  // Closed before the result is checked, so that a failed batch does not leave the handle open and
  // the store later opens a file nobody else holds.
  sqlite3_close(db);
  ASSERT_TRUE(r) << sql << ": " << r.error();
}

// The tasks table without ea_file: 26 columns against the 27 of a new file. The inserted row gets
// id 1 and shows whether data survives a migration.
const std::string old_tasks_table = R"(
CREATE TABLE local_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT, cloud_id INTEGER, name TEXT NOT NULL, description TEXT DEFAULT '',
    ea_name TEXT NOT NULL, symbol TEXT NOT NULL, timeframe TEXT NOT NULL, date_from TEXT DEFAULT '',
    date_to TEXT DEFAULT '', initial_deposit REAL DEFAULT 10000.0, parameters TEXT DEFAULT '{}',
    param_ranges TEXT DEFAULT '{}', optimization_algorithm TEXT DEFAULT 'genetic', optimization_config TEXT DEFAULT '{}',
    status TEXT DEFAULT 'pending', progress INTEGER DEFAULT 0, current_iteration INTEGER DEFAULT 0,
    total_iterations INTEGER DEFAULT 0, best_profit REAL, best_parameters TEXT, error_message TEXT,
    ai_enhanced INTEGER DEFAULT 0, llm_provider TEXT, sync_status TEXT DEFAULT 'local',
    created_at TEXT DEFAULT (datetime('now','localtime')), updated_at TEXT DEFAULT (datetime('now','localtime')));
INSERT INTO local_tasks (name, ea_name, symbol, timeframe) VALUES ('old', 'EA', 'EURUSD', 'H1');
)";

// Goes after old_tasks_table in a batch: its row belongs to task 1, the row inserted there. The
// table ends at created_at and lacks the two percentages and sortino_ratio.
const std::string old_results_table = R"(
CREATE TABLE local_backtest_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL, cloud_id INTEGER, iteration INTEGER DEFAULT 0,
    parameters TEXT DEFAULT '{}', profit REAL DEFAULT 0, total_trades INTEGER DEFAULT 0, win_rate REAL DEFAULT 0,
    max_drawdown REAL DEFAULT 0, sharpe_ratio REAL, profit_factor REAL, avg_profit_trade REAL, avg_loss_trade REAL,
    max_consecutive_wins INTEGER, max_consecutive_losses INTEGER, sync_status TEXT DEFAULT 'local',
    created_at TEXT DEFAULT (datetime('now','localtime')),
    FOREIGN KEY (task_id) REFERENCES local_tasks(id) ON DELETE CASCADE);
INSERT INTO local_backtest_results (task_id, profit) VALUES (1, 12.5);
)";

// The order counts as well as the names. The last three come after created_at, where ADD COLUMN
// puts them, so a new file and a migrated one can be held against the same list.
const std::vector<std::string> result_columns = {"id",
                                                 "task_id",
                                                 "cloud_id",
                                                 "iteration",
                                                 "parameters",
                                                 "profit",
                                                 "total_trades",
                                                 "win_rate",
                                                 "max_drawdown",
                                                 "sharpe_ratio",
                                                 "profit_factor",
                                                 "avg_profit_trade",
                                                 "avg_loss_trade",
                                                 "max_consecutive_wins",
                                                 "max_consecutive_losses",
                                                 "sync_status",
                                                 "created_at",
                                                 "drawdown_percent",
                                                 "profit_percent",
                                                 "sortino_ratio"};

TEST_F(StoreTest, NewFileGetsTheWholeSchemaAtVersionTwo) {
  init();
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_EQ(query("PRAGMA user_version"), "2");
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
  // Unlike the version and the WAL mode, foreign_keys is not stored in the file. It belongs to a
  // connection and has to be switched on each time one is opened.
  EXPECT_EQ(query("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(column_names("local_backtest_results"), result_columns);
  auto tasks = column_names("local_tasks");
  EXPECT_EQ(tasks.size(), 27u);
  EXPECT_EQ(std::count(tasks.begin(), tasks.end(), "ea_file"), 1);
  // Index 5 shows that ea_file came from the CREATE TABLE itself. Added by ALTER TABLE it would be
  // the last column, index 26.
  EXPECT_EQ(tasks[5], "ea_file");
  EXPECT_EQ(column_names("local_settings"), (std::vector<std::string>{"key", "value"}));
  // The inner query sorts before group_concat joins the names, which makes the text predictable.
  // The LIKE pattern leaves out the sqlite_autoindex_ entries that SQLite makes for keys.
  EXPECT_EQ(query("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='index' "
                  "AND name LIKE 'idx_%' ORDER BY name)"),
            "idx_results_task_id,idx_tasks_cloud_id,idx_tasks_status");
}

TEST_F(StoreTest, RepeatedInitChangesNothing) {
  init();
  // The row is there before the repeats, so a table dropped and made again would show up as a lost
  // task, and a migration run twice as an error or a column count other than 27.
  add_task("kept");
  for (int i = 0; i < 3; ++i) init();
  EXPECT_EQ(query("PRAGMA user_version"), "2");
  EXPECT_EQ(query("SELECT name FROM local_tasks"), "kept");
  EXPECT_EQ(column_names("local_tasks").size(), 27u);
}

// What the first migration adds, in the order of the tail of result_columns. With these in place
// and user_version 1, a file looks as if that step had already run.
const std::string migrated_results_columns =
    "ALTER TABLE local_backtest_results ADD COLUMN drawdown_percent REAL DEFAULT 0;"
    "ALTER TABLE local_backtest_results ADD COLUMN profit_percent REAL DEFAULT 0;"
    "ALTER TABLE local_backtest_results ADD COLUMN sortino_ratio REAL;";

// One starting file and what is expected after opening it. The label ends up in the test's name,
// so it may hold only letters, digits and underscores. The version is text because it is compared
// with what query returns.
struct OldFile {
  const char* label;
  std::string sql;
  std::string version_after;
  bool has_ea_file_after;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OldFile. Without it a parameter would be printed as raw bytes.
void PrintTo(const OldFile& file, std::ostream* out) { *out << file.label; }

// Parameterised so that every file is opened by its own test process.
class MigrationTest : public StoreTest, public ::testing::WithParamInterface<OldFile> {};

TEST_P(MigrationTest, BringsTheFileForward) {
  const OldFile& file = GetParam();
  // The file must be complete before init, which then finds tables and a version instead of an
  // empty database.
  write_old_file(db_path(), file.sql);
  init();
  EXPECT_EQ(query("PRAGMA user_version"), file.version_after);
  auto tasks = column_names("local_tasks");
  // Counted and not looked up by position, since a migrated file need not have the column where a
  // new one has it.
  EXPECT_EQ(std::count(tasks.begin(), tasks.end(), "ea_file"), file.has_ea_file_after ? 1 : 0);
  // In the file of version 7 the column does not exist, and selecting it would be an SQL error.
  if (file.has_ea_file_after) {
    EXPECT_EQ(query("SELECT ea_file FROM local_tasks WHERE name='old'"), "");
  }
  EXPECT_EQ(query("SELECT name FROM local_tasks"), "old");
  EXPECT_EQ(query("SELECT profit FROM local_backtest_results"), "12.5");
}

INSTANTIATE_TEST_SUITE_P(
    Files, MigrationTest,
    ::testing::Values(
        // Results columns present, ea_file missing: only the second migration runs.
        OldFile{"version1", old_tasks_table + old_results_table + migrated_results_columns + "PRAGMA user_version=1;",
                "2", true},
        OldFile{"version0", old_tasks_table + old_results_table, "2", true},
        OldFile{"negative", old_tasks_table + old_results_table + "PRAGMA user_version=-1;", "2", true},
        // A newer program's file is used as it is.
        OldFile{"newer", old_tasks_table + old_results_table + "PRAGMA user_version=7;", "7", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StoreTest, UnversionedFileGetsTheResultColumnsWithDefaults) {
  write_old_file(db_path(), old_tasks_table + old_results_table);
  init();
  EXPECT_EQ(column_names("local_backtest_results"), result_columns);
  // The row was written before the columns existed, so it shows their defaults: 0.0 for the
  // percentages and NULL for sortino_ratio. The ifnull is needed because joining NULL with ||
  // would turn the whole text into NULL.
  EXPECT_EQ(query("SELECT profit_percent || '/' || drawdown_percent || '/' || ifnull(sortino_ratio, 'NULL') "
                  "FROM local_backtest_results"),
            "0.0/0.0/NULL");
}

TEST_F(StoreTest, SchemaFailureIsReturned) {
  // A view where a table belongs cannot be indexed: the schema batch stops there.
  write_old_file(db_path(), "CREATE VIEW local_tasks AS SELECT 1 AS status, 2 AS cloud_id;");
  // Called directly so that the error can be looked at. The text expected below is SQLite's own
  // message, handed on unchanged.
  auto r = init_db();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "views may not be indexed");
}

TEST_F(StoreTest, WithoutRoamingFolderTheFileIsUnderTheCurrentFolder) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // The fallback path is relative, so the working folder is moved into the test's own folder
  // first. Otherwise the database would be created wherever the tests were started.
  ASSERT_EQ(::chdir(m_dir.c_str()), 0);
  // Paths compare part by part, so the leading "." is part of the expectation: "quorvex/local.db"
  // would not be equal.
  EXPECT_EQ(database_file(), fs::path(".") / "quorvex" / "local.db");
  init();
  EXPECT_TRUE(fs::exists(m_dir / "quorvex" / "local.db"));
}

TEST_F(StoreTest, DatabaseFileFollowsTheRoamingFolder) { EXPECT_EQ(database_file(), m_data / "quorvex" / "local.db"); }

TEST_F(StoreTest, FileThatCannotBeOpenedStopsTheProcess) {
  // A regular file where the data folder should be: the folder cannot be made, the open fails.
  fs::path blocker = m_dir / "blocker";
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // store tries to use it as a folder.
  std::ofstream(blocker) << "x";
  ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  // lock_db ends the process with code 1 here and returns no error. EXPECT_EXIT runs it in a child
  // process, so the test itself goes on. The anchors demand that this line is all that reaches
  // stderr.
  EXPECT_EXIT((void)lock_db(), ::testing::ExitedWithCode(1),
              "^Failed to open local database: unable to open database file\n$");
}

TEST_F(StoreTest, PoisonedLockIsReportedOnEveryLaterHold) {
  init();
  ::testing::internal::CaptureStderr();
  { auto lock = lock_db(); }
  // The baseline: a hold that ends normally leaves no mark, so the next ones have nothing to
  // report.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  try {
    // The exception leaves the scope while the lock is held, so the lock is released during
    // unwinding. That is what marks it as poisoned.
    auto lock = lock_db();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }

  ::testing::internal::CaptureStderr();
  auto id = create_task(new_task("after"));
  auto count = task_count();
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "DB lock error (recovered): poisoned lock: another task failed inside\n";
  // Two calls, two lines: each call takes the lock once, and reporting the mark does not clear it.
  // The work is still done, as the id and the count of 1 show.
  EXPECT_EQ(err, line + line);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
}

TEST_F(StoreTest, LockTakenDuringUnwindingIsNotPoisoned) {
  init();
  struct TakesLockInDestructor {
    // The exception is already in flight when this lock is taken, and it did not start under it.
    // One exception is in flight both at taking and at release, against none and then one in the
    // test above. Asking only at release whether one is active would poison the lock wrongly.
    ~TakesLockInDestructor() { auto lock = lock_db(); }
  };
  try {
    TakesLockInDestructor guard;
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  ::testing::internal::CaptureStderr();
  { auto lock = lock_db(); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

class RecoveryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The writer keeps a pointer to this fixture and appends to m_lines, so TearDown has to take
    // it out before the fixture is destroyed.
    log::set_line_writer([this](std::string_view line) { m_lines.emplace_back(line); });
    log::configure("quorvex::db::local_db=info", log::Style::never);
  }
  void TearDown() override {
    log::set_line_writer({});
    StoreTest::TearDown();
  }
  std::vector<std::string> m_lines;
};

TEST_F(RecoveryTest, RunningTasksBecomeFailedAndPausedOnesStay) {
  init();
  for (const char* status : {"running", "paused", "running", "completed"}) {
    auto id = add_task(status);
    ASSERT_TRUE(update_task_progress(id, status, 40, 3, 12.5, R"({"a":"1"})").has_value());
  }
  // Moves all stamps to a known past value. They count whole seconds, so a change made within the
  // same second as the insert would otherwise be invisible.
  exec("UPDATE local_tasks SET updated_at='2000-01-01 00:00:00'");

  ASSERT_TRUE(recover_interrupted_tasks().has_value());
  // Tasks 1 and 3 were running and get both the new status and the message; the paused and the
  // completed one keep a NULL message, shown as "-".
  EXPECT_EQ(query("SELECT group_concat(s, '|') FROM (SELECT status || ':' || ifnull(error_message, '-') AS s "
                  "FROM local_tasks ORDER BY id)"),
            "failed:应用异常退出，任务已自动恢复|paused:-|failed:应用异常退出，任务已自动恢复|completed:-");
  // Two stamps moved, and the next query finds no failed task with the old one, so the two that
  // moved are exactly the recovered tasks.
  EXPECT_EQ(query("SELECT count(*) FROM local_tasks WHERE updated_at <> '2000-01-01 00:00:00'"), "2");
  EXPECT_EQ(query("SELECT count(*) FROM local_tasks WHERE status='failed' AND updated_at = '2000-01-01 00:00:00'"),
            "0");
  EXPECT_EQ(query("SELECT progress || '/' || best_profit FROM local_tasks WHERE id=1"), "40/12.5");
  // One line for the whole recovery with the number of tasks in it, not one line per task.
  ASSERT_EQ(m_lines.size(), 1u);
  EXPECT_THAT(m_lines[0], ::testing::HasSubstr("INFO"));
  EXPECT_THAT(m_lines[0], ::testing::HasSubstr("quorvex::db::local_db"));
  EXPECT_THAT(m_lines[0], ::testing::HasSubstr("已恢复2个异常任务(running→failed)"));
}

TEST_F(RecoveryTest, NothingIsLoggedWithoutRunningTasks) {
  init();
  auto id = add_task();
  ASSERT_TRUE(update_task_progress(id, "paused", 10, 1, std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(recover_interrupted_tasks().has_value());
  // With no task changed the line is left out altogether, not written with a count of 0.
  EXPECT_TRUE(m_lines.empty());
  EXPECT_EQ(query("SELECT status FROM local_tasks"), "paused");
}

TEST_F(RecoveryTest, FailureIsReturned) {
  // Before init_db there is no table to update.
  auto r = recover_interrupted_tasks();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no such table: local_tasks");
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so the
  // result compares directly with values such as 0700.
  return st.st_mode & 07777;
}

TEST_F(StoreTest, DataFolderAndDatabaseFilesAreTheUsersAlone) {
  ::umask(022);
  // A folder and a file left readable by everyone (as older versions made them) are narrowed too.
  fs::create_directories(db_path().parent_path());
  // Set explicitly, because the mode given at creation depends on the umask. With 022, new folders
  // come out as 0755 and files as 0644, so the narrow modes below cannot be the umask's doing.
  fs::permissions(db_path().parent_path(), fs::perms(0755));
  { std::ofstream old(db_path().string() + "-shm"); }
  fs::permissions(db_path().string() + "-shm", fs::perms(0644));
  init();
  // In WAL mode a write goes to the -wal file first, so both side files are there to be measured.
  exec("INSERT INTO local_settings (key, value) VALUES ('mt5_password', 'x')");
  EXPECT_EQ(mode_of(db_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(db_path()), 0600u);
  ASSERT_TRUE(fs::exists(db_path().string() + "-wal"));
  EXPECT_EQ(mode_of(db_path().string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(db_path().string() + "-shm"), 0600u);
}

TEST_F(StoreTest, NewDataFolderIsCreatedPrivate) {
  ::umask(0);
  // With umask 0 nothing is masked off: a folder made with the default mode would be 0777. The
  // narrow modes must therefore come from the store.
  init();
  EXPECT_EQ(mode_of(db_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(db_path()), 0600u);
}

}  // namespace
}  // namespace quorvex::db::local_db
