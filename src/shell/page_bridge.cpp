/*
 * Turns each accepted page message into a queued command with its own reply, then drains the queue
 * unless a drain is already running.
 */
#include "shell/page_bridge.hpp"

#include "common/log.hpp"
#include "shell/bridge.hpp"

namespace quorvex::shell {

void PageBridge::on_message(ShellWindow& window, std::string_view text) {
  auto message = parse_page_message(text, m_key);
  if (!message) {
    log::warn(log::target::app, "refused page message: {}", message.error());
    return;
  }
  // Keeps the window's label rather than the window and looks it up when the posted task runs, so
  // a reply to a window no longer listed is dropped.
  auto reply = [&ui = m_ui, &windows = m_windows, label = window.label(), ok_id = message->callback,
                err_id = message->error](bool ok, std::string_view value) {
    ui.post([&windows, label, script = settle_script_text(ok ? ok_id : err_id, value)] {
      if (auto* target = windows.find(label)) target->run_script(script);
    });
  };
  m_queue.push_back({std::move(message->command), std::move(message->arguments), &window,
                     dispatch::Reply::with_text(std::move(reply))});
  drain();
}

void PageBridge::drain() {
  // A nested call returns here; the outer loop picks up what it queued.
  if (m_busy) return;
  m_busy = true;
  while (!m_queue.empty()) {
    auto request = std::move(m_queue.front());
    m_queue.pop_front();
    m_invoke(std::move(request));
  }
  m_busy = false;
}

}  // namespace quorvex::shell
