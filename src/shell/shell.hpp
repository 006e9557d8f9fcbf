// The application shell as the program sees it, whatever web view backs it: built once from
// the configuration and its hooks, it owns the windows and runs the event loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/task_runtime.hpp"
#include "main/dispatch/dispatcher.hpp"
#include "shell/app_config.hpp"
#include "shell/shell_window.hpp"
#include "shell/ui_queue.hpp"
#include "shell/window_commands.hpp"

namespace quorvex::shell {

class Shell;

// Closing the window is never prevented and needs no hook of the program's.
struct ShellHooks {
  // Called once the window "main" exists; an error stops the build.
  std::function<std::expected<void, std::string>(Shell&)> setup;
  // The command hook: one call per checked page request, on the main thread.
  std::function<void(dispatch::CommandRequest)> invoke;
};

// Process-wide pieces the shell works with; they outlive it.
struct ShellContext {
  UiQueue& ui;
  WindowList& windows;
  TaskRuntime& runtime;
};

struct ShellOptions {
  AppConfig config;
  // Lets WebKit's WebDriver drive the window (only with the program's own flag).
  bool automation = false;
};

class Shell : public WindowServices {
 public:
  // Runs the event loop on the main thread until the last window has closed, then ends the
  // process without winding anything down.
  [[noreturn]] virtual void run() = 0;
};

// Implemented by the backend.
std::unique_ptr<UiQueue> make_ui_queue();
std::expected<std::unique_ptr<Shell>, std::string> build_shell(const ShellOptions& options, ShellContext context,
                                                               ShellHooks hooks);

}  // namespace quorvex::shell
