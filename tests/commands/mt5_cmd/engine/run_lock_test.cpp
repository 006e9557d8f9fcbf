// Start-up recovery across processes: a task whose run lock another live process holds keeps
// "running"; once that process is gone (killed, so its lock with it) the task is recovered.
#include "commands/mt5_cmd/engine/run_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "db/local_db/database.hpp"
#include "db/local_db/tasks.hpp"
#include "support/run_process.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace {

namespace fs = std::filesystem;
namespace store = db::local_db;

class RunLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testing::fresh_temp_dir("run-lock");
    fs::create_directories(m_dir / "data");
    ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
    ASSERT_TRUE(store::init_db());
  }
  void TearDown() override {
    if (m_holder > 0) {
      ::kill(m_holder, SIGKILL);
      ::waitpid(m_holder, nullptr, 0);
    }
    fs::remove_all(m_dir);
  }

  std::int64_t running_task() {
    store::NewLocalTask task;
    task.name = "t";
    task.ea_name = "Trend";
    task.symbol = "EURUSD";
    task.timeframe = "H1";
    auto id = store::create_task(task);
    EXPECT_TRUE(id);
    EXPECT_TRUE(store::update_task_progress(*id, "running", 40, 2, 12.5, std::nullopt));
    return *id;
  }

  std::string status(std::int64_t id) {
    auto row = store::get_task(id);
    return row && *row ? (*row)->status : "<none>";
  }

  // Another process that holds `path` locked with `operation` (flock's), until it is killed.
  void hold_lock(const fs::path& path, int operation) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    m_holder = ::fork();
    if (m_holder == 0) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, operation) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ASSERT_GT(m_holder, 0);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }

  // Another process that holds the task's lock as a run does, until it is killed.
  void hold_in_other_process(std::int64_t task_id) {
    fs::create_directories(run_lock_folder());
    hold_lock(run_lock_folder() / (std::to_string(task_id) + ".lock"), LOCK_SH);
  }

  fs::path m_dir;
  pid_t m_holder = -1;
};

TEST_F(RunLockTest, RecoveryLeavesTasksOfLiveRunsAlone) {
  std::int64_t live = running_task();
  std::int64_t crashed = running_task();
  hold_in_other_process(live);

  ASSERT_TRUE(recover_interrupted_runs());
  EXPECT_EQ(status(live), "running");
  EXPECT_EQ(status(crashed), "failed");
  auto row = store::get_task(crashed);
  EXPECT_EQ((*row)->error_message, "应用异常退出，任务已自动恢复");

  // kill -9 ends the run and its lock: the next start recovers the task.
  ::kill(m_holder, SIGKILL);
  ::waitpid(m_holder, nullptr, 0);
  m_holder = -1;
  ASSERT_TRUE(recover_interrupted_runs());
  EXPECT_EQ(status(live), "failed");
}

TEST_F(RunLockTest, ARunWaitsWhileRecoveryDecidesAboutItsTask) {
  std::int64_t task = running_task();
  auto held = hold_run_lock(task);
  ASSERT_TRUE(held) << held.error();
  // Two runs of one task may go on together.
  auto second = hold_run_lock(task);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(recover_interrupted_runs());
  EXPECT_EQ(status(task), "running");
}

// The terminal folder locks an earlier version kept beside the task locks: those nobody holds
// go; one a live process holds, a task's lock, other names, a link and what it leads to stay.
TEST_F(RunLockTest, OldTerminalLocksNobodyHoldsAreRemoved) {
  const fs::path runs = run_lock_folder();
  fs::create_directories(runs);
  auto make = [](const fs::path& p) { std::ofstream(p) << "pid 1\n"; };
  const fs::path unheld = runs / "terminal-0123456789abcdef.lock";
  const fs::path held = runs / "terminal-fedcba9876543210.lock";
  const fs::path task_lock = runs / "7.lock";
  const std::vector<fs::path> other_names{runs / "terminal-0123456789ABCDEF.lock", runs / "terminal-0123.lock",
                                          runs / "terminal-0123456789abcdef.lock.txt"};
  const fs::path outside = m_dir / "terminal-1111111111111111.lock";
  const fs::path link = runs / "terminal-2222222222222222.lock";
  for (const auto& p : {unheld, held, task_lock, outside}) make(p);
  for (const auto& p : other_names) make(p);
  fs::create_symlink(outside, link);

  hold_lock(held, LOCK_EX);

  remove_old_terminal_locks();
  EXPECT_FALSE(fs::exists(unheld));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(task_lock));
  for (const auto& p : other_names) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));

  // Once its holder has ended, the next start removes it too.
  ::kill(m_holder, SIGKILL);
  ::waitpid(m_holder, nullptr, 0);
  m_holder = -1;
  remove_old_terminal_locks();
  EXPECT_FALSE(fs::exists(held));
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::engine
