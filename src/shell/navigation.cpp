/*
 * Sorts addresses by prefix and scheme into load, download, browser or ignore, cleans suggested
 * download names, and starts an outside program for an address. The three functions share no state
 * and do not call each other; carrying out a choice is left to the caller.
 */
#include "shell/navigation.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "shell/app_config.hpp"

extern char** environ;

namespace quorvex::shell {

namespace {

// The scheme must be given in lower case, as only the uri is folded. Requiring the colon right
// after it keeps "https:" from matching "http", while "HTTPS:" matches "https".
bool starts_with_scheme(std::string_view uri, std::string_view scheme) {
  if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

NavigationChoice choose_navigation(std::string_view uri, bool user_initiated) {
  if (uri.starts_with(page_root) || uri == "about:blank") return NavigationChoice::load;
  // Text the pages made (a .set, a .mq5, a CSV) is saved, never shown in place of the pages.
  std::string own_blobs = "blob:" + std::string(page_root.substr(0, page_root.size() - 1));
  if (uri.starts_with(own_blobs) || starts_with_scheme(uri, "data")) return NavigationChoice::download;
  bool web = starts_with_scheme(uri, "http") || starts_with_scheme(uri, "https") || starts_with_scheme(uri, "mailto");
  return web && user_initiated ? NavigationChoice::open_browser : NavigationChoice::ignore;
}

std::string download_file_name(std::string_view suggested) {
  // Both separators count, so "..\dir/.a.csv" is cut to ".a.csv" here and ends as "a.csv" once the
  // leading dot goes.
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested) {
    // Without the cast, bytes of UTF-8 letters would be negative where char is signed and be
    // dropped as control characters.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  return name.empty() ? "download" : name;
}

std::expected<void, std::string> open_with(const std::string& opener, const std::string& uri) {
  if (opener.empty()) return std::unexpected("no program to open addresses with");
  // The list must end in a null pointer; the strings are only borrowed, for the length of the
  // spawn call.
  std::vector<char*> argv{const_cast<char*>(opener.c_str()), const_cast<char*>(uri.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the browser outlives the program and never gets the window's signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // The error number is the return value, not errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, opener.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(opener + ": " + std::strerror(rc));
  // Reaped in the background so no zombie is left behind.
  std::thread([pid] {
    int status = 0;
    // Only an interrupted wait is repeated; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace quorvex::shell
