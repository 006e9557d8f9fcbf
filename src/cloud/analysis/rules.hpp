// The deterministic analysis: what the inputs of an EA, its trade log and its screenshot say
// about the strategy, parameter suggestions from backtest results, a rating of results, the
// Markdown report and the MQL5 expert. Used whenever no service answers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/regex.hpp"

namespace quorvex::cloud::analysis::detail {

enum class Kind { trend_following, mean_reversion, breakout, grid, martingale, scalping, hedging, unclassified };

std::string_view kind_id(Kind kind);     // "trend_following"
std::string_view kind_label(Kind kind);  // the text shown as strategy_type
// A kind from an id, a label or free text ("Trend following (MA cross)", "网格策略"); none
// when nothing in the text names one.
std::optional<Kind> kind_from_text(std::string_view text);

// What an input does, guessed from its name and comment.
enum class Role {
  none,
  volume,
  risk_percent,
  stop_loss,
  take_profit,
  trailing,
  breakeven,
  ma_fast,
  ma_slow,
  ma,
  macd,
  oscillator_period,
  oversold,
  overbought,
  bands_period,
  bands_deviation,
  atr,
  channel,
  trend_filter,
  grid_step,
  max_orders,
  multiplier,
  hedge,
  spread,
  slippage,
  session,
  news,
  magic,
  equity_stop,
  indicator_period,
};

std::string_view role_id(Role role);
Role classify_input(std::string_view name, std::string_view comment);

struct Input {
  std::string name;
  std::string value;
  std::string param_type;  // the set reader's types ("int_period", "double_volume", ...)
  std::string comment;
  std::string group;
  Role role = Role::none;
  std::optional<double> number;  // the value as a number, when it is one
  // A boolean input that is switched off: its name is no evidence for the strategy.
  bool switched_off() const { return param_type == "bool" && (value == "false" || value == "0"); }
};

// Inputs from a {name: value} object and an optional {name: comment} object, in name order,
// or from typed_parameters records [{name, value, param_type, comment, group}].
std::vector<Input> inputs_from_parameters(const json& parameters, const json& comments);
std::vector<Input> inputs_from_typed(const json& typed_parameters);

struct TradeStats {
  std::size_t trades = 0;  // closed trades with a profit
  std::size_t wins = 0;
  std::size_t losses = 0;
  double net_profit = 0;
  double gross_profit = 0;
  double gross_loss = 0;  // positive
  std::optional<double> average_holding_minutes;
  std::vector<std::string> symbols;
  std::optional<double> buy_share;             // 0-1
  std::optional<double> volume_up_after_loss;  // share of trades after a loss with a larger volume
  std::size_t max_open_together = 0;           // most positions open at one time (with times)
  bool both_directions_together = false;       // a buy and a sell of one symbol open at one time
  std::optional<double> average_volume;
  double win_rate() const { return trades ? 100.0 * static_cast<double>(wins) / static_cast<double>(trades) : 0; }
  std::optional<double> profit_factor() const;
  double average_win() const { return wins ? gross_profit / static_cast<double>(wins) : 0; }
  double average_loss() const { return losses ? gross_loss / static_cast<double>(losses) : 0; }
};

// Reads a trade list from CSV (',' ';' or tab), an HTML table or JSON; none when no trade
// with a profit is found; an error when a JSON list is past the reading bound.
std::expected<std::optional<TradeStats>, std::string> read_trade_log(std::string_view text);
json to_json(const TradeStats& stats);

struct ImageInfo {
  std::string media_type;  // "image/png"
  std::size_t bytes = 0;
  std::optional<int> width, height;
};

// A "data:image/...;base64,..." text. Errors are the reply's detail.
std::optional<ImageInfo> read_data_url(std::string_view data_url, std::string& error);
json to_json(const ImageInfo& image);

struct Sources {
  std::string ea_name;
  std::vector<Input> inputs;
  std::optional<TradeStats> trades;
  std::optional<ImageInfo> image;
  bool trade_log_given = false;  // a log was sent, readable or not
};

struct StrategyAnalysis {
  Kind kind = Kind::unclassified;
  double confidence = 0;
  std::string description;
  std::vector<std::string> risks;
  std::vector<std::string> suggestions;
  std::vector<std::string> evidence;
  json suggested_ranges = json::object();  // {name: {min, max, step}} for the inputs worth optimising
};

StrategyAnalysis infer_strategy(const Sources& sources);

// {strategy_type, strategy_kind, confidence, strategy_description, risk_characteristics,
//  optimization_suggestions, suggested_ranges, evidence}
json to_json(const StrategyAnalysis& analysis);

// The inputs as [{name, value, param_type, comment, group, role}] for replies that carry them.
json inputs_json(const std::vector<Input>& inputs);

// /ai/optimize from a checked body (see Analyzer::optimize).
json suggest_parameters(const json& current_parameters, const json& param_ranges, const json& backtest_results,
                        std::string_view strategy_type);

// /ai/analyze and /backtests/analyze.
json analyze_results(const json& backtest_results, const json& parameters, std::string_view strategy_type);
json rate_backtests(const json& results);

// The inputs declared in MQL4/MQL5 source, in the set reader's JSON form (parameters,
// typed_parameters, total_count, groups). Fails ("line N: ...") when a line's search reaches
// the pattern limits.
std::expected<json, std::string> source_inputs(std::string_view source, const RegexLimits& limits = {});

// The report of a replication.
std::string markdown_report(const Sources& sources, const StrategyAnalysis& analysis, std::string_view workflow_mode);

// The MQL5 expert for a strategy: its kind, the original inputs (declared with the same names
// where they are valid identifiers, so .set files still apply) and an entry rule for the kind.
std::string generate_mql5(std::string_view ea_name, Kind kind, const std::vector<Input>& inputs,
                          std::string_view description, double confidence);

}  // namespace quorvex::cloud::analysis::detail
