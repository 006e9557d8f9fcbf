// Decoding the `config` argument of start_mt5_backtest (an object, or an array of the 13
// fields in declared order) into the driver's backtest record.
#pragma once

#include <expected>
#include <string>

#include "commands/mt5_cmd/driver/backtest_config.hpp"
#include "common/json.hpp"

namespace quorvex {

// Decoder for Args::required_with: the error is the reason inside the dispatcher's
// "invalid args" text ("missing field `ea_name`", "invalid length 3, expected ...").
std::expected<commands::mt5_cmd::driver::Mt5BacktestConfig, std::string> decode_backtest_config(const json& value);

}  // namespace quorvex
