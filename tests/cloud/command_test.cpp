// Running a command to its end with text on its standard input.
#include "platform/command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quorvex::platform::run_with_input;

TEST(RunWithInput, PassesInputAndEnvironmentAndAnswersTheStatus) {
  auto dir = fs::temp_directory_path() / ("quorvex-run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto out = (dir / "out").string();
  ::setenv("QUORVEX_RUN_TEST_KEPT", "kept", 1);
  ::setenv("QUORVEX_RUN_TEST_SET", "old", 1);
  auto status = run_with_input(
      {"/bin/sh", "-c", "{ cat; echo \"$QUORVEX_RUN_TEST_SET $QUORVEX_RUN_TEST_KEPT\"; } > '" + out + "'; exit 3"},
      {{"QUORVEX_RUN_TEST_SET", "new value"}}, "line one\nline two\n");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 3);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "line one\nline two\nnew value kept\n");
  fs::remove_all(dir);
}

// A command that ends without reading: far more input than a pipe holds, so the write meets a
// closed pipe for certain. The process running it lives on.
TEST(RunWithInput, ACommandThatReadsNothingDoesNotEndTheCaller) {
  const std::string input(4u << 20, 'x');
  auto status = run_with_input({"/bin/sh", "-c", "exec 0<&-; exit 0"}, {}, input);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  auto killed = run_with_input({"/bin/sh", "-c", "kill -9 $$"}, {}, "");
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, -1);
}

TEST(RunWithInput, AMissingProgramExitsWith127) {
  auto status = run_with_input({"/nonexistent/quorvex-no-such-program"}, {}, "text");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 127);
}
