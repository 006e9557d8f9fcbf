// How well the two searches use a small budget: whole runs of the worker against the test
// terminal's quadratic landscape (profit = 1000 - 100 * ((A - 6.6)^2 + (B - 3.3)^2)) over a
// 10 x 5 grid of whole numbers, with the budget of a 6-generation run of 6 sets (36 backtests),
// repeated over 10 runs with fresh random draws. Per algorithm it reports the share of distinct
// sets among the 36 tested (lowest and mean over the runs) and in how many of the 10 runs the
// best set found is within the top 5 % of the grid (fewer than 5 % of the grid's sets better).
// The swarm runs with the run command's default velocity limit and with the form's largest.
// The clock is moved by the benchmark, so a run costs only the terminals' own time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/mt5_cmd/driver/terminal.hpp"
#include "commands/mt5_cmd/engine/task_registry.hpp"
#include "commands/mt5_cmd/engine/worker.hpp"
#include "db/local_db/database.hpp"
#include "db/local_db/results.hpp"
#include "db/local_db/tasks.hpp"
#include "platform/process.hpp"
#include "support/manual_clock.hpp"
#include "support/null_event_sink.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quorvex::db::local_db;
namespace driver = quorvex::commands::mt5_cmd::driver;
namespace engine = quorvex::commands::mt5_cmd::engine;
using quorvex::ParamRanges;

constexpr int runs = 10;
constexpr int generations = 6;
constexpr int particles = 6;
constexpr double peak_a = 6.6, peak_b = 3.3;

double profit(double a, double b) { return 1000 - 100 * ((a - peak_a) * (a - peak_a) + (b - peak_b) * (b - peak_b)); }

ParamRanges grid() {
  ParamRanges ranges;
  for (int a = 1; a <= 10; ++a) ranges["A"].push_back(std::to_string(a));
  for (int b = 1; b <= 5; ++b) ranges["B"].push_back(std::to_string(b));
  return ranges;
}

// Sets of the grid strictly better than `value`.
int better_than(double value) {
  int better = 0;
  for (int a = 1; a <= 10; ++a)
    for (int b = 1; b <= 5; ++b) better += profit(a, b) > value ? 1 : 0;
  return better;
}

class Scratch {
 public:
  Scratch() : m_dir(fs::temp_directory_path() / ("quorvex-search-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "data");
    fs::create_directories(m_dir / "mt5");
    ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
    ::setenv("FAKE_TERMINAL_PEAK", "A=6.6,B=3.3", 1);
    ::setenv("FAKE_TERMINAL_LOG", log().c_str(), 1);
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::copy_file(self.parent_path().parent_path() / "tests" / "support" / "fake_terminal",
                  m_dir / "mt5" / "terminal64.exe");
    if (!store::init_db()) std::abort();
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  std::string terminal() const { return (m_dir / "mt5").string(); }
  fs::path log() const { return m_dir / "starts.log"; }

 private:
  fs::path m_dir;
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

// The last terminal started, from the test terminal's log.
std::uint32_t last_started() {
  std::ifstream in(scratch().log());
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(last.substr(0, last.find('\t'))));
}

void BM_SearchQuality(benchmark::State& state, const char* algorithm, double velocity_limit) {
  const std::string terminal = scratch().terminal();  // the data folder is set up first
  quorvex::testing::NullSink events;
  // A poll waits in real time only until the attempt's terminal has written its report (the
  // driver removes the name before each start) and ended.
  const fs::path report = fs::path(driver::tester_reports_dir(true, terminal)) / "Trend_EURUSD_report.xml";
  quorvex::testing::ManualClock clock([&](quorvex::Clock::duration, quorvex::Clock::time_point) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    while (quorvex::platform::child_running(last_started()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  double lowest_share = 1, share_sum = 0, best_sum = 0;
  int in_top = 0;
  for (auto _ : state) {
    for (int run = 0; run < runs; ++run) {
      store::NewLocalTask task;
      task.name = "bench";
      task.ea_name = "Trend";
      task.symbol = "EURUSD";
      task.timeframe = "H1";
      task.param_ranges = "{}";
      engine::OptimizationRequest request;
      request.task_id = store::create_task(task).value();
      request.mt5_path = terminal;
      request.ea_name = "Trend";
      request.symbol = "EURUSD";
      request.timeframe = "H1";
      request.date_from = "2024.01.01";
      request.date_to = "2024.06.30";
      request.initial_deposit = 10000;
      request.param_ranges = grid();
      request.algorithm = algorithm;
      request.max_iterations = generations;
      request.population_size = particles;
      request.pso_velocity_limit = velocity_limit;
      engine::register_task_flags(request.task_id);
      auto last = engine::optimization_worker(request, events, clock);
      auto rows = store::list_backtest_results(request.task_id);
      if (last.status != "completed" || !rows || rows->size() != generations * particles) {
        std::string why = "a run did not test every set: " + last.status + ", " +
                          std::to_string(rows ? rows->size() : 0) + " results";
        state.SkipWithError(why.c_str());
        return;
      }
      std::set<std::string> distinct;
      for (const auto& row : *rows) distinct.insert(row.parameters);
      double share = static_cast<double>(distinct.size()) / static_cast<double>(rows->size());
      lowest_share = std::min(lowest_share, share);
      share_sum += share;
      best_sum += last.best_profit;
      // Fewer than 5 % of the 50 sets (2.5) better than the best found.
      if (better_than(last.best_profit) * 100 < 5 * 50) ++in_top;
    }
  }
  state.counters["distinct_lowest_pct"] = lowest_share * 100;
  state.counters["distinct_mean_pct"] = share_sum / runs * 100;
  state.counters["best_in_top5pct_runs"] = in_top;
  state.counters["best_profit_mean"] = best_sum / runs;
}
// The run command's default velocity limit, and the largest the task form offers.
BENCHMARK_CAPTURE(BM_SearchQuality, pso_limit_0_3, "pso", 0.3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchQuality, pso_limit_1_0, "pso", 1.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchQuality, genetic, "genetic", 0.3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
