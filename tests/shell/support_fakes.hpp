// Test doubles of the shell's platform pieces: a window that records scripts and theme calls,
// and a main-thread queue the test drains itself.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell_window.hpp"
#include "shell/ui_queue.hpp"

namespace quorvex::shell::testing {

class FakeWindow final : public ShellWindow {
 public:
  explicit FakeWindow(std::string label, std::optional<std::string> theme_error = std::nullopt)
      : m_label(std::move(label)), m_theme_error(std::move(theme_error)) {}
  const std::string& label() const override { return m_label; }
  void run_script(const std::string& script) override {
    scripts.push_back(script);
    script_threads.push_back(std::this_thread::get_id());
  }
  std::expected<void, std::string> apply_theme(bool dark) override {
    themes.push_back(dark);
    if (m_theme_error) return std::unexpected(*m_theme_error);
    return {};
  }

  std::vector<std::string> scripts;
  std::vector<std::thread::id> script_threads;
  std::vector<bool> themes;

 private:
  std::string m_label;
  std::optional<std::string> m_theme_error;
};

// Posted tasks wait until the test calls drain() on its own ("main") thread.
class ManualUiQueue final : public UiQueue {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(m_mutex);
        if (m_tasks.empty()) return;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex m_mutex;
  std::deque<std::function<void()>> m_tasks;
};

}  // namespace quorvex::shell::testing
