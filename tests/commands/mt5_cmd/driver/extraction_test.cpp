// EA input extraction through the test terminal: which preset is taken, what is deleted, that
// the terminal is stopped on every way out, and the give-up wait as sleeps of a test clock.
#include "commands/mt5_cmd/driver/extraction.hpp"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "common/clock.hpp"
#include "driver_fixture.hpp"
#include "platform/process.hpp"
#include "support/hang_limit.hpp"
#include "support/manual_clock.hpp"
#include "support/proc_file.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

namespace fs = std::filesystem;
using testing::FakeLayout;
using testing::ManualClock;
using namespace std::chrono_literals;

// Whether `pid` has ended and waits to be reaped.
bool zombie(pid_t pid) { return quorvex::testing::proc_state(pid) == 'Z'; }

class Extraction : public testing::DriverTest {
 protected:
  void TearDown() override {
    // Terminals left hanging by a failed check must not outlive the test.
    if (logged_start()) platform::kill_child(started_pid());
    if (fs::exists(dir() / "children.log"))
      ::kill(static_cast<pid_t>(std::stoul(read(dir() / "children.log"))), SIGKILL);
    for (const char* knob : {"FAKE_TERMINAL_MODE", "FAKE_TERMINAL_EXTRACT_DIR", "FAKE_TERMINAL_EXTRACT_SET",
                             "FAKE_TERMINAL_LOG", "FAKE_TERMINAL_DELAY_MS", "FAKE_TERMINAL_LINGER_MS",
                             "FAKE_TERMINAL_CHILD", "FAKE_TERMINAL_CHILD_PIDS", "FAKE_TERMINAL_GATE"})
      ::unsetenv(knob);
    testing::DriverTest::TearDown();
  }
  fs::path install(FakeLayout layout) {
    auto root = dir() / (layout == FakeLayout::mt5 ? "mt5" : "mt4");
    testing::install_fake_terminal(root, layout);
    return root;
  }
  // Whether the test terminal has logged its start: the log is created before its line is
  // written, so an existing file may still be empty.
  bool logged_start() {
    auto log = dir() / "starts.log";
    return fs::exists(log) && read(log).find('\n') != std::string::npos;
  }
  // The pid the test terminal logged at its start.
  std::uint32_t started_pid() {
    auto lines = read(dir() / "starts.log");
    return static_cast<std::uint32_t>(std::stoul(lines.substr(0, lines.find('\t'))));
  }
  void log_starts() { ::setenv("FAKE_TERMINAL_LOG", (dir() / "starts.log").c_str(), 1); }
  // A clock whose every sleep lets real time pass until the started terminal has done its part
  // (written its preset and ended, or at least logged its start), so each look sees its work.
  ManualClock clock_following_the_terminal(const fs::path& preset) {
    return ManualClock([this, preset](Clock::duration, Clock::time_point) {
      testing::wait_until([&] {
        if (!logged_start()) return false;
        return fs::exists(preset) || !platform::child_running(started_pid());
      });
    });
  }
};

TEST(ExtractionText, IniByteForByte) {
  EXPECT_EQ(build_extraction_ini_text("Trend", "2025.03.07"),
            testing::read_file_text(testing::DriverTest::data_file("extraction.ini")));
}

TEST_F(Extraction, TerminalWritesThePresetAndItIsRead) {
  auto root = install(FakeLayout::mt5);
  log_starts();
  auto r = call("auto_extract_set_from_ea", {{"mt5Path", root.string()}, {"eaName", "Trend"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["ea_name"], "Trend");  // from the file's Expert= line
  EXPECT_EQ(r.value["total_count"], 7);
  EXPECT_EQ(r.value["groups"], json::parse(R"(["Signal"])"));
  EXPECT_EQ(r.value["parameters"]["MaPeriod"], "14");
  EXPECT_FALSE(fs::exists(root / "MQL5" / "Profiles" / "Tester" / "Trend_auto_extract.ini"));
  auto args = read(dir() / "starts.log");
  EXPECT_NE(args.find("\t/config:" + (root / "MQL5" / "Profiles" / "Tester" / "Trend_auto_extract.ini").string() +
                      "\t/portable\n"),
            std::string::npos)
      << args;
}

// An old preset of the EA's name, and presets whose names only contain it, are not the EA's
// inputs: the preset the terminal writes after its start is read.
TEST_F(Extraction, OnlyAPresetOfTheExactNameWrittenAfterTheStartIsTaken) {
  auto root = install(FakeLayout::mt5);
  auto presets = root / "MQL5" / "Presets";
  write(presets / "Trend.set", "Old=1\n");
  write(presets / "Trend_old_backup.set", "Backup=1\n");
  ::setenv("FAKE_TERMINAL_DELAY_MS", "300", 1);
  log_starts();
  ManualClock clock([&](Clock::duration, Clock::time_point) {
    testing::wait_until([&] { return logged_start() && !platform::child_running(started_pid()); });
  });
  auto r = auto_extract_set_from_ea(root.string(), "Trend", clock);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ea_name, "Trend");
  EXPECT_EQ(r->parameters.at("MaPeriod"), "14");
  EXPECT_FALSE(r->parameters.contains("Old"));
  EXPECT_FALSE(r->parameters.contains("Backup"));

  // A terminal that writes nothing: the old files are never taken.
  write(presets / "Trend.set", "Old=1\n");
  ::setenv("FAKE_TERMINAL_MODE", "hang", 1);
  ManualClock idle;
  r = auto_extract_set_from_ea(root.string(), "Trend", idle);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_count, 0u);
  EXPECT_EQ(r->ea_name, "Trend");
}

// A terminal that writes the preset and ends during a pause ends that pause: the preset is read
// then. The terminal waits at its gate until the pause has begun, so the first look finds nothing.
TEST_F(Extraction, APauseEndsAsTheTerminalEnds) {
  auto root = install(FakeLayout::mt5);
  const fs::path gate = dir() / "gate";
  ::setenv("FAKE_TERMINAL_GATE", gate.c_str(), 1);
  ManualClock clock;
  clock.wake_within(testing::hang_limit, [&] { write(gate, ""); });
  auto r = auto_extract_set_from_ea(root.string(), "Trend", clock);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->parameters.at("MaPeriod"), "14");
  EXPECT_EQ(clock.woken(), 1);
  EXPECT_EQ(clock.slept(), 0s);
  EXPECT_FALSE(fs::exists(root / "MQL5" / "Profiles" / "Tester" / "Trend_auto_extract.ini"));
}

// A preset still being written while its terminal runs is read only once its size has held.
TEST_F(Extraction, APresetIsReadOnceItsSizeHasSettled) {
  auto root = install(FakeLayout::mt5);
  auto preset = root / "MQL5" / "Presets" / "Trend.set";
  ::setenv("FAKE_TERMINAL_MODE", "hang", 1);
  int sleeps = 0;
  ManualClock clock([&](Clock::duration, Clock::time_point) {
    ++sleeps;
    if (sleeps == 1) write(preset, "A=1\nB");
    if (sleeps == 2) write(preset, "A=1\nB=2\n");
  });
  auto r = auto_extract_set_from_ea(root.string(), "Trend", clock);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->parameters, (ParameterSet{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(sleeps, 3 + 12);  // found at the look after it held, then the grace for the exit
}

TEST_F(Extraction, ProfileFolderPresetIsFound) {
  auto root = install(FakeLayout::mt5);
  ::setenv("FAKE_TERMINAL_EXTRACT_DIR", "profile", 1);
  log_starts();
  auto clock = clock_following_the_terminal(root / "MQL5" / "Profiles" / "Tester" / "Trend.set");
  auto r = auto_extract_set_from_ea(root.string(), "Trend", clock);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_count, 7u);
  EXPECT_FALSE(fs::exists(root / "MQL5" / "Presets"));
}

// Once the preset is read, the terminal (which may stay open) and what it started are stopped.
TEST_F(Extraction, TheTerminalIsStoppedOnceItsPresetIsRead) {
  auto root = install(FakeLayout::mt5);
  ::setenv("FAKE_TERMINAL_LINGER_MS", "60000", 1);
  ::setenv("FAKE_TERMINAL_CHILD", "session", 1);
  ::setenv("FAKE_TERMINAL_CHILD_PIDS", (dir() / "children.log").c_str(), 1);
  log_starts();
  auto clock = clock_following_the_terminal(root / "MQL5" / "Presets" / "Trend.set");
  auto r = auto_extract_set_from_ea(root.string(), "Trend", clock);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_count, 7u);
  EXPECT_FALSE(platform::child_running(started_pid()));
  auto child = static_cast<pid_t>(std::stoul(read(dir() / "children.log")));
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(child, 0) != 0 || zombie(child); }));
}

TEST_F(Extraction, UnreadableFileKeepsTheIni) {
  auto root = install(FakeLayout::mt5);
  // A preset far larger than any terminal writes is refused before it is read whole.
  write(dir() / "big.set", std::string(9u << 20, 'x'));
  ::setenv("FAKE_TERMINAL_EXTRACT_SET", (dir() / "big.set").c_str(), 1);
  log_starts();
  auto clock = clock_following_the_terminal(root / "MQL5" / "Presets" / "Trend.set");
  auto r = auto_extract_set_from_ea(root.string(), "Trend", clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取SET文件失败: 文件过大(超过8388608字节)");
  EXPECT_TRUE(fs::exists(root / "MQL5" / "Profiles" / "Tester" / "Trend_auto_extract.ini"));
}

TEST_F(Extraction, TerminalSavedUtf16PresetIsDecoded) {
  auto root = install(FakeLayout::mt5);
  ::setenv("FAKE_TERMINAL_EXTRACT_SET", data_file("real/mt5_set_terminal_saved_utf16le_bom.set").c_str(), 1);
  log_starts();
  auto clock = clock_following_the_terminal(root / "MQL5" / "Presets" / "Trend.set");
  auto r = auto_extract_set_from_ea(root.string(), "Trend", clock);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_count, 6u);
  EXPECT_EQ(r->parameters.at("InpLots"), "0.1||0.1||0.010000||1.000000||N");
  EXPECT_EQ(r->typed_parameters.at(0).name, "InpLots");  // no mark in front of the name
}

TEST_F(Extraction, RefusedBeforeAnythingIsWritten) {
  auto root = install(FakeLayout::mt5);
  log_starts();
  for (const char* bad : {"../Trend", "/abs/Trend", "C:\\Trend", "a\\..\\b"}) {
    auto r = call("auto_extract_set_from_ea", {{"mt5Path", root.string()}, {"eaName", bad}});
    EXPECT_EQ(r.value, "EA名称包含非法路径") << bad;
  }
  EXPECT_FALSE(fs::exists(root / "MQL5"));
  EXPECT_FALSE(fs::exists(dir() / "starts.log"));
  EXPECT_EQ(call("auto_extract_set_from_ea", {{"mt5Path", (dir() / "x").string()}, {"eaName", "T"}}).value,
            "MT安装路径不存在");
  EXPECT_EQ(
      call("auto_extract_set_from_ea", {{"mt5Path", root.string()}}).value,
      "invalid args `eaName` for command `auto_extract_set_from_ea`: command auto_extract_set_from_ea missing required "
      "key eaName");
  write(dir() / "blocked" / "terminal64.exe", "");
  write(dir() / "blocked" / "MQL5", "file");
  EXPECT_TRUE(call("auto_extract_set_from_ea", {{"mt5Path", (dir() / "blocked").string()}, {"eaName", "T"}})
                  .value.get<std::string>()
                  .starts_with("创建目录失败: "));
  fs::create_directories(dir() / "blocked2" / "MQL5" / "Profiles" / "Tester" / "T_auto_extract.ini");
  write(dir() / "blocked2" / "terminal64.exe", "");
  EXPECT_TRUE(call("auto_extract_set_from_ea", {{"mt5Path", (dir() / "blocked2").string()}, {"eaName", "T"}})
                  .value.get<std::string>()
                  .starts_with("写入INI文件失败: "));
  EXPECT_TRUE(
      call("auto_extract_set_from_ea", {{"mt5Path", (dir() / "blocked").string() + "/../blocked2x"}, {"eaName", "T"}})
          .value.get<std::string>() == "MT安装路径不存在");
}

TEST_F(Extraction, NothingFoundGivesUpAfterFifteenChecksAndKillsTheTerminal) {
  auto root = install(FakeLayout::mt5);
  write(root / "MQL5" / "Presets" / "Trend_v2.SET", "A=1\n");
  ::setenv("FAKE_TERMINAL_MODE", "hang", 1);
  log_starts();
  std::vector<Clock::duration> sleeps;
  ManualClock clock([&](Clock::duration slept, Clock::time_point) {
    // At the first look the terminal has logged its start, so the test knows its id.
    if (sleeps.empty()) testing::wait_until([&] { return logged_start(); });
    sleeps.push_back(slept);
  });
  auto r = auto_extract_set_from_ea(root.string(), "Trend", clock);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_json(tester_files::to_json(*r)),
            R"({"ea_name":"Trend","parameters":{},"typed_parameters":[],"total_count":0,"groups":[]})");
  // 15 checks, 2 s apart, every wait a sleep of the clock (one in real time would be missing).
  EXPECT_EQ(sleeps, std::vector<Clock::duration>(14, 2s));
  EXPECT_FALSE(fs::exists(root / "MQL5" / "Profiles" / "Tester" / "Trend_auto_extract.ini"));
  EXPECT_FALSE(platform::child_running(started_pid()));
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
