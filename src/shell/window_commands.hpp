// The two window services the pages call: the title-bar theme and the folder picker.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "main/dispatch/dispatcher.hpp"
#include "shell/shell_window.hpp"

namespace quorvex::shell {

class WindowServices {
 public:
  virtual ~WindowServices() = default;
  // The shell's current windows, in list order.
  virtual std::vector<ShellWindow*> windows() = 0;
  // Shows the system folder picker with `title` as its caption and waits for it; none when
  // the user cancelled.
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  // The pages have set their theme (dark or not); a shell that paints its windows before the
  // page has loaded remembers it for the next start.
  virtual void theme_chosen(bool /*dark*/) {}
};

// Sets the title-bar variant of one window.
std::expected<void, std::string> apply_window_theme(ShellWindow& window, bool dark);

// Registers `set_window_theme` and `open_folder_dialog`.
void register_window_commands(dispatch::Dispatcher& dispatcher, WindowServices& services);

}  // namespace quorvex::shell
