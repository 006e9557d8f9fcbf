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
  EXPECT_EQ(runtime.running(), 0u);
}

TEST(TaskRuntime, EscapedExceptionDoesNotEndTheProcess) {
  TaskRuntime runtime;
  runtime.spawn([] { throw std::runtime_error("boom"); });
  runtime.wait_idle();
  EXPECT_EQ(runtime.running(), 0u);
}

}  // namespace
}  // namespace quorvex
