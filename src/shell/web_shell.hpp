// What every web-view backend of the shell shares, so a backend adds only its own window code:
// the per-launch invoke key and the page bridge, the page set and the page interface injected
// into it, the window list, the set-up hook, the updater's own check and install, and the
// decisions on links, downloads and drops.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/navigation.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"
#include "shell/update.hpp"

namespace quorvex::shell {

class WebShell : public Shell {
 public:
  std::vector<ShellWindow*> windows() override { return m_context.windows.snapshot(); }
  // Remembered for the next start's first frame (window_theme_memory.hpp).
  void theme_chosen(bool dark) override;

 protected:
  // `pages`: the page set the window serves.
  WebShell(const ShellOptions& options, ShellContext context, ShellHooks hooks, AssetTable pages);

  // Makes this launch's invoke key and the bridge; `post_message` is the web view's way for the
  // page to post a text (see page_interface_script). Without random bytes for the key the
  // process stops here: any script could otherwise reach the commands.
  void start_bridge(std::string_view post_message);
  // The page interface holding the invoke key; inject it into the program's own pages only.
  const std::string& page_script() const { return m_page_script; }
  // The answer to one request for a page path.
  PageResponse page(std::string_view path) const { return m_pages.respond(path); }
  // One text message that the page of `window` posted on the message channel.
  void page_message(ShellWindow& window, std::string_view text) { m_bridge->on_message(window, text); }

  void window_opened(ShellWindow& window) { m_context.windows.add(window); }
  // Whether that was the last window (the backend then ends its event loop).
  bool window_closed(ShellWindow& window);

  // Once the window "main" exists: the set-up hook, then the updater's own check.
  std::expected<void, std::string> window_ready();

  // What to do with an address the page leads to. A link to another address has been opened
  // in the user's browser when this answers `open_browser`.
  NavigationChoice decide_navigation(std::string_view uri, bool user_initiated);

  const ShellOptions& options() const { return m_options; }
  ShellContext& context() { return m_context; }

  // The backend's dialogs, shown on the main thread. Asks whether to install `release` and
  // calls `answer` with the user's choice.
  virtual void ask_to_install(const Release& release, std::function<void(bool install)> answer) = 0;
  // Tells the user how installing went.
  virtual void show_install_outcome(const std::expected<void, std::string>& outcome) = 0;

 private:
  void start_own_update_check();
  void install(const Release& release);

  ShellOptions m_options;
  ShellContext m_context;
  ShellHooks m_hooks;
  PageServer m_pages;
  std::unique_ptr<PageBridge> m_bridge;
  std::string m_page_script;
};

}  // namespace quorvex::shell
