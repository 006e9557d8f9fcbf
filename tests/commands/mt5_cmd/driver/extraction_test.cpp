// EA input extraction through the test terminal: where the .set is found, what is deleted,
// when the terminal is stopped, and the one real give-up wait.
#include "commands/mt5_cmd/driver/extraction.hpp"

#include <cstdlib>

#include "driver_fixture.hpp"
#include "platform/process.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

namespace fs = std::filesystem;
using testing::FakeLayout;
using namespace std::chrono_literals;

class Extraction : public testing::DriverTest {
 protected:
  void TearDown() override {
    // Terminals left hanging by a failed check must not outlive the test.
    if (fs::exists(dir() / "starts.log")) platform::kill_child(started_pid());
    ::unsetenv("FAKE_TERMINAL_MODE");
    ::unsetenv("FAKE_TERMINAL_EXTRACT_DIR");
    ::unsetenv("FAKE_TERMINAL_LOG");
    testing::DriverTest::TearDown();
  }
  fs::path install(FakeLayout layout) {
    auto root = dir() / (layout == FakeLayout::mt5 ? "mt5" : "mt4");
    testing::install_fake_terminal(root, layout);
    return root;
  }
  // The pid the test terminal logged at its start.
  std::uint32_t started_pid() {
    auto lines = read(dir() / "starts.log");
    return static_cast<std::uint32_t>(std::stoul(lines.substr(0, lines.find('\t'))));
  }
  void log_starts() { ::setenv("FAKE_TERMINAL_LOG", (dir() / "starts.log").c_str(), 1); }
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

TEST_F(Extraction, FileAlreadyPresentIsReadAtOnceAndTheTerminalLeftRunning) {
  auto root = install(FakeLayout::mt4);
  write(root / "presets" / "Trend.set", "Lots=0.1\n");
  ::setenv("FAKE_TERMINAL_MODE", "hang", 1);
  log_starts();
  auto start = std::chrono::steady_clock::now();
  auto r = auto_extract_set_from_ea(root.string(), "Trend");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ea_name, "Unknown");
  EXPECT_EQ(r->parameters.at("Lots"), "0.1");
  EXPECT_FALSE(fs::exists(root / "tester" / "Trend_auto_extract.ini"));
  ASSERT_TRUE(
      testing::wait_until([&] { return fs::exists(dir() / "starts.log") && !read(dir() / "starts.log").empty(); }, 5s));
  EXPECT_TRUE(platform::child_running(started_pid()));
}

TEST_F(Extraction, ProfileFolderAndSuffixedPresetAreFound) {
  auto root = install(FakeLayout::mt5);
  ::setenv("FAKE_TERMINAL_EXTRACT_DIR", "profile", 1);
  auto r = auto_extract_set_from_ea(root.string(), "Trend");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total_count, 7u);
  EXPECT_FALSE(fs::exists(root / "MQL5" / "Presets"));

  auto other = dir() / "other";
  testing::install_fake_terminal(other, FakeLayout::mt5);
  write(other / "MQL5" / "Presets" / "Unrelated.set", "A=1\n");
  write(other / "MQL5" / "Presets" / "My_Trend_v2.set", "B=2\n");
  ::setenv("FAKE_TERMINAL_MODE", "hang", 1);
  log_starts();
  r = auto_extract_set_from_ea(other.string(), "Trend");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->parameters, (ParameterSet{{"B", "2"}}));
  ASSERT_TRUE(
      testing::wait_until([&] { return fs::exists(dir() / "starts.log") && !read(dir() / "starts.log").empty(); }, 5s));
}

TEST_F(Extraction, UnreadableFileKeepsTheIni) {
  auto root = install(FakeLayout::mt5);
  // A preset far larger than any terminal writes is refused before it is read whole.
  write(root / "MQL5" / "Presets" / "Trend.set", std::string(9u << 20, 'x'));
  ::setenv("FAKE_TERMINAL_MODE", "no_output", 1);
  auto r = call("auto_extract_set_from_ea", {{"mt5Path", root.string()}, {"eaName", "Trend"}});
  EXPECT_EQ(r.value, "读取SET文件失败: 文件过大(超过8388608字节)");
  EXPECT_TRUE(fs::exists(root / "MQL5" / "Profiles" / "Tester" / "Trend_auto_extract.ini"));
}

TEST_F(Extraction, TerminalSavedUtf16PresetIsDecoded) {
  auto root = install(FakeLayout::mt5);
  fs::create_directories(root / "MQL5" / "Presets");
  fs::copy_file(data_file("real/mt5_set_terminal_saved_utf16le_bom.set"), root / "MQL5" / "Presets" / "Trend.set");
  ::setenv("FAKE_TERMINAL_MODE", "no_output", 1);
  auto r = call("auto_extract_set_from_ea", {{"mt5Path", root.string()}, {"eaName", "Trend"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["total_count"], 6);
  EXPECT_EQ(r.value["parameters"]["InpLots"], "0.1||0.1||0.010000||1.000000||N");
  EXPECT_EQ(r.value["typed_parameters"][0]["name"], "InpLots");  // no mark in front of the name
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
  auto start = std::chrono::steady_clock::now();
  auto r = call("auto_extract_set_from_ea", {{"mt5Path", root.string()}, {"eaName", "Trend"}});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(dump_json(r.value),
            R"({"ea_name":"Trend","parameters":{},"typed_parameters":[],"total_count":0,"groups":[]})");
  EXPECT_GE(waited, 28s);
  EXPECT_LT(waited, 33s);
  EXPECT_FALSE(fs::exists(root / "MQL5" / "Profiles" / "Tester" / "Trend_auto_extract.ini"));
  EXPECT_FALSE(platform::child_running(started_pid()));
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
