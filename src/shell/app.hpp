// The program's life: start-up, the shell with its hooks, the event loop.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "common/task_runtime.hpp"
#include "main/dispatch/dispatcher.hpp"
#include "shell/shell.hpp"

namespace quorvex::shell {

struct AppOptions {
  // "--automation": allow WebKit's WebDriver to drive the window.
  bool automation = false;
  // Extra commands of a test host; the program itself registers none.
  std::function<void(dispatch::Dispatcher&)> extra_commands;
};

AppOptions parse_app_args(int argc, char** argv);

// Logging, schema, recovery, the shell, the event loop. Never returns: the process ends when
// the window closes; a shell that cannot be built is a fatal stop.
[[noreturn]] void run_app(const AppOptions& options);

// The set-up hook: a dark title bar on "main" (errors dropped), then the logging update check
// detached on the runtime.
std::expected<void, std::string> setup_app(Shell& shell, TaskRuntime& runtime, const UpdaterConfig& updater);

}  // namespace quorvex::shell
