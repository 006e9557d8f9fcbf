// The Windows build of the test terminal run by Wine, as the real terminal runs on Linux: an
// optimisation of a few candidates through the headless host, whose inputs must reach the
// terminal through "ExpertParameters" and whose UTF-16 reports with the real labels must be
// read; and the stop of a Windows terminal that hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/mt5_cmd/driver/run_files.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
#include "common/json.hpp"
#include "support/fake_terminal.hpp"
#include "support/run_process.hpp"
#include "tester_files/text.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

namespace fs = std::filesystem;

// One prefix for every test of the run, in the build folder: its first start is the slow one.
fs::path wine_prefix() { return testing::fake_terminal_program().parent_path() / "wine-prefix"; }

// The command lines of the running processes. A process may end while it is read: a read that
// fails (ESRCH) reads as an empty line, where a stream's buffer would throw.
std::vector<std::string> command_lines() {
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    lines.push_back(std::move(text));
  }
  return lines;
}

// Processes whose command line mentions `part` (the Windows and the Linux form alike).
int processes_mentioning(const std::string& part) {
  int n = 0;
  for (const auto& text : command_lines())
    if (text.find(part) != std::string::npos) ++n;
  return n;
}

class Wine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = testing::fresh_temp_dir(std::string("wine-") + info->name());
    m_terminal = m_dir / "mt5";
    fs::create_directories(m_terminal);
    fs::copy_file(testing::fake_windows_terminal_program(), m_terminal / "terminal64.exe");
    ::setenv("WINEPREFIX", wine_prefix().c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // An optimisation of three candidates through the headless host with the terminal in
  // `terminal`: every candidate's inputs must reach the Windows program.
  void optimise_and_check_the_inputs(const fs::path& terminal);

  fs::path m_dir, m_terminal;
};

TEST_F(Wine, OptimisationThroughTheHostReachesTheTerminalWithEachCandidate) {
  optimise_and_check_the_inputs(m_terminal);
}

// A folder named in the user's language: the .ini in UTF-16 carries its paths whole, and the
// Windows program, which reads its command line and files through the wide API, gets the inputs.
TEST_F(Wine, InputsArriveFromAFolderWithANonAsciiName) {
  fs::path terminal = m_dir / "Größe ü";
  fs::create_directories(terminal);
  fs::copy_file(testing::fake_windows_terminal_program(), terminal / "terminal64.exe");
  ::setenv("LC_ALL", "C.UTF-8", 1);  // Wine passes a path that is not ASCII on whole only then
  optimise_and_check_the_inputs(terminal);
}

void Wine::optimise_and_check_the_inputs(const fs::path& terminal) {
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", (m_dir / "data").string()},
                                         {"WINEPREFIX", wine_prefix().string()},
                                         {"WINEDEBUG", "-all"},
                                         {"FAKE_TERMINAL_INPUTS", (m_dir / "inputs.log").string()}};
  auto invoke = [&](const std::string& command, const json& args) {
    auto r = testing::run_process(testing::invoke_program(), {command, dump_json(args)}, env, {}, m_dir / "io");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto lines = r.out_lines();
    return lines.empty() ? json() : json::parse(lines.back());
  };
  json id =
      invoke("local_create_task",
             {{"name", "w"}, {"eaName", "Trend"}, {"symbol", "EURUSD"}, {"timeframe", "H1"}, {"paramRanges", "{}"}});
  ASSERT_TRUE(id["ok"].is_number_integer()) << id;
  std::int64_t task = id["ok"];
  json done = invoke("run_optimization_loop", {{"taskId", task},
                                               {"mt5Path", terminal.string()},
                                               {"eaName", "Trend"},
                                               {"symbol", "EURUSD"},
                                               {"timeframe", "H1"},
                                               {"dateFrom", "2024.01.01"},
                                               {"dateTo", "2024.02.01"},
                                               {"initialDeposit", 10000},
                                               {"paramRanges", {{"a", {"1", "2", "3", "4"}}, {"b", {"3", "5"}}}},
                                               {"algorithm", "genetic"},
                                               {"maxIterations", 1},
                                               {"populationSize", 3},
                                               {"backtestTimeout", 90}});
  EXPECT_EQ(done["ok"]["status"], "completed") << done;

  json rows = invoke("local_list_backtest_results", {{"taskId", task}})["ok"];
  ASSERT_EQ(rows.size(), 3u) << rows;
  std::ifstream in(m_dir / "inputs.log");
  std::multiset<std::string> seen;
  for (std::string line; std::getline(in, line);) seen.insert(line);
  for (const auto& row : rows) {
    json p = json::parse(row["parameters"].get<std::string>());
    double a = std::stod(p["a"].get<std::string>()), b = std::stod(p["b"].get<std::string>());
    // The terminal's profit is a function of the inputs it read: they reached it.
    EXPECT_EQ(row["profit"].get<double>(), 1000 - 100 * ((a - 3) * (a - 3) + (b - 3) * (b - 3))) << row;
    EXPECT_EQ(row["total_trades"], 50);
    EXPECT_EQ(row["max_consecutive_wins"], 5);
    std::string line = "a=" + p["a"].get<std::string>() + ";b=" + p["b"].get<std::string>() + ";";
    EXPECT_TRUE(seen.contains(line)) << line;
  }
  // The report was written where the real terminal writes it, at the data folder's root.
  EXPECT_TRUE(fs::exists(terminal / "Trend_EURUSD_report.xml"));
  std::ifstream ini(terminal / "MQL5" / "Profiles" / "Tester" / "Trend_EURUSD_tester.ini");
  std::string text = tester_files::decode_terminal_text(std::string((std::istreambuf_iterator<char>(ini)), {}));
  EXPECT_NE(text.find("\nCustomSettingsPath=Z:\\"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExpertParameters=Trend_EURUSD.set\n"), std::string::npos) << text;
}

TEST_F(Wine, HangingWindowsTerminalIsStopped) {
  ::setenv("FAKE_TERMINAL_MODE", "hang", 1);
  Mt5BacktestConfig c;
  c.mt5_path = m_terminal.string();
  c.ea_name = "Trend";
  c.symbol = "EURUSD";
  c.timeframe = "H1";
  c.date_from = "2024.01.01";
  c.date_to = "2024.02.01";
  c.initial_deposit = 10000;
  auto info = find_terminal(c.mt5_path);
  ASSERT_TRUE(info);
  auto launch = terminal_launch(*info);
  ASSERT_TRUE(launch) << launch.error();
  ASSERT_TRUE(launch->under_wine);
  auto pid = launch_backtest(c, *info);
  ::unsetenv("FAKE_TERMINAL_MODE");
  ASSERT_TRUE(pid) << pid.error();
  std::string mark = m_dir.filename().string();
  ASSERT_TRUE(testing::wait_until([&] { return processes_mentioning(mark) > 0; }));
  // The Windows program is running and does not end by itself.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_GT(processes_mentioning(mark), 0);
  stop_terminal(started_terminal(*pid), *launch);
  EXPECT_TRUE(testing::wait_until([&] { return processes_mentioning(mark) == 0; }));
}

// A Windows program of the user's own beside the runs, started with plain wine in the same
// prefix: the prefix's server and services, booted by a candidate's terminal and so carrying its
// mark, serve it too. No run may end it; each run still ends its own terminals. The tests have a
// prefix of their own, and each starts with its server down, so a candidate's terminal boots it.
class WineNeighbour : public ::testing::Test {
 protected:
  // Terminals of `folder` running (its name is unique to the test).
  static int terminals_of(const fs::path& folder) {
    int n = 0;
    for (const auto& text : command_lines())
      if (text.find(folder.filename().string()) != std::string::npos &&
          text.find("terminal64.exe") != std::string::npos)
        ++n;
    return n;
  }

  static void SetUpTestSuite() {
    // A prefix of these tests' own in the build folder; its first boot, the slow one, is made once.
    s_prefix = testing::fake_terminal_program().parent_path() / "wine-neighbour-prefix";
    s_boot = testing::fake_terminal_program().parent_path() / "wine-neighbour-boot";
    ::setenv("WINEPREFIX", s_prefix.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    if (!fs::exists(s_prefix / "system.reg"))
      testing::run_process("/bin/sh", {"-c", "wineboot -i; wineserver -w"}, {}, {}, s_boot);
  }
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = testing::fresh_temp_dir(std::string("wine-neighbour-") + info->name());
    ::setenv("WINEPREFIX", s_prefix.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    wait_for_server_end();
  }
  void TearDown() override {
    if (m_ticker > 0) {
      ::kill(m_ticker, SIGKILL);
      ::waitpid(m_ticker, nullptr, 0);
    }
    wait_for_server_end();
    fs::remove_all(m_dir);
  }
  static void wait_for_server_end() { testing::run_process("/bin/sh", {"-c", "wineserver -w"}, {}, {}, s_boot); }

  fs::path terminal_folder(const std::string& name) const {
    fs::path folder = m_dir / (name + "-" + m_dir.filename().string());
    fs::create_directories(folder);
    fs::copy_file(testing::fake_windows_terminal_program(), folder / "terminal64.exe");
    return folder;
  }

  // The user's program: plain wine, the user's environment, a session of its own.
  void start_ticker() {
    std::string log = "Z:" + (m_dir / "ticker.log").string();
    for (auto& c : log)
      if (c == '/') c = '\\';
    std::string exe = (testing::fake_terminal_program().parent_path() / "wine_ticker.exe").string();
    std::vector<std::string> text{"wine", exe, log};
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    ASSERT_EQ(::posix_spawnp(&m_ticker, "wine", &actions, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(testing::wait_until([&] { return ticks() > 0; }));
  }
  int ticks() const {
    std::ifstream in(m_dir / "ticker.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Still writing its lines, and never signalled.
  void expect_ticker_lives() {
    int before = ticks();
    EXPECT_TRUE(testing::wait_until([&] { return ticks() >= before + 2; })) << "the user's program stopped writing";
    EXPECT_EQ(::waitpid(m_ticker, nullptr, WNOHANG), 0) << "the user's program ended";
  }

  // An optimisation through the headless host; with `started`, called once its terminal runs.
  json optimise(const fs::path& folder, int candidates, int timeout, const std::map<std::string, std::string>& knobs,
                const std::function<void()>& started = {}) {
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", (m_dir / "data").string()},
                                           {"WINEPREFIX", s_prefix.string()},
                                           {"WINEDEBUG", "-all"},
                                           {"FAKE_TERMINAL_LOG", (folder / "starts.log").string()}};
    env.insert(knobs.begin(), knobs.end());
    auto invoke = [&](const std::string& command, const json& args) {
      auto r = testing::run_process(testing::invoke_program(), {command, dump_json(args)}, env, {},
                                    folder.parent_path() / (folder.filename().string() + "-io"));
      auto lines = r.out_lines();
      return lines.empty() ? json() : json::parse(lines.back());
    };
    json id =
        invoke("local_create_task",
               {{"name", "w"}, {"eaName", "Trend"}, {"symbol", "EURUSD"}, {"timeframe", "H1"}, {"paramRanges", "{}"}});
    std::thread watcher;
    if (started) {
      watcher = std::thread([&] {
        testing::wait_until([&] { return terminals_of(folder) > 0; });
        started();
      });
    }
    json done = invoke("run_optimization_loop", {{"taskId", id["ok"]},
                                                 {"mt5Path", folder.string()},
                                                 {"eaName", "Trend"},
                                                 {"symbol", "EURUSD"},
                                                 {"timeframe", "H1"},
                                                 {"dateFrom", "2024.01.01"},
                                                 {"dateTo", "2024.02.01"},
                                                 {"initialDeposit", 10000},
                                                 {"paramRanges", {{"a", {"1", "2", "3", "4"}}}},
                                                 {"algorithm", "genetic"},
                                                 {"maxIterations", 1},
                                                 {"populationSize", candidates},
                                                 {"backtestTimeout", timeout}});
    if (watcher.joinable()) watcher.join();
    json rows = invoke("local_list_backtest_results", {{"taskId", id["ok"]}})["ok"];
    return {{"status", done["ok"]["status"]}, {"rows", rows.size()}};
  }
  static int starts(const fs::path& folder) {
    std::ifstream in(folder / "starts.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  static inline fs::path s_prefix, s_boot;
  fs::path m_dir;
  pid_t m_ticker = -1;
};

// Started once the first candidate's terminal has booted the prefix.
TEST_F(WineNeighbour, TheUsersProgramOutlivesANormalRun) {
  fs::path folder = terminal_folder("mt5");
  json r = optimise(folder, 3, 90, {}, [&] { start_ticker(); });
  EXPECT_EQ(r["status"], "completed") << r;
  EXPECT_EQ(r["rows"], 3) << r;
  EXPECT_EQ(starts(folder), 3) << "a candidate needed its retry";
  expect_ticker_lives();
  EXPECT_EQ(terminals_of(folder), 0) << "a terminal outlived its run";
}

TEST_F(WineNeighbour, TheUsersProgramOutlivesATimedOutCandidate) {
  fs::path folder = terminal_folder("mt5");
  json r = optimise(folder, 1, 1, {{"FAKE_TERMINAL_MODE", "hang"}}, [&] { start_ticker(); });
  EXPECT_EQ(r["status"], "failed") << r;
  expect_ticker_lives();
  EXPECT_TRUE(testing::wait_until([&] { return terminals_of(folder) == 0; })) << "a hanging terminal was not ended";
}

// Two runs on two terminal folders at once, the user's program running before both.
TEST_F(WineNeighbour, TwoRunsAtOnceEndOnlyTheirOwnTerminals) {
  start_ticker();
  fs::path one = terminal_folder("first"), two = terminal_folder("second");
  json a, b;
  std::thread other([&] { b = optimise(two, 3, 90, {}); });
  a = optimise(one, 3, 90, {});
  other.join();
  for (const auto& [r, folder] : {std::pair{a, one}, std::pair{b, two}}) {
    EXPECT_EQ(r["status"], "completed") << r;
    EXPECT_EQ(r["rows"], 3) << r;
    EXPECT_EQ(starts(folder), 3) << folder << ": a run ended the other's terminal";
    EXPECT_EQ(terminals_of(folder), 0) << folder;
  }
  expect_ticker_lives();
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
