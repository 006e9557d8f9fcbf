// The body of one optimisation run: generations of backtests through the trading terminal,
// best tracking, the search steps, pause and cancel, task-row writes and progress events.
#pragma once

#include <cstdint>

#include "commands/mt5_cmd/driver/run_claim.hpp"
#include "commands/mt5_cmd/engine/progress.hpp"
#include "commands/mt5_cmd/engine/request.hpp"
#include "common/clock.hpp"
#include "common/event_sink.hpp"

namespace quorvex::commands::mt5_cmd::engine {

// Runs the whole optimisation on the calling thread and returns the record of its last event:
// "completed", "failed" or "cancelled". A failed step is logged and the run goes on. Its waits
// (report polls, the retry pause, pause polls) are sleeps of `clock`. Should the run itself
// fail (an exception), the task row is written "failed" and the exception goes on to the caller.
OptimizationProgress optimization_worker(const OptimizationRequest& request, EventSink& events,
                                         Clock& clock = steady_clock());
// The same, noting each candidate's terminal in the run's claim on the terminal folder, EA and
// symbol while it runs (so a later claimant can end it should this process die).
OptimizationProgress optimization_worker(const OptimizationRequest& request, EventSink& events, Clock& clock,
                                         const driver::RunClaim* claim);

// Percent for k finished generations: k / max_iterations * 100 in double precision, in that
// order, truncated toward zero (saturating; not-a-number gives 0). With 100 generations,
// 29 gives 28.
std::int32_t generation_progress(std::int32_t k, std::int32_t max_iterations);

// A parameter set as compact JSON text: names as keys, values as strings, in set order.
std::string parameters_json_text(const ParameterSet& set);

}  // namespace quorvex::commands::mt5_cmd::engine
