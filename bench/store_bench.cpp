// Store throughput as the optimisation worker uses it: 10,000 backtest results inserted one by
// one (each its own statement and hold of the lock), then listed back for their task.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/local_db/database.hpp"
#include "db/local_db/results.hpp"
#include "db/local_db/tasks.hpp"
#include "platform/memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quorvex::db::local_db;

// The insert loop, the item counts and the check of the listing's length share this number, so
// they change together.
constexpr int result_count = 10'000;

// A scratch data folder for the whole run, set before the store's connection is first opened.
class ScratchStore {
 public:
  // The process id keeps runs side by side out of each other's folder.
  ScratchStore() : m_dir(fs::temp_directory_path() / ("quorvex-store-bench-" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left, so the store starts empty.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    ::setenv("XDG_DATA_HOME", m_dir.c_str(), 1);
    quorvex::platform::keep_freed_memory();  // as both programs do at start
    // Without a store there is nothing to measure, so the run ends here.
    if (!store::init_db()) std::abort();
  }
  ~ScratchStore() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

 private:
  fs::path m_dir;
};

// Built on the first call and kept until exit. Each benchmark calls it before touching the store,
// so the data folder is set by then.
ScratchStore& scratch() {
  static ScratchStore instance;
  return instance;
}

std::int64_t new_task() {
  store::NewLocalTask t;
  t.name = "bench";
  t.ea_name = "BenchEA";
  t.symbol = "EURUSD";
  t.timeframe = "H1";
  t.param_ranges = R"({"Lots":["0.1","0.2","0.3"],"Period":["10","20","30"]})";
  return store::create_task(t).value();
}

void insert_results(std::int64_t task_id) {
  for (int i = 0; i < result_count; ++i) {
    store::NewBacktestResult r;
    r.task_id = task_id;
    // Fifty results share an iteration: i = 9,999 gives 199.
    r.iteration = i / 50;
    r.parameters = R"({"Lots":"0.2","Period":"20"})";
    r.profit = 100.0 + i;
    r.total_trades = 40 + i % 7;
    r.win_rate = 55.5;
    r.max_drawdown = 12.25;
    r.sharpe_ratio = 1.2;
    r.profit_factor = 1.7;
    r.profit_percent = 1.0;
    r.drawdown_percent = 0.12;
    r.sortino_ratio = 1.9;
    r.max_consecutive_wins = 5;
    r.max_consecutive_losses = 3;
    // value() throws when the insert failed, so a failed insert can't pass for a fast one.
    benchmark::DoNotOptimize(store::insert_backtest_result(r).value());
  }
}

void BM_InsertResultsOneByOne(benchmark::State& state) {
  scratch();
  for (auto _ : state) {
    // Creating the task is kept out of the measured time.
    state.PauseTiming();
    auto task = new_task();
    state.ResumeTiming();
    insert_results(task);
  }
  state.SetItemsProcessed(state.iterations() * result_count);
}
// One pass is already 10,000 inserts. Real time also counts waiting for the disk, which CPU time
// would miss.
BENCHMARK(BM_InsertResultsOneByOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListResults(benchmark::State& state) {
  scratch();
  // The library may call this function several times while it settles the iteration count; the
  // static fills the task once for all of them.
  static const std::int64_t task = [] {
    auto id = new_task();
    insert_results(id);
    return id;
  }();
  for (auto _ : state) {
    auto listing = store::list_backtest_results(task);
    // A failed or short listing is reported as an error instead of as a good time.
    if (!listing || listing->size() != result_count) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listing);
  }
  state.SetItemsProcessed(state.iterations() * result_count);
}
BENCHMARK(BM_ListResults)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
