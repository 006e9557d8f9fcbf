// The window's page across its own life: the page process ending (load it again, or tell the
// user once it keeps ending) and the theme remembered for the first frame of the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/task_runtime.hpp"
#include "main/dispatch/dispatcher.hpp"
#include "shell/page_crash_guard.hpp"
#include "shell/window_commands.hpp"
#include "shell/window_theme_memory.hpp"
#include "support/null_event_sink.hpp"

namespace quorvex::shell {
namespace {

using namespace std::chrono_literals;
using Action = PageCrashGuard::Action;

// A test clock: time points from a fixed start.
PageCrashGuard::Clock::time_point at(std::chrono::milliseconds offset) {
  // The hour added to the clock's epoch keeps at(0ms) distinct from a default-constructed time
  // point.
  return PageCrashGuard::Clock::time_point{} + 1h + offset;
}

// The window is a sliding minute whose far edge is exclusive: a third end at 59'999 ms still
// counts the one at 0 ms, while a third end at exactly 60 s does not and gets a reload.
TEST(PageCrashGuard, ReloadsUntilTheThirdEndWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> ends;
    std::vector<Action> want;
  };
  // In the last case the end at 0 ms has expired by 1h, so the count restarts there: 1h and 1h +
  // 1s reload, and 1h + 2s is the third within a minute.
  const std::vector<Case> cases = {
      {"one end", {0ms}, {Action::reload}},
      {"three ends in 40 s", {0ms, 20s, 40s}, {Action::reload, Action::reload, Action::tell_user}},
      {"three ends just inside a minute", {0ms, 1s, 59'999ms}, {Action::reload, Action::reload, Action::tell_user}},
      {"the first end a minute old no longer counts",
       {0ms, 30s, 60s},
       {Action::reload, Action::reload, Action::reload}},
      {"ends far apart", {0ms, 2min, 4min, 6min}, {Action::reload, Action::reload, Action::reload, Action::reload}},
      {"a burst after a quiet hour",
       {0ms, 1h, 1h + 1s, 1h + 2s},
       {Action::reload, Action::reload, Action::reload, Action::tell_user}},
  };
  for (const auto& c : cases) {
    // A new guard for each case keeps the ends of one row from counting in the next.
    PageCrashGuard guard;
    std::vector<Action> got;
    for (auto end : c.ends) got.push_back(guard.on_crash(at(end)));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PageCrashGuard, CountsAfreshOnceTheUserWasToldOrAskedToTryAgain) {
  PageCrashGuard guard;
  guard.on_crash(at(0s));
  guard.on_crash(at(1s));
  EXPECT_EQ(guard.on_crash(at(2s)), Action::tell_user);
  // Told once: the next end starts a new count instead of telling again at once.
  EXPECT_EQ(guard.on_crash(at(3s)), Action::reload);
  // Without this reset the end at 3 s would still count, and the one at 5 s would be the third (3,
  // 4, 5) and tell the user. With it the count starts at 4 s, so the third end is the one at 6 s.
  guard.reset();
  EXPECT_EQ(guard.on_crash(at(4s)), Action::reload);
  EXPECT_EQ(guard.on_crash(at(5s)), Action::reload);
  EXPECT_EQ(guard.on_crash(at(6s)), Action::tell_user);
}

// Gives each test a folder of its own, named after the test, so that a theme written by one is not
// read by another.
class ThemeMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("quorvex-theme-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an aborted run would break the first-start expectation, which needs the file to
    // be absent.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Only the path is set here; the file comes into being when a test writes it.
    file = dir / "window-theme";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string content() const {
    std::ifstream in(file);
    // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
    // empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir, file;
};

TEST_F(ThemeMemory, DarkUnlessLightWasRemembered) {
  EXPECT_TRUE(remembered_dark(file)) << "first start";
  remember_theme(file, false);
  EXPECT_EQ(content(), "light");
  EXPECT_FALSE(remembered_dark(file));
  remember_theme(file, true);
  EXPECT_TRUE(remembered_dark(file));
  for (const char* other : {"Light", "", "light\n", "blue"}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it.
    std::ofstream(file, std::ios::trunc) << other;
    EXPECT_TRUE(remembered_dark(file)) << other;
  }
  // A directory at that path cannot be read as a theme, and this must fall back to dark like a
  // missing file.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_TRUE(remembered_dark(file)) << "a folder at the name";
}

TEST_F(ThemeMemory, BackgroundsAreThePagesOwn) {
  EXPECT_EQ(window_background(true), (Rgb{0x05, 0x05, 0x08}));
  EXPECT_EQ(window_background(false), (Rgb{0xff, 0xff, 0xff}));
}

// Reports no windows, so the test shows that the choice is handed on even when there is no window
// to paint.
class RememberingServices final : public WindowServices {
 public:
  std::vector<ShellWindow*> windows() override { return {}; }
  std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
  void theme_chosen(bool dark) override { chosen.push_back(dark); }
  std::vector<bool> chosen;
};

TEST(ThemeMemoryCommand, SetWindowThemeHandsTheChosenThemeOn) {
  quorvex::testing::NullSink events;
  TaskRuntime runtime;
  dispatch::Dispatcher dispatcher{{events, runtime}};
  RememberingServices services;
  register_window_commands(dispatcher, services);
  for (const char* theme : {"light", "dark", "LIGHT", ""}) {
    // The reply is ignored. The check after the loop relies on the handler having run by the time
    // invoke returns.
    dispatcher.invoke({"set_window_theme", json{{"theme", theme}}, nullptr, dispatch::Reply([](bool, const json&) {})});
  }
  EXPECT_EQ(services.chosen, (std::vector<bool>{false, true, true, true}));
}

}  // namespace
}  // namespace quorvex::shell
