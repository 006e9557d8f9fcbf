// The shell's end of the bridge: takes page messages on the main thread, refuses those without
// the invoke key, and hands the others to the dispatcher one at a time in arrival order. The
// answer is carried back to the sending window's page through the main thread.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "main/dispatch/dispatcher.hpp"
#include "shell/shell_window.hpp"
#include "shell/ui_queue.hpp"

namespace quorvex::shell {

class PageBridge {
 public:
  using CommandHook = std::function<void(dispatch::CommandRequest)>;

  PageBridge(std::string invoke_key, CommandHook invoke, UiQueue& ui, WindowList& windows)
      : m_key(std::move(invoke_key)), m_invoke(std::move(invoke)), m_ui(ui), m_windows(windows) {}

  const std::string& invoke_key() const { return m_key; }

  // One message text as the page posted it. A command that opens a nested event loop (the
  // folder picker) may let further messages arrive here meanwhile: they wait their turn.
  void on_message(ShellWindow& window, std::string_view text);

 private:
  void drain();

  std::string m_key;
  CommandHook m_invoke;
  UiQueue& m_ui;
  WindowList& m_windows;
  std::deque<dispatch::CommandRequest> m_queue;
  bool m_busy = false;
};

}  // namespace quorvex::shell
