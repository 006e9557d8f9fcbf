// The theme the pages last gave the window, remembered in the data folder, so the next start
// paints the window in it from its first frame, before the page has loaded and said which.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quorvex::shell {

struct Rgb {
  std::uint8_t red, green, blue;
  bool operator==(const Rgb&) const = default;
};

// "window-theme" in the program's data folder (beside the local database).
std::filesystem::path window_theme_file();

// Whether the remembered theme is dark: dark unless the file says exactly "light" (a first
// start, an unreadable file and any other text are the pages' default, dark).
bool remembered_dark(const std::filesystem::path& file);

// Remembers the theme; the file is only written when it changes. A failure is logged and
// otherwise ignored: the next start then paints in the previous theme.
void remember_theme(const std::filesystem::path& file, bool dark);

// The pages' background (--bg-primary) in that theme.
Rgb window_background(bool dark);

}  // namespace quorvex::shell
