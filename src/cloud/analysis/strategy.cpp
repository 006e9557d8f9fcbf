// Strategy classification from input names, comments, the EA name and trade statistics; the
// risks and optimisation advice that follow from it.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "cloud/analysis/rules.hpp"
#include "cloud/analysis/text.hpp"
#include "tester_files/set_reader.hpp"

namespace quorvex::cloud::analysis::detail {
namespace {

// Turns input names, comments, an EA name and trade figures into a scored guess at the kind of
// strategy, then into texts and JSON. Input builders run first: they clean each entry, and
// classify_input gives it a Role by ordered keyword rules. infer_strategy adds up a score per Kind
// from roles, name words and trade statistics, takes the highest, and derives confidence, risks,
// suggestions and parameter ranges from it. Constant tables hold the wording and weights, two of
// them indexed by enum value, so their order must match the enums. The functions share no mutable
// state.
struct KindInfo {
  Kind kind;
  std::string_view id;
  std::string_view label;
  std::string_view summary;  // one sentence on how such a strategy trades
};

// info() indexes this table by the numeric value of Kind, so rows must stay in enumerator order; a
// row out of place would give a kind another's label and id. The last summary can stay empty
// because infer_strategy writes a separate description for unclassified.
constexpr std::array<KindInfo, 8> kinds{{
    {Kind::trend_following, "trend_following", "趋势跟踪",
     "这类策略在价格形成方向后顺势入场（例如快慢均线交叉），依靠少数大盈利覆盖多次小亏损。"},
    {Kind::mean_reversion, "mean_reversion", "均值回归",
     "这类策略在价格偏离均值或进入超买超卖区域时逆向入场，等待价格回归，通常胜率较高、单笔盈利较小。"},
    {Kind::breakout, "breakout", "突破",
     "这类策略在价格突破近期高点或低点（通道、区间）时顺势入场，捕捉波动放大后的行情。"},
    {Kind::grid, "grid", "网格", "这类策略按固定间距分批开仓，价格每移动一个网格就加一单，整体盈利后一起平仓。"},
    {Kind::martingale, "martingale", "马丁格尔",
     "这类策略在亏损后按倍数放大下一单的手数，希望用一次盈利收回之前的全部亏损。"},
    {Kind::scalping, "scalping", "剥头皮",
     "这类策略持仓时间很短，用很小的止盈止损频繁交易，对点差和执行速度非常敏感。"},
    {Kind::hedging, "hedging", "对冲", "这类策略同时持有多空两个方向的仓位，用一方的盈利抵消另一方的亏损。"},
    {Kind::unclassified, "unclassified", "未识别", ""},
}};

const KindInfo& info(Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

// Compares whole tokens, so the word "ma" does not match a token "max". Short words such as "be",
// "ts" or "sl" are only usable in the rules because of this.
bool has(const std::vector<std::string>& tokens, std::initializer_list<std::string_view> words) {
  for (const auto& t : tokens) {
    for (auto w : words) {
      if (t == w) return true;
    }
  }
  return false;
}
// Matches the start of a token, for stems with several endings: "martin" also covers "martingale".
bool has_prefix(const std::vector<std::string>& tokens, std::initializer_list<std::string_view> prefixes) {
  for (const auto& t : tokens) {
    for (auto p : prefixes) {
      if (t.starts_with(p)) return true;
    }
  }
  return false;
}
// Plain substring search, used for comments, where Chinese text has no spaces to split on. A short
// part therefore also matches inside longer words, which makes the order of the rules in
// classify_input matter.
bool any_of(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

// Free-text words that name a kind, in English and Chinese.
struct KindWord {
  std::string_view word;
  Kind kind;
  // Added to the kind's score on a match; ambiguous words such as "mean" (1) or "cross" (1.5)
  // count less than words that name the kind outright (3 or more).
  double weight;
};
// Words are matched as substrings of lowercased text, so English entries must be lower case, and
// stems like "hedg" or "oscillat" cover several endings. Order matters for EA names:
// infer_strategy counts only the first matching word of each kind, and quotes that word as
// evidence.
constexpr std::array<KindWord, 31> kind_words{{
    {"martingale", Kind::martingale, 3.5},
    {"martin", Kind::martingale, 3.5},
    {"马丁", Kind::martingale, 3.5},
    {"grid", Kind::grid, 3},
    {"网格", Kind::grid, 3},
    {"scalp", Kind::scalping, 3},
    {"剥头皮", Kind::scalping, 3},
    {"超短", Kind::scalping, 2},
    {"hedg", Kind::hedging, 3},
    {"对冲", Kind::hedging, 3},
    {"breakout", Kind::breakout, 3},
    {"突破", Kind::breakout, 3},
    {"channel", Kind::breakout, 1.5},
    {"donchian", Kind::breakout, 2},
    {"revers", Kind::mean_reversion, 2.5},
    {"revert", Kind::mean_reversion, 2.5},
    {"mean", Kind::mean_reversion, 1},
    {"均值回归", Kind::mean_reversion, 3},
    {"震荡", Kind::mean_reversion, 2},
    {"逆势", Kind::mean_reversion, 2},
    {"bollinger", Kind::mean_reversion, 2},
    {"rsi", Kind::mean_reversion, 2},
    {"oscillat", Kind::mean_reversion, 2},
    {"trend", Kind::trend_following, 3},
    {"趋势", Kind::trend_following, 3},
    {"顺势", Kind::trend_following, 3},
    {"cross", Kind::trend_following, 1.5},
    {"均线", Kind::trend_following, 2},
    {"momentum", Kind::trend_following, 1.5},
    {"macd", Kind::trend_following, 2},
    {"swing", Kind::trend_following, 1.5},
}};

// Says how strongly one input of a role speaks for a kind; 0 means no evidence. A few roles
// support two kinds: a multiplier gives martingale 3.5 and grid 1. A role given a weight here also
// needs a text in role_phrase, otherwise its evidence line ends without a subject.
double weight_for(Role role, Kind kind) {
  switch (role) {
    case Role::ma_fast:
    case Role::ma_slow:
    case Role::macd:
    case Role::trend_filter:
      return kind == Kind::trend_following ? 2 : 0;
    case Role::ma:
      return kind == Kind::trend_following ? 1.5 : 0;
    case Role::trailing:
      return kind == Kind::trend_following ? 0.5 : 0;
    case Role::oscillator_period:
      return kind == Kind::mean_reversion ? 2 : 0;
    case Role::oversold:
    case Role::overbought:
    case Role::bands_period:
    case Role::bands_deviation:
      // The three other roles in this group count for mean reversion alone; only the band
      // deviation also gives breakout a slight 0.3.
      return kind == Kind::mean_reversion ? 1.5 : (kind == Kind::breakout && role == Role::bands_deviation ? 0.3 : 0);
    case Role::channel:
      return kind == Kind::breakout ? 3 : 0;
    case Role::atr:
      return kind == Kind::breakout ? 0.5 : 0;
    case Role::grid_step:
      return kind == Kind::grid ? 3 : 0;
    case Role::max_orders:
      return kind == Kind::grid ? 1.5 : 0;
    case Role::multiplier:
      return kind == Kind::martingale ? 3.5 : (kind == Kind::grid ? 1 : 0);
    case Role::hedge:
      return kind == Kind::hedging ? 3 : 0;
    case Role::spread:
      return kind == Kind::scalping ? 1.5 : 0;
    case Role::slippage:
      return kind == Kind::scalping ? 0.5 : 0;
    default:
      return 0;
  }
}

// Related roles share one phrase on purpose: infer_strategy groups input names by this text, so a
// fast and a slow average end up in one evidence line. The views point to string literals and can
// be kept as map keys.
std::string_view role_phrase(Role role) {
  switch (role) {
    case Role::ma_fast:
    case Role::ma_slow:
      return "快慢均线";
    case Role::ma:
      return "移动平均线";
    case Role::macd:
      return "MACD";
    case Role::trend_filter:
      return "趋势过滤指标";
    case Role::trailing:
      return "移动止损";
    case Role::oscillator_period:
      return "震荡指标（RSI、随机指标等）";
    case Role::oversold:
    case Role::overbought:
      return "超买超卖阈值";
    case Role::bands_period:
    case Role::bands_deviation:
      return "布林带";
    case Role::channel:
      return "价格通道或突破区间";
    case Role::atr:
      return "ATR 波动率";
    case Role::grid_step:
      return "网格间距";
    case Role::max_orders:
      return "最大持仓数";
    case Role::multiplier:
      return "加仓倍数";
    case Role::hedge:
      return "对冲开关";
    case Role::spread:
      return "点差限制";
    case Role::slippage:
      return "滑点限制";
    default:
      return "";
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The order of the inputs decides, not the order of the roles. Switched-off inputs are passed
// over, so null can mean that the input exists but is off. The pointer refers into the vector and
// is valid only as long as that vector is unchanged.
const Input* first_with(const std::vector<Input>& inputs, std::initializer_list<Role> roles) {
  for (const auto& in : inputs) {
    for (Role r : roles) {
      if (in.role == r && !in.switched_off()) return &in;
    }
  }
  return nullptr;
}

// Unlike first_with, this also lists switched-off inputs. The inner break keeps a name from being
// added twice if a role is repeated in the list.
std::vector<std::string> names_with(const std::vector<Input>& inputs, std::initializer_list<Role> roles) {
  std::vector<std::string> names;
  for (const auto& in : inputs) {
    for (Role r : roles) {
      if (in.role == r) {
        names.push_back(in.name);
        break;
      }
    }
  }
  return names;
}

bool is_integer_type(const Input& in) { return in.param_type.starts_with("int"); }

// 1, 2 or 5 times a power of ten, the nearest to `raw`.
double nice_step(double raw) {
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  double f = raw / power;
  double nice = f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10;
  return nice * power;
}

// A range around the current value for the inputs worth optimising; none for the others.
std::optional<json> suggested_range(const Input& in) {
  // Only an active, numeric, non-boolean input can be searched over.
  if (!in.number || in.switched_off() || in.param_type == "bool") return std::nullopt;
  double v = *in.number;
  // A whole value such as 50 counts as an integer unless the type says double, so a double input
  // set to 50 keeps fractional steps. Some cases below override this.
  bool integer =
      is_integer_type(in) || (std::floor(v) == v && in.param_type != "double" && !in.param_type.starts_with("double"));
  double lo = 0, hi = 0, step = 0;
  switch (in.role) {
    case Role::ma_fast:
    case Role::ma_slow:
    case Role::ma:
    case Role::macd:
    case Role::oscillator_period:
    case Role::bands_period:
    case Role::channel:
    case Role::trend_filter:
    case Role::indicator_period:
    case Role::atr:
      if (v < 1) return std::nullopt;
      // About half to double the value in ten steps, with at least 2 as the lower bound. For 14
      // this gives 7 to 28 and step 2; aligning to the current value below then turns it into 8 to
      // 28.
      lo = std::max(2.0, std::round(v * 0.5));
      hi = std::max(lo + 2, std::round(v * 2));
      step = std::max(1.0, std::round((hi - lo) / 10));
      integer = true;
      break;
    case Role::oversold:
      if (v <= 0 || v >= 100) return std::nullopt;
      // The bounds stay between 5 and 50, the lower half of a 0 to 100 scale: 30 gives 15 to 40.
      // The overbought case mirrors this in the upper half.
      lo = std::max(5.0, v - 15), hi = std::min(50.0, v + 10), step = 5;
      break;
    case Role::overbought:
      if (v <= 0 || v >= 100) return std::nullopt;
      lo = std::max(50.0, v - 10), hi = std::min(95.0, v + 15), step = 5;
      break;
    case Role::bands_deviation:
      if (v <= 0) return std::nullopt;
      // The 0.25 does not survive nice_step, which turns it into 0.2: a deviation of 2 ends up
      // with the range 1 to 3 in steps of 0.2.
      lo = std::max(0.5, v - 1), hi = v + 1, step = 0.25;
      integer = false;
      break;
    case Role::stop_loss:
    case Role::take_profit:
    case Role::trailing:
    case Role::grid_step:
    case Role::breakeven:
      if (v <= 0) return std::nullopt;
      // Half to double the value. An integer 50 gives 25 to 100 with step 7.5, rounded to 8 and
      // then to 10 by nice_step, so the final range is 30 to 100.
      lo = v * 0.5, hi = v * 2, step = (hi - lo) / 10;
      if (integer) lo = std::max(1.0, std::round(lo)), hi = std::round(hi), step = std::max(1.0, std::round(step));
      break;
    case Role::multiplier:
      // A factor of 1 or less does not enlarge the next order, so there is nothing to tune around
      // it.
      if (v <= 1) return std::nullopt;
      lo = 1.1, hi = std::max(1.3, std::min(v + 0.5, 3.0)), step = 0.1;
      integer = false;
      break;
    case Role::max_orders:
      if (v < 1) return std::nullopt;
      lo = std::max(1.0, v - 3), hi = v + 3, step = 1;
      integer = true;
      break;
    case Role::none:
      if (v == 0) return std::nullopt;
      // The min and max keep lo below hi for negative values too: -10 gives -15 to -5. Zero is
      // refused above because its range would have no width.
      lo = std::min(v * 0.5, v * 1.5), hi = std::max(v * 0.5, v * 1.5), step = (hi - lo) / 10;
      if (integer) lo = std::round(lo), hi = std::max(lo + 1, std::round(hi)), step = std::max(1.0, std::round(step));
      break;
    default:  // volume, risk, money management, identifiers, sessions, limits: kept fixed
      return std::nullopt;
  }
  // A round step, and bounds on the grid through the current value so it stays selectable.
  step = nice_step(step > 0 ? step : 1);
  if (integer) step = std::max(1.0, std::round(step));
  // Counts whole steps from the current value to each bound. The 1e-9 absorbs floating-point
  // error: for a multiplier of 1.5, (1.5 - 1.1) / 0.1 comes out just under 4 and would otherwise
  // be floored to 3, losing the lowest point.
  double below = std::floor((v - lo) / step + 1e-9), above = std::floor((hi - v) / step + 1e-9);
  lo = v - below * step;
  // Keeps at least one step above the current value, even where the upper bound chosen earlier
  // lies below it, as for a multiplier above 3.
  hi = v + std::max(1.0, above) * step;
  if (in.role == Role::multiplier) lo = std::max(lo, 1.0);
  // Takes the finer precision of value and step, so rounding the bounds for output does not move
  // them off the grid.
  int decimals = integer ? 0 : std::max({decimals_of(v), decimals_of(step), 1});
  json range = json::object();
  auto num = [&](double x) -> json {
    // Stored as a JSON integer, so it is written as 8 and not 8.0. Other values go through text
    // and back to drop floating-point noise from the step arithmetic.
    if (integer) return static_cast<std::int64_t>(std::llround(x));
    return std::stod(format_number(x, decimals));
  };
  range["min"] = num(lo);
  range["max"] = num(hi);
  range["step"] = num(step > 0 ? step : 1);
  return range;
}

}  // namespace

std::string_view kind_id(Kind kind) { return info(kind).id; }
std::string_view kind_label(Kind kind) { return info(kind).label; }

// An exact id or label wins first, so the output of kind_id and kind_label maps back to its kind,
// except for unclassified. Otherwise each matching word adds its weight, unlike the EA name check,
// which counts one word per kind: "martingale" also contains "martin" and scores 7. Returns
// nullopt when nothing matches.
std::optional<Kind> kind_from_text(std::string_view text) {
  std::string lowered = lower_ascii(text);
  for (const auto& k : kinds) {
    if (k.kind != Kind::unclassified && (lowered == k.id || text == k.label)) return k.kind;
  }
  std::map<Kind, double> score;
  for (const auto& w : kind_words) {
    if (contains(lowered, w.word)) score[w.kind] += w.weight;
  }
  // Full phrases add to the single words: "mean reversion" gets 1 for "mean", 2.5 for "revers" and
  // 3 here, 6.5 in all, enough to beat one other strategy word in the same text.
  if (contains(lowered, "trend follow") || contains(lowered, "trend-follow")) score[Kind::trend_following] += 3;
  if (contains(lowered, "mean reversion") || contains(lowered, "mean-reversion")) score[Kind::mean_reversion] += 3;
  if (score.empty()) return std::nullopt;
  // max_element returns the first of equal scores, so a tie goes to the kind with the lower enum
  // value.
  auto best = std::max_element(score.begin(), score.end(), [](auto& a, auto& b) { return a.second < b.second; });
  return best->first;
}

// The table is indexed by the value of Role, so its entries must follow the enumerator order; a
// new role needs its id at the same position and a larger array size.
std::string_view role_id(Role role) {
  static constexpr std::array<std::string_view, 30> ids{
      "none",         "volume",          "risk_percent", "stop_loss", "take_profit",       "trailing",  "breakeven",
      "ma_fast",      "ma_slow",         "ma",           "macd",      "oscillator_period", "oversold",  "overbought",
      "bands_period", "bands_deviation", "atr",          "channel",   "trend_filter",      "grid_step", "max_orders",
      "multiplier",   "hedge",           "spread",       "slippage",  "session",           "news",      "magic",
      "equity_stop",  "indicator_period"};
  return ids[static_cast<std::size_t>(role)];
}

// The first matching rule wins, so the order of the checks is part of the logic: specific meanings
// come before general ones. Before moving a rule, check which words it shares with the ones it
// would pass.
Role classify_input(std::string_view name, std::string_view comment) {
  auto t = name_tokens(name);
  std::string c = lower_ascii(comment);
  // Computed up front but used late: it lets "fast" or "slow" stand for a moving average, and is
  // the last resort before Role::none.
  bool period = has(t, {"period", "periods", "length", "len", "bars", "lookback"}) || any_of(c, {"周期"});

  if (has(t, {"magic"}) || any_of(c, {"魔术", "magic"})) return Role::magic;
  bool lot_word = has(t, {"lot", "lots", "volume"});
  // Words such as "factor" or "exp" are too general alone and count only beside a lot word. This
  // must precede the volume rule, which would take every name with a "lot" token.
  if (has_prefix(t, {"martin"}) || has(t, {"multiplier"}) ||
      (lot_word &&
       has(t, {"mult", "multi", "koef", "coef", "coefficient", "factor", "exponent", "exp", "increment"})) ||
      any_of(c, {"倍数", "加倍", "马丁"})) {
    return Role::multiplier;
  }
  // "max" counts only together with an order word; a maximum spread or maximum lot falls through
  // to its own rule below.
  if (has(t, {"max", "maximum"}) &&
      has(t, {"orders", "order", "trades", "trade", "positions", "position", "levels", "level", "deals", "open"})) {
    return Role::max_orders;
  }
  if (any_of(c, {"最大单数", "最大持仓", "最大订单", "最多"})) return Role::max_orders;
  if (has(t, {"grid"}) || any_of(c, {"网格", "间距"}) ||
      (has(t, {"step", "distance", "gap"}) && has(t, {"order", "orders", "entry", "pips", "points", "add"}))) {
    return Role::grid_step;
  }
  if (has(t, {"hedge", "hedging"}) || any_of(c, {"对冲"})) return Role::hedge;
  if (has(t, {"drawdown", "dd", "equity"}) || any_of(c, {"回撤", "净值"})) return Role::equity_stop;
  // Must come before the stop-loss rule: "移动止损" and "跟踪止损" both contain "止损" and would otherwise
  // be read as a fixed stop.
  if (has(t, {"trail", "trailing", "ts"}) || has_prefix(t, {"trail"}) || any_of(c, {"追踪", "移动止损", "跟踪止损"})) {
    return Role::trailing;
  }
  if (has(t, {"breakeven", "be"}) || (has(t, {"break"}) && has(t, {"even"})) || any_of(c, {"保本"})) {
    return Role::breakeven;
  }
  if (has(t, {"sl", "stoploss"}) || (has(t, {"stop"}) && has(t, {"loss"})) || any_of(c, {"止损"}))
    return Role::stop_loss;
  if (has(t, {"tp", "takeprofit"}) || (has(t, {"take"}) && has(t, {"profit"})) || any_of(c, {"止盈"})) {
    return Role::take_profit;
  }
  if (has(t, {"risk"}) || any_of(c, {"风险"})) return Role::risk_percent;
  if (has(t, {"lot", "lots", "volume", "size"}) || any_of(c, {"手数", "仓位"})) return Role::volume;
  // Threshold rules come before the oscillator rule, so a name with both "rsi" and "oversold" is a
  // threshold, not a period.
  if (has(t, {"oversold"}) || any_of(c, {"超卖"}) || (has(t, {"lower", "low", "buy"}) && has(t, {"level", "zone"}))) {
    return Role::oversold;
  }
  if (has(t, {"overbought"}) || any_of(c, {"超买"}) ||
      (has(t, {"upper", "high", "sell"}) && has(t, {"level", "zone"}))) {
    return Role::overbought;
  }
  // Checked before the moving averages, so the fast and slow periods of a MACD are not taken for a
  // pair of averages.
  if (has(t, {"macd"})) return Role::macd;
  if (has(t, {"bb", "bands", "band", "bollinger"}) || any_of(c, {"布林"})) {
    // Deviation words are tested here, inside the bands rule, because a "deviation" without a band
    // word means slippage further down.
    return has(t, {"dev", "deviation", "deviations", "std", "sigma"}) ? Role::bands_deviation : Role::bands_period;
  }
  if (has(t, {"rsi", "stoch", "stochastic", "cci", "wpr", "williams", "mfi", "demarker", "osc", "oscillator"}) ||
      any_of(c, {"震荡指标", "随机指标"})) {
    return Role::oscillator_period;
  }
  if (has(t, {"atr"}) || any_of(c, {"波动"})) return Role::atr;
  if (has(t, {"adx", "ichimoku", "sar", "trend", "dmi"}) || any_of(c, {"趋势"})) return Role::trend_filter;
  bool ma = has(t, {"ma", "ema", "sma", "lwma", "smma", "moving", "average", "mas"}) || any_of(c, {"均线", "移动平均"});
  bool fast = has(t, {"fast", "short", "quick"}) || any_of(c, {"快"});
  bool slow = has(t, {"slow", "long"}) || any_of(c, {"慢"});
  // Without an average word, fast or slow needs a period word as well, since "long" and "short"
  // can also name trade directions. If both or neither speed is present, the result is the neutral
  // Role::ma.
  if (ma || ((fast || slow) && period)) {
    if (fast && !slow) return Role::ma_fast;
    if (slow && !fast) return Role::ma_slow;
    return Role::ma;
  }
  if (has(t, {"channel", "donchian", "breakout", "range", "box", "highest", "lowest"}) ||
      any_of(c, {"突破", "通道", "区间"})) {
    return Role::channel;
  }
  if (has(t, {"spread"}) || any_of(c, {"点差"})) return Role::spread;
  if (has(t, {"slippage", "slip", "deviation"}) || any_of(c, {"滑点"})) return Role::slippage;
  if (has(t, {"news"}) || any_of(c, {"新闻"})) return Role::news;
  if (has(t, {"hour", "hours", "session", "start", "end", "time", "friday", "monday", "weekday"}) ||
      any_of(c, {"时间", "小时", "时段"})) {
    return Role::session;
  }
  // A period that no rule above could tie to an indicator. It gets a suggested range but adds
  // nothing to any kind's score.
  if (period) return Role::indicator_period;
  return Role::none;
}

namespace {
// Both input builders end here, so defaults and classification are the same for them. The text is
// cleaned before classify_input and number_of_text read it, so role and number match what is later
// output. An empty type is inferred from name and value, and an empty group becomes "General".
Input make_input(std::string name, std::string value, std::string param_type, std::string comment, std::string group) {
  Input in;
  in.name = valid_utf8(name);
  in.value = valid_utf8(value);
  in.param_type = param_type.empty() ? tester_files::infer_param_type(in.name, in.value) : std::move(param_type);
  in.comment = valid_utf8(comment);
  in.group = group.empty() ? "General" : valid_utf8(group);
  in.role = classify_input(in.name, in.comment);
  in.number = number_of_text(in.value);
  return in;
}
}  // namespace

// Returns the inputs sorted by name, since they pass through a map. Entries for which value_text
// gives no text are dropped, and parameters that are not an object give an empty list.
std::vector<Input> inputs_from_parameters(const json& parameters, const json& comments) {
  std::vector<Input> inputs;
  if (!parameters.is_object()) return inputs;
  std::map<std::string, std::string> sorted;
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    if (auto text = value_text(it.value())) sorted[it.key()] = *text;
  }
  std::map<std::string_view, std::string_view> comment_of;  // a find in the ordered object is linear
  if (comments.is_object()) {
    for (auto it = comments.begin(); it != comments.end(); ++it) {
      // The map holds views into `comments`, not copies; they stay valid because the JSON outlives
      // this call's use of them.
      if (it->is_string()) comment_of.emplace(it.key(), it->get_ref<const std::string&>());
    }
  }
  for (auto& [name, value] : sorted) {
    auto c = comment_of.find(name);
    std::string comment = c == comment_of.end() ? std::string() : std::string(c->second);
    inputs.push_back(make_input(name, value, "", comment, ""));
  }
  return inputs;
}

// Keeps the order of the array, unlike inputs_from_parameters. Entries without a string name are
// skipped, and of several with the same name the first is kept. A missing value becomes an empty
// string instead of dropping the entry.
std::vector<Input> inputs_from_typed(const json& typed) {
  std::vector<Input> inputs;
  if (!typed.is_array()) return inputs;
  std::set<std::string> seen;
  for (const auto& p : typed) {
    if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
    std::string name = p["name"].get<std::string>();
    if (!seen.insert(name).second) continue;
    // A missing or non-string field gives an empty string, which makes make_input fall back to its
    // own defaults.
    auto text = [&](const char* key) {
      auto it = p.find(key);
      return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string value = p.contains("value") ? value_text(p["value"]).value_or("") : "";
    inputs.push_back(make_input(name, value, text("param_type"), text("comment"), text("group")));
  }
  return inputs;
}

json inputs_json(const std::vector<Input>& inputs) {
  json list = json::array();
  for (const auto& in : inputs) {
    json p = json::object();
    p["name"] = in.name;
    p["value"] = in.value;
    p["param_type"] = in.param_type;
    // An empty comment is written as null, so a reader of the JSON can tell "no comment" without
    // testing for an empty string.
    p["comment"] = in.comment.empty() ? json(nullptr) : json(in.comment);
    p["group"] = in.group;
    p["role"] = role_id(in.role);
    list.push_back(std::move(p));
  }
  return list;
}

// Works in fixed stages: scores and evidence, then kind and confidence, then the texts. The later
// stages read out.kind and out.evidence, so they cannot move up. With no data at all it still
// returns a result, unclassified with confidence 0.1.
StrategyAnalysis infer_strategy(const Sources& src) {
  StrategyAnalysis out;
  std::map<Kind, double> score;
  std::map<std::string_view, std::vector<std::string>> by_phrase;

  for (const auto& in : src.inputs) {
    if (in.switched_off()) continue;
    bool counted = false;
    for (const auto& k : kinds) {
      double w = weight_for(in.role, k.kind);
      if (w > 0) {
        score[k.kind] += w;
        counted = true;
      }
    }
    if (counted) by_phrase[role_phrase(in.role)].push_back(in.name);
  }
  for (auto& [phrase, names] : by_phrase) {
    // At most four names are shown per phrase; " 等" marks that there are more.
    std::vector<std::string> shown(names.begin(), names.begin() + std::min<std::size_t>(names.size(), 4));
    out.evidence.push_back("参数 " + join(shown, "、") + (names.size() > 4 ? " 等" : "") + " 表明使用" +
                           std::string(phrase));
  }

  std::string ea = lower_ascii(src.ea_name);
  std::set<Kind> named;
  for (const auto& w : kind_words) {
    // The set allows one hit per kind, so overlapping words do not add up: a name with
    // "martingale" scores 3.5 once, although "martin" matches too. The insert runs only after a
    // match.
    if (contains(ea, w.word) && named.insert(w.kind).second) {
      score[w.kind] += w.weight;
      out.evidence.push_back("EA 名称“" + shorten(src.ea_name, 60) + "”含有“" + std::string(w.word) + "”");
    }
  }

  if (const auto& tr = src.trades) {
    // Averages over fewer than ten trades are not used as evidence.
    if (tr->average_holding_minutes && tr->trades >= 10) {
      double h = *tr->average_holding_minutes;
      if (h < 15) {
        score[Kind::scalping] += 3;
        out.evidence.push_back("交易日志中平均持仓仅 " + format_number(h, 1) + " 分钟");
      } else if (h < 60) {
        score[Kind::scalping] += 1;
      } else if (h > 24 * 60) {
        score[Kind::trend_following] += 1.5;
        out.evidence.push_back("交易日志中平均持仓 " + format_number(h / 60 / 24, 1) + " 天，属于波段持仓");
      }
    }
    // The value is a share from 0 to 1, so 0.3 means that 30% of the trades after a loss were
    // larger. The weight of 4 is above that of any single input, as observed behaviour counts more
    // than a name.
    if (tr->volume_up_after_loss && *tr->volume_up_after_loss >= 0.3 && tr->losses >= 3) {
      score[Kind::martingale] += 4;
      out.evidence.push_back("亏损后的下一笔交易有 " + percent_text(*tr->volume_up_after_loss) + "% 放大了手数");
    }
    if (tr->max_open_together >= 4) {
      score[Kind::grid] += 2.5;
      out.evidence.push_back("同一时间最多有 " + std::to_string(tr->max_open_together) + " 笔持仓");
    }
    if (tr->both_directions_together) {
      score[Kind::hedging] += 2;
      out.evidence.push_back("同一品种的多单和空单曾同时持有");
    }
    if (tr->trades >= 10) {
      double wr = tr->win_rate(), aw = tr->average_win(), al = tr->average_loss();
      // The win rate is in percent. Example: 80% wins with an average win of 10 and loss of 25
      // points to mean reversion, while 40% wins with 20 against 10 points to trend following. The
      // tests for aw > 0 and al > 0 also protect the divisions in the texts.
      if (wr >= 65 && al > 2 * aw && aw > 0) {
        score[Kind::mean_reversion] += 1.5;
        out.evidence.push_back("胜率 " + format_number(wr, 1) + "% 但平均亏损是平均盈利的 " +
                               format_number(al / aw, 1) + " 倍");
      } else if (wr <= 45 && aw > 1.8 * al && al > 0) {
        score[Kind::trend_following] += 2;
        out.evidence.push_back("胜率 " + format_number(wr, 1) + "%，平均盈利是平均亏损的 " + format_number(aw / al, 1) +
                               " 倍");
      }
    }
  }

  std::vector<std::pair<Kind, double>> ranked(score.begin(), score.end());
  // The scores leave the map in enum order and the sort is stable, so equal scores keep that order
  // and results are repeatable.
  std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.second > b.second; });
  double s1 = ranked.empty() ? 0 : ranked[0].second;
  double s2 = ranked.size() > 1 ? ranked[1].second : 0;
  if (s1 <= 0) {
    out.kind = Kind::unclassified;
    out.confidence = src.inputs.empty() && !src.trades ? 0.1 : 0.2;
  } else {
    out.kind = ranked[0].first;
    // Grid and martingale often come together; the multiplier decides for martingale.
    double margin = s1 / (s1 + s2 + 1.0);
    // Full strength needs a score of 4, so one weak hint cannot give high confidence just because
    // it has no rival.
    double strength = std::min(1.0, s1 / 4.0);
    // For the two averages this is 0.3 + 0.6 * 0.8 * 1 = 0.78, or 0.83 with trade data. The cap of
    // 0.92 leaves room for doubt.
    out.confidence = std::min(0.92, 0.3 + 0.6 * margin * strength + (src.trades ? 0.05 : 0.0));
  }
  out.confidence = std::round(out.confidence * 100) / 100;

  // Description.
  std::string ea_name = src.ea_name.empty() ? "该 EA" : shorten(src.ea_name, 80);
  std::vector<std::string> sources;
  if (!src.inputs.empty()) sources.push_back(std::to_string(src.inputs.size()) + " 个输入参数");
  if (src.trades) sources.push_back(std::to_string(src.trades->trades) + " 笔交易记录");
  if (src.image) sources.push_back("1 张K线截图");
  std::string basis = sources.empty() ? "没有可分析的数据" : "分析了 " + join(sources, "、");
  if (out.kind == Kind::unclassified) {
    out.description = basis + "，未能从参数名称、注释" + std::string(src.trades ? "和交易记录" : "") +
                      "中识别出明确的策略类型。请补充参数注释、上传交易日志，或配置 AI 服务以获得更准确的判断。";
  } else {
    out.description = basis + "，" + ea_name + " 最可能是一个" + std::string(kind_label(out.kind)) + "策略（置信度 " +
                      percent_text(out.confidence) + "%）。" + std::string(info(out.kind).summary);
    if (!out.evidence.empty()) out.description += "判断依据：" + join(out.evidence, "；") + "。";
    // A runner-up with at least 60% of the top score is mentioned too, for example 2.4 against 4.
    if (ranked.size() > 1 && s2 >= 0.6 * s1) {
      out.description += "同时也具有" + std::string(kind_label(ranked[1].first)) + "策略的特征。";
    }
  }
  if (src.image && !src.trades && src.inputs.empty()) {
    out.description += "规则分析无法识别截图中的K线形态，只读取了图片信息；识别图表需要配置 AI 服务。";
  }
  if (src.trade_log_given && !src.trades) out.description += "交易日志中没有读到带盈亏的成交记录。";

  // Risks.
  auto add_risk = [&](std::string text) {
    if (std::find(out.risks.begin(), out.risks.end(), text) == out.risks.end()) out.risks.push_back(std::move(text));
  };
  // The inputs count besides the winning kind, so a strategy classified as trend following still
  // gets the martingale warning if it has an active multiplier. Both flags are used again for the
  // suggestions.
  bool is_martingale = out.kind == Kind::martingale || first_with(src.inputs, {Role::multiplier});
  bool is_grid = out.kind == Kind::grid || first_with(src.inputs, {Role::grid_step});
  if (is_martingale) add_risk("亏损后按倍数加仓，连续亏损时仓位呈指数增长，可能在一次行情中爆仓");
  if (is_grid) add_risk("单边行情中网格持仓不断累积，浮动亏损可能远超预期");
  switch (out.kind) {
    case Kind::trend_following:
      add_risk("震荡行情中容易出现连续的假信号和小额止损");
      break;
    case Kind::mean_reversion:
      add_risk("强趋势行情中逆势入场，亏损可能持续扩大");
      break;
    case Kind::breakout:
      add_risk("假突破会造成频繁止损，收益依赖少数大行情");
      break;
    case Kind::scalping:
      add_risk("对点差、滑点和执行速度非常敏感，实盘表现可能明显差于回测");
      break;
    case Kind::hedging:
      add_risk("多空同时持仓会累积隔夜利息和保证金占用，锁仓后解锁时机难以把握");
      break;
    default:
      break;
  }
  const Input* sl = first_with(src.inputs, {Role::stop_loss});
  const Input* tp = first_with(src.inputs, {Role::take_profit});
  // Without any inputs nothing can be said about a stop, so no warning is given. first_with skips
  // switched-off inputs, so a stop that is off is reported as absent.
  if (!src.inputs.empty() && (!sl || (sl->number && *sl->number <= 0))) {
    add_risk(sl ? "止损参数 " + sl->name + " 为 0（未启用），单笔亏损没有上限"
                : "参数中没有止损设置，单笔亏损没有上限");
  }
  // Warns when the target is less than half the stop: 40 against 100 does, 50 against 100 does
  // not.
  if (sl && tp && sl->number && tp->number && *sl->number > 0 && *tp->number > 0 && *tp->number < *sl->number * 0.5) {
    add_risk("止盈（" + tp->value + "）明显小于止损（" + sl->value + "），需要很高的胜率才能盈利");
  }
  if (const Input* m = first_with(src.inputs, {Role::multiplier}); m && m->number && *m->number >= 1.8) {
    add_risk("加仓倍数 " + m->name + " = " + m->value + " 偏高，几次连续亏损后手数会急剧放大");
  }
  if (const Input* r = first_with(src.inputs, {Role::risk_percent});
      r && r->number && *r->number > 5 && *r->number <= 100) {
    add_risk("单笔风险比例 " + r->name + " = " + r->value + "% 偏高");
  }
  if (const auto& tr = src.trades) {
    if (tr->trades >= 10 && tr->net_profit < 0)
      add_risk("交易日志整体亏损（净值 " + format_number(tr->net_profit, 2) + "）");
    if (auto pf = tr->profit_factor(); pf && *pf < 1.2 && tr->trades >= 10) {
      add_risk("盈利因子仅 " + format_number(*pf, 2) + "，扣除交易成本后优势很小");
    }
  }
  // Keeps the list of risks from being empty; it must stay after all other add_risk calls.
  if (out.risks.empty()) add_risk("回测结果可能存在过拟合，需要用样本外数据验证");

  // Suggestions and ranges.
  std::vector<std::string> optimisable;
  for (const auto& in : src.inputs) {
    if (auto range = suggested_range(in)) {
      out.suggested_ranges[in.name] = *range;
      // Every range is stored, but inputs without a recognised role enter the text only while
      // fewer than five names are listed, so they do not crowd out the known ones.
      if (in.role != Role::none || optimisable.size() < 5) optimisable.push_back(in.name);
    }
  }
  if (!optimisable.empty()) {
    std::vector<std::string> shown(optimisable.begin(),
                                   optimisable.begin() + std::min<std::size_t>(optimisable.size(), 6));
    out.suggestions.push_back("优先优化信号和风控参数：" + join(shown, "、") + "（建议范围见 suggested_ranges）");
  }
  // These roles also get nothing from suggested_range, so the advice to keep them fixed agrees
  // with the ranges.
  if (auto lots = names_with(src.inputs, {Role::volume, Role::risk_percent}); !lots.empty()) {
    out.suggestions.push_back("手数或风险参数（" + join(lots, "、") +
                              "）不要参与优化：它们只会同时放大收益和回撤，让搜索偏向高风险组合，应先固定");
  }
  if (is_martingale) out.suggestions.push_back("把加仓倍数限制在 1.1–1.5 之间，并设置最大加仓次数和账户级止损");
  if (is_grid) out.suggestions.push_back("网格间距应参考品种的 ATR 波动设定，并限制最大单数和总浮亏");
  if (!src.inputs.empty() && (!sl || (sl->number && *sl->number <= 0))) {
    out.suggestions.push_back("启用止损（或增加止损参数）并把它纳入优化范围");
  }
  switch (out.kind) {
    case Kind::trend_following:
      out.suggestions.push_back("增加趋势强度过滤（如 ADX 或更长周期均线），减少震荡行情中的假信号");
      break;
    case Kind::mean_reversion:
      out.suggestions.push_back("增加趋势过滤，避免在强趋势中逆势开仓");
      break;
    case Kind::breakout:
      out.suggestions.push_back("加入波动率或交易时段过滤，降低假突破的影响");
      break;
    case Kind::scalping:
      out.suggestions.push_back("回测使用真实点差和滑点，并设置最大点差限制");
      break;
    default:
      break;
  }
  // Counts all inputs with a numeric value, including switched-off ones and those without a
  // suggested range.
  std::size_t numeric =
      std::count_if(src.inputs.begin(), src.inputs.end(), [](const Input& in) { return in.number.has_value(); });
  if (numeric > 8) {
    out.suggestions.push_back("数值参数较多（" + std::to_string(numeric) +
                              " 个），建议每次只优化 3–5 个关键参数，其余固定，以缩小搜索空间并减少过拟合");
  }
  out.suggestions.push_back("用最后约 25% 的时间段做样本外验证，只保留样本内外都稳定的参数组合");
  return out;
}

// strategy_type carries the Chinese label for display, strategy_kind the fixed English id for
// programs.
json to_json(const StrategyAnalysis& a) {
  json j = json::object();
  j["strategy_type"] = kind_label(a.kind);
  j["strategy_kind"] = kind_id(a.kind);
  j["confidence"] = a.confidence;
  j["strategy_description"] = a.description;
  j["risk_characteristics"] = a.risks;
  j["optimization_suggestions"] = a.suggestions;
  j["suggested_ranges"] = a.suggested_ranges;
  j["evidence"] = a.evidence;
  return j;
}

}  // namespace quorvex::cloud::analysis::detail
