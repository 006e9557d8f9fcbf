// A window of the shell as the platform-neutral part sees it, and the list of open windows.
// Both are used on the shell's main thread only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "main/dispatch/dispatcher.hpp"

namespace quorvex::shell {

class ShellWindow : public dispatch::Window {
 public:
  virtual const std::string& label() const = 0;
  // Runs `script` in the window's page.
  virtual void run_script(const std::string& script) = 0;
  // Gives the title bar the dark or the light variant.
  virtual std::expected<void, std::string> apply_theme(bool dark) = 0;
};

class WindowList {
 public:
  void add(ShellWindow& window) { m_windows.push_back(&window); }
  void remove(const ShellWindow& window) { std::erase(m_windows, &window); }
  ShellWindow* find(std::string_view label) const {
    for (auto* w : m_windows) {
      if (w->label() == label) return w;
    }
    return nullptr;
  }
  // A copy, so a caller may change the list while it walks the windows.
  std::vector<ShellWindow*> snapshot() const { return m_windows; }

 private:
  std::vector<ShellWindow*> m_windows;
};

}  // namespace quorvex::shell
