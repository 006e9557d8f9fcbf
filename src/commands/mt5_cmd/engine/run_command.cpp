#include "commands/mt5_cmd/engine/run_command.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <optional>

#include "commands/mt5_cmd/driver/run_claim.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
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

// A run that could not start or ended abnormally: the task row says "failed" with the reason.
void store_failed(std::int64_t task_id, const std::string& reason, bool keep_progress) {
  if (!keep_progress) {
    if (auto written = store::update_task_progress(task_id, "failed", 0, 0, std::nullopt, std::nullopt); !written) {
      log::warn(mt5, "final update_task_status error: {}", written.error());
    }
  }
  if (auto written = store::update_task_error_message(task_id, reason); !written) {
    log::warn(mt5, "final update_task_status error: {}", written.error());
  }
}

std::size_t parameter_count(const ParamRanges& ranges) {
  std::size_t count = 0;
  for (const auto& [name, candidates] : ranges) count += candidates.empty() ? 0 : 1;
  return count;
}

// The sizes a run accepts, before anything of it is written or registered.
std::optional<std::string> refused_size(const OptimizationRequest& request) {
  if (request.population_size > max_population_size) {
    return fmt::format("种群规模(populationSize){}超出上限{}", request.population_size, max_population_size);
  }
  const std::size_t parameters = parameter_count(request.param_ranges);
  const std::size_t population = request.population_size > 0 ? static_cast<std::size_t>(request.population_size) : 0;
  if (population * parameters > max_population_values) {
    return fmt::format("种群规模(populationSize){}与参数个数{}之积{}超出上限{}", population, parameters,
                       population * parameters, max_population_values);
  }
  return std::nullopt;
}

}  // namespace detail

std::expected<OptimizationProgress, std::string> run_optimization_loop(EventSink& events, OptimizationRequest request,
                                                                       Clock& clock) {
  namespace store = db::local_db;
  const std::uint64_t number = ++detail::g_run_number;
  if (auto refused = detail::refused_size(request)) {
    detail::store_failed(request.task_id, *refused, false);
    return std::unexpected(*refused);
  }
  // Held for the whole run: another backtest on the same terminal folder, EA and symbol would
  // share its run files and report. A folder without a terminal has nothing to share; the run
  // then fails in its attempts.
  std::optional<driver::RunClaim> claim;
  if (auto terminal = driver::find_terminal(request.mt5_path)) {
    auto attempt = driver::RunClaim::try_claim(*terminal, request.ea_name, request.symbol);
    if (!attempt.refused.empty()) {
      // The row of a task whose own run holds the folder belongs to that run.
      if (!run_lock_held(request.task_id)) detail::store_failed(request.task_id, attempt.refused, false);
      return std::unexpected(attempt.refused);
    }
    if (!attempt.error.empty()) log::warn(log::target::mt5, "terminal lock warning: {}", attempt.error);
    claim = std::move(attempt.claim);
  }
  // Taken before the "running" write: a recovery never sees this run's row without its lock.
  auto run_lock = hold_run_lock(request.task_id);
  if (!run_lock) log::warn(log::target::mt5, "run lock warning: {}", run_lock.error());

  if (auto ready = store::init_db(); !ready) log::warn(log::target::mt5, "init_db warning: {}", ready.error());
  if (auto written = store::update_task_progress(request.task_id, "running", 0, 0, std::nullopt, std::nullopt);
      !written) {
    log::warn(log::target::mt5, "update_task_status warning: {}", written.error());
  }
  if (auto cleared = store::update_task_error_message(request.task_id, std::nullopt); !cleared) {
    log::warn(log::target::mt5, "update_task_status warning: {}", cleared.error());
  }
  register_task_flags(request.task_id);
  std::string failure;
  try {
    return optimization_worker(request, events, clock, claim ? &*claim : nullptr);
  } catch (const std::exception& e) {
    failure = fmt::format("task {} panicked with message {}", number, dump_json(json(std::string(e.what()))));
  } catch (...) {
    failure = fmt::format("task {} panicked", number);
  }
  std::string error = fmt::format("优化任务执行失败: {}", failure);
  detail::store_failed(request.task_id, error, true);  // the worker has written "failed"
  return std::unexpected(error);
}

}  // namespace quorvex::commands::mt5_cmd::engine
