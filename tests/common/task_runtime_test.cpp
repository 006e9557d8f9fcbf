/*
 * Spawned tasks report back through atomics that the test thread reads after waiting. Both
 * wait_idle and the destructor must hold the caller until running tasks have ended, and a task
 * that throws must not stop later ones. Sleeps inside the tasks expose a missing wait.
 */
#include "common/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace quorvex {
namespace {

TEST(TaskRuntime, WaitIdleReturnsAfterEveryTaskEnded) {
  TaskRuntime runtime;
  std::atomic<int> done = 0;
  for (int i = 0; i < 4; ++i) {
    runtime.spawn([&done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    });
  }
  runtime.wait_idle();
  EXPECT_EQ(done.load(), 4);
}

TEST(TaskRuntime, EscapedExceptionDoesNotEndTheProcess) {
  TaskRuntime runtime;
  std::atomic<bool> later = false;
  runtime.spawn([] { throw std::runtime_error("boom"); });
  runtime.wait_idle();  // the failed task counts as ended
  runtime.spawn([&later] { later = true; });
  runtime.wait_idle();
  EXPECT_TRUE(later.load());
}

TEST(TaskRuntime, DestructionWaitsForRunningTasks) {
  // Declared outside the inner block, so it outlives the runtime whose task writes to it.
  std::atomic<bool> done = false;
  {
    TaskRuntime runtime;
    runtime.spawn([&done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace quorvex
