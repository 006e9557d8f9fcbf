#include "commands/mt5_cmd/engine/run_command.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <optional>

#include "commands/mt5_cmd/engine/run_lock.hpp"
#include "commands/mt5_cmd/engine/task_registry.hpp"
#include "commands/mt5_cmd/engine/worker.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "db/local_db/database.hpp"
#include "db/local_db/tasks.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace detail {

namespace store = db::local_db;
using log::target::mt5;

// Numbers the runs for the description of an abnormal end, "task {} panicked ...".
std::atomic<std::uint64_t> g_run_number{0};

void store_failed(std::int64_t task_id) {
  if (auto written = store::update_task_progress(task_id, "failed", 0, 0, std::nullopt, std::nullopt); !written) {
    log::warn(mt5, "final update_task_status error: {}", written.error());
  }
}

}  // namespace detail

std::expected<OptimizationProgress, std::string> run_optimization_loop(EventSink& events, OptimizationRequest request,
                                                                       Clock& clock) {
  namespace store = db::local_db;
  const std::uint64_t number = ++detail::g_run_number;
  if (request.population_size > max_population_size) {
    detail::store_failed(request.task_id);
    return std::unexpected(
        fmt::format("种群规模(populationSize){}超出上限{}", request.population_size, max_population_size));
  }
  // Taken before the "running" write: a recovery never sees this run's row without its lock.
  auto run_lock = hold_run_lock(request.task_id);
  if (!run_lock) log::warn(log::target::mt5, "run lock warning: {}", run_lock.error());

  if (auto ready = store::init_db(); !ready) log::warn(log::target::mt5, "init_db warning: {}", ready.error());
  if (auto written = store::update_task_progress(request.task_id, "running", 0, 0, std::nullopt, std::nullopt);
      !written) {
    log::warn(log::target::mt5, "update_task_status warning: {}", written.error());
  }
  register_task_flags(request.task_id);
  std::string failure;
  try {
    return optimization_worker(request, events, clock);
  } catch (const std::exception& e) {
    failure = fmt::format("task {} panicked with message {}", number, dump_json(json(std::string(e.what()))));
  } catch (...) {
    failure = fmt::format("task {} panicked", number);
  }
  return std::unexpected(fmt::format("优化任务执行失败: {}", failure));
}

}  // namespace quorvex::commands::mt5_cmd::engine
