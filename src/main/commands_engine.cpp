// Commands of the optimisation engine: the run command (answered from its own task), the five
// control commands and the optimisation-package export.
#include <cstdint>
#include <string>

#include "commands/mt5_cmd/engine/package_export.hpp"
#include "commands/mt5_cmd/engine/progress.hpp"
#include "commands/mt5_cmd/engine/run_command.hpp"
#include "commands/mt5_cmd/engine/task_registry.hpp"
#include "main/commands.hpp"

namespace quorvex {
namespace {

namespace engine = commands::mt5_cmd::engine;
using dispatch::Answer;
using dispatch::Args;

// Decoded one by one in the command's order: the first failing argument is the one reported.
engine::OptimizationRequest decode_request(const Args& a) {
  engine::OptimizationRequest r;
  r.task_id = a.required<std::int64_t>("taskId");
  r.mt5_path = a.required<std::string>("mt5Path");
  r.ea_name = a.required<std::string>("eaName");
  r.symbol = a.required<std::string>("symbol");
  r.timeframe = a.required<std::string>("timeframe");
  r.date_from = a.required<std::string>("dateFrom");
  r.date_to = a.required<std::string>("dateTo");
  r.initial_deposit = a.required<double>("initialDeposit");
  r.param_ranges = a.required<ParamRanges>("paramRanges");
  r.algorithm = a.required<std::string>("algorithm");
  r.max_iterations = a.required<std::int32_t>("maxIterations");
  r.population_size = a.required<std::int32_t>("populationSize");
  // These three have their defaults in the request record: an absent argument leaves the record's
  // initial value in place, so a default is changed there and not here.
  if (auto v = a.optional<std::uint64_t>("backtestTimeout")) r.backtest_timeout = *v;
  if (auto v = a.optional<double>("psoVelocityLimit")) r.pso_velocity_limit = *v;
  if (auto v = a.optional<std::string>("backtestModel")) r.backtest_model = std::move(*v);
  // These stay optional in the request, so the engine itself sees whether they were given.
  r.login = a.optional<std::int64_t>("login");
  r.password = a.optional<std::string>("password");
  r.server = a.optional<std::string>("server");
  return r;
}

}  // namespace

void register_engine_commands(dispatch::Dispatcher& d) {
  // Registered as asynchronous because the handler returns only when the loop has ended. Its reply
  // is the last progress value or the loop's error text; the event sink taken from the call's
  // context is handed to the loop for use while it runs.
  d.add_async("run_optimization_loop", [](const Args& a) -> Answer {
    // Decoding is finished before the loop is entered, so a bad argument is reported without
    // starting a run. The request is then moved, as nothing here needs it afterwards.
    engine::OptimizationRequest request = decode_request(a);
    return detail::answer(engine::run_optimization_loop(a.context().events, std::move(request)),
                          [](const engine::OptimizationProgress& last) { return engine::to_json(last); });
  });

  // The control commands identify a run by taskId, the same argument that decode_request stores as
  // the request's task_id. Each replies with the engine function's return value converted straight
  // to JSON, with no error branch.
  d.add("pause_optimization",
        [](const Args& a) -> Answer { return json(engine::pause_optimization(a.required<std::int64_t>("taskId"))); });
  d.add("resume_optimization",
        [](const Args& a) -> Answer { return json(engine::resume_optimization(a.required<std::int64_t>("taskId"))); });
  d.add("cancel_optimization",
        [](const Args& a) -> Answer { return json(engine::cancel_optimization(a.required<std::int64_t>("taskId"))); });
  d.add("get_optimization_status", [](const Args& a) -> Answer {
    return json(engine::get_optimization_status(a.required<std::int64_t>("taskId")));
  });
  d.add("stop_mt5_backtest", [](const Args& a) -> Answer {
    (void)engine::stop_mt5_backtest(a.required<std::int64_t>("taskId"));
    return json(true);
  });

  d.add("export_optimization_package", [](const Args& a) -> Answer {
    // As in decode_request, the order of these lines decides which bad argument is reported first.
    engine::PackageRequest r;
    r.output_dir = a.required<std::string>("outputDir");
    r.ea_name = a.required<std::string>("eaName");
    r.symbol = a.required<std::string>("symbol");
    r.timeframe = a.required<std::string>("timeframe");
    r.algorithm = a.required<std::string>("algorithm");
    r.best_parameters = a.required<ParameterSet>("bestParameters");
    r.best_profit = a.required<double>("bestProfit");
    // Passed on as plain text; it is not parsed here, unlike bestParameters, which must decode as
    // a parameter set.
    r.backtest_results = a.required<std::string>("backtestResults");
    // An export error goes out unchanged, without a prefix.
    return detail::answer(engine::export_optimization_package(r), detail::plain_json);
  });
}

}  // namespace quorvex
