/*
 * Connects two page commands to WindowServices. The handlers keep a reference to the services,
 * which must therefore outlive the dispatcher's use of them.
 */
#include "shell/window_commands.hpp"

namespace quorvex::shell {

std::expected<void, std::string> apply_window_theme(ShellWindow& window, bool dark) { return window.apply_theme(dark); }

void register_window_commands(dispatch::Dispatcher& dispatcher, WindowServices& services) {
  dispatcher.add("set_window_theme", [&services](const dispatch::Args& args) -> dispatch::Answer {
    auto theme = args.required<std::string>("theme");
    // Only the exact text "light" means light.
    bool dark = theme != "light";
    // Told before any window changes, so the choice is passed on even if a window then fails; the
    // first failure leaves later windows untouched.
    services.theme_chosen(dark);
    for (auto* window : services.windows()) {
      if (auto r = apply_window_theme(*window, dark); !r) return std::unexpected(r.error());
    }
    return json(nullptr);
  });
  dispatcher.add("open_folder_dialog", [&services](const dispatch::Args& args) -> dispatch::Answer {
    auto title = args.required<std::string>("title");
    auto folder = services.pick_folder(title);
    return folder ? json(*folder) : json(nullptr);
  });
}

}  // namespace quorvex::shell
