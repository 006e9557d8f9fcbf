// The optimisation engine's own work per candidate beside its waits. A candidate's report wait
// ends as its terminal ends (a terminal that keeps running is looked at every 2 s); everything
// the worker does for it (run files and start, report readiness, report parse, result row, best
// tracking and the search step) is measured here, step by step and as whole runs against the
// test terminal, which writes its report at once and ends.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "commands/mt5_cmd/driver/process.hpp"
#include "commands/mt5_cmd/driver/report.hpp"
#include "commands/mt5_cmd/driver/run_files.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
#include "commands/mt5_cmd/engine/search.hpp"
#include "commands/mt5_cmd/engine/task_registry.hpp"
#include "commands/mt5_cmd/engine/worker.hpp"
#include "common/clock.hpp"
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
using quorvex::ParameterSet;
using quorvex::ParamRanges;

// A scratch data folder and a test terminal installation for the whole run.
class Scratch {
 public:
  Scratch() : m_dir(fs::temp_directory_path() / ("quorvex-engine-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "data");
    fs::create_directories(m_dir / "mt5");
    ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::copy_file(self.parent_path().parent_path() / "tests" / "support" / "fake_terminal",
                  m_dir / "mt5" / "terminal64.exe");
    if (!store::init_db()) std::abort();
    store::NewLocalTask task;
    task.name = "bench";
    task.ea_name = "Trend";
    task.symbol = "EURUSD";
    task.timeframe = "H1";
    task.param_ranges = "{}";
    m_task = store::create_task(task).value();
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  std::string terminal() const { return (m_dir / "mt5").string(); }
  std::int64_t task() const { return m_task; }

 private:
  fs::path m_dir;
  std::int64_t m_task = 0;
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

ParamRanges ranges() {
  return {{"Lots", {"0.1", "0.2", "0.3"}},
          {"MaPeriod", {"5", "10", "14", "20", "30", "50"}},
          {"StopLoss", {"20", "30", "40", "50", "60"}},
          {"TakeProfit", {"50", "100", "150"}},
          {"UseTrailing", {"0", "1"}}};
}

driver::Mt5BacktestConfig config(const ParameterSet& set) {
  driver::Mt5BacktestConfig c;
  c.mt5_path = scratch().terminal();
  c.ea_name = "Trend";
  c.symbol = "EURUSD";
  c.timeframe = "H1";
  c.date_from = "2024.01.01";
  c.date_to = "2024.06.30";
  c.initial_deposit = 10000;
  c.parameters = set;
  c.backtest_model = "MT-Precision";
  return c;
}

// Run files written and the terminal started; the terminal's own run is not timed.
void BM_LaunchBacktest(benchmark::State& state) {
  ParameterSet set = engine::initial_population(ranges(), 1).front();
  for (auto _ : state) {
    auto pid = driver::launch_backtest(config(set));
    if (!pid) {
      state.SkipWithError(pid.error().c_str());
      break;
    }
    state.PauseTiming();
    while (quorvex::platform::child_running(*pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchBacktest)->Unit(benchmark::kMicrosecond)->Iterations(50);

// Locating and parsing the report that the previous benchmark left in place.
void BM_ParseReport(benchmark::State& state) {
  for (auto _ : state) {
    auto metrics = driver::parse_backtest_report(scratch().terminal(), "Trend", "EURUSD");
    if (!metrics) {
      state.SkipWithError(metrics.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(metrics->profit);
  }
}
BENCHMARK(BM_ParseReport)->Unit(benchmark::kMicrosecond);

// The result row as the worker stores it (its JSON text included), and the best comparison.
void BM_StoreResultAndTrackBest(benchmark::State& state) {
  ParameterSet set = engine::initial_population(ranges(), 1).front();
  double best = engine::no_profit;
  for (auto _ : state) {
    store::NewBacktestResult row;
    row.task_id = scratch().task();
    row.parameters = engine::parameters_json_text(set);
    row.profit = 123.45;
    row.total_trades = 50;
    row.win_rate = 60;
    row.max_drawdown = 112.3;
    row.sharpe_ratio = 0.12;
    row.profit_percent = 1.23;
    row.drawdown_percent = 1.12;
    if (!store::insert_backtest_result(row)) {
      state.SkipWithError("insert failed");
      break;
    }
    if (row.profit > best) best = row.profit;
  }
}
BENCHMARK(BM_StoreResultAndTrackBest)->Unit(benchmark::kMicrosecond);

void BM_GeneticStep(benchmark::State& state) {
  auto population = engine::initial_population(ranges(), static_cast<std::int32_t>(state.range(0)));
  ParameterSet best = population.front();
  for (auto _ : state) benchmark::DoNotOptimize(engine::genetic_step(population, best, ranges()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GeneticStep)->Arg(50);

void BM_PsoStep(benchmark::State& state) {
  auto population = engine::initial_population(ranges(), static_cast<std::int32_t>(state.range(0)));
  ParameterSet best = population.front();
  engine::ParticleMemory memory;
  for (auto _ : state) benchmark::DoNotOptimize(engine::pso_step(population, best, memory, ranges(), 1, 10, 0.3));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PsoStep)->Arg(50);

// The CPU time this process has used so far, in seconds: the engine's own work, without the
// terminal's run and the waits.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whole runs: wall time per candidate with the test terminal at no delay (its start, run and
// end included), and the engine's own CPU time per candidate.
void BM_WholeRunPerCandidate(benchmark::State& state) {
  quorvex::testing::NullSink events;
  const auto population = static_cast<std::int32_t>(state.range(0));
  double engine_cpu = 0;
  for (auto _ : state) {
    engine::OptimizationRequest request;
    request.task_id = scratch().task();
    request.mt5_path = scratch().terminal();
    request.ea_name = "Trend";
    request.symbol = "EURUSD";
    request.timeframe = "H1";
    request.date_from = "2024.01.01";
    request.date_to = "2024.06.30";
    request.initial_deposit = 10000;
    request.param_ranges = ranges();
    request.algorithm = "genetic";
    request.max_iterations = 1;
    request.population_size = population;
    engine::register_task_flags(request.task_id);
    const double cpu_before = process_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto last = engine::optimization_worker(request, events);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (last.status != "completed") {
      state.SkipWithError("run did not complete");
      break;
    }
    state.SetIterationTime(took.count() / population);
    engine_cpu += (process_cpu_seconds() - cpu_before) / population;
  }
  state.counters["engine_cpu_ms"] = engine_cpu / static_cast<double>(state.iterations()) * 1000;
}
BENCHMARK(BM_WholeRunPerCandidate)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same runs with a clock the benchmark moves: a poll waits only until the report is there,
// so the time per candidate is the engine's own work plus the test terminal's run.
void BM_WholeRunPerCandidateMovedClock(benchmark::State& state) {
  quorvex::testing::NullSink events;
  const auto population = static_cast<std::int32_t>(state.range(0));
  const fs::path report = fs::path(driver::tester_reports_dir(true, scratch().terminal())) / "Trend_EURUSD_report.xml";
  quorvex::testing::ManualClock clock([&](quorvex::Clock::duration, quorvex::Clock::time_point) {
    while (!fs::exists(report)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  for (auto _ : state) {
    engine::OptimizationRequest request;
    request.task_id = scratch().task();
    request.mt5_path = scratch().terminal();
    request.ea_name = "Trend";
    request.symbol = "EURUSD";
    request.timeframe = "H1";
    request.date_from = "2024.01.01";
    request.date_to = "2024.06.30";
    request.initial_deposit = 10000;
    request.param_ranges = ranges();
    request.algorithm = "genetic";
    request.max_iterations = 1;
    request.population_size = population;
    engine::register_task_flags(request.task_id);
    auto start = std::chrono::steady_clock::now();
    auto last = engine::optimization_worker(request, events, clock);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (last.status != "completed") {
      state.SkipWithError("run did not complete");
      break;
    }
    state.SetIterationTime(took.count() / population);
  }
}
BENCHMARK(BM_WholeRunPerCandidateMovedClock)->Arg(20)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
