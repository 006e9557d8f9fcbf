// Terminal discovery, portable mode, derived folders, the EA list and the connection check.
#include "commands/mt5_cmd/driver/terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "commands/mt5_cmd/driver/extraction.hpp"
#include "commands/mt5_cmd/driver/report.hpp"
#include "commands/mt5_cmd/driver/run_files.hpp"
#include "driver_fixture.hpp"
#include "support/hang_limit.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

namespace fs = std::filesystem;
using Terminal = testing::DriverTest;

TEST_F(Terminal, FindsTheKindWithMt5WinningAndKeepsTheFolderText) {
  auto both = dir() / "both";
  write(both / "terminal64.exe", "");
  write(both / "terminal.exe", "");
  auto info = find_terminal(both.string() + "/");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->is_mt5);
  EXPECT_EQ(info->exe_path, both.string() + "/terminal64.exe");
  EXPECT_EQ(info->install_dir, both.string() + "/");

  auto mt4 = dir() / "mt4";
  write(mt4 / "terminal.exe", "");
  info = find_terminal(mt4.string());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->is_mt5);
  EXPECT_EQ(info->exe_path, mt4.string() + "/terminal.exe");

  // A folder of the executable's name counts as the executable.
  fs::create_directories(dir() / "folder" / "terminal64.exe");
  EXPECT_TRUE(find_terminal((dir() / "folder").string()));
}

TEST_F(Terminal, LookupFailures) {
  EXPECT_EQ(find_terminal((dir() / "missing").string()).error(), "MT安装路径不存在");
  EXPECT_EQ(find_terminal("").error(), "MT安装路径不存在");
  fs::create_directories(dir() / "empty");
  EXPECT_EQ(find_terminal((dir() / "empty").string()).error(), "未找到terminal64.exe(MT5)或terminal.exe(MT4)");
}

TEST_F(Terminal, PortableDecidedByMarkerThenByTheFolderText) {
  struct Case {
    const char* path;
    bool portable;
  };
  for (const Case& c : {Case{"D:\\Trading\\MT5", true}, Case{"C:\\Program Files\\MetaTrader 5", false},
                        Case{"C:\\PROGRAM FILES\\MT5", false}, Case{"E:\\myappdata\\mt5", false},
                        Case{"C:/ProgramData/mt", false}, Case{"C:\\Users\\a\\AppData\\Roaming\\x", false},
                        Case{"/opt/Program\\Files/mt5", true}, Case{"/srv/ПРОГРАММЫ", true}})
    EXPECT_EQ(is_portable_install(c.path), c.portable) << c.path;

  auto standard = dir() / "Program Files" / "MT5";
  write(standard / "terminal64.exe", "");
  EXPECT_EQ(find_terminal(standard.string())->mode, "standard");
  write(standard / "portable", "");
  EXPECT_TRUE(is_portable_install(standard.string()));
  EXPECT_EQ(find_terminal(standard.string())->mode, "portable");
}

TEST_F(Terminal, DerivedFolders) {
  const std::string root = "/t/mt";
  EXPECT_EQ(tester_profile_dir(true, root), fs::path("/t/mt/MQL5/Profiles/Tester"));
  EXPECT_EQ(tester_profile_dir(false, root + "/"), fs::path("/t/mt/tester"));
  EXPECT_EQ(tester_reports_dir(true, root), fs::path("/t/mt/Tester/Reports"));
  EXPECT_EQ(tester_reports_dir(false, root), fs::path("/t/mt/tester/reports"));
  EXPECT_EQ(presets_dir(true, root), fs::path("/t/mt/MQL5/Presets"));
  EXPECT_EQ(presets_dir(false, root), fs::path("/t/mt/presets"));
  EXPECT_EQ(experts_dir(true, root), fs::path("/t/mt/MQL5/Experts"));
  EXPECT_EQ(experts_dir(false, root), fs::path("/t/mt/experts"));
  fs::create_directories(dir() / "MQL4" / "Experts");
  EXPECT_EQ(experts_dir(false, dir().string()), dir() / "MQL4" / "Experts");
}

std::vector<std::string> listing_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

TEST_F(Terminal, EaListWalksDepthFirstInListingOrder) {
  auto root = dir() / "mt5";
  write(root / "terminal64.exe", "");
  auto experts = root / "MQL5" / "Experts";
  for (const char* f : {"A.ex5", "A.mq5", "B.EX5", "notes.txt", "Old.ex5.bak", "Sub/C.mq5", ".ex5"})
    write(experts / f, "");
  fs::create_directories(experts / "Dir.ex5");

  std::vector<ExpertFile> expected;
  for (const auto& name : listing_of(experts)) {
    if (name == "A.ex5" || name == "A.mq5" || name == "B.EX5")
      expected.push_back({name.substr(0, 1), name});
    else if (name == "Sub")
      expected.push_back({"C", "Sub/C.mq5"});
  }
  auto list = get_mt5_ea_list(root.string());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*list)[i].name, expected[i].name);
    EXPECT_EQ((*list)[i].path, expected[i].path);
  }
}

TEST_F(Terminal, EaListOfMt4PrefersMql4AndMissingFolderIsEmpty) {
  auto root = dir() / "mt4";
  write(root / "terminal.exe", "");
  auto empty = get_mt5_ea_list(root.string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  write(root / "experts" / "Old.ex4", "");
  write(root / "MQL4" / "Experts" / "New.mq4", "");
  write(root / "MQL4" / "Experts" / "Skip.ex5", "");
  auto list = get_mt5_ea_list(root.string());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "New");
  EXPECT_EQ(get_mt5_ea_list((dir() / "none").string()).error(), "MT安装路径不存在");
}

TEST_F(Terminal, ConnectionCheckCommand) {
  auto root = dir() / "mt4";
  write(root / "terminal.exe", "");
  auto r = call("check_mt5_connection", {{"mt5Path", root.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(dump_json(r.value),
            dump_json(json::parse(R"({"connected":true,"mode":"portable","terminal_type":"MT4",)"
                                  R"("terminal_exists":true,"metatester_exists":false,"data_dir":)" +
                                  dump_json(json(root.string())) + "}")));
  write(root / "terminal64.exe", "");
  write(root / "metatester64.exe", "");
  r = call("check_mt5_connection", {{"mt5Path", root.string()}});
  EXPECT_EQ(r.value["terminal_type"], "MT5");
  EXPECT_EQ(r.value["metatester_exists"], true);

  auto missing = (dir() / "missing").string();
  r = call("check_mt5_connection", {{"mt5Path", missing}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "MT路径不存在: " + missing);
  fs::create_directories(dir() / "empty");
  r = call("check_mt5_connection", {{"mt5Path", (dir() / "empty").string()}});
  EXPECT_EQ(r.value, "未找到terminal64.exe(MT5)或terminal.exe(MT4)");
  r = call("check_mt5_connection", json::object());
  EXPECT_EQ(r.value,
            "invalid args `mt5Path` for command `check_mt5_connection`: command check_mt5_connection missing "
            "required key mt5Path");
}

TEST_F(Terminal, EaListCommandReplyShape) {
  auto root = dir() / "mt5";
  write(root / "terminal64.exe", "");
  write(root / "MQL5" / "Experts" / "Trend.ex5", "");
  // A name that is not UTF-8 is left out; one under a folder that is not UTF-8 keeps its stem.
  write(root / "MQL5" / "Experts" / "Bad\xFF.ex5", "");
  write(root / "MQL5" / "Experts" / "Dir\xFE" / "Deep.ex5", "");
  auto r = call("get_mt5_ea_list", {{"mt5Path", root.string()}});
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.value.size(), 2u);
  for (const auto& item : r.value) {
    if (item["name"] == "Trend")
      EXPECT_EQ(dump_json(item), R"({"name":"Trend","path":"Trend.ex5"})");
    else
      EXPECT_EQ(dump_json(item), R"({"name":"Deep","path":"Deep"})");
  }
}

// Links to folders (one to a parent folder would never end) are not followed.
TEST_F(Terminal, EaListDoesNotFollowFolderLinks) {
  auto root = dir() / "mt5";
  write(root / "terminal64.exe", "");
  auto experts = root / "MQL5" / "Experts";
  write(experts / "Sub" / "A.ex5", "");
  write(dir() / "elsewhere" / "B.ex5", "");
  fs::create_directory_symlink(experts, experts / "Sub" / "loop");
  fs::create_directory_symlink(root, experts / "up");
  fs::create_directory_symlink(dir() / "elsewhere", experts / "other");
  fs::create_symlink(dir() / "elsewhere" / "B.ex5", experts / "Linked.ex5");  // a link to a file still counts
  auto list = get_mt5_ea_list(root.string());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& f : *list) names.push_back(f.path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Linked.ex5", "Sub/A.ex5"}));
}

// Wine reads a backslash on drive Z: as a separator and cannot start such a terminal: the error
// says so before anything starts.
TEST_F(Terminal, AWindowsTerminalInAFolderWithABackslashIsRefusedBeforeTheStart) {
  auto root = dir() / "MT5\\Demo";
  write(root / "terminal64.exe", "MZ not really a program");
  auto terminal = find_terminal(root.string());
  ASSERT_TRUE(terminal) << terminal.error();
  auto launch = terminal_launch(*terminal);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), "终端路径包含反斜杠, Wine无法启动: " + (root / "terminal64.exe").string());
}

TEST_F(Terminal, PathsWithNulAreRefused) {
  auto root = dir() / "mt5";
  write(root / "terminal64.exe", "");
  std::string cut = root.string() + std::string("\0/elsewhere", 11);
  EXPECT_EQ(find_terminal(cut).error(), "路径包含NUL字符");
  EXPECT_EQ(check_mt5_connection(cut).error(), "路径包含NUL字符");
}

// Runs `step` on a thread of its own and gives its answer, or "<blocked>" when it has not
// answered within the hang limit; a writer then opens `fifo` so a blocked reader lets go.
std::string answer_or_blocked(const std::function<std::string()>& step, const fs::path& fifo) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto done = answer->get_future();
  std::thread([answer, step] { answer->set_value(step()); }).detach();
  if (done.wait_for(testing::hang_limit) == std::future_status::ready) return done.get();
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  done.wait_for(std::chrono::seconds(5));
  return "<blocked>";
}

// A FIFO (or a folder) at the executable's name can never start: the connection check, the
// start of a backtest and the input extraction answer at once instead of waiting for a writer.
TEST_F(Terminal, AnExecutableThatIsNoRegularFileIsRefusedAtOnce) {
  auto root = dir() / "mt5";
  fs::create_directories(root);
  auto exe = root / "terminal64.exe";
  ASSERT_EQ(::mkfifo(exe.c_str(), 0700), 0);
  const std::string refused = "终端程序不是普通文件: " + exe.string();
  Mt5BacktestConfig config;
  config.mt5_path = root.string();
  config.ea_name = "Trend";
  config.symbol = "EURUSD";
  struct Step {
    const char* name;
    std::function<std::string()> run;
  };
  const std::vector<Step> steps{
      {"check_mt5_connection",
       [&] {
         auto r = check_mt5_connection(root.string());
         return r ? std::string("connected") : r.error();
       }},
      {"launch_backtest",
       [&] {
         auto r = launch_backtest(config);
         return r ? std::string("started") : r.error();
       }},
      {"start_mt5_backtest",
       [&] {
         auto r = start_mt5_backtest(config);
         return r ? *r : r.error();
       }},
      {"auto_extract_set_from_ea",
       [&] {
         auto r = auto_extract_set_from_ea(root.string(), "Trend");
         return r ? std::string("extracted") : r.error();
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(answer_or_blocked(step.run, exe), refused);
  }
  // A folder of that name is found (it decides the kind) but is no terminal either.
  auto folder_root = dir() / "folder";
  fs::create_directories(folder_root / "terminal64.exe");
  auto status = check_mt5_connection(folder_root.string());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "终端程序不是普通文件: " + (folder_root / "terminal64.exe").string());
}

// A report replaced by a FIFO after it was seen: the readiness test answers "not final" at once.
TEST_F(Terminal, AReportThatIsAFifoIsNeverFinalAndNeverBlocks) {
  auto fifo = dir() / "Trend_EURUSD_report.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(answer_or_blocked([&] { return std::string(report_file_complete(fifo) ? "final" : "not final"); }, fifo),
            "not final");
}

// Under Wine a folder that is not ASCII reaches the terminal only through a UTF-8 locale: without
// one the start is refused with the reason instead of a terminal that ends without a report.
TEST_F(Terminal, ANonAsciiFolderUnderWineNeedsAUtf8Locale) {
  auto root = dir() / "Größe ü";
  write(root / "terminal64.exe", "MZ a Windows program");
  auto saved = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto wine = saved("QUORVEX_WINE"), all = saved("LC_ALL");
  ::setenv("QUORVEX_WINE", "/bin/true", 1);
  Mt5BacktestConfig config;
  config.mt5_path = root.string();
  config.ea_name = "Trend";
  config.symbol = "EURUSD";
  ::setenv("LC_ALL", "C", 1);
  auto refused = launch_backtest(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "Wine无法传递非ASCII路径: 当前区域设置的字符集为ANSI_X3.4-1968, 请将LANG或LC_ALL设为UTF-8区域(例如C.UTF-8)");
  auto extraction = auto_extract_set_from_ea(root.string(), "Trend");
  ASSERT_FALSE(extraction);
  EXPECT_EQ(extraction.error(), refused.error());
  // An ASCII folder starts under any locale; a UTF-8 locale lets the other one start too.
  auto plain = dir() / "plain";
  write(plain / "terminal64.exe", "MZ a Windows program");
  config.mt5_path = plain.string();
  EXPECT_TRUE(launch_backtest(config));
  ::setenv("LC_ALL", "C.UTF-8", 1);
  config.mt5_path = root.string();
  EXPECT_TRUE(launch_backtest(config));
  if (wine)
    ::setenv("QUORVEX_WINE", wine->c_str(), 1);
  else
    ::unsetenv("QUORVEX_WINE");
  if (all)
    ::setenv("LC_ALL", all->c_str(), 1);
  else
    ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
