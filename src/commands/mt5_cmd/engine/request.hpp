// The settings of one optimisation run, built by run_optimization_loop from the page's
// arguments and owned by the worker for the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/types.hpp"

namespace quorvex::commands::mt5_cmd::engine {

struct OptimizationRequest {
  std::int64_t task_id = 0;
  std::string mt5_path;
  std::string ea_name;
  std::string symbol;
  std::string timeframe;
  std::string date_from;
  std::string date_to;
  double initial_deposit = 0.0;
  ParamRanges param_ranges;
  std::string algorithm;            // "genetic", "pso", anything else: no search step
  std::int32_t max_iterations = 0;  // generations; 0 or less runs none
  std::int32_t population_size = 0;
  std::uint64_t backtest_timeout = 120;  // seconds for one report wait
  double pso_velocity_limit = 0.3;
  std::string backtest_model = "MT-Precision";
  std::optional<std::int64_t> login;
  std::optional<std::string> password;
  std::optional<std::string> server;
};

}  // namespace quorvex::commands::mt5_cmd::engine
