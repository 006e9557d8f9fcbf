// run_optimization_loop: stores the task as running, registers its control flags and runs the
// worker on a thread of its own, answering with the worker's last progress record.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "commands/mt5_cmd/engine/progress.hpp"
#include "commands/mt5_cmd/engine/request.hpp"
#include "common/event_sink.hpp"

namespace quorvex::commands::mt5_cmd {

// Blocks the calling thread until the run has ended. The error is "优化任务执行失败: {}" when
// the worker ended abnormally (an exception escaped it); flags, task row and terminals then
// stay as the worker left them.
std::expected<OptimizationProgress, std::string> run_optimization_loop(EventSink& events, OptimizationRequest request);

namespace detail {
// Runs `work` on a new thread and waits for it; an escaped exception becomes the runtime's
// description "task {} panicked with message {}" (or "task {} panicked" without a message).
std::expected<OptimizationProgress, std::string> run_on_worker_thread(std::function<OptimizationProgress()> work);
}  // namespace detail

}  // namespace quorvex::commands::mt5_cmd
