#include "common/task_runtime.hpp"

#include <thread>

namespace quorvex {

TaskRuntime::~TaskRuntime() { wait_idle(); }

void TaskRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    ++m_running;
  }
  auto body = [this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      // The task reports its own outcome; an escaped exception must not end the process.
    }
    task = nullptr;  // release captured state before announcing the end
    finish_one();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    // No thread: the task never runs, so it must not count as running.
    finish_one();
    throw;
  }
}

void TaskRuntime::finish_one() {
  std::lock_guard lock(m_mutex);
  if (--m_running == 0) m_idle.notify_all();
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_running == 0; });
}

}  // namespace quorvex
