/*
 * Drives the window commands through a real dispatcher, with fakes in place of windows and the
 * folder picker. Each test sets up the fake services, sends a command by name with JSON arguments,
 * and checks both the reply and what the fakes recorded. The recorded calls matter as much as the
 * replies, because they show which windows were reached and whether the picker was opened at all.
 */
#include "shell/window_commands.hpp"

#include <gtest/gtest.h>

#include "common/task_runtime.hpp"
#include "support/null_event_sink.hpp"
#include "support_fakes.hpp"

namespace quorvex::shell {
namespace {

using testing::FakeWindow;

// Holds plain pointers to windows that the test owns, so they must outlive the calls made with
// them. An empty folder stands for a cancelled picker.
class FakeServices final : public WindowServices {
 public:
  std::vector<ShellWindow*> windows() override { return list; }
  std::optional<std::string> pick_folder(const std::string& title) override {
    titles.push_back(title);
    return folder;
  }
  std::vector<ShellWindow*> list;
  std::vector<std::string> titles;
  std::optional<std::string> folder;
};

struct Outcome {
  bool ok = false;
  json value;
};

class WindowCommandsTest : public ::testing::Test {
 protected:
  // Runs after the members below are constructed, so the dispatcher and services already exist
  // when the commands are registered.
  WindowCommandsTest() { register_window_commands(dispatcher, services); }

  Outcome call(std::string name, json args) {
    Outcome out;
    // The reply writes into the local `out` through a reference, so it has to arrive before call()
    // returns. A handler that never replied would leave ok false and the value null.
    dispatcher.invoke({std::move(name), std::move(args), nullptr, dispatch::Reply([&](bool ok, const json& v) {
                         out.ok = ok;
                         out.value = v;
                       })});
    return out;
  }

  quorvex::testing::NullSink events;
  TaskRuntime runtime;
  // Built from events and runtime, so it must stay declared after them; members are constructed in
  // order of declaration and destroyed in reverse.
  dispatch::Dispatcher dispatcher{{events, runtime}};
  FakeServices services;
};

TEST_F(WindowCommandsTest, OnlyTheExactTextLightGivesALightTitleBar) {
  FakeWindow main{"main"};
  services.list = {&main};
  struct Case {
    const char* theme;
    bool dark;
  } cases[] = {{"light", false}, {"dark", true}, {"LIGHT", true}, {"Light", true}, {"", true}, {"light ", true}};
  for (auto c : cases) {
    // Clearing the record lets the comparison below prove that this one call applied the theme
    // exactly once.
    main.themes.clear();
    auto r = call("set_window_theme", {{"theme", c.theme}});
    EXPECT_TRUE(r.ok) << c.theme;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(main.themes, std::vector<bool>{c.dark}) << c.theme;
  }
}

// Windows are handled in list order. The first keeps its new theme, the second records the attempt
// before returning its error, and the third is not reached; there is no rollback.
TEST_F(WindowCommandsTest, FirstFailingWindowStopsAndItsTextIsTheAnswer) {
  FakeWindow first{"main"}, failing{"b", "不支持的平台窗口类型"}, after{"c"};
  services.list = {&first, &failing, &after};
  auto r = call("set_window_theme", {{"theme", "dark"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "不支持的平台窗口类型");
  EXPECT_EQ(first.themes.size(), 1u);
  EXPECT_EQ(failing.themes.size(), 1u);
  EXPECT_TRUE(after.themes.empty());
}

TEST_F(WindowCommandsTest, ThemeArgumentFollowsTheDispatcherRules) {
  // A missing key and a value of the wrong type give different texts after the same prefix, and
  // both are compared in full.
  auto missing = call("set_window_theme", json::object());
  EXPECT_EQ(missing.value,
            "invalid args `theme` for command `set_window_theme`: command set_window_theme missing required key theme");
  auto number = call("set_window_theme", {{"theme", 1}});
  EXPECT_FALSE(number.ok);
  EXPECT_EQ(number.value,
            "invalid args `theme` for command `set_window_theme`: invalid type: integer `1`, expected a string");
}

TEST_F(WindowCommandsTest, FolderDialogAnswersThePathOrNull) {
  services.folder = "/home/用户/数据";
  auto chosen = call("open_folder_dialog", {{"title", "选择导出目录"}});
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.value, "/home/用户/数据");
  EXPECT_EQ(services.titles, std::vector<std::string>{"选择导出目录"});

  // Cancelling is a successful answer with null, not an error.
  services.folder.reset();
  auto cancelled = call("open_folder_dialog", {{"title", "x"}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());

  auto missing = call("open_folder_dialog", json::object());
  EXPECT_FALSE(missing.ok);
  // The two earlier calls recorded one title each, so a count still at 2 shows that the arguments
  // are checked before the picker is asked.
  EXPECT_EQ(services.titles.size(), 2u) << "the picker must not open without a title";
}

}  // namespace
}  // namespace quorvex::shell
