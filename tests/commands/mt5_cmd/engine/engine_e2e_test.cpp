// Whole optimisation runs through quorvex-invoke against the test terminal: stored result rows,
// task rows, event order and answers; pause, resume, cancel and stop in session mode; a
// backtest that times out. Runs are kept small: every candidate costs one 2 s poll.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/fake_terminal.hpp"
#include "support/proc_file.hpp"
#include "support/run_process.hpp"
#include "support/session_process.hpp"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessResult;

constexpr double sentinel = -1.7976931348623157e308;

// The test terminal's default profit: every numeric input aims at 3.
double expected_profit(const json& parameters) {
  double penalty = 0;
  for (const auto& [name, value] : parameters.items()) {
    double v = std::stod(value.get<std::string>());
    penalty += (v - 3) * (v - 3);
  }
  return 1000 - 100 * penalty;
}

std::vector<std::string> pids_in_log(const fs::path& log) {
  std::vector<std::string> pids;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) pids.push_back(line.substr(0, line.find('\t')));
  return pids;
}

// Running, or a zombie nobody reaped: a killed and reaped child has no /proc entry.
bool process_alive(const std::string& pid) { return quorvex::testing::proc_running(std::stol(pid)); }

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class EngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = testing::fresh_temp_dir(std::string("engine-") + info->name());
    m_data = m_dir / "data";
    m_terminal = m_dir / "mt5";
    fs::create_directories(m_data);
    testing::install_fake_terminal(m_terminal, testing::FakeLayout::mt5);
    m_program = testing::invoke_program();
    // The report comes after the worker's first look, so every candidate costs exactly one
    // 2 s poll however fast the machine: the pause and timing tests depend on that.
    m_env = {{"XDG_DATA_HOME", m_data.string()},
             {"QUORVEX_LOG", "quorvex::commands::mt5_cmd=info"},
             {"FAKE_TERMINAL_LOG", (m_dir / "starts.log").string()},
             {"FAKE_TERMINAL_DELAY_MS", "500"}};
  }
  void TearDown() override { fs::remove_all(m_dir); }

  ProcessResult invoke(const std::string& command, const json& args) {
    return testing::run_process(m_program, {command, dump_json(args)}, m_env, {}, m_dir / "io");
  }

  // The value of a command that must succeed.
  json query(const std::string& command, const json& args) {
    ProcessResult r = invoke(command, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto lines = r.out_lines();
    if (lines.empty()) return nullptr;
    json last = json::parse(lines.back());
    return last.contains("ok") ? last["ok"] : json();
  }

  std::int64_t create_task() {
    json id =
        query("local_create_task",
              {{"name", "t"}, {"eaName", "Trend"}, {"symbol", "EURUSD"}, {"timeframe", "H1"}, {"paramRanges", "{}"}});
    return id.is_number_integer() ? id.get<std::int64_t>() : -1;
  }

  json run_args(std::int64_t task, const std::string& algorithm, int iterations, int population, json ranges) {
    return json{{"taskId", task},
                {"mt5Path", m_terminal.string()},
                {"eaName", "Trend"},
                {"symbol", "EURUSD"},
                {"timeframe", "H1"},
                {"dateFrom", "2024.01.01"},
                {"dateTo", "2024.02.01"},
                {"initialDeposit", 10000},
                {"paramRanges", std::move(ranges)},
                {"algorithm", algorithm},
                {"maxIterations", iterations},
                {"populationSize", population}};
  }

  struct RunOutput {
    ProcessResult process;
    std::vector<json> events;
    json answer;  // {"ok":...} or {"err":...}
  };

  RunOutput run(const json& args) {
    RunOutput out{invoke("run_optimization_loop", args), {}, nullptr};
    for (const auto& text : out.process.out_lines()) {
      json line = json::parse(text);
      if (line.contains("event")) {
        EXPECT_EQ(line["event"], "optimization-progress");
        out.events.push_back(line["payload"]);
      } else {
        out.answer = line;
      }
    }
    return out;
  }

  static json progress(std::int64_t task, int iteration, int total, int percent, const json& best_profit,
                       const json& best_parameters, const std::string& status) {
    return json{{"task_id", task},     {"iteration", iteration},     {"total_iterations", total},
                {"progress", percent}, {"best_profit", best_profit}, {"best_parameters", best_parameters},
                {"status", status}};
  }

  testing::SessionProcess session() { return testing::SessionProcess(m_program, m_env, m_dir / "session.err"); }

  fs::path m_dir, m_data, m_terminal, m_program;
  std::map<std::string, std::string> m_env;
};

TEST_F(EngineRun, GeneticRunStoresEveryBacktestAndTracksTheBest) {
  std::int64_t task = create_task();
  ASSERT_GT(task, 0);
  RunOutput r =
      run(run_args(task, "genetic", 2, 2, {{"a", {"1", "2", "3", "4"}}, {"b", {"3", "5"}}, {"unused", json::array()}}));
  ASSERT_EQ(r.process.status, 0) << r.process.err;

  json rows = query("local_list_backtest_results", {{"taskId", task}});
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  double best = sentinel;
  json best_set = json::object();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    json parameters = json::parse(row["parameters"].get<std::string>());
    EXPECT_EQ(row["iteration"], i < 2 ? 0 : 1);
    EXPECT_EQ(row["profit"].get<double>(), expected_profit(parameters)) << row.dump();
    EXPECT_EQ(row["total_trades"], 50);
    EXPECT_EQ(row["max_drawdown"].get<double>(), std::abs(expected_profit(parameters)) / 10 + 100);
    EXPECT_FALSE(row["sharpe_ratio"].is_null());
    EXPECT_EQ(row["max_consecutive_wins"], 5);
    EXPECT_FALSE(parameters.contains("unused"));
    if (row["profit"].get<double>() > best) {
      best = row["profit"].get<double>();
      best_set = parameters;
    }
  }
  // Slot 0 of the second generation is the best set of the first.
  json first_best = json::parse(rows[0]["profit"] >= rows[1]["profit"] ? rows[0]["parameters"].get<std::string>()
                                                                       : rows[1]["parameters"].get<std::string>());
  EXPECT_EQ(json::parse(rows[2]["parameters"].get<std::string>()), first_best);

  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0]["status"], "running");
  EXPECT_EQ(r.events[0]["iteration"], 1);
  EXPECT_EQ(r.events[0]["progress"], 50);
  EXPECT_EQ(r.events[1]["iteration"], 2);
  EXPECT_EQ(r.events[1]["progress"], 100);
  EXPECT_EQ(r.events[2], progress(task, 2, 2, 100, best, best_set, "completed"));
  EXPECT_EQ(r.answer, json({{"ok", r.events[2]}}));

  json row = query("local_get_task", {{"taskId", task}});
  EXPECT_EQ(row["status"], "completed");
  EXPECT_EQ(row["progress"], 100);
  EXPECT_EQ(row["current_iteration"], 2);
  EXPECT_EQ(row["best_profit"].get<double>(), best);
  EXPECT_EQ(row["best_parameters"], dump_json(best_set));
  EXPECT_EQ(query("get_optimization_status", {{"taskId", task}}), "running");
  EXPECT_EQ(query("pause_optimization", {{"taskId", task}}), false);
}

TEST_F(EngineRun, PsoRunMovesWithinTheCandidates) {
  std::int64_t task = create_task();
  RunOutput r = run(run_args(task, "pso", 2, 2, {{"a", {"1", "2", "3", "4", "5"}}, {"mode", {"fast", "slow"}}}));
  ASSERT_EQ(r.process.status, 0) << r.process.err;
  json rows = query("local_list_backtest_results", {{"taskId", task}});
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    json parameters = json::parse(rows[i]["parameters"].get<std::string>());
    // A non-numeric parameter snaps to its first candidate in every swarm step.
    EXPECT_EQ(parameters["mode"], "fast");
    std::string a = parameters["a"];
    EXPECT_TRUE(a >= "1" && a <= "5" && a.size() == 1) << a;
  }
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events.back()["status"], "completed");
  EXPECT_EQ(r.answer["ok"], r.events.back());
  double best = sentinel;
  for (const auto& row : rows) best = std::max(best, row["profit"].get<double>());
  EXPECT_EQ(r.events.back()["best_profit"].get<double>(), best);
}

TEST_F(EngineRun, EveryBacktestFailingEndsFailedWithTheSentinel) {
  std::int64_t task = create_task();
  json args = run_args(task, "genetic", 1, 1, {{"a", {"1"}}});
  args["mt5Path"] = (m_dir / "missing").string();
  RunOutput r = run(args);
  ASSERT_EQ(r.process.status, 0) << r.process.err;
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0], progress(task, 1, 1, 100, sentinel, json::object(), "running"));
  EXPECT_EQ(r.events[1], progress(task, 1, 1, 100, sentinel, json::object(), "failed"));
  EXPECT_EQ(r.answer["ok"], r.events[1]);
  EXPECT_NE(r.process.out.find("\"best_profit\":-1.7976931348623157e308"), std::string::npos);
  EXPECT_EQ(count(r.process.err, "迭代0启动回测失败: MT安装路径不存在"), 2) << r.process.err;
  EXPECT_EQ(count(r.process.err, "迭代0个体0第1次重试"), 1);

  json row = query("local_get_task", {{"taskId", task}});
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["progress"], 100);
  EXPECT_EQ(row["current_iteration"], 1);
  EXPECT_TRUE(row["best_profit"].is_null());
  EXPECT_TRUE(row["best_parameters"].is_null());
  EXPECT_EQ(row["error_message"], "没有一次回测成功，最后一次失败: 迭代0启动回测失败: MT安装路径不存在");
  EXPECT_TRUE(query("local_list_backtest_results", {{"taskId", task}}).empty());
}

TEST_F(EngineRun, EaNameLeavingTheReportFolderTouchesNoFileOutsideIt) {
  std::int64_t task = create_task();
  // The report name would be <reports>/../../victim_EURUSD_report.xml: the terminal folder.
  fs::path victim = m_terminal / "victim_EURUSD_report.xml";
  { std::ofstream(victim) << "keep me"; }
  json args = run_args(task, "genetic", 1, 1, {{"a", {"1"}}});
  args["eaName"] = "../../victim";
  RunOutput r = run(args);
  ASSERT_EQ(r.process.status, 0) << r.process.err;
  EXPECT_EQ(r.answer["ok"]["status"], "failed");
  EXPECT_EQ(count(r.process.err, "EA名称或品种包含非法路径"), 2) << r.process.err;
  EXPECT_EQ(testing::read_file_text(victim), "keep me");
  EXPECT_TRUE(pids_in_log(m_dir / "starts.log").empty());
}

TEST_F(EngineRun, NoGenerationsOrAnEmptyPopulation) {
  std::int64_t task = create_task();
  for (int iterations : {0, -1}) {
    RunOutput r = run(run_args(task, "genetic", iterations, 2, {{"a", {"1", "2"}}}));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0], progress(task, iterations, iterations, 100, sentinel, json::object(), "failed"));
    EXPECT_EQ(r.answer["ok"], r.events[0]);
    json row = query("local_get_task", {{"taskId", task}});
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["current_iteration"], iterations);
  }
  EXPECT_FALSE(fs::exists(m_dir / "starts.log"));  // no terminal was started

  RunOutput empty = run(run_args(task, "pso", 2, 0, {{"a", {"1", "2"}}}));
  ASSERT_EQ(empty.events.size(), 3u);
  EXPECT_EQ(empty.events[0], progress(task, 1, 2, 50, sentinel, json::object(), "running"));
  EXPECT_EQ(empty.events[1], progress(task, 2, 2, 100, sentinel, json::object(), "running"));
  EXPECT_EQ(empty.events[2], progress(task, 2, 2, 100, sentinel, json::object(), "failed"));
}

TEST_F(EngineRun, MissingDefaultsAndBadArgumentsAreDecodedInOrder) {
  ProcessResult bad = invoke("run_optimization_loop", {{"taskId", 1}, {"mt5Path", 5}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(json::parse(bad.out_lines().back())["err"],
            "invalid args `mt5Path` for command `run_optimization_loop`: invalid type: integer `5`, expected a string");
  json args = run_args(1, "genetic", 0, 0, json::object());
  args["backtestTimeout"] = -1;
  ProcessResult negative = invoke("run_optimization_loop", args);
  EXPECT_NE(negative.out.find("invalid args `backtestTimeout` for command `run_optimization_loop`: invalid value"),
            std::string::npos)
      << negative.out;
  args["backtestTimeout"] = nullptr;
  args["psoVelocityLimit"] = nullptr;
  args["backtestModel"] = nullptr;
  EXPECT_EQ(invoke("run_optimization_loop", args).status, 0);
}

TEST_F(EngineRun, ExportPackageAndControlCommandsThroughInvoke) {
  fs::path out = m_dir / "package";
  json args{
      {"outputDir", out.string()},
      {"eaName", "Trend"},
      {"symbol", "EURUSD"},
      {"timeframe", "H1"},
      {"algorithm", "pso"},
      {"bestParameters", {{"a", "2"}}},
      {"bestProfit", 900},
      {"backtestResults",
       R"([{"iteration":0,"profit":900,"total_trades":50,"win_rate":60,"max_drawdown":190,"parameters":"{\"a\":\"2\"}"}])"}};
  EXPECT_EQ(query("export_optimization_package", args), out.string());
  EXPECT_NE(testing::read_file_text(out / "Trend_EURUSD_summary.txt").find("Best Profit: 900.00\n"), std::string::npos);
  EXPECT_EQ(testing::read_file_text(out / "Trend_EURUSD_backtest_results.csv"),
            "iteration,profit,total_trades,win_rate,max_drawdown,sharpe_ratio,profit_factor,parameters\n"
            "0,900,50,60.00,190.00,,,\"{\"\"a\"\":\"\"2\"\"}\"\n");

  args["bestParameters"] = {{"a", 0.1}};
  ProcessResult bad = invoke("export_optimization_package", args);
  EXPECT_EQ(
      json::parse(bad.out_lines().back())["err"],
      "invalid args `bestParameters` for command `export_optimization_package`: invalid type: floating point `0.1`, "
      "expected a string");

  for (const char* command : {"pause_optimization", "resume_optimization", "cancel_optimization"}) {
    EXPECT_EQ(query(command, {{"taskId", 77}}), false) << command;
  }
  EXPECT_EQ(query("get_optimization_status", {{"taskId", 77}}), "running");
  EXPECT_EQ(query("stop_mt5_backtest", {{"taskId", 77}}), true);
  ProcessResult missing = invoke("stop_mt5_backtest", json::object());
  EXPECT_EQ(
      json::parse(missing.out_lines().back())["err"],
      "invalid args `taskId` for command `stop_mt5_backtest`: command stop_mt5_backtest missing required key taskId");
}

TEST_F(EngineRun, HangingTerminalIsKilledAfterTheTimeoutAndTheRetryGoesOn) {
  // The first start hangs; later starts are the ordinary test terminal.
  fs::path real = m_terminal / "real-terminal";
  fs::rename(m_terminal / "terminal64.exe", real);
  fs::path marker = m_dir / "hang-once";
  { std::ofstream(marker) << ""; }
  {
    std::ofstream script(m_terminal / "terminal64.exe");
    script << "#!/bin/bash\n"
           << "echo terminal-chatter\n"
           << "if [ -e '" << marker.string() << "' ]; then rm -f '" << marker.string() << "'; echo $$ >> '"
           << (m_dir / "hung.pid").string() << "'; exec sleep 60; fi\n"
           << "exec -a \"$0\" '" << real.string() << "' \"$@\"\n";
  }
  fs::permissions(m_terminal / "terminal64.exe", fs::perms::owner_all);

  std::int64_t task = create_task();
  // With 5 s the wait looks at 0 s, 2 s and 4 s and gives up after its third sleep.
  json args = run_args(task, "genetic", 1, 1, {{"a", {"2"}}});
  args["backtestTimeout"] = 5;
  auto started = std::chrono::steady_clock::now();
  RunOutput r = run(args);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.process.status, 0) << r.process.err;

  EXPECT_EQ(count(r.process.err, "迭代0等待回测报告超时: 等待回测报告超时(5秒)"), 1) << r.process.err;
  EXPECT_EQ(count(r.process.err, "迭代0个体0第1次重试"), 1);
  // The terminals' output goes to standard error, never into the JSON lines.
  EXPECT_EQ(count(r.process.out, "terminal-chatter"), 0) << r.process.out;
  EXPECT_EQ(count(r.process.err, "terminal-chatter"), 2) << r.process.err;
  std::ifstream hung_file(m_dir / "hung.pid");
  std::string hung;
  hung_file >> hung;
  ASSERT_FALSE(hung.empty());
  EXPECT_FALSE(process_alive(hung));
  EXPECT_GE(took, 8s);  // three 2 s polls and the 2 s retry pause; the retry's poll ends with its terminal

  json rows = query("local_list_backtest_results", {{"taskId", task}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["profit"].get<double>(), 900.0);
  EXPECT_EQ(r.answer["ok"]["status"], "completed");
  EXPECT_EQ(r.answer["ok"]["best_parameters"], json({{"a", "2"}}));
}

// Pauses once generation 0 has started its first terminal, which waits at the gate until the
// pause is registered: the worker has passed the flag checks of generation 0 by then, so the
// pause lands inside that generation however slow the machine.
bool pause_in_generation_zero(testing::SessionProcess& s, int& id, std::int64_t task, const fs::path& starts,
                              const fs::path& gate) {
  if (!testing::wait_until([&] { return !pids_in_log(starts).empty(); })) return false;
  auto answer = s.call(++id, "pause_optimization", {{"taskId", task}});
  { std::ofstream(gate) << ""; }
  return answer && (*answer)["ok"] == true;
}

auto progress_event(const std::string& status, int iteration) {
  return [status, iteration](const json& line) {
    return line.contains("event") && line["payload"]["status"] == status && line["payload"]["iteration"] == iteration;
  };
}

TEST_F(EngineRun, SessionPauseResumeAndCancelDuringAGeneration) {
  // Each terminal writes its report only once the gate exists: the test says when a generation
  // may end, so every control lands where it is meant to.
  fs::path gate = m_dir / "gate";
  m_env["FAKE_TERMINAL_GATE"] = gate.string();
  fs::path starts = m_dir / "starts.log";
  std::int64_t task = create_task();
  auto s = session();
  ASSERT_TRUE(s.started());
  int id = 0;
  s.send(json{{"id", 1}, {"cmd", "run_optimization_loop"}, {"args", run_args(task, "genetic", 5, 1, {{"a", {"2"}}})}});
  id = 1;
  ASSERT_TRUE(pause_in_generation_zero(s, id, task, starts, gate));  // lands while generation 0 runs

  ASSERT_TRUE(s.wait_for(progress_event("running", 1)));
  ASSERT_TRUE(s.wait_for(progress_event("paused", 1)));
  EXPECT_EQ((*s.call(++id, "get_optimization_status", {{"taskId", task}}))["ok"], "paused");
  json row = (*s.call(++id, "local_get_task", {{"taskId", task}}))["ok"];
  EXPECT_EQ(row["status"], "paused");
  EXPECT_EQ(row["progress"], 20);
  EXPECT_EQ(row["current_iteration"], 1);
  EXPECT_TRUE(row["best_profit"].is_null());
  EXPECT_TRUE(row["best_parameters"].is_null());

  // The pause is written again every 2 s.
  ASSERT_TRUE(testing::wait_until([&] {
    int paused = 0;
    for (const auto& e : s.progress_events()) paused += e["status"] == "paused";
    return paused >= 2;
  }));
  // Generation 1 holds its terminal at the gate again while the cancel comes.
  fs::remove(gate);
  EXPECT_EQ((*s.call(++id, "resume_optimization", {{"taskId", task}}))["ok"], true);
  ASSERT_TRUE(testing::wait_until([&] { return pids_in_log(starts).size() == 2; }));
  EXPECT_EQ((*s.call(++id, "get_optimization_status", {{"taskId", task}}))["ok"], "running");
  EXPECT_EQ((*s.call(++id, "cancel_optimization", {{"taskId", task}}))["ok"], true);
  { std::ofstream(gate) << ""; }
  auto answer = s.wait_for([](const json& line) { return line.contains("id") && line["id"] == 1; });
  ASSERT_TRUE(answer);
  // The generation under way when the cancel came is finished and written first.
  ASSERT_TRUE(s.wait_for(progress_event("running", 2)));
  int finished = 0;
  for (const auto& e : s.progress_events()) finished += e["status"] == "running";
  EXPECT_EQ(finished, 2);
  std::vector<json> events = s.progress_events();
  json last = events.back();
  EXPECT_EQ(last, progress(task, 2, 5, 40, 900.0, {{"a", "2"}}, "cancelled"));
  EXPECT_EQ((*answer)["ok"], last);
  EXPECT_EQ(pids_in_log(starts).size(), 2u);

  EXPECT_EQ((*s.call(++id, "get_optimization_status", {{"taskId", task}}))["ok"], "running");
  EXPECT_EQ((*s.call(++id, "cancel_optimization", {{"taskId", task}}))["ok"], false);
  row = (*s.call(++id, "local_get_task", {{"taskId", task}}))["ok"];
  EXPECT_EQ(row["status"], "cancelled");
  EXPECT_EQ(row["current_iteration"], 2);
  EXPECT_EQ(row["best_profit"].get<double>(), 900.0);
  EXPECT_EQ(s.finish(), 0);
}

TEST_F(EngineRun, SessionCancelWhilePausedInTheLastGeneration) {
  fs::path gate = m_dir / "gate";
  m_env["FAKE_TERMINAL_GATE"] = gate.string();
  std::int64_t task = create_task();
  auto s = session();
  int id = 1;
  s.send(json{{"id", 1}, {"cmd", "run_optimization_loop"}, {"args", run_args(task, "genetic", 2, 1, {{"a", {"9"}}})}});
  ASSERT_TRUE(pause_in_generation_zero(s, id, task, m_dir / "starts.log", gate));
  ASSERT_TRUE(s.wait_for(progress_event("paused", 1)));
  EXPECT_EQ((*s.call(++id, "cancel_optimization", {{"taskId", task}}))["ok"], true);
  EXPECT_EQ((*s.call(++id, "get_optimization_status", {{"taskId", task}}))["ok"], "cancelled");
  auto answer = s.wait_for([](const json& line) { return line.contains("id") && line["id"] == 1; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], progress(task, 2, 2, 100, -2600.0, {{"a", "9"}}, "cancelled"));
  json row = (*s.call(++id, "local_get_task", {{"taskId", task}}))["ok"];
  EXPECT_EQ(row["status"], "cancelled");
  EXPECT_EQ(row["progress"], 100);
  EXPECT_EQ(row["current_iteration"], 2);
  EXPECT_EQ(row["best_profit"].get<double>(), -2600.0);
  // Generation 1 was never evaluated.
  EXPECT_EQ((*s.call(++id, "local_list_backtest_results", {{"taskId", task}}))["ok"].size(), 1u);
  EXPECT_EQ(s.finish(), 0);
}

TEST_F(EngineRun, SessionStopKillsTheTerminalButNotTheRun) {
  // The first start writes nothing until it is stopped (only the stop ends its attempt); the
  // retry is the ordinary test terminal.
  fs::path real = m_terminal / "real-terminal";
  fs::rename(m_terminal / "terminal64.exe", real);
  fs::path marker = m_dir / "hold-once";
  { std::ofstream(marker) << ""; }
  {
    std::ofstream script(m_terminal / "terminal64.exe");
    script << "#!/bin/bash\n"
           << "if [ -e '" << marker.string() << "' ]; then rm -f '" << marker.string()
           << "'; export FAKE_TERMINAL_DELAY_MS=600000; fi\n"
           << "exec -a \"$0\" '" << real.string() << "' \"$@\"\n";
  }
  fs::permissions(m_terminal / "terminal64.exe", fs::perms::owner_all);
  std::int64_t task = create_task();
  auto s = session();
  json args = run_args(task, "genetic", 1, 1, {{"a", {"3"}}});
  args["backtestTimeout"] = 600;
  s.send(json{{"id", 1}, {"cmd", "run_optimization_loop"}, {"args", args}});
  fs::path starts = m_dir / "starts.log";
  ASSERT_TRUE(testing::wait_until([&] { return pids_in_log(starts).size() == 1; }));
  std::string first = pids_in_log(starts)[0];
  // The worker records the terminal just after starting it: stop again until the stop finds it.
  int id = 1;
  EXPECT_TRUE(testing::wait_until([&] {
    EXPECT_EQ((*s.call(++id, "stop_mt5_backtest", {{"taskId", task}}))["ok"], true);
    return !process_alive(first);
  }));
  EXPECT_EQ((*s.call(++id, "get_optimization_status", {{"taskId", task}}))["ok"], "running");

  // The stopped attempt ends as its terminal ended without a report, the retry writes its report.
  auto answer = s.wait_for([](const json& line) { return line.contains("id") && line["id"] == 1; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"]["status"], "completed");
  EXPECT_EQ((*answer)["ok"]["best_profit"].get<double>(), 1000.0);
  EXPECT_EQ(pids_in_log(starts).size(), 2u);
  EXPECT_EQ(s.finish(), 0);
  std::string err = testing::read_file_text(m_dir / "session.err");
  EXPECT_EQ(count(err, "迭代0等待回测报告超时: 终端已退出, 未写出回测报告"), 1) << err;
}

TEST_F(EngineRun, AnotherProcessCannotRunOnTheSameTerminalEaAndSymbol) {
  std::int64_t first = create_task();
  std::int64_t second = create_task();
  fs::path starts = m_dir / "starts.log";
  // The first run's terminal waits at the gate, so that run is still under way when the second
  // comes and when it is cancelled, however slow the machine.
  fs::path gate = m_dir / "gate";
  m_env["FAKE_TERMINAL_GATE"] = gate.string();
  auto s = session();
  m_env.erase("FAKE_TERMINAL_GATE");
  ASSERT_TRUE(s.started());
  s.send(
      json{{"id", 1}, {"cmd", "run_optimization_loop"}, {"args", run_args(first, "genetic", 30, 1, {{"a", {"2"}}})}});
  ASSERT_TRUE(testing::wait_until([&] { return !pids_in_log(starts).empty(); }));

  RunOutput r = run(run_args(second, "genetic", 1, 1, {{"a", {"3"}}}));
  std::string refused =
      "终端目录 " + m_terminal.string() + " 中 EA Trend 与品种 EURUSD 已有优化任务在运行，请等它结束或停止后再启动";
  EXPECT_EQ(r.process.status, 1);
  EXPECT_EQ(r.answer, json({{"err", refused}}));
  EXPECT_TRUE(r.events.empty());
  json row = query("local_get_task", {{"taskId", second}});
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error_message"], refused);
  EXPECT_TRUE(query("local_list_backtest_results", {{"taskId", second}}).empty());
  EXPECT_EQ(query("local_get_task", {{"taskId", first}})["status"], "running");

  EXPECT_EQ((*s.call(2, "cancel_optimization", {{"taskId", first}}))["ok"], true);
  { std::ofstream(gate) << ""; }
  auto answer = s.wait_for([](const json& line) { return line.contains("id") && line["id"] == 1; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"]["status"], "cancelled");
  EXPECT_EQ(s.finish(), 0);
}

// The terminal folder is what the runs share: a run from another data folder, through a link
// to the folder or a bind mount of it at another path, and a single backtest, are each refused
// while a run holds the folder, EA and symbol.
TEST_F(EngineRun, EveryOtherWayIntoALiveRunsTerminalFolderIsRefused) {
  std::int64_t first = create_task();
  fs::path starts = m_dir / "starts.log";
  auto s = session();
  ASSERT_TRUE(s.started());
  s.send(
      json{{"id", 1}, {"cmd", "run_optimization_loop"}, {"args", run_args(first, "genetic", 30, 1, {{"a", {"2"}}})}});
  ASSERT_TRUE(testing::wait_until([&] { return !pids_in_log(starts).empty(); }));

  fs::path link = m_dir / "link-to-mt5";
  fs::create_directory_symlink(m_terminal, link);
  fs::path mount_point = m_dir / "mounted-mt5";
  fs::create_directories(mount_point);
  fs::path other_data = m_dir / "other-data";
  fs::create_directories(other_data);
  struct Case {
    std::string name;
    fs::path data;
    fs::path path;
    bool bind_mount;
  };
  std::vector<Case> cases{{"another data folder", other_data, m_terminal, false},
                          {"a link to the folder", m_data, link, false},
                          {"another data folder and a link", other_data, link, false},
                          {"a bind mount of the folder", other_data, mount_point, true}};
  const bool can_mount = ::geteuid() == 0 && fs::exists("/usr/bin/unshare");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bind_mount && !can_mount) continue;  // needs root for a private mount namespace
    auto env = m_env;
    env["XDG_DATA_HOME"] = c.data.string();
    json args = run_args(first, "genetic", 1, 1, {{"a", {"3"}}});
    args["mt5Path"] = c.path.string();
    std::vector<std::string> argv{"run_optimization_loop", dump_json(args)};
    fs::path program = m_program;
    if (c.bind_mount) {
      // In a mount namespace of its own, so the mount ends with it.
      argv = {"-m",
              "sh",
              "-c",
              "mount --bind \"$0\" \"$1\" && exec \"$2\" \"$3\" \"$4\"",
              m_terminal.string(),
              mount_point.string(),
              m_program.string(),
              argv[0],
              argv[1]};
      program = "/usr/bin/unshare";
    }
    ProcessResult r = testing::run_process(program, argv, env, {}, m_dir / "io");
    std::string refused =
        "终端目录 " + c.path.string() + " 中 EA Trend 与品种 EURUSD 已有优化任务在运行，请等它结束或停止后再启动";
    EXPECT_EQ(r.status, 1) << r.err;
    auto lines = r.out_lines();
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(json::parse(lines.back()), json({{"err", refused}})) << r.err;
  }

  // A single backtest beside the run, in another process.
  json config{{"mt5_path", link.string()}, {"ea_name", "Trend"},          {"symbol", "EURUSD"},
              {"timeframe", "H1"},         {"date_from", "2024.01.01"},   {"date_to", "2024.02.01"},
              {"initial_deposit", 10000},  {"parameters", json::object()}};
  ProcessResult single = invoke("start_mt5_backtest", {{"config", config}});
  EXPECT_EQ(single.status, 1);
  auto lines = single.out_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(json::parse(lines.back()),
            json({{"err", "终端目录 " + link.string() +
                              " 中 EA Trend 与品种 EURUSD 已有优化任务在运行，请等它结束或停止后再启动"}}));

  EXPECT_EQ((*s.call(2, "cancel_optimization", {{"taskId", first}}))["ok"], true);
  auto answer = s.wait_for([](const json& line) { return line.contains("id") && line["id"] == 1; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"]["status"], "cancelled");
  EXPECT_EQ(s.finish(), 0);
  EXPECT_TRUE(query("local_list_backtest_results", {{"taskId", first}}).size() >= 1u);
  for (const auto& row : query("local_list_backtest_results", {{"taskId", first}}))
    EXPECT_EQ(row["profit"].get<double>(), 900.0) << row.dump();
}

// A single backtest's terminal keeps the folder, EA and symbol until it ends: a run started
// meanwhile is refused instead of reading that terminal's report as its own.
TEST_F(EngineRun, ARunBesideASingleBacktestIsRefusedUntilItsTerminalEnds) {
  fs::path gate = m_dir / "gate";
  m_env["FAKE_TERMINAL_GATE"] = gate.string();
  json config{{"mt5_path", m_terminal.string()},
              {"ea_name", "Trend"},
              {"symbol", "EURUSD"},
              {"timeframe", "H1"},
              {"date_from", "2024.01.01"},
              {"date_to", "2024.02.01"},
              {"initial_deposit", 10000},
              {"parameters", json{{"a", "-3"}}}};
  ProcessResult single = invoke("start_mt5_backtest", {{"config", config}});
  ASSERT_EQ(single.status, 0) << single.err;
  fs::path starts = m_dir / "starts.log";
  ASSERT_TRUE(testing::wait_until([&] { return pids_in_log(starts).size() == 1; }));

  std::int64_t task = create_task();
  m_env.erase("FAKE_TERMINAL_GATE");
  RunOutput r = run(run_args(task, "genetic", 1, 1, {{"a", {"3"}}}));
  std::string refused =
      "终端目录 " + m_terminal.string() + " 中 EA Trend 与品种 EURUSD 已有回测在运行，请等它结束后再启动";
  EXPECT_EQ(r.answer, json({{"err", refused}})) << r.process.err;
  EXPECT_EQ(pids_in_log(starts).size(), 1u);

  // Once it has ended, the folder is free again.
  std::string pid = pids_in_log(starts)[0];
  { std::ofstream(gate) << ""; }
  ASSERT_TRUE(testing::wait_until([&] { return !process_alive(pid); }));
  r = run(run_args(task, "genetic", 1, 1, {{"a", {"3"}}}));
  ASSERT_EQ(r.answer["ok"]["status"], "completed") << r.process.err;
  json rows = query("local_list_backtest_results", {{"taskId", task}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["profit"].get<double>(), 1000.0);
}

// A host killed mid-candidate leaves its terminal running; the next run on the folder, EA and
// symbol ends it before its own first start, so that terminal's late report is never read.
TEST_F(EngineRun, AnOrphanedTerminalOfAKilledHostIsEndedBeforeTheNextRun) {
  fs::path gate = m_dir / "gate";
  fs::path starts = m_dir / "starts.log";
  std::int64_t first = create_task();
  std::string orphan;
  {
    auto env = m_env;
    m_env["FAKE_TERMINAL_GATE"] = gate.string();
    auto s = session();
    m_env = env;
    ASSERT_TRUE(s.started());
    // Its own profit is 1000 - 100 * 36 = -2600.
    s.send(
        json{{"id", 1}, {"cmd", "run_optimization_loop"}, {"args", run_args(first, "genetic", 1, 1, {{"a", {"-3"}}})}});
    ASSERT_TRUE(testing::wait_until([&] { return pids_in_log(starts).size() == 1; }));
    orphan = pids_in_log(starts)[0];
    // kill -9 of the host as the session ends.
  }
  ASSERT_TRUE(process_alive(orphan));

  std::int64_t second = create_task();
  m_env["FAKE_TERMINAL_DELAY_MS"] = "7000";  // its report comes after three polls at least
  auto s = session();
  ASSERT_TRUE(s.started());
  s.send(
      json{{"id", 1}, {"cmd", "run_optimization_loop"}, {"args", run_args(second, "genetic", 1, 1, {{"a", {"3"}}})}});
  ASSERT_TRUE(testing::wait_until([&] { return pids_in_log(starts).size() == 2; }));
  // Had the orphan lived, its report would land now, well before the new terminal's.
  { std::ofstream(gate) << ""; }
  auto answer = s.wait_for([](const json& line) { return line.contains("id") && line["id"] == 1; });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"]["status"], "completed");
  EXPECT_EQ((*answer)["ok"]["best_profit"].get<double>(), 1000.0);
  EXPECT_EQ(s.finish(), 0);
  json rows = query("local_list_backtest_results", {{"taskId", second}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["profit"].get<double>(), 1000.0);
  EXPECT_FALSE(process_alive(orphan));
}

TEST_F(EngineRun, AnotherInstanceStartingLeavesALiveRunAlone) {
  std::int64_t task = create_task();
  fs::path starts = m_dir / "starts.log";
  {
    auto s = session();
    ASSERT_TRUE(s.started());
    // Long enough (each generation costs at least one 2 s poll) to be live at the query.
    s.send(
        json{{"id", 1}, {"cmd", "run_optimization_loop"}, {"args", run_args(task, "genetic", 30, 1, {{"a", {"2"}}})}});
    ASSERT_TRUE(testing::wait_until([&] { return !pids_in_log(starts).empty(); }));
    // A second process runs its start-up recovery before it answers.
    json row = query("local_get_task", {{"taskId", task}});
    EXPECT_EQ(row["status"], "running");
    EXPECT_TRUE(row["error_message"].is_null()) << row.dump();
    // The session is killed mid-run (kill -9): its lock goes with it, even while a terminal it
    // started still runs.
  }
  json row = query("local_get_task", {{"taskId", task}});
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error_message"], "应用异常退出，任务已自动恢复");
  // The killed session's terminal ends on its own; until then it still reads and writes the
  // test's folder, which must outlive it.
  for (const auto& pid : pids_in_log(starts)) EXPECT_TRUE(testing::wait_until([&] { return !process_alive(pid); }));
}

}  // namespace
}  // namespace quorvex
