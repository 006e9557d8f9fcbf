/*
 * Holds the backend-independent flow of the shell. A backend calls start_bridge before it passes
 * on page messages, since they go straight to the bridge made there, and calls window_ready once
 * its main window exists. That runs the set-up hook and may start a background update check, whose
 * result returns to the main thread through the UI queue for the backend's dialogs.
 */
#include "shell/web_shell.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "platform/files.hpp"
#include "shell/bridge.hpp"
#include "shell/navigation.hpp"
#include "shell/version.hpp"
#include "shell/window_theme_memory.hpp"

namespace quorvex::shell {

namespace {

constexpr std::string_view shell_target = "quorvex::shell";

}  // namespace

WebShell::WebShell(const ShellOptions& options, ShellContext context, ShellHooks hooks, AssetTable pages)
    : m_options(options), m_context(context), m_hooks(std::move(hooks)), m_pages(pages) {}

void WebShell::start_bridge(std::string_view post_message) {
  auto key = make_invoke_key();
  if (!key) {
    std::fprintf(stderr, "fatal: cannot create the invoke key: %s\n", key.error().c_str());
    std::fflush(stderr);
    std::abort();
  }
  // The page script is built from the same key the bridge holds, so the two must be made together.
  m_bridge = std::make_unique<PageBridge>(*key, m_hooks.invoke, m_context.ui, m_context.windows);
  m_page_script = page_interface_script(m_bridge->invoke_key(), post_message);
}

void WebShell::theme_chosen(bool dark) { remember_theme(window_theme_file(), dark); }

bool WebShell::window_closed(ShellWindow& window) {
  m_context.windows.remove(window);
  return m_context.windows.snapshot().empty();
}

// A set-up error returns at once, and the update check is then not started.
std::expected<void, std::string> WebShell::window_ready() {
  if (m_hooks.setup) {
    if (auto r = m_hooks.setup(*this); !r) return r;
  }
  start_own_update_check();
  return {};
}

// A failure to open the browser is only logged; the answer stays open_browser, so the caller
// handles both cases alike.
NavigationChoice WebShell::decide_navigation(std::string_view uri, bool user_initiated) {
  NavigationChoice choice = choose_navigation(uri, user_initiated);
  if (choice == NavigationChoice::open_browser) {
    if (auto opened = open_with(m_options.config.url_opener, std::string(uri)); !opened) {
      log::warn(log::target::app, "cannot open a link in the browser: {}", opened.error());
    }
  } else if (choice == NavigationChoice::ignore) {
    log::debug(shell_target, "not loaded in the window: {}", uri);
  }
  return choice;
}

void WebShell::start_own_update_check() {
  const UpdaterConfig& updater = m_options.config.updater;
  if (!updater.active || !updater.own_dialog) return;
  // The task gets its own copy of the updater settings but a plain pointer to the shell, which
  // must outlive the task and the callbacks it posts.
  m_context.runtime.spawn([this, updater] {
    // The inner lambda lets the early returns leave only the check, so the closing log line is
    // still reached.
    [&] {
      auto result = find_update(updater, product_version);
      if (!result) {
        log::debug(shell_target, "updater: {}", result.error());
        return;
      }
      if (!*result) return;
      // Shared ownership keeps the release alive until the user answers, and copying the callbacks
      // does not copy its large payload.
      auto release = std::make_shared<Release>(std::move(**result));
      if (auto fetched = fetch_release(updater, *release); !fetched) {
        log::debug(shell_target, "updater: {}", fetched.error());
        return;
      }
      log::debug(shell_target, "updater: offering version {}", release->version);
      m_context.ui.post([this, release] {
        ask_to_install(*release, [this, release](bool yes) {
          if (yes) install(*release);
        });
      });
    }();
    // The end of this check, for whoever waits on the log (the window tests).
    log::debug(shell_target, "updater: check finished");
  });
}

void WebShell::install(const Release& release) {
  auto program = platform::executable_path();
  // A program path that cannot be found is shown through the same dialog as a failed install.
  show_install_outcome(program ? install_release(release, *program)
                               : std::expected<void, std::string>(std::unexpected("cannot find the program file")));
}

}  // namespace quorvex::shell
