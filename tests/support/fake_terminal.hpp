// Installing the test terminal (fake_terminal.cpp) into a temporary folder, and waiting on
// what it does. Its knobs are environment variables documented at the top of fake_terminal.cpp.
// Also the path of the headless host the end-to-end tests drive.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/hang_limit.hpp"

namespace quorvex::testing {

enum class FakeLayout { mt5, mt4 };

inline std::filesystem::path fake_terminal_program() {
  const char* bin = std::getenv("QUORVEX_TEST_BIN_DIR");
  return std::filesystem::path(bin ? bin : ".") / "tests" / "support" / "fake_terminal";
}

// The headless host of the build (quorvex-invoke).
inline std::filesystem::path invoke_program() {
  const char* bin = std::getenv("QUORVEX_TEST_BIN_DIR");
  return std::filesystem::path(bin ? bin : ".") / "src" / "main" / "quorvex-invoke";
}

// The Windows build of the test terminal (tests/support/fake_terminal_win64.exe).
inline std::filesystem::path fake_windows_terminal_program() {
  return fake_terminal_program().parent_path() / "fake_terminal_win64.exe";
}

// Copies the test terminal into `folder` as terminal64.exe or terminal.exe; returns its path.
inline std::filesystem::path install_fake_terminal(const std::filesystem::path& folder, FakeLayout layout) {
  std::filesystem::create_directories(folder);
  auto target = folder / (layout == FakeLayout::mt5 ? "terminal64.exe" : "terminal.exe");
  std::filesystem::copy_file(fake_terminal_program(), target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

// Polls `done` every 20 ms until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = hang_limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quorvex::testing
