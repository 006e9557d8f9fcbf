// The argument record of one backtest and its JSON decoder (the `config` argument of
// start_mt5_backtest, as an object or as an array of its 13 fields).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/types.hpp"

namespace quorvex::commands::mt5_cmd {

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

// Decoder for Args::required_with: the error is the reason inside the dispatcher's
// "invalid args" text ("missing field `ea_name`", "invalid length 3, expected ...").
std::expected<Mt5BacktestConfig, std::string> decode_backtest_config(const json& value);

}  // namespace quorvex::commands::mt5_cmd
