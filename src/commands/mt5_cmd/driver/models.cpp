/*
 * One constant table drives the listing, its filter and the .ini numbers, so a mode is added or
 * changed in a single row. The listing copies the rows that fit the terminal, and the number
 * lookup scans the same rows for an exact id.
 */
#include "commands/mt5_cmd/driver/models.hpp"

#include <array>

namespace quorvex::commands::mt5_cmd::driver {

namespace detail {

struct ModelRow {
  const char* name;
  const char* display_name;
  const char* description;
  const char* icon;
  const char* supported_terminal;
  // The terminals number their modes differently: MT-Standard is 5 for one and 1 for the other.
  std::int32_t mt5_number;
  std::int32_t mt4_number;
};

constexpr std::array<ModelRow, 6> model_rows{{
    {"MT-Precision", "MT-精准模式", "每笔报价都参与回测，结果最精确但速度最慢", "aim", "all", 0, 0},
    {"MT-Standard", "MT-标准模式", "1分钟OHLC数据回测，精度与速度平衡", "dashboard", "all", 5, 1},
    {"MT-Fast", "MT-快速模式", "仅使用开盘价回测，速度最快", "thunderbolt", "all", 2, 2},
    {"MT-Math", "MT-数学模式", "纯数学计算，不模拟交易，仅MT5支持", "calculator", "MT5", 3, 2},
    {"MT-RealTicks", "MT-实盘复现", "基于真实报价数据回测，最接近实盘，仅MT5支持", "line-chart", "MT5", 4, 0},
    {"MT-ControlPoint", "MT-控制点模式", "使用控制点插值回测，速度较快", "node-index", "all", 1, 1},
}};

}  // namespace detail

std::vector<BacktestModelInfo> backtest_models(std::string_view terminal_type) {
  std::vector<BacktestModelInfo> models;
  for (const auto& row : detail::model_rows) {
    std::string_view supported = row.supported_terminal;
    // The filter "MT5" keeps all six rows, while "MT4" equals no row's value and so keeps the four
    // marked "all".
    if (!terminal_type.empty() && supported != "all" && supported != terminal_type) continue;
    models.push_back({row.name, row.display_name, row.description, row.icon, row.supported_terminal});
  }
  return models;
}

std::int32_t tester_model_number(std::string_view model_id, bool is_mt5) {
  for (const auto& row : detail::model_rows)
    if (model_id == row.name) return is_mt5 ? row.mt5_number : row.mt4_number;
  // 0 is also MT-Precision's number on both terminals, so an unknown id runs in that mode.
  return 0;
}

json to_json(const std::vector<BacktestModelInfo>& models) {
  json out = json::array();
  for (const auto& m : models) {
    json j = json::object();
    j["name"] = m.name;
    j["display_name"] = m.display_name;
    j["description"] = m.description;
    j["icon"] = m.icon;
    j["supported_terminal"] = m.supported_terminal;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace quorvex::commands::mt5_cmd::driver
