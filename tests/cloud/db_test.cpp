// The SQLite connection: parameter binding, RETURNING ids, transactions, lenient conversions.
#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/db/connection.hpp"

namespace quorvex::cloud::db {
namespace {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() / ("cloud-db-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_dir);
    auto c = open_connection((m_dir / "sub" / "t.db").string());
    ASSERT_TRUE(c) << c.error();
    m_c = std::move(*c);
    ASSERT_TRUE(m_c->execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v REAL)"));
  }
  void TearDown() override {
    m_c.reset();
    std::filesystem::remove_all(m_dir);
  }
  std::filesystem::path m_dir;
  std::unique_ptr<Connection> m_c;
};

TEST_F(DbTest, BindsParametersAndReturnsIds) {
  auto r = m_c->execute("INSERT INTO t (name, v) VALUES (?, ?) RETURNING id", {"a'; DROP TABLE t; --", 1.5});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->first_int(), 1);
  auto second = m_c->execute("INSERT INTO t (name, v) VALUES (?, ?) RETURNING id", {nullptr, std::optional<double>{}});
  ASSERT_EQ(second->first_int(), 2);
  auto rows = m_c->execute("SELECT id, name, v FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->at(0, "name").as_text(), "a'; DROP TABLE t; --");
  EXPECT_DOUBLE_EQ(rows->at(0, "v").as_real(), 1.5);
  EXPECT_TRUE(rows->at(1, "name").is_null());
  EXPECT_TRUE(rows->at(1, "missing").is_null());
  auto upd = m_c->execute("UPDATE t SET v = ? WHERE id >= ?", {2.0, 1});
  EXPECT_EQ(upd->affected, 2);
}

TEST_F(DbTest, WrongParameterCountAndBadSqlAreErrors) {
  EXPECT_FALSE(m_c->execute("SELECT * FROM t WHERE id = ?", {}));
  EXPECT_FALSE(m_c->execute("SELEC nonsense"));
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  {
    Transaction tx(*m_c);
    ASSERT_TRUE(tx.started());
    ASSERT_TRUE(m_c->execute("INSERT INTO t (name) VALUES ('x')"));
  }
  EXPECT_TRUE(m_c->execute("SELECT id FROM t")->empty());
  {
    Transaction tx(*m_c);
    ASSERT_TRUE(m_c->execute("INSERT INTO t (name) VALUES ('y')"));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(m_c->execute("SELECT id FROM t")->rows.size(), 1u);
}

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
