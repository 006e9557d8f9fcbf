// The argument record of one backtest (its JSON decoder sits with the command bindings).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/types.hpp"

namespace quorvex::commands::mt5_cmd::driver {

// Filled by start_mt5_backtest from the page, and by the engine's worker per candidate.
struct Mt5BacktestConfig {
  std::string mt5_path;
  std::string ea_name;
  std::string symbol;
  std::string timeframe;
  std::string date_from;
  std::string date_to;
  double initial_deposit = 0.0;
  ParameterSet parameters;
  std::optional<std::string> set_file_path;   // accepted and ignored
  std::optional<std::string> backtest_model;  // "MT-Precision" when absent
  std::optional<std::int64_t> login;
  std::optional<std::string> password;
  std::optional<std::string> server;
};

}  // namespace quorvex::commands::mt5_cmd::driver
