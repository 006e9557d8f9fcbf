/*
 * Stores the window theme as one word in a small file and turns a theme into a background colour.
 * Reading and writing share the same two words, so a change to either affects files already saved.
 */
#include "shell/window_theme_memory.hpp"

#include <string_view>

#include "common/log.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace quorvex::shell {

namespace {

constexpr std::string_view light_text = "light";
constexpr std::string_view dark_text = "dark";

}  // namespace

std::filesystem::path window_theme_file() {
  // Without a data folder, the path is relative to the current directory.
  std::filesystem::path base = platform::roaming_app_data_dir().value_or(std::filesystem::path("."));
  return base / "quorvex" / "window-theme";
}

bool remembered_dark(const std::filesystem::path& file) {
  auto text = platform::read_regular_file(file, 64, false);
  // The match is exact: "light" followed by a newline counts as dark.
  return !text || *text != light_text;
}

void remember_theme(const std::filesystem::path& file, bool dark) {
  std::string_view want = dark ? dark_text : light_text;
  if (auto text = platform::read_regular_file(file, 64, false); text && *text == want) return;
  if (auto r = platform::replace_text_file(file, want); !r) {
    log::warn(log::target::app, "cannot remember the window theme: {}", r.error());
  }
}

Rgb window_background(bool dark) { return dark ? Rgb{0x05, 0x05, 0x08} : Rgb{0xff, 0xff, 0xff}; }

}  // namespace quorvex::shell
