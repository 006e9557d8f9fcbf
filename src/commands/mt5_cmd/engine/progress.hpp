// One progress report of an optimisation run: the payload of every "optimization-progress"
// event and the answer of run_optimization_loop, with its compact JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "commands/mt5_cmd/engine/search.hpp"
#include "common/event_sink.hpp"
#include "common/json.hpp"
#include "common/types.hpp"

namespace quorvex::commands::mt5_cmd::engine {

inline constexpr std::string_view progress_event = "optimization-progress";

struct OptimizationProgress {
  std::int64_t task_id = 0;
  std::int32_t iteration = 0;  // generations finished (a pause: the one about to start)
  std::int32_t total_iterations = 0;
  std::int32_t progress = 0;       // percent
  double best_profit = no_profit;  // no_profit while no backtest has succeeded
  ParameterSet best_parameters;
  std::string status;  // running, paused, cancelled, completed, failed
};

// The seven keys in declared order; written with dump_json, the best profit is a number in
// shortest round-trip form (the sentinel reads -1.7976931348623157e308).
json to_json(const OptimizationProgress& record);

// Sends the record to every window. A failed delivery is swallowed: a run never stops for it.
void emit_optimization_progress(EventSink& events, const OptimizationProgress& record);

}  // namespace quorvex::commands::mt5_cmd::engine
