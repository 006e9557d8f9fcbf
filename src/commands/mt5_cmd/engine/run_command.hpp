// run_optimization_loop: stores the task as running, registers its control flags and runs the
// worker, answering with the worker's last progress record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "commands/mt5_cmd/engine/progress.hpp"
#include "commands/mt5_cmd/engine/request.hpp"
#include "common/clock.hpp"
#include "common/event_sink.hpp"

namespace quorvex::commands::mt5_cmd::engine {

// The largest population a run accepts: every slot is one backtest per generation, and the
// whole population is held in memory.
inline constexpr std::int32_t max_population_size = 10000;

// Runs the whole optimisation on the calling thread (the dispatcher gives the command a thread
// of its own) and blocks until it has ended. While it runs, the task's run lock marks it as
// live for the start-up recovery of other instances. Errors, each leaving the task "failed":
// a population above max_population_size (nothing runs), and "优化任务执行失败: {}" when
// the worker ended abnormally (an exception escaped it); flags and terminals then stay as the
// worker left them.
std::expected<OptimizationProgress, std::string> run_optimization_loop(EventSink& events, OptimizationRequest request,
                                                                       Clock& clock = steady_clock());

}  // namespace quorvex::commands::mt5_cmd::engine
