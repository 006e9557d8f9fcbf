// The tester's modelling modes under the system's own ids, and their .ini numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvex::commands::mt5_cmd::driver {

struct BacktestModelInfo {
  std::string name;
  std::string display_name;
  std::string description;
  std::string icon;
  std::string supported_terminal;  // "all" or "MT5"
};

// Command body of get_backtest_models: all six for an empty filter, else those whose
// supported_terminal is "all" or equals the filter.
std::vector<BacktestModelInfo> backtest_models(std::string_view terminal_type);

// The "Model=" number of a model id; 0 for unknown ids. Caller: launch_backtest.
std::int32_t tester_model_number(std::string_view model_id, bool is_mt5);

json to_json(const std::vector<BacktestModelInfo>& models);

}  // namespace quorvex::commands::mt5_cmd::driver
