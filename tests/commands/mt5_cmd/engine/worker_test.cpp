// The worker and the run command with a clock the tests move: the report polls, the retry pause
// and the pause polls as sleeps of the clock, pause and cancel at a chosen sleep, abnormal ends
// and refused sizes leaving the task "failed", and the run lock held for the run's length.
#include "commands/mt5_cmd/engine/worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/mt5_cmd/driver/terminal.hpp"
#include "commands/mt5_cmd/engine/run_command.hpp"
#include "commands/mt5_cmd/engine/run_lock.hpp"
#include "commands/mt5_cmd/engine/task_registry.hpp"
#include "common/clock.hpp"
#include "db/local_db/database.hpp"
#include "db/local_db/results.hpp"
#include "db/local_db/tasks.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/fake_terminal.hpp"
#include "support/hang_limit.hpp"
#include "support/manual_clock.hpp"
#include "support/proc_file.hpp"
#include "support/recording_sink.hpp"
#include "support/run_process.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace {

namespace fs = std::filesystem;
namespace store = db::local_db;
using namespace std::chrono_literals;

using testing::ManualClock;
using testing::RecordingSink;

std::vector<std::string> statuses(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& status : sink.values("status")) out.push_back(status);
  return out;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = testing::fresh_temp_dir(std::string("worker-") + info->name());
    fs::create_directories(m_dir / "data");
    ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
    ::setenv("FAKE_TERMINAL_LOG", (m_dir / "starts.log").c_str(), 1);
    for (const char* knob : {"FAKE_TERMINAL_MODE", "FAKE_TERMINAL_DELAY_MS", "FAKE_TERMINAL_LINGER_MS",
                             "FAKE_TERMINAL_PAUSE_MS", "FAKE_TERMINAL_CHILD", "FAKE_TERMINAL_GATE"})
      ::unsetenv(knob);
    ::setenv("FAKE_TERMINAL_CHILD_PIDS", (m_dir / "children.log").c_str(), 1);
    testing::install_fake_terminal(m_dir / "mt5", testing::FakeLayout::mt5);
    ASSERT_TRUE(store::init_db());
    store::NewLocalTask task;
    task.name = "t";
    task.ea_name = "Trend";
    task.symbol = "EURUSD";
    task.timeframe = "H1";
    auto id = store::create_task(task);
    ASSERT_TRUE(id) << id.error();
    m_task = *id;
  }
  void TearDown() override {
    for (auto pid : started_pids()) platform::kill_child(pid);
    for (auto pid : child_pids()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    fs::remove_all(m_dir);
  }

  OptimizationRequest request(std::int32_t iterations, std::int32_t population) const {
    OptimizationRequest r;
    r.task_id = m_task;
    r.mt5_path = (m_dir / "mt5").string();
    r.ea_name = "Trend";
    r.symbol = "EURUSD";
    r.timeframe = "H1";
    r.date_from = "2024.01.01";
    r.date_to = "2024.02.01";
    r.initial_deposit = 10000;
    r.param_ranges = {{"a", {"3"}}};
    r.algorithm = "genetic";
    r.max_iterations = iterations;
    r.population_size = population;
    return r;
  }

  // The terminals started so far, from the test terminal's log.
  std::vector<std::uint32_t> started_pids() const {
    std::vector<std::uint32_t> pids;
    std::ifstream in(m_dir / "starts.log");
    for (std::string line; std::getline(in, line);) pids.push_back(std::stoul(line.substr(0, line.find('\t'))));
    return pids;
  }

  // The children the test terminals started (FAKE_TERMINAL_CHILD).
  std::vector<std::uint32_t> child_pids() const {
    std::vector<std::uint32_t> pids;
    std::ifstream in(m_dir / "children.log");
    for (std::string line; std::getline(in, line);) pids.push_back(std::stoul(line));
    return pids;
  }

  // Whether `pid` still runs (an ended process waiting to be reaped does not).
  static bool alive(std::uint32_t pid) { return quorvex::testing::proc_running(pid); }

  // Whether any process this test started still runs: the worker's terminal is started (and so
  // listed here) before the worker first sleeps.
  static bool a_child_runs() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "children");
      for (std::uint32_t pid = 0; in >> pid;)
        if (alive(pid)) return true;
    }
    return false;
  }

  // At a sleep of the worker: lets real time pass until its terminal has ended or, when
  // `report_counts`, written its report (a terminal slow to start on a busy machine still gets
  // its chance).
  void until_report_or_exit(bool report_counts = true) const {
    fs::path report = fs::path(driver::tester_reports_dir(true, (m_dir / "mt5").string())) / "Trend_EURUSD_report.xml";
    testing::wait_until([&] { return (report_counts && fs::exists(report)) || !a_child_runs(); });
  }

  // Lets the started terminal write its report and end (in real time), so the report counts as
  // finished at the next look.
  void let_the_report_appear() const {
    fs::path report = fs::path(driver::tester_reports_dir(true, (m_dir / "mt5").string())) / "Trend_EURUSD_report.xml";
    testing::wait_until([&] {
      if (!fs::exists(report)) return false;
      for (auto pid : started_pids())
        if (platform::child_running(pid)) return false;
      return true;
    });
  }

  store::LocalTask task_row() const {
    auto row = store::get_task(m_task);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : store::LocalTask{};
  }

  fs::path m_dir;
  std::int64_t m_task = 0;
};

TEST_F(WorkerTest, ReportPollsAndTheRetryPauseAreSleepsOfTheClock) {
  ::setenv("FAKE_TERMINAL_MODE", "hang", 1);
  struct Case {
    std::uint64_t timeout;
    int polls_per_attempt;  // 2 s each; the wait gives up once more than the timeout has passed
  };
  const Case cases[] = {{0, 1}, {1, 1}, {4, 3}, {5, 3}, {6, 4}};
  for (const auto& c : cases) {
    std::vector<Clock::duration> sleeps;
    ManualClock clock([&](Clock::duration slept, Clock::time_point) { sleeps.push_back(slept); });
    RecordingSink sink;
    auto r = request(1, 1);
    r.backtest_timeout = c.timeout;
    register_task_flags(m_task);
    OptimizationProgress last = optimization_worker(r, sink, clock);

    // Polls of the first attempt, the retry pause, polls of the second attempt, every one a
    // sleep of the clock (a wait in real time would be missing here).
    EXPECT_EQ(sleeps, std::vector<Clock::duration>(2 * c.polls_per_attempt + 1, 2s)) << "timeout " << c.timeout;
    EXPECT_EQ(last.status, "failed");
    EXPECT_EQ(statuses(sink), (std::vector<std::string>{"running", "failed"}));
    EXPECT_EQ(task_row().status, "failed");
  }
  // Every timed-out terminal was stopped (a terminal stopped before it logged is not listed).
  for (auto pid : started_pids()) EXPECT_FALSE(platform::child_running(pid)) << pid;
}

TEST_F(WorkerTest, AReportWrittenDuringAPollIsFoundAtTheNextLook) {
  ManualClock clock([&](Clock::duration, Clock::time_point) { let_the_report_appear(); });
  RecordingSink sink;
  register_task_flags(m_task);
  OptimizationProgress last = optimization_worker(request(1, 1), sink, clock);
  EXPECT_EQ(last.status, "completed");
  EXPECT_EQ(last.best_profit, 1000.0);
  EXPECT_EQ(last.best_parameters, (ParameterSet{{"a", "3"}}));
  EXPECT_LE(clock.slept(), 2s);  // found at once or after one poll
  auto rows = store::list_backtest_results(m_task);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].profit, 1000.0);
}

// A terminal that writes its report and ends during a poll ends that poll: its report is taken
// then, without the rest of the poll. The terminal waits at its gate until the poll has begun,
// so the first look never finds the report.
TEST_F(WorkerTest, APollEndsAsTheTerminalEnds) {
  const fs::path gate = m_dir / "gate";
  ::setenv("FAKE_TERMINAL_GATE", gate.c_str(), 1);
  ManualClock clock;
  clock.wake_within(testing::hang_limit, [&] { std::ofstream(gate) << ""; });
  RecordingSink sink;
  register_task_flags(m_task);
  auto r = request(1, 1);
  r.backtest_timeout = 60;
  OptimizationProgress last = optimization_worker(r, sink, clock);
  EXPECT_EQ(last.status, "completed");
  EXPECT_EQ(last.best_profit, 1000.0);
  EXPECT_EQ(clock.woken(), 1);
  EXPECT_EQ(clock.slept(), 0s);
  auto rows = store::list_backtest_results(m_task);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(WorkerTest, PauseIsWrittenAtEveryPollUntilResumed) {
  int polls = 0;
  std::vector<std::string> stored;
  ManualClock clock([&](Clock::duration slept, Clock::time_point) {
    EXPECT_EQ(slept, 2s);
    auto row = task_row();
    stored.push_back(row.status);
    EXPECT_FALSE(row.best_profit.has_value());
    if (++polls == 3) resume_optimization(m_task);
  });
  RecordingSink sink;
  register_task_flags(m_task);
  pause_optimization(m_task);
  OptimizationProgress last = optimization_worker(request(2, 0), sink, clock);

  EXPECT_EQ(stored, (std::vector<std::string>{"paused", "paused", "paused"}));
  EXPECT_EQ(statuses(sink), (std::vector<std::string>{"paused", "paused", "paused", "running", "running", "failed"}));
  EXPECT_EQ(sink.values("iteration")[0], 0);
  EXPECT_EQ(sink.values("progress")[0], 0);
  EXPECT_EQ(clock.slept(), 6s);
  EXPECT_EQ(last.status, "failed");
  EXPECT_FALSE(pause_optimization(m_task));  // the run removed its flags
}

TEST_F(WorkerTest, CancelWhilePausedCountsTheGenerationAsFinished) {
  ManualClock clock([&](Clock::duration, Clock::time_point) { cancel_optimization(m_task); });
  RecordingSink sink;
  register_task_flags(m_task);
  pause_optimization(m_task);
  OptimizationProgress last = optimization_worker(request(2, 0), sink, clock);
  EXPECT_EQ(statuses(sink), (std::vector<std::string>{"paused", "cancelled"}));
  EXPECT_EQ(last.status, "cancelled");
  EXPECT_EQ(last.iteration, 1);
  EXPECT_EQ(last.progress, 50);
  auto row = task_row();
  EXPECT_EQ(row.status, "cancelled");
  EXPECT_EQ(row.current_iteration, 1);
  EXPECT_EQ(get_optimization_status(m_task), "running");  // no entries left
}

TEST_F(WorkerTest, AnAbnormalEndIsDescribedAndLeavesTheTaskFailed) {
  struct Case {
    std::function<void()> fail;
    std::string ending;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("bad \"state\""); }, R"( panicked with message "bad \"state\"")"},
      {[] { throw 42; }, " panicked"},
  };
  for (const auto& c : cases) {
    // The terminal folder is missing: the first attempt fails and the retry pause throws.
    ManualClock clock([&](Clock::duration, Clock::time_point) { c.fail(); });
    RecordingSink sink;
    auto r = request(3, 1);
    r.mt5_path = (m_dir / "missing").string();
    auto answer = run_optimization_loop(sink, r, clock);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("优化任务执行失败: task ")) << answer.error();
    EXPECT_TRUE(answer.error().ends_with(c.ending)) << answer.error();
    EXPECT_EQ(task_row().status, "failed");
    EXPECT_TRUE(sink.events().empty());
  }
}

TEST_F(WorkerTest, AnOversizedPopulationIsRefusedAndLeavesTheTaskFailed) {
  for (std::int32_t size : {max_population_size + 1, std::numeric_limits<std::int32_t>::max()}) {
    ASSERT_TRUE(store::update_task_progress(m_task, "running", 0, 0, std::nullopt, std::nullopt));
    RecordingSink sink;
    ManualClock clock;
    auto answer = run_optimization_loop(sink, request(1, size), clock);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), fmt::format("种群规模(populationSize){}超出上限{}", size, max_population_size));
    EXPECT_EQ(task_row().status, "failed");
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(pause_optimization(m_task));  // nothing was registered
  }
}

TEST_F(WorkerTest, ACancelDuringTheLastGenerationEndsTheRunCancelled) {
  // The cancel lands while the only generation is written: the page has it acknowledged, the
  // worker sees it only after the generation.
  struct CancelOnRunning final : EventSink {
    RecordingSink events;
    std::int64_t task = 0;
    void emit(std::string_view event, const json& payload) override {
      events.emit(event, payload);
      if (payload["status"] == "running") {
        EXPECT_TRUE(cancel_optimization(task));
      }
    }
  } canceller;
  canceller.task = m_task;
  ManualClock clock([&](Clock::duration, Clock::time_point) { let_the_report_appear(); });
  register_task_flags(m_task);
  OptimizationProgress last = optimization_worker(request(1, 1), canceller, clock);
  const RecordingSink& sink = canceller.events;
  EXPECT_EQ(statuses(sink), (std::vector<std::string>{"running", "cancelled"}));
  EXPECT_EQ(last.status, "cancelled");
  EXPECT_EQ(last.iteration, 1);
  EXPECT_EQ(last.progress, 100);
  EXPECT_EQ(last.best_profit, 1000.0);  // the generation was evaluated to its end
  auto row = task_row();
  EXPECT_EQ(row.status, "cancelled");
  EXPECT_EQ(row.current_iteration, 1);
  EXPECT_EQ(row.progress, 100);
  EXPECT_EQ(row.best_profit, 1000.0);
  EXPECT_FALSE(cancel_optimization(m_task));  // the flags are gone
}

TEST_F(WorkerTest, AFailedRunStoresWhyAndTheNextRunClearsIt) {
  struct Case {
    std::int32_t iterations, population;
    bool missing_terminal;
    std::string reason;
  };
  const Case cases[] = {
      {1, 1, true, "没有一次回测成功，最后一次失败: 迭代0启动回测失败: MT安装路径不存在"},
      {0, 1, false, "迭代次数(maxIterations)为0，没有运行任何回测"},
      {2, 0, false, "种群规模(populationSize)为0，没有运行任何回测"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ManualClock clock;
    auto r = request(c.iterations, c.population);
    if (c.missing_terminal) r.mt5_path = (m_dir / "missing").string();
    auto answer = run_optimization_loop(sink, r, clock);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, "failed");
    auto row = task_row();
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error_message, c.reason);
  }
  RecordingSink sink;
  ManualClock clock([&](Clock::duration, Clock::time_point) { let_the_report_appear(); });
  auto answer = run_optimization_loop(sink, request(1, 1), clock);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "completed");
  EXPECT_FALSE(task_row().error_message.has_value());
}

TEST_F(WorkerTest, APopulationTimesParametersBeyondTheBoundIsRefused) {
  auto ranges_of = [](std::size_t count) {
    ParamRanges ranges{{"empty", {}}};  // sets nothing, so it does not count
    for (std::size_t i = 0; i < count; ++i) ranges[fmt::format("p{}", i)] = {"1", "2", "3"};
    return ranges;
  };
  const std::size_t parameters = max_population_values / max_population_size;
  RecordingSink sink;
  ManualClock clock;
  // At the bound the run goes on (no generation here, so only the first population is drawn).
  auto r = request(0, max_population_size);
  r.param_ranges = ranges_of(parameters);
  auto answer = run_optimization_loop(sink, r, clock);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "failed");

  r.param_ranges = ranges_of(parameters + 1);
  answer = run_optimization_loop(sink, r, clock);
  ASSERT_FALSE(answer);
  std::string want = fmt::format("种群规模(populationSize){}与参数个数{}之积{}超出上限{}", max_population_size,
                                 parameters + 1, max_population_size * (parameters + 1), max_population_values);
  EXPECT_EQ(answer.error(), want);
  EXPECT_EQ(task_row().status, "failed");
  EXPECT_EQ(task_row().error_message, want);
  EXPECT_FALSE(pause_optimization(m_task));  // nothing was registered
}

// Two runs on one terminal folder with the same EA and symbol would share their run files and
// reports: the second is refused while the first holds them, whoever the second is.
TEST_F(WorkerTest, ASecondRunOnTheSameTerminalEaAndSymbolIsRefused) {
  store::NewLocalTask other_task;
  other_task.name = "other";
  other_task.ea_name = "Trend";
  other_task.symbol = "EURUSD";
  const std::int64_t other = store::create_task(other_task).value();
  const std::string folder = (m_dir / "mt5").string();
  const std::string refused =
      fmt::format("终端目录 {} 中 EA Trend 与品种 EURUSD 已有优化任务在运行，请等它结束或停止后再启动", folder + "/./");

  struct Second {
    std::int64_t task;
    std::string path, symbol;
    bool runs;
  };
  const Second seconds[] = {
      {other, folder + "/./", "EURUSD", false},  // the same folder, written otherwise
      {m_task, folder, "EURUSD", false},         // the running task itself
      {other, folder, "GBPUSD", true},           // another symbol has files of its own
  };
  // The first run's terminal writes its report only once the gate is open, so its wait sleeps.
  const fs::path gate = m_dir / "gate";
  ::setenv("FAKE_TERMINAL_GATE", gate.c_str(), 1);
  std::vector<std::expected<OptimizationProgress, std::string>> answers;
  std::vector<store::LocalTask> rows_after;
  // The second run starts while the first waits for its report.
  ManualClock clock([&](Clock::duration, Clock::time_point) {
    if (answers.empty()) {
      std::ofstream(gate) << "";
      for (const auto& second : seconds) {
        ASSERT_TRUE(store::update_task_progress(other, "running", 0, 0, std::nullopt, std::nullopt));
        RecordingSink other_sink;
        // Its poll lasts until its own terminal has ended (the first run's report is there already).
        ManualClock other_clock;
        other_clock.wake_within(testing::hang_limit);
        auto r = request(1, 1);
        r.task_id = second.task;
        r.mt5_path = second.path;
        r.symbol = second.symbol;
        answers.push_back(run_optimization_loop(other_sink, r, other_clock));
        auto row = store::get_task(second.task);
        rows_after.push_back(row && *row ? **row : store::LocalTask{});
      }
    }
    let_the_report_appear();
  });
  RecordingSink sink;
  auto first = run_optimization_loop(sink, request(1, 1), clock);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "completed");
  EXPECT_EQ(first->best_profit, 1000.0);
  ASSERT_EQ(answers.size(), 3u);

  ASSERT_FALSE(answers[0]);
  EXPECT_EQ(answers[0].error(), refused);
  EXPECT_EQ(rows_after[0].status, "failed");
  EXPECT_EQ(rows_after[0].error_message, refused);

  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(rows_after[1].status, "running");  // left to the run that owns it
  EXPECT_FALSE(rows_after[1].error_message.has_value());

  ASSERT_TRUE(answers[2]) << answers[2].error();
  EXPECT_EQ(answers[2]->status, "completed");
  // Only the first run's rows are the first task's.
  auto rows = store::list_backtest_results(m_task);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);

  // Once the first run has ended, the folder is free again.
  RecordingSink again_sink;
  ManualClock again([&](Clock::duration, Clock::time_point) { let_the_report_appear(); });
  auto r = request(1, 1);
  r.task_id = other;
  auto answer = run_optimization_loop(again_sink, r, again);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, "completed");
}

TEST_F(WorkerTest, ARunHoldsItsTaskLockUntilItEnds) {
  const fs::path lock_file = run_lock_folder() / fmt::format("{}.lock", m_task);
  std::optional<bool> free_while_running;
  ManualClock clock([&](Clock::duration, Clock::time_point) {
    auto probe = platform::FileLock::try_acquire(lock_file, platform::FileLock::Mode::exclusive);
    free_while_running = probe && probe->has_value();
  });
  RecordingSink sink;
  auto r = request(1, 1);
  r.mt5_path = (m_dir / "missing").string();  // the retry pause is the one sleep
  auto answer = run_optimization_loop(sink, r, clock);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(free_while_running.has_value());
  EXPECT_FALSE(*free_while_running);
  auto after = platform::FileLock::try_acquire(lock_file, platform::FileLock::Mode::exclusive);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
}

// A terminal that writes half its report and pauses while alive: the half is not taken; the
// figures stored are those of the whole report.
TEST_F(WorkerTest, AHalfWrittenReportIsWaitedForUntilItsEnd) {
  ::setenv("FAKE_TERMINAL_MODE", "partial_pause", 1);
  ::setenv("FAKE_TERMINAL_PAUSE_MS", "1500", 1);
  ManualClock clock([](Clock::duration, Clock::time_point) { std::this_thread::sleep_for(300ms); });
  RecordingSink sink;
  register_task_flags(m_task);
  auto r = request(1, 1);
  r.backtest_timeout = 120;  // 60 polls of 0.3 s in real time
  EXPECT_EQ(optimization_worker(r, sink, clock).status, "completed");
  auto rows = store::list_backtest_results(m_task);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].win_rate, 60.0);
  EXPECT_EQ((*rows)[0].total_trades, 50);
  EXPECT_EQ((*rows)[0].profit_factor, 1.1);
}

// A terminal that ends without a final report (half of one, an empty one, none) ends its
// attempt at once, not at the time-out.
TEST_F(WorkerTest, ATerminalThatEndsWithoutAFinalReportEndsItsAttempt) {
  for (const char* mode : {"die_mid_write", "empty_report", "no_output"}) {
    ::setenv("FAKE_TERMINAL_MODE", mode, 1);
    ManualClock clock([&](Clock::duration, Clock::time_point) { until_report_or_exit(false); });
    RecordingSink sink;
    register_task_flags(m_task);
    auto r = request(1, 1);
    r.backtest_timeout = 60;
    EXPECT_EQ(optimization_worker(r, sink, clock).status, "failed") << mode;
    // Each attempt ends within a poll or two of its terminal's exit; a time-out would be 2 x 60 s.
    EXPECT_LE(clock.slept(), 10s) << mode;
    auto rows = store::list_backtest_results(m_task);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty()) << mode;
  }
}

// A terminal that hands its test to a process it starts and ends before it: the attempt waits
// for that process's report, as the terminal has not wholly ended.
TEST_F(WorkerTest, AReportWrittenByWhatTheTerminalStartedIsWaitedFor) {
  ::setenv("FAKE_TERMINAL_MODE", "handoff", 1);
  ManualClock clock([](Clock::duration, Clock::time_point) { std::this_thread::sleep_for(200ms); });
  RecordingSink sink;
  register_task_flags(m_task);
  auto r = request(1, 1);
  r.backtest_timeout = 60;
  EXPECT_EQ(optimization_worker(r, sink, clock).status, "completed");
  auto rows = store::list_backtest_results(m_task);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

// No terminal outlives its candidate: one that stays after its report, and what a terminal
// started (in its group, or in a session of its own, also when the terminal itself ended at once).
TEST_F(WorkerTest, NoTerminalNorWhatItStartedOutlivesItsCandidate) {
  struct Case {
    const char* mode;
    const char* child;
    const char* linger_ms;
    const char* status;
  };
  const Case cases[] = {{"normal", "", "60000", "completed"},
                        {"normal", "session", "60000", "completed"},
                        {"no_output", "session", "", "failed"},
                        {"no_output", "group", "", "failed"}};
  for (const auto& c : cases) {
    ::setenv("FAKE_TERMINAL_MODE", c.mode, 1);
    ::setenv("FAKE_TERMINAL_CHILD", c.child, 1);
    ::setenv("FAKE_TERMINAL_LINGER_MS", c.linger_ms, 1);
    ManualClock clock([&](Clock::duration, Clock::time_point) { until_report_or_exit(); });
    RecordingSink sink;
    register_task_flags(m_task);
    auto r = request(1, 1);
    r.backtest_timeout = 20;
    EXPECT_EQ(optimization_worker(r, sink, clock).status, c.status) << c.mode << " " << c.child;
    for (auto pid : started_pids()) EXPECT_FALSE(platform::child_running(pid)) << c.mode << " " << c.child;
    for (auto pid : child_pids())
      EXPECT_TRUE(testing::wait_until([&] { return !alive(pid); })) << c.mode << " " << c.child << " " << pid;
  }
  EXPECT_FALSE(child_pids().empty());
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::engine

namespace quorvex::commands::mt5_cmd::engine {
namespace {

// A terminal that ends without a report but leaves a helper running (an updater, a crash
// reporter): the attempt ends a short grace after the terminal itself, not at the time-out, and
// the helper is ended with it.
TEST_F(WorkerTest, ATerminalThatLeavesAHelperAndNoReportFailsPromptly) {
  for (const char* helper : {"sleep 300 &", "setsid sleep 300 &"}) {
    fs::path exe = m_dir / "mt5" / "terminal64.exe";
    std::ofstream(exe, std::ios::trunc) << "#!/bin/sh\n"
                                        << helper << "\necho $! >> '" << (m_dir / "children.log").string()
                                        << "'\nexit 0\n";
    fs::permissions(exe, fs::perms::owner_all);
    RecordingSink sink;
    register_task_flags(m_task);
    auto r = request(1, 1);
    r.backtest_timeout = 60;
    // A poll lasts until the terminal has ended, in real time; the grace is the clock's.
    ManualClock clock;
    clock.wake_within(testing::hang_limit);
    EXPECT_EQ(optimization_worker(r, sink, clock).status, "failed") << helper;
    // Two attempts of at most the 3 s grace each and the 2 s retry pause; a time-out would take
    // twice 60 s.
    EXPECT_LE(clock.slept(), 8s) << helper;
    ASSERT_EQ(child_pids().size(), 2u) << helper;
    for (auto pid : child_pids()) EXPECT_TRUE(testing::wait_until([&] { return !alive(pid); })) << helper << " " << pid;
    fs::remove(m_dir / "children.log");
  }
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::engine
