// A small task runtime: each spawned task runs on its own thread (the optimisation worker
// blocks for minutes, so tasks never share a thread). The owner can wait until all have ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace quorvex {

class TaskRuntime {
 public:
  TaskRuntime() = default;
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  // Waits for running tasks: a task must never outlive the runtime it reports to.
  ~TaskRuntime();

  // Runs `task` on a new thread. Nobody joins it; wait_idle() observes its end. Throws
  // std::system_error when the system cannot start a thread.
  void spawn(std::function<void()> task);

  // Blocks until no spawned task is running.
  void wait_idle();

 private:
  // Counts one task as ended and wakes the waiters when none is left.
  void finish_one();

  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::size_t m_running = 0;
};

}  // namespace quorvex
