// Backtest results: parameter suggestions within the ranges, a summary analysis and ratings.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "cloud/analysis/rules.hpp"
#include "cloud/analysis/text.hpp"

namespace quorvex::cloud::analysis::detail {
namespace {

// Turns a list of backtest results into three kinds of reply: new parameter values, a written
// analysis and a scored rating. For the first two, summarise() reduces the results to means and
// flags, which drive the diagnosis text and the way direction() moves an input inside its range.
// The rating works apart from that: rate() scores each result from its own metrics and
// rate_backtests() picks and ranks them. Numbers are read through field(), which tries its keys in
// order and passes over a value that gives no number, so a missing metric stays empty instead of
// counting as zero.
std::optional<double> field(const json& result, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = result.find(k);
    if (it != result.end()) {
      if (auto v = number_of(*it)) return v;
    }
  }
  return std::nullopt;
}

// An empty optional means that no result carried the metric, which differs from a mean of 0. The
// flags stay false in that case, so a missing metric never triggers advice.
struct Summary {
  std::size_t count = 0;
  std::optional<double> best_profit, mean_profit, mean_drawdown, max_drawdown, mean_win_rate, mean_trades;
  double profitable_share = 0;
  bool losing = false, high_drawdown = false, few_trades = false, low_win_rate = false, good = false;
};

// Adds up each metric with its own counter, because a result may carry some metrics and lack
// others. Three results of which two have a profit give count 3 but a mean over 2. Entries that
// are not objects are left out of the count, and input that is not an array gives the empty
// summary.
Summary summarise(const json& results) {
  Summary s;
  double profit = 0, dd = 0, win = 0, trades = 0;
  std::size_t np = 0, nd = 0, nw = 0, nt = 0, profitable = 0;
  if (results.is_array()) {
    for (const auto& r : results) {
      if (!r.is_object()) continue;
      ++s.count;
      if (auto p = field(r, {"profit"})) {
        profit += *p;
        ++np;
        profitable += *p > 0 ? 1 : 0;
        s.best_profit = s.best_profit ? std::max(*s.best_profit, *p) : *p;
      }
      if (auto d = field(r, {"drawdown", "max_drawdown", "drawdown_percent"})) {
        dd += *d;
        ++nd;
        s.max_drawdown = s.max_drawdown ? std::max(*s.max_drawdown, *d) : *d;
      }
      if (auto w = field(r, {"win_rate"})) win += *w, ++nw;
      if (auto t = field(r, {"total_trades"})) trades += *t, ++nt;
    }
  }
  // The comma joins both assignments under this one condition, so neither division runs with np at
  // 0.
  if (np)
    s.mean_profit = profit / static_cast<double>(np),
    s.profitable_share = static_cast<double>(profitable) / static_cast<double>(np);
  if (nd) s.mean_drawdown = dd / static_cast<double>(nd);
  if (nw) s.mean_win_rate = win / static_cast<double>(nw);
  if (nt) s.mean_trades = trades / static_cast<double>(nt);
  // Both conditions must hold: with profits of -100, 20 and 30 the mean is negative, but two of
  // three are profitable, so the flag stays off.
  s.losing = s.mean_profit && *s.mean_profit <= 0 && s.profitable_share < 0.5;
  s.high_drawdown = s.mean_drawdown && *s.mean_drawdown > 25;
  s.few_trades = s.mean_trades && *s.mean_trades < 30;
  s.low_win_rate = s.mean_win_rate && *s.mean_win_rate < 40;
  // A share from 0.5 up to but not including 0.6 sets neither losing nor good. Missing drawdown
  // figures do not prevent good, since high_drawdown is then false.
  s.good = np > 0 && s.profitable_share >= 0.6 && !s.high_drawdown && !s.losing;
  return s;
}

std::string money(double v) { return format_number(v, 2); }

// Adds a part only for a metric that is present, and drops the brackets when there is none. The
// profitable share depends on mean_profit because its plain 0 cannot tell "no data" from "no
// winners".
std::string summary_sentence(const Summary& s) {
  std::vector<std::string> parts;
  if (s.mean_profit) parts.push_back("平均收益 " + money(*s.mean_profit));
  if (s.best_profit) parts.push_back("最佳收益 " + money(*s.best_profit));
  if (s.mean_profit) parts.push_back("盈利占比 " + percent_text(s.profitable_share) + "%");
  if (s.mean_drawdown) parts.push_back("平均回撤 " + format_number(*s.mean_drawdown, 2) + "%");
  if (s.mean_win_rate) parts.push_back("平均胜率 " + format_number(*s.mean_win_rate, 1) + "%");
  if (s.mean_trades) parts.push_back("平均交易 " + format_number(*s.mean_trades, 0) + " 笔");
  std::string text = "基于最近 " + std::to_string(s.count) + " 次回测";
  if (!parts.empty()) {
    text += "（";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "，" : "") + parts[i];
    text += "）";
  }
  return text;
}

// Several flags can hold at once and each adds its own line. The list is never empty: no results
// give a single hint, and results without a flag get the neutral line at the end.
std::vector<std::string> diagnosis(const Summary& s) {
  std::vector<std::string> d;
  if (s.count == 0) return {"还没有回测结果，建议先完成一轮优化再分析；下面的取值取自当前参数或范围中点"};
  if (s.losing) d.emplace_back("多数组合亏损，当前参数区域没有明显优势，需要扩大探索范围");
  if (s.high_drawdown) d.emplace_back("平均回撤超过 25%，风险偏高，应收紧止损、降低仓位或加仓强度");
  if (s.few_trades) d.emplace_back("平均交易次数少于 30 笔，统计意义不足，应放宽入场条件或延长回测区间");
  if (s.low_win_rate) d.emplace_back("平均胜率低于 40%，入场信号噪声较多，可加长指标周期或拉近止盈");
  if (s.good) d.emplace_back("多数组合盈利且回撤可控，当前参数区域表现稳定，适合小步微调");
  if (d.empty()) d.emplace_back("结果好坏参半，建议围绕当前参数做小范围调整并观察稳定性");
  return d;
}

// The allowed values of one input: either a list of texts or a numeric grid that starts at min.
// For a list the numeric fields keep their defaults and are not used.
struct Range {
  bool is_list = false;
  std::vector<std::string> values;  // list ranges
  double min = 1, max = 100, step = 1;
  int decimals = 0;
};

// An array becomes a list range, without the entries that have no text form. Anything else is read
// as {min, max, step}, where a missing or non-numeric member falls back to 1, 100 and 1.
Range range_of(const json& r) {
  Range range;
  if (r.is_array()) {
    range.is_list = true;
    for (const auto& v : r) {
      if (auto t = value_text(v)) range.values.push_back(*t);
    }
    return range;
  }
  auto num = [&](const char* key, double fallback) {
    auto it = r.find(key);
    return it != r.end() && it->is_number() ? it->get<double>() : fallback;
  };
  range.min = num("min", 1), range.max = num("max", 100), range.step = num("step", 1);
  // The ends are put in order first, because the fallback step below and the clamp in snap() need
  // min <= max.
  if (range.min > range.max) std::swap(range.min, range.max);
  // The negated test also catches NaN. A range of 0 to 50 with step 0 gets step 5, and equal ends
  // get step 1, so later divisions by step never meet zero.
  if (!(range.step > 0)) range.step = range.max > range.min ? (range.max - range.min) / 10 : 1;
  range.decimals = std::max({decimals_of(range.min), decimals_of(range.max), decimals_of(range.step)});
  return range;
}

// Moves a value to the nearest grid point counted from min, then keeps it inside the range. With
// min 1, max 10 and step 2, the value 10 rounds to 11, which is past the end, so the last grid
// point 9 is taken. Values below min end at min.
double snap(const Range& r, double v) {
  double k = std::round((v - r.min) / r.step);
  double snapped = r.min + k * r.step;
  // The 1e-9 absorbs floating-point error: 0.3 / 0.1 comes out just under 3, and a bare floor
  // would lose the last step.
  if (snapped > r.max + 1e-9) snapped = r.min + std::floor((r.max - r.min) / r.step + 1e-9) * r.step;
  return std::clamp(snapped, r.min, r.max);
}

// The direction (-1, 0, +1) in which an input should move, and why.
std::pair<int, std::string> direction(Role role, const Summary& s) {
  if (s.count == 0) return {0, ""};
  // The order of the tests inside a case is the priority, as the first flag that holds decides.
  // With both high drawdown and a low win rate, a stop loss is tightened, not widened.
  switch (role) {
    case Role::stop_loss:
      if (s.high_drawdown) return {-1, "收紧止损以降低回撤"};
      if (s.low_win_rate) return {+1, "放宽止损，减少被噪声扫损"};
      break;
    case Role::take_profit:
      if (s.low_win_rate) return {-1, "拉近止盈以提高胜率"};
      if (s.losing) return {+1, "放大止盈以提高盈亏比"};
      break;
    // These roles share one rule: they all scale exposure, so they only ever go down here.
    case Role::volume:
    case Role::risk_percent:
    case Role::multiplier:
    case Role::max_orders:
      if (s.high_drawdown || s.losing) return {-1, "降低仓位和加仓强度以控制回撤"};
      break;
    case Role::grid_step:
      if (s.high_drawdown) return {+1, "加大网格间距，减少单边行情中的持仓堆积"};
      break;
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
      // Too few trades outranks the noise filter, so a period is shortened even when the win rate
      // is low as well.
      if (s.few_trades) return {-1, "缩短周期以产生更多交易信号"};
      if (s.low_win_rate || s.losing) return {+1, "加长周期以过滤噪声信号"};
      break;
    // The two thresholds mirror each other: more signals means raising the oversold level but
    // lowering the overbought one.
    case Role::oversold:
      if (s.few_trades) return {+1, "放宽超卖阈值以增加信号"};
      if (s.low_win_rate) return {-1, "收紧超卖阈值，只做更极端的回归"};
      break;
    case Role::overbought:
      if (s.few_trades) return {-1, "放宽超买阈值以增加信号"};
      if (s.low_win_rate) return {+1, "收紧超买阈值，只做更极端的回归"};
      break;
    case Role::bands_deviation:
      if (s.few_trades) return {-1, "缩小通道宽度以增加信号"};
      if (s.low_win_rate) return {+1, "加大通道宽度，只做更极端的偏离"};
      break;
    case Role::trailing:
      if (s.low_win_rate) return {+1, "放宽移动止损，给盈利单更多空间"};
      break;
    default:
      break;
  }
  return {0, ""};
}

}  // namespace

// Starts from the current values, then overrides each name that has a range, so inputs without a
// range pass through unchanged. Only inputs with a range can appear in changes.
json suggest_parameters(const json& current, const json& ranges, const json& results, std::string_view strategy_type) {
  Summary s = summarise(results);
  json changes = json::array();
  // Built by name in hash maps and turned into the reply's object once: looked up member by
  // member, 5000 inputs took a second.
  std::vector<std::pair<std::string, std::string>> suggested_list;
  std::unordered_map<std::string, std::size_t> suggested_at;
  // The first call for a name fixes its place in the list and a later call replaces the value
  // there, so a ranged input keeps the position it had in current.
  auto suggest = [&](const std::string& name, std::string value) {
    auto [at, added] = suggested_at.try_emplace(name, suggested_list.size());
    if (added)
      suggested_list.emplace_back(name, std::move(value));
    else
      suggested_list[at->second].second = std::move(value);
  };
  // Holds views of the keys and pointers to the values inside current, so that object must not
  // change while this map is in use.
  std::unordered_map<std::string_view, const json*> current_of;

  if (current.is_object()) {
    for (auto it = current.begin(); it != current.end(); ++it) {
      current_of.emplace(it.key(), &*it);
      if (auto t = value_text(*it)) suggest(it.key(), *t);
    }
  }
  if (ranges.is_object()) {
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {
      const std::string& name = it.key();
      Range r = range_of(*it);
      std::optional<std::string> now;
      if (auto c = current_of.find(name); c != current_of.end()) now = value_text(*c->second);
      Role role = classify_input(name, "");
      auto [dir, reason] = direction(role, s);
      // With losing results, an input of unknown role is moved up just to try another area. An
      // input with a known role but no rule that applies stays where it is.
      if (s.losing && dir == 0 && role == Role::none) dir = +1, reason = "在范围内换一个区域探索";
      std::string chosen;
      if (r.is_list) {
        // An empty list offers nothing to choose from: a current value is kept, no change is
        // recorded, and a name without a current value gets no suggestion from here.
        if (r.values.empty()) {
          if (now) suggest(name, *now);
          continue;
        }
        // The current value is looked up by its text. If it is absent, the middle entry is taken
        // and the direction is ignored. For the list 5, 10, 20 that is index 1, the value 10.
        auto at = now ? std::find(r.values.begin(), r.values.end(), *now) : r.values.end();
        std::ptrdiff_t index = at == r.values.end() ? static_cast<std::ptrdiff_t>(r.values.size() / 2)
                                                    : std::distance(r.values.begin(), at);
        if (at != r.values.end()) {
          // Moves one place at most and stops at the ends: from 10 in the list 5, 10, 20 a
          // direction of +1 gives 20, and from 20 it stays at 20.
          index = std::clamp<std::ptrdiff_t>(index + dir, 0, static_cast<std::ptrdiff_t>(r.values.size()) - 1);
        }
        chosen = r.values[static_cast<std::size_t>(index)];
      } else {
        std::optional<double> value = now ? number_of_text(*now) : std::nullopt;
        // A missing or non-numeric current value is replaced by the midpoint. Unlike in the list
        // case, the direction is still applied to it.
        double base = value ? *value : r.min + (r.max - r.min) / 2;
        double steps_in_range = std::floor((r.max - r.min) / r.step + 1e-9);
        // The move is a tenth of the grid steps, or a fifth when losing, and at least one step. A
        // range of 0 to 100 with step 5 has 20 steps, so 50 with direction -1 becomes 40, or 30
        // when losing.
        double k = std::max(1.0, std::round(steps_in_range * (s.losing ? 0.2 : 0.1)));
        double v = snap(r, base + dir * k * r.step);
        chosen = format_number(v, r.decimals);
      }
      // With direction 0 a change can still arise, since snap() moves a value that lies off the
      // grid or outside the range.
      if (!now || *now != chosen) {
        json change = json::object();
        change["name"] = name;
        change["from"] = now ? json(*now) : json(nullptr);
        change["to"] = chosen;
        // An empty reason means that no flag asked for a move, so the text names the alignment or
        // the missing value instead.
        change["reason"] = reason.empty() ? (now ? "对齐到优化范围的步长" : "当前没有取值，使用范围中点") : reason;
        changes.push_back(std::move(change));
      }
      suggest(name, chosen);
    }
  }
  json suggested = json::object();
  // The texts are moved out here, so suggested_list must not be read after this loop.
  for (auto& [name, value] : suggested_list) append_member(suggested, std::move(name), std::move(value));

  std::string analysis = summary_sentence(s) + "：\n";
  for (const auto& d : diagnosis(s)) analysis += "- " + d + "\n";
  if (!strategy_type.empty()) analysis += "策略：" + shorten(strategy_type, 80) + "\n";
  if (changes.empty()) {
    analysis += "建议保持当前参数取值，再用样本外区间验证其稳定性。";
  } else {
    analysis += "建议调整：\n";
    for (const auto& c : changes) {
      analysis += "- " + c["name"].get<std::string>() + "：" +
                  (c["from"].is_null() ? std::string("（无）") : c["from"].get<std::string>()) + " → " +
                  c["to"].get<std::string>() + "（" + c["reason"].get<std::string>() + "）\n";
    }
    analysis += "调整后请重新回测，并与当前最佳结果比较收益与回撤。";
  }
  // Confidence grows by 0.04 for each result up to ten. Five results give 0.5, or 0.6 when good,
  // and ten or more good ones give 0.8.
  double confidence =
      s.count == 0
          ? 0.2
          : std::min(0.85, 0.3 + 0.04 * static_cast<double>(std::min<std::size_t>(s.count, 10)) + (s.good ? 0.1 : 0.0));

  json data = json::object();
  data["suggested_parameters"] = suggested;
  data["analysis"] = analysis;
  data["changes"] = changes;
  data["confidence"] = std::round(confidence * 100) / 100;
  return data;
}

// Describes the results without proposing values. Of the parameters only their number reaches the
// text.
json analyze_results(const json& results, const json& parameters, std::string_view strategy_type) {
  Summary s = summarise(results);
  std::vector<std::string> suggestions;
  if (s.count == 0) {
    suggestions.emplace_back("先完成至少一轮优化（建议 10 代以上），再根据结果分析参数");
  } else {
    if (s.losing) suggestions.emplace_back("当前参数区域整体亏损：扩大参数范围，或检查策略在该品种和周期上是否适用");
    if (s.high_drawdown) suggestions.emplace_back("回撤偏高：收紧止损、降低手数，或加入账户级回撤保护");
    if (s.few_trades) suggestions.emplace_back("交易次数少：延长回测区间或放宽入场条件，让结果更有统计意义");
    if (s.low_win_rate) suggestions.emplace_back("胜率偏低：加入趋势或波动过滤，减少噪声信号");
    if (s.good) suggestions.emplace_back("结果稳定：固定当前最佳参数，用样本外区间和不同品种验证");
    // Added whenever there are results, so this list is never empty, even when no flag is set.
    suggestions.emplace_back("把最佳参数与相邻参数的结果比较：收益随参数平滑变化的区域比单个高点更可靠");
  }
  std::string analysis = summary_sentence(s) + "。";
  for (const auto& d : diagnosis(s)) analysis += d + "。";
  if (!strategy_type.empty()) analysis = "策略 " + shorten(strategy_type, 80) + "：" + analysis;
  if (parameters.is_object() && !parameters.empty()) {
    analysis += "当前参数共 " + std::to_string(parameters.size()) + " 个。";
  }
  json summary = json::object();
  summary["count"] = s.count;
  summary["best_profit"] = s.best_profit ? json(*s.best_profit) : json(nullptr);
  // Going through text rounds the mean to two decimals, while best_profit above is passed on
  // unrounded.
  summary["mean_profit"] = s.mean_profit ? json(std::stod(format_number(*s.mean_profit, 2))) : json(nullptr);
  summary["mean_drawdown"] = s.mean_drawdown ? json(std::stod(format_number(*s.mean_drawdown, 2))) : json(nullptr);
  summary["mean_win_rate"] = s.mean_win_rate ? json(std::stod(format_number(*s.mean_win_rate, 2))) : json(nullptr);
  // This is 0, not null, when no result has a profit; mean_profit being null tells the two cases
  // apart.
  summary["profitable_share"] = std::stod(format_number(s.profitable_share, 3));
  json data = json::object();
  data["analysis"] = analysis;
  data["summary"] = summary;
  data["suggestions"] = suggestions;
  return data;
}

namespace {
struct Rating {
  double score = 0;
  std::vector<std::string> strengths, weaknesses;
};

// Scores a result as the weighted share of the points it could earn. A missing metric leaves both
// sums alone, so it does not lower the score. A positive profit with a profit factor of 1.6 earns
// 10 + 22.5 of 40, which rounds to 81.
Rating rate(const json& r) {
  Rating out;
  double earned = 0, possible = 0;
  // The two texts are built by the caller before the value is checked, which is why the calls
  // below use value_or(0); for a missing metric both are dropped. Points between 0.3 and 0.7 add
  // no remark: a profit factor of 1.3 earns 0.5 and is listed on neither side.
  auto grade = [&](std::optional<double> v, double weight, auto points, std::string good, std::string bad) {
    if (!v) return;
    possible += weight;
    double p = points(*v);
    earned += p * weight;
    if (p >= 0.7)
      out.strengths.push_back(std::move(good));
    else if (p <= 0.3)
      out.weaknesses.push_back(std::move(bad));
  };
  auto profit = field(r, {"profit"});
  grade(
      profit, 10, [](double v) { return v > 0 ? 1.0 : 0.0; }, "净收益为正", "净收益为负");
  auto pf = field(r, {"profit_factor"});
  grade(
      pf, 30,
      [](double v) {
        return v >= 2 ? 1.0 : v >= 1.5 ? 0.75 : v >= 1.2 ? 0.5 : v >= 1 ? 0.2 : 0.0;
      },
      "盈利因子 " + format_number(pf.value_or(0), 2) + "，盈利能力强",
      "盈利因子 " + format_number(pf.value_or(0), 2) + "，盈利能力弱");
  auto dd = field(r, {"max_drawdown", "drawdown", "drawdown_percent"});
  // Lower is better here, so the tests run upward. Exactly 20 still earns 0.7 and counts as a
  // strength.
  grade(
      dd, 25,
      [](double v) {
        return v <= 10 ? 1.0 : v <= 20 ? 0.7 : v <= 30 ? 0.4 : v <= 50 ? 0.15 : 0.0;
      },
      "最大回撤 " + format_number(dd.value_or(0), 2) + "%，风险可控",
      "最大回撤 " + format_number(dd.value_or(0), 2) + "%，风险偏高");
  auto sharpe = field(r, {"sharpe_ratio"});
  grade(
      sharpe, 20,
      [](double v) {
        return v >= 2 ? 1.0 : v >= 1 ? 0.7 : v >= 0.5 ? 0.4 : v > 0 ? 0.15 : 0.0;
      },
      "夏普比率 " + format_number(sharpe.value_or(0), 2) + "，收益稳定",
      "夏普比率 " + format_number(sharpe.value_or(0), 2) + "，收益波动大");
  auto trades = field(r, {"total_trades"});
  grade(
      trades, 15, [](double v) { return v >= 100  ? 1.0
                                        : v >= 30 ? 0.65
                                        : v >= 10 ? 0.25
                                                  : 0.0; },
      format_number(trades.value_or(0), 0) + " 笔交易，样本充足",
      "仅 " + format_number(trades.value_or(0), 0) + " 笔交易，样本不足");
  // A result with no known metric has possible at 0 and scores 0 instead of dividing by zero.
  out.score = possible > 0 ? std::round(100 * earned / possible) : 0;
  return out;
}

// The lower bounds are inclusive: 75 is excellent and 74 is good.
std::string rating_of(double score) {
  return score >= 75 ? "excellent" : score >= 55 ? "good" : score >= 35 ? "fair" : "poor";
}
std::string_view rating_label(std::string_view rating) {
  return rating == "excellent" ? "优秀" : rating == "good" ? "良好" : rating == "fair" ? "一般" : "较差";
}
}  // namespace

// Expects an array, as entries are read by index. An entry that is not an object still gets a
// rating with score 0, so positions in ratings match those in the input.
json rate_backtests(const json& results) {
  json data = json::object();
  json ranking = json::array();
  std::size_t best = 0;
  std::vector<Rating> ratings;
  for (std::size_t i = 0; i < results.size(); ++i) {
    ratings.push_back(rate(results[i]));
    // The strict comparison keeps the earliest result on a tie. The new rating is pushed first, so
    // ratings[best] exists even in the first round.
    if (ratings.back().score > ratings[best].score) best = i;
  }
  if (ratings.empty()) {
    data["rating"] = "poor";
    data["score"] = 0;
    data["strengths"] = json::array();
    data["weaknesses"] = json::array({"没有可评估的回测结果"});
    data["analysis"] = "没有可评估的回测结果。";
    return data;
  }
  // A reference into the vector, so ratings must not grow from here on.
  const Rating& top = ratings[best];
  std::string rating = rating_of(top.score);
  data["rating"] = rating;
  data["score"] = static_cast<int>(top.score);
  data["strengths"] = top.strengths;
  data["weaknesses"] = top.weaknesses;
  // The text counts results from 1, while index in the ranking counts from 0.
  std::string analysis =
      (ratings.size() > 1 ? "最佳结果（第 " + std::to_string(best + 1) + " 个）" : std::string("该回测结果")) +
      "评分 " + format_number(top.score, 0) + "/100，评级" + std::string(rating_label(rating)) + "。";
  if (!top.strengths.empty()) {
    analysis += "优势：";
    for (std::size_t i = 0; i < top.strengths.size(); ++i) analysis += (i ? "；" : "") + top.strengths[i];
    analysis += "。";
  }
  if (!top.weaknesses.empty()) {
    analysis += "不足：";
    for (std::size_t i = 0; i < top.weaknesses.size(); ++i) analysis += (i ? "；" : "") + top.weaknesses[i];
    analysis += "。";
  }
  data["analysis"] = analysis;
  if (ratings.size() > 1) {
    std::vector<std::size_t> order(ratings.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort is stable, so equal scores keep their input order and the first entry is the same
    // result as best.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return ratings[a].score > ratings[b].score; });
    for (auto i : order) {
      json entry = json::object();
      entry["index"] = i;
      entry["score"] = static_cast<int>(ratings[i].score);
      entry["rating"] = rating_of(ratings[i].score);
      ranking.push_back(std::move(entry));
    }
    data["ranking"] = ranking;
  }
  return data;
}

}  // namespace quorvex::cloud::analysis::detail
