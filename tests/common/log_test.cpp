/*
 * Checks which records the logger admits and what an admitted line looks like. The fixture
 * installs a writer that collects lines in m_lines; a test then calls configure and either asks
 * enabled or logs and reads what was collected. Writer and filter outlive a single test, so
 * TearDown resets both.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line is copied into a string, so the test doesn't depend on how long the view stays
    // valid.
    set_line_writer([this](std::string_view line) { m_lines.emplace_back(line); });
  }
  void TearDown() override {
    // The writer captured this, and the fixture is destroyed after each test, so it must be
    // removed first.
    set_line_writer({});
    configure("", Style::never);
  }
  std::vector<std::string> m_lines;
};

TEST_F(LogTest, DefaultAdmitsErrorsOnly) {
  configure("", Style::never);
  EXPECT_TRUE(enabled(Level::error, target::store));
  EXPECT_FALSE(enabled(Level::warn, target::store));
  EXPECT_FALSE(enabled(Level::info, target::app));
}

TEST_F(LogTest, TargetDirectivesPickTheMostSpecific) {
  // The store target takes its own info level, while app matches neither path and falls back to
  // the bare warn.
  configure("warn,quorvex::db::local_db=info,quorvex::commands=trace", Style::never);
  EXPECT_TRUE(enabled(Level::info, target::store));
  EXPECT_FALSE(enabled(Level::debug, target::store));
  EXPECT_TRUE(enabled(Level::trace, target::mt5));
  EXPECT_TRUE(enabled(Level::warn, target::app));
  EXPECT_FALSE(enabled(Level::info, target::app));
}

TEST_F(LogTest, TargetPrefixMatchesWholePathSegmentsOnly) {
  configure("quorvex::db=debug", Style::never);
  EXPECT_TRUE(enabled(Level::debug, target::store));
  // As plain text this is a prefix of quorvex::db::local_db, but it ends inside the segment db.
  configure("quorvex::d=debug", Style::never);
  EXPECT_FALSE(enabled(Level::debug, target::store));
}

TEST_F(LogTest, LineCarriesLevelTargetAndMessage) {
  configure("info", Style::never);
  info(target::store, "已恢复{}个异常任务(running→failed)", 2);
  ASSERT_EQ(m_lines.size(), 1u);
  EXPECT_NE(m_lines[0].find(" INFO  quorvex::db::local_db] 已恢复2个异常任务(running→failed)\n"), std::string::npos)
      << m_lines[0];
  EXPECT_EQ(m_lines[0].find('\x1b'), std::string::npos);
}

TEST_F(LogTest, RegexFilterRestrictsRecords) {
  // The part after the slash is matched against the message, so the second record passes the level
  // and is still dropped.
  configure("info/发现", Style::never);
  info(target::app, "发现新版本: {}", "1.1.0");
  info(target::app, "something else");
  ASSERT_EQ(m_lines.size(), 1u);
  EXPECT_NE(m_lines[0].find("发现新版本: 1.1.0"), std::string::npos);
}

TEST_F(LogTest, UnreadableDirectiveIsSkipped) {
  testing::internal::CaptureStderr();
  // Neither bad directive spoils the valid info; reading =debug as a bare level would make the
  // last check fail.
  configure("info,quorvex=loud,=debug", Style::never);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quorvex=loud"), std::string::npos);
  EXPECT_TRUE(enabled(Level::info, target::app));
  EXPECT_FALSE(enabled(Level::debug, target::app));
}

TEST_F(LogTest, AlwaysStyleColoursTheLevel) {
  configure("warn", Style::always);
  warn(target::mt5, "update_task_status error: {}", "x");
  ASSERT_EQ(m_lines.size(), 1u);
  EXPECT_NE(m_lines[0].find("\x1b[33mWARN"), std::string::npos);
}

}  // namespace
}  // namespace quorvex::log
