// Control registries and the five control command bodies.
#include "commands/mt5_cmd/engine/task_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "commands/mt5_cmd/driver/process.hpp"
#include "platform/process.hpp"
#include "support/fake_terminal.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace {

TEST(TaskRegistry, TaskWithoutEntriesIsNotAnError) {
  EXPECT_FALSE(pause_optimization(101));
  EXPECT_FALSE(resume_optimization(101));
  EXPECT_FALSE(cancel_optimization(101));
  // "running" is also the answer for an id without flags, so this text alone does not prove that a
  // run exists.
  EXPECT_EQ(get_optimization_status(101), "running");
  // Unlike pause, resume and cancel, which answer whether flags exist, stop answers true with
  // nothing to stop, and again on a repeat.
  EXPECT_TRUE(stop_mt5_backtest(101));
  EXPECT_TRUE(stop_mt5_backtest(101));
  EXPECT_FALSE(is_task_cancelled(101));
  EXPECT_FALSE(is_task_paused(101));
}

TEST(TaskRegistry, PauseResumeCancelOnARegisteredTask) {
  register_task_flags(7);
  EXPECT_TRUE(resume_optimization(7));  // clearing a clear flag still answers true
  EXPECT_EQ(get_optimization_status(7), "running");
  EXPECT_TRUE(pause_optimization(7));
  EXPECT_TRUE(pause_optimization(7));
  EXPECT_EQ(get_optimization_status(7), "paused");
  EXPECT_TRUE(is_task_paused(7));
  EXPECT_TRUE(cancel_optimization(7));
  EXPECT_EQ(get_optimization_status(7), "cancelled");  // cancelled wins over paused
  // Resume clears only the pause flag; a cancel cannot be taken back this way.
  EXPECT_TRUE(resume_optimization(7));
  EXPECT_TRUE(is_task_cancelled(7));
  EXPECT_FALSE(is_task_cancelled(8));

  unregister_task_flags(7);
  EXPECT_FALSE(pause_optimization(7));
  EXPECT_FALSE(cancel_optimization(7));
  EXPECT_EQ(get_optimization_status(7), "running");
  unregister_task_flags(7);  // a missing entry is no error
}

// Registering again starts from clear flags, so a cancel or pause left by an earlier run does not
// reach the next one. A negative id works like any other key.
TEST(TaskRegistry, SecondRegistrationReplacesTheFlags) {
  register_task_flags(-3);
  EXPECT_TRUE(cancel_optimization(-3));
  EXPECT_TRUE(pause_optimization(-3));
  register_task_flags(-3);
  EXPECT_FALSE(is_task_cancelled(-3));
  EXPECT_FALSE(is_task_paused(-3));
  EXPECT_EQ(get_optimization_status(-3), "running");
}

// The pids form a list per task, not a set: 30 stays in twice and 10 is not sorted ahead. Taking
// returns the list and empties it for that task alone, so task 6 keeps its 99.
TEST(TaskRegistry, PidsKeepStartOrderAndDuplicatesUntilTaken) {
  register_task_pid(5, 30);
  register_task_pid(5, 10);
  register_task_pid(5, 30);
  register_task_pid(6, 99);
  EXPECT_EQ(take_task_pids(5), (std::vector<std::uint32_t>{30, 10, 30}));
  EXPECT_TRUE(take_task_pids(5).empty());
  EXPECT_EQ(take_task_pids(6), (std::vector<std::uint32_t>{99}));
}

// Starts a real child that would run for 60 s, so an end seen soon after a stop comes from the
// stop. A failed launch is recorded as a test failure and yields 0.
std::uint32_t start_sleeper() {
  auto pid = launch_terminal_hidden("/bin/sleep", {"60"}, "/");
  EXPECT_TRUE(pid) << pid.error();
  return pid.value_or(0);
}

// True when the child has ended within a few seconds.
bool ended_soon(std::uint32_t pid) {
  return testing::wait_until([pid] { return !platform::child_running(pid); });
}

TEST(TaskRegistry, StopKillsTheRecordedTerminalsAndKeepsTheFlags) {
  register_task_flags(11);
  std::uint32_t a = start_sleeper();
  std::uint32_t b = start_sleeper();
  // Shows that the child was alive before the stop; otherwise its end would prove nothing.
  ASSERT_TRUE(platform::child_running(a));
  register_task_pid(11, a);
  register_task_pid(11, b);
  EXPECT_TRUE(stop_mt5_backtest(11));
  EXPECT_TRUE(ended_soon(a));
  EXPECT_TRUE(ended_soon(b));
  EXPECT_TRUE(take_task_pids(11).empty());
  EXPECT_TRUE(pause_optimization(11));  // flags untouched
  unregister_task_flags(11);
}

TEST(TaskRegistry, ConcurrentRunsStartAndStopTheirOwnTerminals) {
  // Atomic because the four task threads add to it at the same time.
  std::atomic<int> left_running = 0;
  std::vector<std::thread> threads;
  for (std::int64_t task = 21; task < 25; ++task) {
    threads.emplace_back([task, &left_running] {
      for (int i = 0; i < 5; ++i) {
        std::uint32_t a = start_sleeper();
        std::uint32_t b = start_sleeper();
        register_task_pid(task, a);
        register_task_pid(task, b);
        kill_task_processes(task);
        // Looks straight after the kill, without waiting, so kill_task_processes must return only
        // once both children have ended. Each round adds 0 to 2, and 4 tasks of 5 rounds start 40
        // children in all.
        left_running += platform::child_running(a) + platform::child_running(b);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(left_running.load(), 0);
}

TEST(TaskRegistry, AnEndedTerminalStaysListedUntilTaken) {
  auto pid = launch_terminal_hidden("/bin/true", {}, "/");
  ASSERT_TRUE(pid);
  // The child has to be gone before its pid is registered, so that the stop below meets an ended
  // process.
  ASSERT_TRUE(ended_soon(*pid));
  register_task_pid(31, *pid);
  // The id stays listed until the list is taken; a stop then has no start of ours to signal.
  EXPECT_EQ(take_task_pids(31), std::vector<std::uint32_t>{*pid});
  // The take above emptied the list, so the pid is entered again for the stop to find.
  register_task_pid(31, *pid);
  EXPECT_TRUE(stop_mt5_backtest(31));
  EXPECT_TRUE(take_task_pids(31).empty());
}

// Passes by finishing: a deadlock would hang in join. Results inside the threads go unchecked
// because they depend on the interleaving.
TEST(TaskRegistry, ConcurrentCommandsAndRegistrationsDoNotDeadlock) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        std::int64_t id = i % 5;
        // Ids repeat every 5 steps and commands every 6, so each thread meets every pairing within
        // 30 steps; adding t makes the threads run different commands at the same step.
        switch ((i + t) % 6) {
          case 0:
            register_task_flags(id);
            break;
          case 1:
            pause_optimization(id);
            break;
          case 2:
            cancel_optimization(id);
            break;
          case 3:
            (void)get_optimization_status(id);
            break;
          case 4:
            unregister_task_flags(id);
            break;
          case 5:
            // Pid 0 is only a placeholder entry; nothing in this test stops a task, so it is never
            // signalled.
            register_task_pid(id, 0);
            (void)take_task_pids(id);
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which flags remain depends on the last command to run, so all five ids are cleared before the
  // status is checked.
  for (std::int64_t id = 0; id < 5; ++id) unregister_task_flags(id);
  EXPECT_EQ(get_optimization_status(0), "running");
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::engine
