// The event fan-out: events from any thread are carried to the main thread and then to the
// page of every open window.
#pragma once

#include "common/event_sink.hpp"
#include "shell/shell_window.hpp"
#include "shell/ui_queue.hpp"

namespace quorvex::shell {

class ShellEvents final : public EventSink {
 public:
  ShellEvents(UiQueue& ui, WindowList& windows) : m_ui(ui), m_windows(windows) {}
  void emit(std::string_view event, const json& payload) override;

 private:
  UiQueue& m_ui;
  WindowList& m_windows;
};

}  // namespace quorvex::shell
