#include "shell/shell_events.hpp"

#include "shell/bridge.hpp"

namespace quorvex::shell {

void ShellEvents::emit(std::string_view event, const json& payload) {
  // The text is made on the calling thread; only the hand-over to the web views waits for
  // the main thread.
  m_ui.post([&windows = m_windows, script = event_script(event, payload)] {
    for (auto* window : windows.snapshot()) window->run_script(script);
  });
}

}  // namespace quorvex::shell
