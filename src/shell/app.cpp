/*
 * Reads the command line, assembles the long-lived parts of the program and hands control to the
 * shell's event loop. Commands are registered with one dispatcher, which the shell reaches through
 * a hook; a second hook themes the main window and starts the update check on a worker.
 */
#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"
#include "platform/memory.hpp"
#include "shell/shell_events.hpp"
#include "shell/update.hpp"
#include "shell/window_commands.hpp"

namespace quorvex::shell {

AppOptions parse_app_args(int argc, char** argv) {
  AppOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return options;
}

std::expected<void, std::string> setup_app(Shell& shell, TaskRuntime& runtime, const UpdaterConfig& updater) {
  for (auto* window : shell.windows()) {
    if (window->label() == "main") {
      (void)apply_window_theme(*window, true);
      break;
    }
  }
  // The configuration is captured by value, so the task does not depend on the caller's object.
  runtime.spawn([updater] {
    check_for_update(updater);
    log::debug("quorvex::shell", "update check finished");
  });
  return {};
}

void run_app(const AppOptions& options) {
  platform::keep_freed_memory();
  run_startup();

  // Process-wide pieces: they live until the process ends inside the event loop.
  static auto ui = make_ui_queue();
  static WindowList windows;
  static auto& runtime = *new TaskRuntime;  // never destroyed: running workers end with the process
  static ShellEvents events(*ui, windows);
  static dispatch::Dispatcher dispatcher({events, runtime});
  register_core_commands(dispatcher);
  // Added before the shell is built, so these commands are in place before any request can arrive
  // through the hook.
  if (options.extra_commands) options.extra_commands(dispatcher);

  ShellOptions shell_options{load_app_config(), options.automation};
  // The set-up hook refers to this local, which stays valid because this function never returns.
  UpdaterConfig updater = shell_options.config.updater;
  ShellHooks hooks{
      [&updater](Shell& shell) { return setup_app(shell, runtime, updater); },
      [](dispatch::CommandRequest request) { dispatcher.invoke(std::move(request)); },
  };
  auto shell = build_shell(shell_options, {*ui, windows, runtime}, std::move(hooks));
  if (!shell) {
    std::fprintf(stderr, "error while running Quorvex application: %s\n", shell.error().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  // These commands need the built shell, so they can only be registered between its creation and
  // the loop.
  register_window_commands(dispatcher, **shell);
  (*shell)->run();
  std::unreachable();
}

}  // namespace quorvex::shell
