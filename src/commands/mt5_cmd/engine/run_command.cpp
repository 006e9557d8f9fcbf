#include "commands/mt5_cmd/engine/run_command.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "commands/mt5_cmd/engine/task_registry.hpp"
#include "commands/mt5_cmd/engine/worker.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "db/local_db/database.hpp"
#include "db/local_db/tasks.hpp"

namespace quorvex::commands::mt5_cmd {
namespace detail {

std::atomic<std::uint64_t> g_worker_number{0};

std::expected<OptimizationProgress, std::string> run_on_worker_thread(std::function<OptimizationProgress()> work) {
  const std::uint64_t number = ++g_worker_number;
  std::optional<OptimizationProgress> result;
  std::optional<std::string> failure;
  try {
    std::thread worker([&] {
      try {
        result = work();
      } catch (const std::exception& e) {
        failure = fmt::format("task {} panicked with message {}", number, dump_json(json(std::string(e.what()))));
      } catch (...) {
        failure = fmt::format("task {} panicked", number);
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("优化任务执行失败: OS can't spawn worker thread: {}", e.what()));
  }
  if (failure) return std::unexpected(fmt::format("优化任务执行失败: {}", *failure));
  return std::move(*result);
}

}  // namespace detail

std::expected<OptimizationProgress, std::string> run_optimization_loop(EventSink& events, OptimizationRequest request) {
  namespace store = db::local_db;
  if (auto ready = store::init_db(); !ready) log::warn(log::target::mt5, "init_db warning: {}", ready.error());
  if (auto written = store::update_task_progress(request.task_id, "running", 0, 0, std::nullopt, std::nullopt); !written) {
    log::warn(log::target::mt5, "update_task_status warning: {}", written.error());
  }
  register_task_flags(request.task_id);
  return detail::run_on_worker_thread(
      [&events, request = std::move(request)] { return optimization_worker(request, events); });
}

}  // namespace quorvex::commands::mt5_cmd
