// The run .set and tester .ini of one backtest, the command line, and launch_backtest with the
// test terminal.
#include "commands/mt5_cmd/driver/run_files.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "commands/mt5_cmd/driver/process.hpp"
#include "commands/mt5_cmd/driver/report.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
#include "driver_fixture.hpp"
#include "platform/process.hpp"
#include "tester_files/text.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

namespace fs = std::filesystem;
using RunFiles = testing::DriverTest;
using testing::FakeLayout;

std::string replaced_all(std::string text) {
  for (auto& c : text)
    if (c == '/') c = '\\';
  return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

Mt5BacktestConfig sample_config(const fs::path& root) {
  Mt5BacktestConfig c;
  c.mt5_path = root.string();
  c.ea_name = "Trend";
  c.symbol = "EURUSD";
  c.timeframe = "H1";
  c.date_from = "2024.01.01";
  c.date_to = "2024.06.30";
  c.initial_deposit = 10000.75;
  c.parameters = {{"x", "3"}, {"Lots", " 0.1 "}};
  return c;
}

TEST(RunFilesText, DepositTruncatesAndSaturates) {
  struct Case {
    double in;
    std::int64_t out;
  };
  for (const Case& c : {Case{10000.75, 10000}, Case{10000.99, 10000}, Case{-0.5, 0}, Case{-7.9, -7},
                        Case{1e30, INT64_MAX}, Case{9223372036854775808.0, INT64_MAX}, Case{-1e30, INT64_MIN},
                        Case{NAN, 0}, Case{INFINITY, INT64_MAX}, Case{-INFINITY, INT64_MIN}})
    EXPECT_EQ(deposit_number(c.in), c.out) << c.in;
}

TEST(RunFilesText, RunSetIsOneLinePerInputEachEnded) {
  EXPECT_EQ(build_run_set_text({}), "");
  EXPECT_EQ(build_run_set_text({{"b", "2"}, {"a", " 1=x "}}), "a= 1=x \nb=2\n");
}

TEST(RunFilesText, TesterIniByteForByte) {
  Mt5BacktestConfig c = sample_config("/mt");
  c.backtest_model = "MT-Standard";
  c.login = 12345;
  c.server = "Demo-1";
  c.password = "p@ss word";
  std::string expected = testing::read_file_text(testing::DriverTest::data_file("tester_mt5_login.ini"));
  EXPECT_EQ(build_tester_ini_text(c, true, "/mt/MQL5/Profiles/Tester/Trend_EURUSD.set", "Trend_EURUSD.set"),
            replaced(expected, "@SET@", "/mt/MQL5/Profiles/Tester/Trend_EURUSD.set"));

  Mt5BacktestConfig d = sample_config("/mt");
  d.timeframe = "M15";
  d.date_from = "2023.01.01";
  d.date_to = "2023.12.31";
  d.initial_deposit = -1e300;
  d.server = "ignored";
  d.password = "ignored";
  expected = testing::read_file_text(testing::DriverTest::data_file("tester_mt4_plain.ini"));
  EXPECT_EQ(build_tester_ini_text(d, false, "/mt/tester/Trend_EURUSD.set", "Trend_EURUSD.set"),
            replaced(expected, "@SET@", "/mt/tester/Trend_EURUSD.set"));
}

TEST(RunFilesText, CommonSectionVariants) {
  Mt5BacktestConfig c = sample_config("/mt");
  c.login = -5;
  std::string ini = build_tester_ini_text(c, true, "s", "s");
  EXPECT_TRUE(ini.ends_with("ReplaceReport=1\nExpertParameters=s\n\n[Common]\nLogin=-5\nKeepPrivate=1\n")) << ini;
  c.password = "pw";
  ini = build_tester_ini_text(c, true, "s", "s");
  EXPECT_TRUE(ini.ends_with("Login=-5\nPassword=pw\nKeepPrivate=1\n")) << ini;
  c.backtest_model = "mt-fast";
  EXPECT_NE(build_tester_ini_text(c, true, "s", "s").find("\nModel=0\n"), std::string::npos);
}

TEST(RunFilesText, CommandLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(build_terminal_args("/a b/x.ini", true, false, std::nullopt), V{"/config:/a b/x.ini"});
  EXPECT_EQ(build_terminal_args("x.ini", true, true, 12345), (V{"/config:x.ini", "/portable", "/login:12345"}));
  EXPECT_EQ(build_terminal_args("x.ini", true, false, 7), (V{"/config:x.ini", "/login:7"}));
  // MetaTrader 4 reads its configuration from a plain argument after "/portable".
  EXPECT_EQ(build_terminal_args("x.ini", false, true, 7), (V{"/config:x.ini", "/portable", "x.ini", "/login:7"}));
}

TEST(RunFilesText, NamesThatWouldLeaveTheFolder) {
  for (const char* bad : {"/etc/x", "\\x", "C:evil", "c:\\x", "..", "../x", "a/../b", "a\\..\\b", "x/.."})
    EXPECT_FALSE(stays_inside_folder(bad)) << bad;
  for (const char* good : {"Trend", "EURUSD.m", "Sub/Trend", "a..b", "...", "", "EA 1:2"})
    EXPECT_TRUE(stays_inside_folder(good)) << good;
}

TEST_F(RunFiles, LaunchWritesTheFilesAndStartsTheTerminal) {
  auto root = dir() / "mt5";
  testing::install_fake_terminal(root, FakeLayout::mt5);
  auto log = dir() / "starts.log";
  ::setenv("FAKE_TERMINAL_LOG", log.c_str(), 1);
  Mt5BacktestConfig c = sample_config(root);
  c.login = 777;
  auto pid = launch_backtest(c);
  ::unsetenv("FAKE_TERMINAL_LOG");
  ASSERT_TRUE(pid) << pid.error();

  auto profile = root / "MQL5" / "Profiles" / "Tester";
  EXPECT_EQ(read(profile / "Trend_EURUSD.set"), "Lots= 0.1 \nx=3\n");
  // MetaTrader 5 gets its .ini in the encoding it writes its own: UTF-16LE with the mark.
  std::string raw_ini = read(profile / "Trend_EURUSD_tester.ini");
  EXPECT_TRUE(raw_ini.starts_with("\xFF\xFE[\0T\0"));
  std::string ini = tester_files::decode_terminal_text(raw_ini);
  EXPECT_EQ(ini, build_tester_ini_text(c, true, (profile / "Trend_EURUSD.set").string(), "Trend_EURUSD.set"));
  EXPECT_NE(ini.find("CustomSettingsPath=" + (profile / "Trend_EURUSD.set").string() + "\n"), std::string::npos);
  EXPECT_NE(ini.find("\nDeposit=10000\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(root / "Tester" / "Reports"));

  auto report = root / "Tester" / "Reports" / "Trend_EURUSD_report.xml";
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(report); }));
  EXPECT_NE(read(report).find("<TotalNetProfit>"), std::string::npos);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(log) && !read(log).empty(); }));
  // The temporary folder is not under any of the standard install places: portable.
  EXPECT_EQ(read(log), std::to_string(*pid) + "\t/config:" + (profile / "Trend_EURUSD_tester.ini").string() +
                           "\t/portable\t/login:777\n");
}

TEST_F(RunFiles, RelativeFolderStartsTheTerminalAndTheIniIsPrivate) {
  auto root = dir() / "rel" / "mt5";
  testing::install_fake_terminal(root, FakeLayout::mt5);
  auto log = dir() / "starts.log";
  ::setenv("FAKE_TERMINAL_LOG", log.c_str(), 1);
  auto previous = fs::current_path();
  fs::current_path(dir());
  Mt5BacktestConfig c = sample_config(fs::path("rel") / "mt5");
  c.login = 777;
  c.password = "secret";
  auto pid = launch_backtest(c);
  fs::current_path(previous);
  ::unsetenv("FAKE_TERMINAL_LOG");
  ASSERT_TRUE(pid) << pid.error();
  // The executable is found from our folder although the child starts in the terminal's.
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(log) && read(log).starts_with(std::to_string(*pid)); }));
  // The tester .ini holds the account password: only its owner may read it.
  auto ini = root / "MQL5" / "Profiles" / "Tester" / "Trend_EURUSD_tester.ini";
  auto perms = fs::status(ini).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_NE(tester_files::decode_terminal_text(read(ini)).find("Password=secret\n"), std::string::npos);
}

TEST_F(RunFiles, Mt4LayoutAndEmptyInputs) {
  auto root = dir() / "mt4";
  testing::install_fake_terminal(root, FakeLayout::mt4);
  Mt5BacktestConfig c = sample_config(root);
  c.parameters.clear();
  auto pid = launch_backtest(c);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(read(root / "tester" / "Trend_EURUSD.set"), "");
  EXPECT_NE(read(root / "tester" / "Trend_EURUSD_tester.ini").find("\nReport=Trend_EURUSD_report\n"),
            std::string::npos);
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(root / "tester" / "reports" / "Trend_EURUSD_report.htm"); }));
}

TEST_F(RunFiles, LaunchFailuresInStepOrder) {
  Mt5BacktestConfig c = sample_config(dir() / "missing");
  EXPECT_EQ(launch_backtest(c).error(), "MT安装路径不存在");
  EXPECT_FALSE(fs::exists(dir() / "missing"));

  auto root = dir() / "mt5";
  write(root / "terminal64.exe", "");  // not a program
  c = sample_config(root);
  for (auto [ea, symbol] :
       {std::pair{"../Trend", "EURUSD"}, std::pair{"Trend", "/tmp/x"}, std::pair{"Trend", "a/../.."}}) {
    c.ea_name = ea;
    c.symbol = symbol;
    EXPECT_EQ(launch_backtest(c).error(), "EA名称或品种包含非法路径");
  }
  EXPECT_FALSE(fs::exists(root / "MQL5"));

  c = sample_config(root);
  auto started = launch_backtest(c);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("启动MT5失败: ")) << started.error();
  EXPECT_TRUE(fs::exists(root / "MQL5" / "Profiles" / "Tester" / "Trend_EURUSD_tester.ini"));

  // The profile folder cannot be created when a file stands in its way.
  auto blocked = dir() / "blocked";
  write(blocked / "terminal64.exe", "");
  write(blocked / "MQL5", "a file");
  c = sample_config(blocked);
  EXPECT_TRUE(launch_backtest(c).error().starts_with("创建目录失败: "));
  // The report folder likewise.
  auto blocked2 = dir() / "blocked2";
  write(blocked2 / "terminal64.exe", "");
  write(blocked2 / "Tester", "a file");
  c = sample_config(blocked2);
  EXPECT_TRUE(launch_backtest(c).error().starts_with("创建报告目录失败: "));
  // The run .set cannot be written when a folder has its name.
  auto blocked3 = dir() / "blocked3";
  write(blocked3 / "terminal64.exe", "");
  fs::create_directories(blocked3 / "MQL5" / "Profiles" / "Tester" / "Trend_EURUSD.set");
  c = sample_config(blocked3);
  EXPECT_TRUE(launch_backtest(c).error().starts_with("写入set文件失败: "));
  fs::create_directories(blocked3 / "MQL5" / "Profiles" / "Tester" / "Trend_GBPUSD_tester.ini");
  c.symbol = "GBPUSD";
  EXPECT_TRUE(launch_backtest(c).error().starts_with("写入ini文件失败: "));
}

TEST_F(RunFiles, StartCommandRepliesThePid) {
  auto root = dir() / "mt5";
  testing::install_fake_terminal(root, FakeLayout::mt5);
  json config = {{"mt5_path", root.string()}, {"ea_name", "Trend"},        {"symbol", "EURUSD"},
                 {"timeframe", "H1"},         {"date_from", "2024.01.01"}, {"date_to", "2024.02.01"},
                 {"initial_deposit", 5000},   {"parameters", {{"x", "2"}}}};
  auto r = call("start_mt5_backtest", {{"config", config}});
  ASSERT_TRUE(r.ok) << r.value;
  std::string text = r.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("回测已启动(PID:") && text.ends_with(")")) << text;
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(root / "Tester" / "Reports" / "Trend_EURUSD_report.xml"); }));

  config.erase("ea_name");
  r = call("start_mt5_backtest", {{"config", config}});
  EXPECT_EQ(r.value, "invalid args `config` for command `start_mt5_backtest`: missing field `ea_name`");
  config["ea_name"] = "Other";
  config["parameters"] = {{"x", 1}};
  r = call("start_mt5_backtest", {{"config", config}});
  EXPECT_EQ(r.value,
            "invalid args `config` for command `start_mt5_backtest`: invalid type: integer `1`, expected a string");
  EXPECT_FALSE(fs::exists(root / "MQL5" / "Profiles" / "Tester" / "Other_EURUSD.set"));
  r = call("start_mt5_backtest", json::object());
  EXPECT_EQ(r.value,
            "invalid args `config` for command `start_mt5_backtest`: command start_mt5_backtest missing "
            "required key config");
}

// A value with a line break would start a new key or section in the .ini (another EA, say).
TEST_F(RunFiles, LineBreaksInValuesAreRefusedBeforeAnythingIsWritten) {
  auto root = dir() / "mt5";
  testing::install_fake_terminal(root, FakeLayout::mt5);
  struct Case {
    std::function<void(Mt5BacktestConfig&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {[](auto& c) { c.password = "pw\n[Tester]\nExpert=../../evil"; }, "password不能包含换行符"},
      {[](auto& c) { c.server = "s\r"; }, "server不能包含换行符"},
      {[](auto& c) { c.timeframe = "H1\nExpert=x"; }, "timeframe不能包含换行符"},
      {[](auto& c) { c.date_to = "\n"; }, "date_to不能包含换行符"},
      {[](auto& c) { c.parameters["Lots"] = "1\nx=2"; }, "参数Lots不能包含换行符"},
      {[](auto& c) { c.parameters["a\nb"] = "1"; }, "参数名不能包含换行符"},
      // "Lots=5" as a name would set the input Lots.
      {[](auto& c) { c.parameters["Lots=5;x"] = "1"; }, "参数名不能包含等号: Lots=5;x"},
      {[](auto& c) { c.ea_name = "Trend\nExpert=evil"; }, "EA名称或品种包含非法路径"},
      {[](auto& c) { c.symbol = std::string("EUR\0USD", 7); }, "EA名称或品种包含非法路径"},
  };
  for (const auto& c : cases) {
    Mt5BacktestConfig config = sample_config(root);
    c.change(config);
    auto pid = launch_backtest(config);
    ASSERT_FALSE(pid) << c.error;
    EXPECT_EQ(pid.error(), c.error);
    EXPECT_FALSE(fs::exists(root / "MQL5")) << c.error;
  }
}

// A link planted at a run file's name is neither followed nor has its target's mode changed.
TEST_F(RunFiles, LinksAtTheRunFileNamesAreNotFollowed) {
  auto root = dir() / "mt5";
  testing::install_fake_terminal(root, FakeLayout::mt5);
  auto profile = root / "MQL5" / "Profiles" / "Tester";
  fs::create_directories(profile);
  auto target = dir() / "victim.txt";
  write(target, "keep");
  fs::permissions(target, fs::perms(0644));
  for (const char* name : {"Trend_EURUSD.set", "Trend_EURUSD_tester.ini"}) {
    fs::remove(profile / "Trend_EURUSD.set");
    fs::remove(profile / "Trend_EURUSD_tester.ini");
    fs::create_symlink(target, profile / name);
    auto pid = launch_backtest(sample_config(root));
    ASSERT_FALSE(pid) << name;
    EXPECT_TRUE(
        pid.error().starts_with(std::string(name).ends_with(".set") ? "写入set文件失败: " : "写入ini文件失败: "))
        << pid.error();
    EXPECT_EQ(read(target), "keep");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
  }
}

TEST_F(RunFiles, Mt4CommandLineCarriesTheConfigurationAsAPlainArgument) {
  auto root = dir() / "mt4";
  testing::install_fake_terminal(root, FakeLayout::mt4);
  auto log = dir() / "starts.log";
  ::setenv("FAKE_TERMINAL_LOG", log.c_str(), 1);
  auto pid = launch_backtest(sample_config(root));
  ::unsetenv("FAKE_TERMINAL_LOG");
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(log) && !read(log).empty(); }));
  std::string ini = (root / "tester" / "Trend_EURUSD_tester.ini").string();
  EXPECT_EQ(read(log), std::to_string(*pid) + "\t/config:" + ini + "\t/portable\t" + ini + "\n");
}

TEST(RunFilesText, WindowsPathsUnderWine) {
  TerminalLaunch native;
  EXPECT_EQ(terminal_path(native, "/a b/x.ini"), "/a b/x.ini");
  TerminalLaunch wine;
  wine.under_wine = true;
  EXPECT_EQ(terminal_path(wine, "/home/u/mt5/./MQL5/x.ini"), "Z:\\home\\u\\mt5\\MQL5\\x.ini");
  EXPECT_EQ(terminal_path(wine, "rel/x.ini"), "Z:" + replaced_all((fs::current_path() / "rel/x.ini").string()));
}

TEST_F(RunFiles, WindowsTerminalWithoutWineIsAClearError) {
  auto root = dir() / "mt5";
  write(root / "terminal64.exe", "MZ\x90");
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  ::setenv("PATH", (dir() / "empty").c_str(), 1);
  ::unsetenv("QUORVEX_WINE");
  auto pid = launch_backtest(sample_config(root));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), "未找到wine: 请安装wine软件包(例如 apt install wine)");
}

// A terminal that behaves as the real MetaTrader 5 does: it takes the inputs only through
// "ExpertParameters" and writes a UTF-16 HTML report at the data folder's root; the watch
// finds it and reads the figures of this run's inputs.
TEST_F(RunFiles, RealTerminalBehaviourIsFollowedThroughTheWatch) {
  auto root = dir() / "mt5";
  testing::install_fake_terminal(root, FakeLayout::mt5);
  auto info = find_terminal(root.string());
  ASSERT_TRUE(info);
  for (const char* x : {"3", "5"}) {
    Mt5BacktestConfig c = sample_config(root);
    c.parameters = {{"x", x}};
    auto watch = ReportWatch::prepare(*info, c.ea_name, c.symbol);
    ASSERT_TRUE(watch) << watch.error();
    ::setenv("FAKE_TERMINAL_REAL", "1", 1);
    auto pid = launch_backtest(c, *info);
    ::unsetenv("FAKE_TERMINAL_REAL");
    ASSERT_TRUE(pid) << pid.error();
    std::optional<fs::path> report;
    ASSERT_TRUE(testing::wait_until([&] {
      auto r = watch->check(!platform::child_running(*pid));
      if (r) report = *r;
      return !r || report.has_value();
    }));
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, root / "Trend_EURUSD_report.xml");
    auto m = watch->read(*report);
    ASSERT_TRUE(m) << m.error();
    double v = std::stod(x);
    EXPECT_EQ(m->profit, 1000 - 100 * (v - 3) * (v - 3)) << x;
    EXPECT_EQ(m->total_trades, 50);
    EXPECT_EQ(m->max_consecutive_wins, 5);
  }
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
