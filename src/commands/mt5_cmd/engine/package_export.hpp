// The optimisation package: the best parameter set as a tester .set file, a plain-text summary
// of the run and a CSV table of its backtests, written into a folder the user chose.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.hpp"

namespace quorvex::commands::mt5_cmd::engine {

// One backtest as the pages hand it over.
struct BacktestResultForExport {
  std::int32_t iteration = 0;
  double profit = 0.0;
  std::int32_t total_trades = 0;
  double win_rate = 0.0;
  double max_drawdown = 0.0;
  std::optional<double> sharpe_ratio;
  std::optional<double> profit_factor;
  std::string parameters;  // the set's JSON text, as stored with the result
};

// The list held by a JSON text: an array of objects (snake_case keys, extra keys ignored, a
// repeated key invalid) or of 8-element arrays in field order. Anything unreadable gives an
// empty list: the package is then written without its results.
std::vector<BacktestResultForExport> read_export_results(std::string_view text);

struct PackageRequest {
  std::string output_dir;
  std::string ea_name;
  std::string symbol;
  std::string timeframe;
  std::string algorithm;
  ParameterSet best_parameters;
  double best_profit = 0.0;
  std::string backtest_results;  // JSON text, see read_export_results
};

// Writes "{ea}_{symbol}_optimized.set", "{ea}_{symbol}_summary.txt" and, when there are
// results, "{ea}_{symbol}_backtest_results.csv"; answers the output folder text unchanged.
std::expected<std::string, std::string> export_optimization_package(const PackageRequest& request);

// The summary text (export_time already formatted "%Y-%m-%d %H:%M:%S").
std::string build_summary_text(const PackageRequest& request, std::string_view export_time,
                               const std::vector<BacktestResultForExport>& results);
// Header line and one row per result; every line ends with "\n".
std::string build_results_csv(const std::vector<BacktestResultForExport>& results);

}  // namespace quorvex::commands::mt5_cmd::engine
