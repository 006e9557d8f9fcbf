// The SQLite connection: parameter binding, RETURNING ids, transactions, lenient conversions,
// kept statements; the pool of one writer and its readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "cloud/db/connection.hpp"

namespace quorvex::cloud::db {
namespace {

// Runs the database layer against real SQLite files and one in-memory database. DbTest gives each
// test a single connection on a new file with a table t, and closes it before the folder goes.
// DbPoolTest hands out only a path, and its open() builds the pool of one writer and some readers,
// so its tests can choose the reader count. The tests after that need no fixture. Folder names
// carry the process id and the test's name, so tests running side by side do not share a file.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() / ("cloud-db-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left behind under the same process id and test name would bring its rows along, and
    // the ids below are expected to start at 1.
    std::filesystem::remove_all(m_dir);
    // Nothing here creates "sub", so opening has to make the missing parent folders itself.
    auto c = open_connection((m_dir / "sub" / "t.db").string());
    ASSERT_TRUE(c) << c.error();
    m_c = std::move(*c);
    ASSERT_TRUE(m_c->execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v REAL)"));
  }
  void TearDown() override {
    // The connection closes first, so the database file is no longer in use when its folder is
    // removed.
    m_c.reset();
    std::filesystem::remove_all(m_dir);
  }
  std::filesystem::path m_dir;
  std::unique_ptr<Connection> m_c;
};

TEST_F(DbTest, BindsParametersAndReturnsIds) {
  // Pasted into the SQL text, this name would end the literal at its quote and drop t. Bound as a
  // parameter it is plain data, and the SELECT below must return it character for character.
  auto r = m_c->execute("INSERT INTO t (name, v) VALUES (?, ?) RETURNING id", {"a'; DROP TABLE t; --", 1.5});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->first_int(), 1);
  // A nullptr and an empty optional must both be accepted as parameters; the name is then read
  // back as null.
  auto second = m_c->execute("INSERT INTO t (name, v) VALUES (?, ?) RETURNING id", {nullptr, std::optional<double>{}});
  ASSERT_EQ(second->first_int(), 2);
  auto rows = m_c->execute("SELECT id, name, v FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->at(0, "name").as_text(), "a'; DROP TABLE t; --");
  EXPECT_DOUBLE_EQ(rows->at(0, "v").as_real(), 1.5);
  EXPECT_TRUE(rows->at(1, "name").is_null());
  // A column the result does not have reads as null, just like a stored NULL, so a misspelt column
  // name does not show up as an error.
  EXPECT_TRUE(rows->at(1, "missing").is_null());
  // Ids 1 and 2 both match, so two rows are affected, including the one whose v was bound from the
  // empty optional.
  auto upd = m_c->execute("UPDATE t SET v = ? WHERE id >= ?", {2.0, 1});
  EXPECT_EQ(upd->affected, 2);
}

TEST_F(DbTest, WrongParameterCountAndBadSqlAreErrors) {
  // SQLite itself would read an unbound placeholder as NULL and run the query, so the count has to
  // be checked before the statement runs.
  EXPECT_FALSE(m_c->execute("SELECT * FROM t WHERE id = ?", {}));
  EXPECT_FALSE(m_c->execute("SELEC nonsense"));
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  {
    // The inner block ends without commit(), so the destructor must roll back before the SELECT
    // after it runs on the same connection.
    Transaction tx(*m_c);
    ASSERT_TRUE(tx.started());
    ASSERT_TRUE(m_c->execute("INSERT INTO t (name) VALUES ('x')"));
  }
  EXPECT_TRUE(m_c->execute("SELECT id FROM t")->empty());
  {
    Transaction tx(*m_c);
    ASSERT_TRUE(m_c->execute("INSERT INTO t (name) VALUES ('y')"));
    // After a commit the destructor has nothing to undo. The single row counted below is 'y',
    // since 'x' went with the first transaction.
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(m_c->execute("SELECT id FROM t")->rows.size(), 1u);
}

TEST_F(DbTest, KeptStatementsFollowSchemaChanges) {
  ASSERT_TRUE(m_c->execute("INSERT INTO t (name) VALUES ('a')"));
  // This exact text is executed again after each schema change, because a statement is reused only
  // for the same text.
  auto before = m_c->execute("SELECT * FROM t");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->columns, (std::vector<std::string>{"id", "name", "v"}));
  // The same text after the table changed shape: it reads the new columns, not the old plan.
  ASSERT_TRUE(m_c->execute_script("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'"));
  auto added = m_c->execute("SELECT * FROM t");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->columns, (std::vector<std::string>{"id", "name", "v", "extra"}));
  EXPECT_EQ(added->at(0, "extra").as_text(), "x");
  // Dropped and made again, with no rows: the columns still come from the new table.
  ASSERT_TRUE(m_c->execute_script("DROP TABLE t; CREATE TABLE t (k TEXT PRIMARY KEY)"));
  auto remade = m_c->execute("SELECT * FROM t");
  ASSERT_TRUE(remade) << remade.error();
  EXPECT_TRUE(remade->empty());
  // Column names must be there even when no row is, so they cannot be taken from the first row.
  EXPECT_EQ(remade->columns, (std::vector<std::string>{"k"}));
  ASSERT_TRUE(m_c->execute_script("DROP TABLE t"));
  EXPECT_FALSE(m_c->execute("SELECT * FROM t"));
}

TEST_F(DbTest, AFailedStatementHoldsNothingBack) {
  // Every insert shares this text and so the same kept statement. The repeated id 1 breaks the
  // primary key, and the statement must be usable again for id 2.
  const char* insert = "INSERT INTO t (id, name) VALUES (?, ?)";
  ASSERT_TRUE(m_c->execute(insert, {1, "a"}));
  EXPECT_FALSE(m_c->execute(insert, {1, "again"}));  // the same kept statement fails ...
  ASSERT_TRUE(m_c->execute(insert, {2, "b"}));       // ... and works again with other values
  {
    Transaction tx(*m_c);  // no statement left open keeps the write lock or a snapshot
    ASSERT_TRUE(tx.started());
    ASSERT_TRUE(m_c->execute(insert, {3, "c"}));
    ASSERT_TRUE(tx.commit());
  }
  // More texts than are kept: each still runs, and so does the first one again.
  for (int i = 0; i < 300; ++i) {
    // The number makes each text different, and reading it back as n shows that the answer belongs
    // to this text and not to another kept statement.
    auto r = m_c->execute("SELECT " + std::to_string(i) + " AS n, COUNT(*) AS c FROM t");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at(0, "n").as_int(), i);
  }
  EXPECT_EQ(m_c->execute("SELECT name FROM t WHERE id = ?", {3})->at(0, "name").as_text(), "c");
}

// Leading white space and letter case do not matter, but the word must end after "select": the
// bracket in "Select(1)" ends it, while "SELECTED" and "select_x" go on. A WITH goes to the writer
// because it can introduce a DELETE, as the case here does.
TEST(DbReadsOnly, OnlyASelectGoesToAReader) {
  struct Case {
    const char* sql;
    bool reads;
  };
  for (auto [sql, reads] :
       {Case{"SELECT 1", true}, Case{"  \n select id FROM t", true}, Case{"Select(1)", true}, Case{"SELECTED", false},
        Case{"select_x", false}, Case{"INSERT INTO t VALUES (1)", false}, Case{"UPDATE t SET v = 1", false},
        Case{"WITH x AS (SELECT 1) DELETE FROM t", false}, Case{"", false}, Case{"sel", false}})
    EXPECT_EQ(reads_only(sql), reads) << sql;
}

// Holds no pool itself: each test keeps its pool in a local variable, which is destroyed before
// TearDown removes the files under it.
class DbPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() / ("cloud-pool-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_dir);
    m_path = (m_dir / "p.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  // Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. A failed open
  // gives nullptr, which the callers check. The table is made through the writer, and that lease
  // ends with its statement, so the pool comes back with every connection free.
  std::unique_ptr<Pool> open(std::size_t readers) {
    auto p = Pool::open(m_path, readers);
    EXPECT_TRUE(p) << p.error();
    if (!p) return nullptr;
    EXPECT_TRUE((*p)->lease()->execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, batch INTEGER, pad TEXT)"));
    return std::move(*p);
  }
  std::filesystem::path m_dir;
  std::string m_path;
};

// One writer commits rows five at a time while three threads keep counting them. A count such as 7
// would mean that half a transaction was visible, and 10 after 15 that a reader went back to an
// older state. Counts of 0, 5 and 15 in turn are fine.
TEST_F(DbPoolTest, AReaderSeesEachTransactionWholeOrNotAtAll) {
  auto pool = open(3);
  ASSERT_TRUE(pool);
  constexpr int batches = 200, per_batch = 5;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // The threads collect their findings here under the mutex, and the test's own thread judges them
  // after the joins.
  std::vector<std::string> faults;
  std::mutex faults_mutex;
  std::vector<std::thread> readers;
  for (int k = 0; k < 3; ++k)
    readers.emplace_back([&] {
      // Each thread compares only with its own previous count, since two readers may rightly see
      // different moments.
      std::int64_t last = 0;
      while (!done) {
        auto r = pool->read()->execute("SELECT COUNT(*) FROM t");
        std::lock_guard lock(faults_mutex);
        if (!r) {
          faults.push_back(r.error());
          return;
        }
        auto n = *r->first_int();
        if (n % per_batch != 0 || n < last)
          faults.push_back("read " + std::to_string(n) + " rows after " + std::to_string(last));
        last = n;
        ++reads;
      }
    });
  for (int b = 0; b < batches; ++b) {
    auto c = pool->lease();
    Transaction tx(*c);
    ASSERT_TRUE(tx.started());
    for (int i = 0; i < per_batch; ++i) ASSERT_TRUE(c->execute("INSERT INTO t (batch) VALUES (?)", {b}));
    ASSERT_TRUE(tx.commit());
  }
  // Readers go on until each has read at least once after the last commit.
  auto target = reads + 3 * 3;
  while (reads < target) std::this_thread::yield();
  // The flag is checked between reads, so a reader finishes the one it is on. After the joins,
  // faults can be read without the lock.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
  // A write committed on the writer is seen by the next read, and a reader refuses writes.
  EXPECT_EQ(pool->read()->execute("SELECT COUNT(*) FROM t")->first_int(), batches * per_batch);
  EXPECT_FALSE(pool->read()->execute("INSERT INTO t (batch) VALUES (0)"));
  // lease_for picks the connection from the SQL text, so the same INSERT that a reader has just
  // refused succeeds on the writer.
  EXPECT_TRUE(pool->lease_for("INSERT INTO t (batch) VALUES (0)")->execute("INSERT INTO t (batch) VALUES (0)"));
}

// With one writer and one reader both held, a further caller of either kind has to wait until a
// connection of its own kind comes back.
TEST_F(DbPoolTest, ALeaseWaitsForAFreeConnectionAndNeverFails) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  // Starts `take` on a thread of its own; the future is ready once it has its connection.
  auto waits_for = [](auto take) {
    std::promise<void> taken;
    auto got = taken.get_future();
    // A promise can only be moved, and set_value changes it, hence the move into a mutable lambda.
    // The future stays with the caller.
    std::thread t([take, taken = std::move(taken)]() mutable {
      take();
      taken.set_value();
    });
    return std::pair{std::move(t), std::move(got)};
  };
  {
    auto writer = pool->lease();
    auto reader = pool->read();
    auto [w, w_got] = waits_for([&] { (void)pool->lease()->execute("SELECT 1"); });
    auto [r, r_got] = waits_for([&] { (void)pool->read()->execute("SELECT 1"); });
    // The 200 ms give both threads time to ask for their connection, so the reader's check after
    // it need not wait again.
    EXPECT_EQ(w_got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(r_got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    { auto drop = std::move(writer); }
    EXPECT_EQ(w_got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Returning the writer must not let the waiting read through: a free writer does not stand in
    // for a busy reader.
    EXPECT_EQ(r_got.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    { auto drop = std::move(reader); }
    EXPECT_EQ(r_got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    w.join();
    r.join();
  }
  // Many callers on two connections: every one is served.
  std::atomic<int> served{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < 16; ++k)
    callers.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i) {
        // Odd callers read and even ones write, so eight threads compete for each connection, and
        // all 16 * 50 = 800 statements must succeed.
        auto ok = k % 2 ? pool->read()->execute("SELECT COUNT(*) FROM t").has_value()
                        : pool->lease()->execute("INSERT INTO t (batch) VALUES (?)", {k}).has_value();
        if (ok) ++served;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(served, 16 * 50);
}

// In WAL mode a commit goes to the WAL file first and the main file grows only when a checkpoint
// copies pages over. The main file's size therefore shows whether checkpoints happen.
TEST_F(DbPoolTest, TheWriterLeavesCheckpointsToItsOwnThread) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  auto size = [&] { return std::filesystem::file_size(m_path); };
  const auto empty = size();
  // About 1500 pages of rows, all first in the WAL; checkpoints copy them into the file.
  const std::string pad(2000, 'p');
  // 3000 rows of 2000 characters are about 6 MB, well above the 1 MiB of growth that is waited
  // for.
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(pool->lease()->execute("INSERT INTO t (batch, pad) VALUES (?, ?)", {i, pad}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Checkpoints run apart from the inserts, so the size is polled. The deadline turns a checkpoint
  // that never comes into a failed check instead of a hang.
  while (size() < empty + (1u << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(size(), empty + (1u << 20)) << "no checkpoint copied the WAL into the database file";
  EXPECT_EQ(pool->read()->execute("SELECT COUNT(*) FROM t")->first_int(), 3000);
}

// Each separate connection to ":memory:" would get an empty database of its own, so read() must
// use the connection that made m, even though four readers were asked for.
TEST(DbPool, InMemoryDatabaseReadsOnItsWriter) {
  auto pool = Pool::open(":memory:", 4);
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE((*pool)->lease()->execute_script("CREATE TABLE m (x INTEGER); INSERT INTO m VALUES (7)"));
  EXPECT_EQ((*pool)->read()->execute("SELECT x FROM m")->first_int(), 7);
}

// Text is parsed to numbers, integers become text, and a null value reads as 0 rather than raising
// an error.
TEST(DbValue, ConversionsAreLenient) {
  EXPECT_EQ(Value("42").as_int(), 42);
  EXPECT_DOUBLE_EQ(Value("2.5").as_real(), 2.5);
  EXPECT_EQ(Value(std::int64_t{7}).as_text(), "7");
  EXPECT_EQ(Value().as_int(), 0);
  EXPECT_EQ(Value(true).as_int(), 1);
}

TEST(DbOpen, PostgresUrlIsRecognised) {
  EXPECT_TRUE(is_postgres_url("postgresql://u@h/db"));
  EXPECT_TRUE(is_postgres_url("postgres://h/db"));
  EXPECT_FALSE(is_postgres_url("/tmp/cloud.db"));
}

// The result is compared straight after publish() without waiting, so delivery must be complete
// when it returns, in the order of subscription.
TEST(DbNotifier, LocalNotifierDeliversToEverySubscriber) {
  LocalNotifier n;
  std::vector<std::string> got;
  n.subscribe([&](std::int64_t u, const std::string& t) { got.push_back(std::to_string(u) + ":" + t); });
  n.subscribe([&](std::int64_t, const std::string& t) { got.push_back("second:" + t); });
  n.publish(3, "hello");
  EXPECT_EQ(got, (std::vector<std::string>{"3:hello", "second:hello"}));
}

}  // namespace
}  // namespace quorvex::cloud::db
