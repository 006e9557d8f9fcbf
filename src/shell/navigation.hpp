// What the window does with addresses the pages lead to, whatever web view shows them: the
// program's own pages stay in the window, links to other addresses open in the user's browser,
// anything else (a dropped file, a script's move elsewhere) is not loaded. Also the names under
// which downloads of the pages are offered for saving.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorvex::shell {

enum class NavigationChoice {
  load,          // one of the program's own pages: shown in the window
  download,      // generated content of the pages (a blob of theirs, a data address): saved
  open_browser,  // an http, https or mailto address the user followed: the user's browser
  ignore,        // anything else: not loaded
};

// `user_initiated`: the user clicked a link or the page asked for a new window.
NavigationChoice choose_navigation(std::string_view uri, bool user_initiated);

// The file name a download is offered under: the last part of the page's suggestion, without
// folders, control characters or a leading dot; "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// Starts `opener` (a program looked up on PATH) with `uri` as its one argument, detached:
// nothing waits for it, no shell reads the address.
std::expected<void, std::string> open_with(const std::string& opener, const std::string& uri);

}  // namespace quorvex::shell
