// Test fixture of the store: every test case gets a fresh data folder (XDG_DATA_HOME) before
// the process's connection is first opened, plus helpers to shape rows directly with SQL.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/local_db/database.hpp"
#include "db/local_db/statement.hpp"
#include "db/local_db/tasks.hpp"
#include "support/run_process.hpp"

namespace quorvex::db::local_db::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = quorvex::testing::fresh_temp_dir(std::string("store-") + info->test_suite_name() + "-" + info->name());
    m_data = m_dir / "data";
    std::filesystem::create_directories(m_data);
    ::setenv("XDG_DATA_HOME", m_data.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  std::filesystem::path db_path() const { return m_data / "quorvex" / "local.db"; }

  // Schema set up; fails the test when init_db fails.
  void init() { ASSERT_TRUE(init_db().has_value()); }

  // Runs SQL on the store's own connection.
  static void exec(const std::string& sql) {
    auto lock = lock_db();
    auto r = detail::execute_batch(lock.handle(), sql.c_str());
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  // The first column of the first row, as text ("NULL" for NULL).
  static std::string query(const std::string& sql) {
    auto lock = lock_db();
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(lock.handle(), sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        out = text ? reinterpret_cast<const char*>(text) : "NULL";
      } else {
        out = "<no row>";
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

  static NewLocalTask new_task(std::string name = "task") {
    NewLocalTask t;
    t.name = std::move(name);
    t.ea_name = "MyEA";
    t.symbol = "EURUSD";
    t.timeframe = "H1";
    t.param_ranges = R"({"Lots":{"min":1,"max":3,"step":1}})";
    return t;
  }

  std::int64_t add_task(std::string name = "task") {
    auto id = create_task(new_task(std::move(name)));
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or(0);
  }

  std::filesystem::path m_dir, m_data;
};

}  // namespace quorvex::db::local_db::testing
