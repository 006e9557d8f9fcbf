// run_optimization_loop: stores the task as running, registers its control flags and runs the
// worker, answering with the worker's last progress record.
#pragma once

#include <cstddef>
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
// The largest population times the number of parameters it sets: the values a generation holds
// (twice during a search step, and once more in the swarm's memory).
inline constexpr std::size_t max_population_values = 200000;

// Runs the whole optimisation on the calling thread (the dispatcher gives the command a thread
// of its own) and blocks until it has ended. While it runs, the task's run lock marks it as
// live for the start-up recovery of other instances. Errors, each leaving the task "failed"
// with the error as its error_message: a population above max_population_size or a population
// times parameters above max_population_values (nothing runs); another run holding the same
// terminal folder, EA and symbol (nothing runs; the row of a task that is itself running is
// left to that run); and "优化任务执行失败: {}" when the worker ended abnormally (an
// exception escaped it), flags and terminals then staying as the worker left them.
std::expected<OptimizationProgress, std::string> run_optimization_loop(EventSink& events, OptimizationRequest request,
                                                                       Clock& clock = steady_clock());

}  // namespace quorvex::commands::mt5_cmd::engine
