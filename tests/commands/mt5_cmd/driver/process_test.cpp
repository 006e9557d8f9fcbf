// Hidden start and forced stop of terminals, and the guard against recycled process ids.
#include "platform/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/mt5_cmd/driver/process.hpp"
#include "common/log.hpp"
#include "driver_fixture.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

namespace fs = std::filesystem;
using Process = testing::DriverTest;
using namespace std::chrono_literals;

TEST_F(Process, StartsInTheWorkingFolderInItsOwnSessionAndLogs) {
  std::vector<std::string> lines;
  log::configure("info", log::Style::never);
  log::set_line_writer([&](std::string_view l) { lines.emplace_back(l); });
  auto out = dir() / "out.txt";
  auto pid = launch_terminal_hidden(
      "/bin/sh", {"-c", "pwd > out.txt; ps -o sid= -p $$ >> out.txt; echo \"$1\" >> out.txt", "sh", "one arg"},
      dir().string());
  log::set_line_writer({});
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(testing::wait_until([&] { return !platform::child_running(*pid); }, 10s));
  std::string text = read(out);
  EXPECT_TRUE(text.starts_with(fs::canonical(dir()).string() + "\n")) << text;
  // A new session: its session id is its own pid.
  EXPECT_NE(text.find(std::to_string(*pid) + "\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("one arg\n"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("MT5已隐藏启动, PID=" + std::to_string(*pid)), std::string::npos) << lines[0];
}

TEST_F(Process, StartFailureIsReported) {
  auto r = launch_terminal_hidden((dir() / "nope.exe").string(), {}, dir().string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("启动MT5失败: No such file or directory")) << r.error();
  r = launch_terminal_hidden("/bin/true", {}, (dir() / "no-folder").string());
  EXPECT_TRUE(r.error().starts_with("启动MT5失败: ")) << r.error();
}

TEST_F(Process, KillEndsAHangingChildAndReapsIt) {
  auto pid = launch_terminal_hidden("/bin/sleep", {"600"}, dir().string());
  ASSERT_TRUE(pid);
  EXPECT_TRUE(platform::child_running(*pid));
  kill_process(*pid);
  EXPECT_FALSE(platform::child_running(*pid));
  // Reaped: the id no longer names a process of ours (not even a zombie).
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);
  kill_process(*pid);  // a second stop is harmless
}

TEST_F(Process, FinishedChildrenAreReapedAndNeverSignalled) {
  auto pid = launch_terminal_hidden("/bin/true", {}, dir().string());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(testing::wait_until([&] { return !platform::child_running(*pid); }, 10s));
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1) << "zombie left behind";
  kill_process(*pid);
}

TEST_F(Process, IdsThatAreNotOurChildrenAreLeftAlone) {
  // A process started by someone else (here: directly, outside the registry).
  pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  kill_process(static_cast<std::uint32_t>(other));
  kill_process(0);
  kill_process(static_cast<std::uint32_t>(-1));
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "an unrelated process was ended";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
