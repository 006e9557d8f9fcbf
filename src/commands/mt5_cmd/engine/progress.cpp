/*
 * Turns a progress record into its JSON object and sends that to the event sink under the fixed
 * event name.
 */
#include "commands/mt5_cmd/engine/progress.hpp"

namespace quorvex::commands::mt5_cmd::engine {

json to_json(const OptimizationProgress& record) {
  json out = json::object();
  out["task_id"] = record.task_id;
  out["iteration"] = record.iteration;
  out["total_iterations"] = record.total_iterations;
  out["progress"] = record.progress;
  out["best_profit"] = record.best_profit;
  out["best_parameters"] = json(record.best_parameters);
  out["status"] = record.status;
  return out;
}

void emit_optimization_progress(EventSink& events, const OptimizationProgress& record) {
  // The conversion runs inside the try as well, so an exception thrown while building the payload
  // is swallowed like one from the sink.
  try {
    events.emit(progress_event, to_json(record));
  } catch (...) {
    // Delivery failures are neither retried nor logged.
  }
}

}  // namespace quorvex::commands::mt5_cmd::engine
