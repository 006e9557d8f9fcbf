// Templates (the built-in set, the user's own, the community market with forks), the
// backtest model list and the AI usage counters.
#include <sodium.h>

#include "cloud/api/records.hpp"
#include "cloud/api/services.hpp"
#include "cloud/api/usage.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;
using http::ok;
using http::ok_text;

namespace {

// One tunable input of a built-in strategy. The bounds and the step are doubles because some
// inputs move in fractions, such as Deviation from 1.5 to 3 by 0.1.
struct Range {
  const char* name;
  double min, max, step;
};

// One built-in template as compiled in. The list below fills it by position, so a new or moved
// field means editing every entry. The id has to begin with "builtin_": find_template,
// delete_template and fork_template tell a built-in from a stored template by that prefix alone.
struct Builtin {
  const char* id;
  const char* name;
  const char* category;
  const char* description;
  const char* ea_name;
  const char* symbol;
  const char* timeframe;
  const char* algorithm;
  int max_iterations, population;
  std::vector<Range> ranges;
  std::vector<const char*> tags;
};

// The categories, in the order the pages show them.
const char* const categories[] = {"趋势跟踪", "均值回归", "突破策略", "高频交易", "网格策略", "资金管理", "时段策略"};

// The list is built once, on the first call, and callers share it by reference. Its order is
// visible to users: builtin_rows keeps it, and the market falls back on it when two built-ins tie
// completely.
const std::vector<Builtin>& builtins() {
  static const std::vector<Builtin> list = {
      // Trend following
      {"builtin_ma_cross",
       "均线交叉趋势",
       "趋势跟踪",
       "快慢两条移动平均线交叉入场，适合中长线趋势行情。",
       "MovingAverageCross",
       "EURUSD",
       "H1",
       "genetic",
       200,
       40,
       {{"FastPeriod", 5, 30, 1},
        {"SlowPeriod", 30, 200, 5},
        {"StopLoss", 100, 800, 50},
        {"TakeProfit", 200, 2000, 100}},
       {"均线", "趋势", "中线"}},
      {"builtin_macd_trend",
       "MACD 趋势确认",
       "趋势跟踪",
       "MACD 柱线与信号线同向时顺势开仓，零轴过滤震荡。",
       "MACDTrend",
       "GBPUSD",
       "H4",
       "genetic",
       150,
       30,
       {{"FastEMA", 8, 16, 1}, {"SlowEMA", 20, 40, 2}, {"SignalSMA", 5, 12, 1}, {"TrailingStop", 100, 600, 50}},
       {"MACD", "趋势"}},
      {"builtin_adx_trend",
       "ADX 强趋势跟随",
       "趋势跟踪",
       "ADX 高于阈值且 +DI/-DI 方向一致时入场，只做强趋势。",
       "ADXTrend",
       "XAUUSD",
       "H1",
       "pso",
       150,
       30,
       {{"ADXPeriod", 10, 30, 2}, {"ADXThreshold", 18, 35, 1}, {"StopLoss", 200, 1500, 100}, {"RiskReward", 1, 4, 0.5}},
       {"ADX", "黄金", "趋势"}},
      // Mean reversion
      {"builtin_bollinger_revert",
       "布林带回归",
       "均值回归",
       "价格触及布林带外轨后反向开仓，回到中轨平仓。",
       "BollingerReversion",
       "EURUSD",
       "M30",
       "genetic",
       200,
       40,
       {{"BandsPeriod", 14, 40, 2}, {"Deviation", 1.5, 3, 0.1}, {"StopLoss", 100, 600, 50}},
       {"布林带", "震荡"}},
      {"builtin_rsi_revert",
       "RSI 超买超卖",
       "均值回归",
       "RSI 进入超买/超卖区后反转入场，适合区间震荡品种。",
       "RSIReversion",
       "AUDUSD",
       "H1",
       "genetic",
       150,
       30,
       {{"RSIPeriod", 7, 21, 1}, {"Overbought", 65, 85, 1}, {"Oversold", 15, 35, 1}, {"StopLoss", 100, 600, 50}},
       {"RSI", "震荡"}},
      {"builtin_zscore_revert",
       "Z 分数均值回归",
       "均值回归",
       "价格偏离均值的标准差倍数超过阈值时反向交易。",
       "ZScoreReversion",
       "EURGBP",
       "H1",
       "pso",
       120,
       30,
       {{"LookBack", 20, 120, 5}, {"EntryZ", 1.5, 3.5, 0.1}, {"ExitZ", 0, 1, 0.1}},
       {"统计", "震荡"}},
      // Breakout
      {"builtin_donchian_breakout",
       "唐奇安通道突破",
       "突破策略",
       "突破 N 根 K 线的最高/最低价入场，经典海龟思路。",
       "DonchianBreakout",
       "XAUUSD",
       "H4",
       "genetic",
       150,
       30,
       {{"EntryPeriod", 10, 60, 5}, {"ExitPeriod", 5, 30, 5}, {"ATRStopMultiplier", 1, 4, 0.5}},
       {"通道", "海龟", "突破"}},
      {"builtin_range_breakout",
       "盘整区间突破",
       "突破策略",
       "识别窄幅盘整区间，放量突破边界时顺势开仓。",
       "RangeBreakout",
       "GBPJPY",
       "H1",
       "genetic",
       150,
       30,
       {{"RangeBars", 8, 48, 4},
        {"MaxRangePoints", 200, 1200, 100},
        {"BreakoutBuffer", 10, 100, 10},
        {"TakeProfit", 200, 1500, 100}},
       {"区间", "突破"}},
      {"builtin_atr_breakout",
       "ATR 波动突破",
       "突破策略",
       "价格超过前收盘加 ATR 倍数时入场，随波动自适应。",
       "ATRBreakout",
       "USDJPY",
       "H1",
       "pso",
       120,
       30,
       {{"ATRPeriod", 7, 28, 1}, {"ATRMultiplier", 0.5, 3, 0.25}, {"StopLoss", 150, 1000, 50}},
       {"ATR", "突破"}},
      // High frequency
      {"builtin_scalper_ema",
       "EMA 剥头皮",
       "高频交易",
       "M1 上快速 EMA 方向配合点差过滤的短线剥头皮。",
       "EMAScalper",
       "EURUSD",
       "M1",
       "genetic",
       200,
       40,
       {{"EMAPeriod", 3, 20, 1}, {"TakeProfit", 5, 50, 5}, {"StopLoss", 10, 80, 5}, {"MaxSpread", 5, 30, 1}},
       {"剥头皮", "M1"}},
      {"builtin_tick_momentum",
       "报价动量",
       "高频交易",
       "统计最近若干报价的方向与幅度，动量足够时短线跟进。",
       "TickMomentum",
       "USDJPY",
       "M1",
       "pso",
       150,
       30,
       {{"TickWindow", 5, 50, 5}, {"MinMovePoints", 3, 30, 1}, {"HoldSeconds", 10, 300, 10}},
       {"动量", "短线"}},
      {"builtin_stoch_scalper",
       "随机指标快进快出",
       "高频交易",
       "M5 随机指标交叉配合趋势过滤，小止盈快速离场。",
       "StochScalper",
       "GBPUSD",
       "M5",
       "genetic",
       150,
       30,
       {{"KPeriod", 5, 14, 1}, {"DPeriod", 3, 5, 1}, {"TakeProfit", 10, 60, 5}, {"StopLoss", 15, 90, 5}},
       {"随机指标", "短线"}},
      // Grid
      {"builtin_fixed_grid",
       "固定间距网格",
       "网格策略",
       "在当前价上下按固定间距挂单，逐格获利，适合震荡市。",
       "FixedGrid",
       "EURCHF",
       "H1",
       "genetic",
       150,
       30,
       {{"GridStep", 50, 400, 25}, {"GridLevels", 3, 15, 1}, {"LotSize", 0.01, 0.1, 0.01}, {"TakeProfit", 50, 400, 25}},
       {"网格", "震荡"}},
      {"builtin_atr_grid",
       "ATR 自适应网格",
       "网格策略",
       "网格间距随 ATR 变化，波动大时放宽，降低被套风险。",
       "ATRGrid",
       "AUDNZD",
       "H1",
       "pso",
       120,
       30,
       {{"ATRPeriod", 10, 30, 2}, {"StepMultiplier", 0.5, 2.5, 0.25}, {"MaxOrders", 3, 12, 1}},
       {"网格", "ATR"}},
      {"builtin_martingale_grid",
       "限层加仓网格",
       "网格策略",
       "逆势按倍数加仓并设置最大层数与总亏损上限。",
       "CappedMartingaleGrid",
       "EURUSD",
       "H1",
       "genetic",
       150,
       30,
       {{"GridStep", 100, 500, 50},
        {"LotMultiplier", 1.1, 2, 0.1},
        {"MaxLevels", 2, 8, 1},
        {"MaxLossPercent", 5, 30, 5}},
       {"网格", "加仓", "高风险"}},
      // Money management
      {"builtin_fixed_risk",
       "固定风险比例",
       "资金管理",
       "每笔交易按账户资金的固定百分比计算手数，配合 ATR 止损。",
       "FixedRiskManager",
       "EURUSD",
       "H1",
       "genetic",
       120,
       30,
       {{"RiskPercent", 0.5, 3, 0.25}, {"ATRPeriod", 10, 30, 2}, {"ATRStopMultiplier", 1, 4, 0.5}},
       {"仓位", "风控"}},
      {"builtin_equity_curve",
       "权益曲线过滤",
       "资金管理",
       "权益低于其均线时减仓或暂停交易，回升后恢复。",
       "EquityCurveFilter",
       "GBPUSD",
       "H4",
       "pso",
       100,
       20,
       {{"EquityMAPeriod", 10, 60, 5}, {"ReduceFactor", 0.25, 1, 0.25}, {"MaxDailyLossPercent", 1, 6, 0.5}},
       {"权益", "风控"}},
      {"builtin_kelly_sizing",
       "凯利比例仓位",
       "资金管理",
       "依据近期胜率与盈亏比计算凯利比例，并按分数凯利限制。",
       "KellySizing",
       "XAUUSD",
       "H1",
       "genetic",
       120,
       30,
       {{"LookBackTrades", 20, 100, 10}, {"KellyFraction", 0.1, 0.5, 0.05}, {"MaxRiskPercent", 1, 5, 0.5}},
       {"凯利", "仓位"}},
      // Session
      {"builtin_london_open",
       "伦敦开盘突破",
       "时段策略",
       "亚洲盘区间在伦敦开盘后被突破时入场，收盘前平仓。",
       "LondonOpenBreakout",
       "GBPUSD",
       "M15",
       "genetic",
       150,
       30,
       {{"AsiaStartHour", 0, 3, 1}, {"AsiaEndHour", 5, 8, 1}, {"BreakoutBuffer", 5, 50, 5}, {"CloseHour", 15, 20, 1}},
       {"伦敦", "时段", "突破"}},
      {"builtin_ny_session",
       "纽约时段动量",
       "时段策略",
       "纽约开盘后一小时的方向作为当日偏向，顺势交易。",
       "NewYorkMomentum",
       "XAUUSD",
       "M30",
       "pso",
       120,
       30,
       {{"SessionStartHour", 12, 15, 1}, {"SignalMinutes", 30, 120, 15}, {"TakeProfit", 100, 800, 50}},
       {"纽约", "时段"}},
      {"builtin_asian_range",
       "亚洲盘区间回归",
       "时段策略",
       "亚洲时段内价格在区间边界附近反向交易，欧盘前离场。",
       "AsianRangeReversion",
       "USDJPY",
       "M15",
       "genetic",
       150,
       30,
       {{"RangeStartHour", 0, 2, 1},
        {"RangeEndHour", 4, 7, 1},
        {"EntryBufferPoints", 5, 40, 5},
        {"StopLoss", 50, 300, 25}},
       {"亚洲盘", "时段", "震荡"}},
  };
  return list;
}

// Turns {"FastPeriod", 5, 30, 1} into a FastPeriod key holding min 5, max 30 and step 1. The name
// is the key, so a name used twice within one template would keep only its last range.
json ranges_json(const std::vector<Range>& ranges) {
  json out = json::object();
  for (const auto& r : ranges) out[r.name] = json{{"min", r.min}, {"max", r.max}, {"step", r.step}};
  return out;
}

// A template's fields, in its replies' order: the SELECT list, every reply (a user's template,
// the market's and the built-ins alike), what a create accepts and what a fork copies. A
// built-in's rows hold no forked_from, created_at or updated_at: its replies have none.
constexpr RecordField template_fields[] = {
    {"id", Out::text},
    {"name", Out::text, Input::create, Kind::text, true},
    {"category", Out::text, Input::create, Kind::text, true},
    {"description", Out::text, Input::create, Kind::text, false, ""},
    {"ea_name", Out::text, Input::create, Kind::text, true},
    {"symbol", Out::text, Input::create, Kind::text, false, "EURUSD"},
    {"timeframe", Out::text, Input::create, Kind::text, false, "H1"},
    {"initial_deposit", Out::opt_number, Input::create, Kind::number, false, "10000"},
    {"optimization_algorithm", Out::text, Input::create, Kind::text, false, "genetic"},
    {"optimization_config", Out::json_object, Input::create, Kind::object, false, "{}"},
    {"param_ranges", Out::json_object, Input::create, Kind::object, false, "{}"},
    {"tags", Out::json_array, Input::create, Kind::string_list, false, "[]"},
    {.name = "is_builtin", .out = Out::flag, .select = "0"},
    {"is_public", Out::flag, Input::create, Kind::flag},
    {"download_count", Out::integer},
    {.name = "author", .out = Out::text, .select = "u.username"},
    {"forked_from", Out::opt_text},
    {"created_at", Out::time},
    {"updated_at", Out::time},
};

// The "t." prefix matters because the query joins users, which has an id column too.
const std::string template_columns = column_list(template_fields, "t.");
// The inner join supplies the author's name, and it also means a template whose user row is gone
// appears in no reply.
constexpr const char* template_tables = " FROM templates t JOIN users u ON u.id = t.user_id";

// A template as its replies write it, and the same read back for the market's order and forks.
struct TemplateReply {
  std::string text;
  json value;
};

// The row must exist, so callers check for an empty result first. The text is parsed before it is
// moved out; the other way round would parse an emptied string.
TemplateReply template_reply(const RecordWriter& writer, std::size_t row) {
  auto text = writer.text(row);
  auto value = json::parse(text);
  return {std::move(text), std::move(value)};
}

// A built-in gets a row here only when it is first forked, so an id absent from the map stands for
// zero downloads.
std::map<std::string, std::int64_t> builtin_download_counts(Services& s) {
  auto counts = s.query("SELECT template_id, download_count FROM builtin_downloads");
  std::map<std::string, std::int64_t> downloads;
  for (std::size_t i = 0; i < counts.rows.size(); ++i)
    downloads[counts.at(i, "template_id").as_text()] = counts.at(i, "download_count").as_int();
  return downloads;
}

// The built-ins `keep` takes, as rows of the template replies' columns, in the built-ins' order.
template <class Keep>
db::Result builtin_rows(Services& s, Keep keep) {
  db::Result r;
  // The rows pushed below are matched to these names by position, so a column added here needs its
  // value at the same place there.
  r.columns = {"id",
               "name",
               "category",
               "description",
               "ea_name",
               "symbol",
               "timeframe",
               "initial_deposit",
               "optimization_algorithm",
               "optimization_config",
               "param_ranges",
               "tags",
               "is_builtin",
               "is_public",
               "download_count",
               "author"};
  // Filled when the first built-in is kept, so a filter or an id that matches none costs no query.
  std::optional<std::map<std::string, std::int64_t>> downloads;
  for (const auto& b : builtins()) {
    if (!keep(b)) continue;
    if (!downloads) downloads = builtin_download_counts(s);
    json tags = json::array();
    for (auto t : b.tags) tags.push_back(t);
    auto count = downloads->find(b.id);
    // The texts, config, ranges and tags take the same shape as a stored template's columns, JSON
    // being serialized to text, so one field table can write both kinds. The deposit is 10000 for
    // every built-in, and both flags are true.
    r.rows.push_back({b.id, b.name, b.category, b.description, b.ea_name, b.symbol, b.timeframe, 10000, b.algorithm,
                      dump_json(json{{"max_iterations", b.max_iterations}, {"population_size", b.population}}),
                      dump_json(ranges_json(b.ranges)), dump_json(tags), true, true,
                      count == downloads->end() ? 0 : count->second, "Quorvex"});
  }
  return r;
}

// Checks of a create request, in the order they have always run: the required texts, the other
// texts, the JSON documents, the deposit, the flag.
int check_rank(const RecordField& f) {
  // Lower ranks are checked first: name, category and ea_name give 0, symbol gives 1, tags gives
  // 2, initial_deposit 3 and is_public 4. create_template loops over exactly 0 to 4, so a new rank
  // needs that bound raised as well.
  if (f.required) return 0;
  switch (f.kind) {
    case Kind::text:
      return 1;
    case Kind::object:
    case Kind::string_list:
      return 2;
    case Kind::number:
      return 3;
    default:
      return 4;
  }
}

// A create request's value of one field, or the ApiError 400 naming it.
json template_value(const RecordField& f, const json& body) {
  const std::string n = f.name;
  auto it = body.find(f.name);
  // An explicit null counts as a field left out, so it takes the default or, for a required field,
  // the error.
  if (it == body.end() || it->is_null()) {
    if (f.required) throw ApiError{400, n + " is required"};
    // A flag has no fallback in the table, so its default is given here.
    if (f.kind == Kind::flag) return false;
    // Text fallbacks are returned as they stand, since a word such as EURUSD is not valid JSON.
    // The other kinds are parsed: "10000" becomes a number and "[]" an empty list.
    if (f.kind == Kind::text) return f.fallback;
    return json::parse(f.fallback);
  }
  switch (f.kind) {
    case Kind::text: {
      if (!it->is_string()) throw ApiError{400, n + " must be a string"};
      const auto& v = it->get_ref<const std::string&>();
      // Only required texts refuse the empty string. An optional one sent empty is stored empty
      // and does not take its fallback.
      if (f.required && v.empty()) throw ApiError{400, n + " must not be empty"};
      // The limit counts bytes, not characters: at three UTF-8 bytes for a common Chinese
      // character, 10000 bytes hold about 3333 of them.
      if (v.size() > 10000) throw ApiError{400, n + " is too long"};
      return v;
    }
    case Kind::object:
      if (!it->is_object()) throw ApiError{400, n + " must be an object"};
      return *it;
    case Kind::string_list:
      if (!it->is_array()) throw ApiError{400, n + " must be a list"};
      // An empty list passes; otherwise a single element that is not a string refuses the whole
      // list.
      for (const auto& t : *it)
        if (!t.is_string()) throw ApiError{400, n + " must be a list of strings"};
      return *it;
    case Kind::number:
      if (!it->is_number()) throw ApiError{400, n + " must be a number"};
      return it->get<double>();
    default:
      if (!it->is_boolean()) throw ApiError{400, n + " must be true or false"};
      return *it;
  }
}

// Stores a template of `values` (one for each field a create sends, in the table's order) with
// its charge to the account; its id.
std::int64_t insert_template(Services& s, std::int64_t user_id, const std::vector<db::Value>& values,
                             const db::Value& forked_from) {
  // The column names, the marks and the parameters grow side by side and must stay in step. Only
  // names from the field table enter the SQL text; the values are bound.
  std::string cols = "user_id", marks = "?";
  std::vector<db::Value> params{user_id};
  // Counts only the fields a create sends, so it runs behind the table's own index: values[0] is
  // the name, although the table starts with id.
  std::size_t next = 0;
  for (const auto& f : template_fields) {
    if (f.input == Input::server) continue;
    cols += std::string(", ") + f.name;
    marks += ", ?";
    params.push_back(values[next++]);
  }
  // Read once, so that a new template's created_at and updated_at are equal.
  const auto now = s.now();
  // These three fill the last three marks of the statement, in that order. The download count
  // before them is a literal 0 and takes no parameter.
  params.insert(params.end(), {forked_from, now, now});
  auto id =
      *s.query("INSERT INTO templates (" + cols + ", download_count, forked_from, created_at, updated_at) VALUES (" +
                   marks + ", 0, ?, ?, ?) RETURNING id",
               params)
           .first_int();
  // Runs after the insert because the charge is measured on the stored row. It throws when the
  // account is full, so callers open a Transaction first; otherwise the row would remain without
  // its charge.
  charge_record(s, user_id, "templates", id, 1);
  return id;
}

// A missing and an empty category both list every built-in, and an unknown one gives an empty
// list, not an error. The replies are joined as text, without being parsed on the way.
http::Response builtin_templates(Services& s, Context& ctx) {
  auto cat = ctx.query.contains("category") ? ctx.query.at("category") : std::string();
  auto rows = builtin_rows(s, [&](const Builtin& b) { return cat.empty() || cat == b.category; });
  const RecordWriter writer(template_fields, rows);
  std::string list = "[";
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (i) list += ',';
    writer.append(list, i);
  }
  list += ']';
  return ok_text(list);
}

http::Response template_categories(Services&, Context&) {
  json list = json::array();
  for (auto c : categories) list.push_back(c);
  return ok(std::move(list));
}

// Looks up a template the user may read: a built-in by its prefixed id, or a stored one by number.
// Another user's private template gives nullopt just as a missing one does, so callers answer 404
// for both and do not reveal that it exists.
std::optional<TemplateReply> find_template(Services& s, std::int64_t user_id, const std::string& id) {
  if (id.starts_with("builtin_")) {
    auto rows = builtin_rows(s, [&](const Builtin& b) { return id == b.id; });
    if (rows.empty()) return std::nullopt;
    return template_reply(RecordWriter(template_fields, rows), 0);
  }
  // Eighteen digits at most, since the largest such number, 999999999999999999, fits in 64 bits
  // while some of nineteen digits do not. With the digits-only test, this keeps std::stoll below
  // from throwing on an odd id, which is simply not found.
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto r =
      s.query("SELECT " + template_columns + template_tables + " WHERE t.id = ? AND (t.user_id = ? OR t.is_public = 1)",
              {std::stoll(id), user_id});
  if (r.empty()) return std::nullopt;
  return template_reply(RecordWriter(template_fields, r), 0);
}

// Newest first, one page at a time, bounded in bytes (PageWriter).
http::Response list_templates(Services& s, Context& ctx) {
  // Holds the FROM clause too, so that the count and the page query select from exactly the same
  // rows.
  std::string where = std::string(template_tables) + " WHERE t.user_id = ?";
  std::vector<db::Value> values{ctx.user_id};
  if (auto it = ctx.query.find("ea_name"); it != ctx.query.end() && !it->second.empty()) {
    where += " AND t.ea_name = ?";
    values.push_back(it->second);
  }
  auto page = page_of(ctx, 50, 200);
  // Counted before the limit and the offset join the values, because the count query has no marks
  // for them.
  auto total = s.query("SELECT COUNT(*)" + where, values).first_int().value_or(0);
  values.push_back(page.limit);
  values.push_back(page.offset);
  auto r = s.query("SELECT " + template_columns + where + " ORDER BY t.id DESC LIMIT ? OFFSET ?", values);
  const RecordWriter writer(template_fields, r);
  PageWriter out(page);
  std::string item;
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    // The buffer is reused between rows, and append adds to what is there, so it must be emptied
    // first.
    item.clear();
    writer.append(item, i);
    // The writer refuses an item once the page is full, and the rows after it are left out. The
    // total passed to finish still counts every match.
    if (!out.add(item)) break;
  }
  return std::move(out).finish(total);
}

// Checks every field first, then stores the template, charges it and reads it back inside one
// transaction. A request refused by the checks therefore never reaches the database.
http::Response create_template(Services& s, Context& ctx) {
  auto body = ctx.body();
  std::vector<const RecordField*> sent;
  for (const auto& f : template_fields)
    if (f.input != Input::server) sent.push_back(&f);
  // Values sit at their field's place in the table whatever the order they are checked in, because
  // insert_template takes them in table order.
  std::vector<json> checked(sent.size());
  // The rank loop decides which error is reported when several fields are wrong. With ea_name
  // missing and tags not a list, the client hears about ea_name, of rank 0, although the table and
  // the request may hold them in another order.
  for (int rank = 0; rank <= 4; ++rank)
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (check_rank(*sent[i]) == rank) checked[i] = template_value(*sent[i], body);
  std::vector<db::Value> values;
  // The database type follows the checked JSON type. Objects and lists, which have no column type
  // of their own here, go through stored_json to become text.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& v = checked[i];
    if (v.is_string())
      values.emplace_back(v.get<std::string>());
    else if (v.is_boolean())
      values.emplace_back(v.get<bool>());
    else if (v.is_number())
      values.emplace_back(v.get<double>());
    else
      values.emplace_back(stored_json(v, sent[i]->name));
  }
  Transaction unit(s);  // the template and its charge to the account, or neither
  auto id = insert_template(s, ctx.user_id, values, nullptr);
  // The row is read back inside the transaction, so the reply has the author and the other
  // server-set fields, in the same form as a later GET. The lookup is dereferenced unchecked
  // because this user has just inserted the row.
  auto reply = ok_text(find_template(s, ctx.user_id, std::to_string(id))->text, "created");
  // Committed only once the reply exists, so an error while building it leaves neither the
  // template nor the charge.
  unit.commit();
  return reply;
}

http::Response delete_template(Services& s, Context& ctx) {
  const auto& id = ctx.params[0];
  // Every id with the prefix gets 403, even one that names no built-in, since the list is not
  // searched.
  if (id.starts_with("builtin_")) throw ApiError{403, "built-in templates cannot be deleted"};
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
    throw ApiError{404, "template not found"};
  Transaction unit(s);
  // The owner is part of the condition, so another user's template, even a public one, is not
  // found. RETURNING hands back the bytes this row was charged in the same statement that removes
  // it, leaving no gap for them to change.
  auto r = s.query("DELETE FROM templates WHERE id = ? AND user_id = ? RETURNING stored_bytes",
                   {std::stoll(id), ctx.user_id});
  if (r.empty()) throw ApiError{404, "template not found"};
  // Gives back exactly what the row had added: with 1200 stored bytes, one record and 1200 bytes
  // come off the account. Negative amounts skip the bounds in charge.
  charge(s, ctx.user_id, -1, -r.at(0, "stored_bytes").as_int());
  unit.commit();
  return ok(json{{"id", id}}, "deleted");
}

http::Response get_template(Services& s, Context& ctx) {
  auto t = find_template(s, ctx.user_id, ctx.params[0]);
  if (!t) throw ApiError{404, "template not found"};
  return ok_text(t->text);
}

// The market: the built-in set and every public template of the community in one order, one
// page at a time, bounded in bytes (PageWriter). The community part is paged in SQL; each of
// the few built-ins is placed by counting, in the query that also counts the total, the
// community templates sorted before it.
http::Response market_templates(Services& s, Context& ctx) {
  auto get = [&](const char* k) { return ctx.query.contains(k) ? ctx.query.at(k) : std::string(); };
  auto category = get("category"), ea_name = get("ea_name"), sort = get("sort");
  // An empty sort means popular. After the check below only three values remain, and each picks
  // fixed SQL text; the request's own words never enter the statement.
  if (sort.empty()) sort = "popular";
  if (sort != "popular" && sort != "newest" && sort != "name")
    throw ApiError{400, "sort must be popular, newest or name"};
  auto page = page_of(ctx, 50, 200);

  // Each is kept as text for the page and as parsed JSON for the comparisons. They own their data,
  // so the rows and the writer may end with the block.
  std::vector<TemplateReply> builtin;
  {
    // The same filters as the SQL below. If the two differed, the merged positions and the total
    // would no longer describe one list.
    auto rows = builtin_rows(s, [&](const Builtin& b) {
      return (category.empty() || category == b.category) && (ea_name.empty() || ea_name == b.ea_name);
    });
    const RecordWriter writer(template_fields, rows);
    for (std::size_t i = 0; i < rows.rows.size(); ++i) builtin.push_back(template_reply(writer, i));
  }

  std::string where = std::string(template_tables) + " WHERE t.is_public = 1";
  // The values follow the marks in the WHERE text, category and then ea_name. Both queries below
  // reuse them.
  std::vector<db::Value> filter;
  if (!category.empty()) {
    where += " AND t.category = ?";
    filter.push_back(category);
  }
  if (!ea_name.empty()) {
    where += " AND t.ea_name = ?";
    filter.push_back(ea_name);
  }
  // Ties go to the built-ins, then to the newer community template.
  std::string count_sql = "SELECT COUNT(*) AS total";
  std::vector<db::Value> count_values;
  // One SUM per built-in, named b0, b1 and so on, counts the community templates sorted ahead of
  // it. Newest needs none, so the loop does not run.
  for (std::size_t i = 0; i < builtin.size() && sort != "newest"; ++i) {
    // Strict comparisons put a built-in ahead of its equals. With 5 downloads against community
    // counts of 9, 5, 5 and 1, only the 9 is counted, so it stands second.
    count_sql += std::string(", SUM(CASE WHEN ") + (sort == "name" ? "t.name < ?" : "t.download_count > ?") +
                 " THEN 1 ELSE 0 END) AS b" + std::to_string(i);
    const auto& b = builtin[i].value;
    count_values.push_back(sort == "name" ? db::Value(b["name"].get<std::string>())
                                          : db::Value(b["download_count"].get<std::int64_t>()));
  }
  // The marks inside the SUMs come before those of the WHERE clause, so the filter values have to
  // follow the counts' values.
  count_values.insert(count_values.end(), filter.begin(), filter.end());
  auto counted = s.query(count_sql + where, count_values);
  const std::int64_t community = counted.at(0, "total").as_int();
  // As the starting value this puts every built-in after the whole community, which is the final
  // answer for newest. The other orders overwrite it.
  std::vector<std::int64_t> before(builtin.size(), community);  // newest: built-ins have no date
  if (sort != "newest")
    for (std::size_t i = 0; i < builtin.size(); ++i) before[i] = counted.at(0, "b" + std::to_string(i)).as_int();

  // Holds indexes into builtin, so sorting moves neither the texts nor the parsed values. before
  // stays indexed by the original position, hence before[order[k]] further down.
  std::vector<std::size_t> order(builtin.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Built-ins with different counts have a community template between them. Equal counts mean
    // they are neighbours and are compared directly: with 7 and 6 downloads and nothing between,
    // the 7 goes first.
    if (before[a] != before[b]) return before[a] < before[b];
    const auto &x = builtin[a].value, &y = builtin[b].value;
    if (sort == "popular") return x["download_count"] > y["download_count"];
    if (sort == "name") return x["name"] < y["name"];
    return false;
  });
  // Each built-in is preceded by its community templates and by the k built-ins before it. Counts
  // of 1, 1 and 3 give places 1, 2 and 5. The places strictly increase, which the merge below
  // relies on.
  std::vector<std::int64_t> place(order.size());  // position of the k-th built-in in the merged list
  for (std::size_t k = 0; k < order.size(); ++k) place[k] = static_cast<std::int64_t>(k) + before[order[k]];

  const std::int64_t total = community + static_cast<std::int64_t>(builtin.size());
  // One past the page's last position. An offset beyond the list makes it smaller than the offset,
  // and the whole merge is then skipped.
  const std::int64_t end = std::min(total, page.offset + page.limit);
  // Built-ins ahead of the page shift the SQL offset, and those inside it take up slots. With
  // places 1, 2 and 5, four community templates, offset 2 and limit 3, the page covers positions 2
  // to 4, with one built-in before it and one inside.
  std::int64_t builtins_before = 0, builtins_inside = 0;
  for (auto p : place) {
    if (p < page.offset)
      ++builtins_before;
    else if (p < end)
      ++builtins_inside;
  }
  PageWriter out(page);
  if (page.offset < end) {
    db::Result rows;
    // In that example 5 - 2 - 1 leaves two community rows to fetch, starting at SQL offset 2 - 1 =
    // 1.
    const std::int64_t wanted = end - page.offset - builtins_inside;
    // A page made up of built-ins alone needs no query; rows then stays empty.
    if (wanted > 0) {
      // These orders must agree with the comparisons in the counting query, or the built-ins would
      // land in the wrong places. The id settles ties, so that equal rows keep one order from page
      // to page.
      const char* by = sort == "popular" ? " ORDER BY t.download_count DESC, t.id DESC"
                       : sort == "name"  ? " ORDER BY t.name, t.id DESC"
                                         : " ORDER BY t.created_at DESC, t.id DESC";
      auto values = filter;
      values.push_back(wanted);
      values.push_back(page.offset - builtins_before);
      rows = s.query("SELECT " + template_columns + where + by + " LIMIT ? OFFSET ?", values);
    }
    const RecordWriter writer(template_fields, rows);
    // Starts at the first built-in not already passed by earlier pages. The community rows need no
    // such start, because the SQL offset has skipped theirs.
    std::size_t next_builtin = static_cast<std::size_t>(builtins_before), next_row = 0;
    std::string item;
    // Walks the merged positions: a slot equal to the next built-in's place takes it, any other
    // takes the next community row. In the example the page is the second built-in, then two
    // community rows.
    for (auto p = page.offset; p < end; ++p) {
      if (next_builtin < place.size() && place[next_builtin] == p) {
        if (!out.add(builtin[order[next_builtin++]].text)) break;
      } else if (next_row < rows.rows.size()) {
        item.clear();
        writer.append(item, next_row++);
        if (!out.add(item)) break;
      }
    }
  }
  return std::move(out).finish(total);
}

// Copies any template the user can read, a built-in included, into one of their own. The copy
// counts towards the forker's storage, so a full account refuses it, and the rollback then takes
// back the download count as well.
http::Response fork_template(Services& s, Context& ctx) {
  const auto& id = ctx.params[0];
  auto source = find_template(s, ctx.user_id, id);
  if (!source) throw ApiError{404, "template not found"};
  Transaction unit(s);  // the copy, its charge and the source's download count, or none
  // A built-in has no row in templates, so its downloads are kept apart. The first fork inserts a
  // count of 1, and later ones add to it in the same statement.
  if (id.starts_with("builtin_"))
    s.query(
        "INSERT INTO builtin_downloads (template_id, download_count) VALUES (?, 1) "
        "ON CONFLICT (template_id) DO UPDATE SET download_count = builtin_downloads.download_count + 1",
        {id});
  else
    s.query("UPDATE templates SET download_count = download_count + 1 WHERE id = ?", {std::stoll(id)});
  // The copy takes the source's fields as its reply gives them; it is the forker's own, not public.
  const auto& from = source->value;
  std::vector<db::Value> values;
  // Walks the table just as insert_template does, skipping the same server-set fields, so that the
  // values line up with its columns.
  for (const auto& f : template_fields) {
    if (f.input == Input::server) continue;
    const auto& v = from[f.name];
    switch (f.kind) {
      case Kind::text:
        values.emplace_back(v.get<std::string>());
        break;
      case Kind::number:
        // The deposit may be null in a stored template, and the copy keeps it null instead of
        // taking the default.
        values.push_back(v.is_number() ? db::Value(v.get<double>()) : db::Value());
        break;
      case Kind::flag:
        values.emplace_back(false);
        break;
      default:
        values.emplace_back(dump_json(v));
        break;
    }
  }
  // The source's id goes in as text, since it may be a number or a built-in's name such as
  // builtin_ma_cross.
  auto new_id = insert_template(s, ctx.user_id, values, id);
  auto reply = ok_text(find_template(s, ctx.user_id, std::to_string(new_id))->text, "forked");
  unit.commit();
  return reply;
}

// Only MT4 narrows the list, to the four models marked "all". MT5, an unknown type and no type at
// all give all six.
http::Response backtest_models(Services&, Context& ctx) {
  struct Model {
    const char *name, *display, *description, *icon, *terminal;
  };
  static const Model models[] = {
      {"MT-Precision", "MT-精准模式", "每笔报价都参与回测，结果最精确但速度最慢", "aim", "all"},
      {"MT-Standard", "MT-标准模式", "1分钟OHLC数据回测，精度与速度平衡", "dashboard", "all"},
      {"MT-Fast", "MT-快速模式", "仅使用开盘价回测，速度最快", "thunderbolt", "all"},
      {"MT-Math", "MT-数学模式", "纯数学计算，不模拟交易，仅MT5支持", "calculator", "MT5"},
      {"MT-RealTicks", "MT-实盘复现", "基于真实报价数据回测，最接近实盘，仅MT5支持", "line-chart", "MT5"},
      {"MT-ControlPoint", "MT-控制点模式", "使用控制点插值回测，速度较快", "node-index", "all"},
  };
  std::string type = ctx.query.contains("terminal_type") ? ctx.query.at("terminal_type") : std::string();
  // Makes the type case-insensitive, so mt4 works too. The cast to unsigned char is needed because
  // std::toupper is undefined for negative values, which a plain char may hold.
  for (auto& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json list = json::array();
  for (const auto& m : models) {
    if (type == "MT4" && std::string(m.terminal) != "all") continue;
    list.push_back(json{{"name", m.name},
                        {"display_name", m.display},
                        {"description", m.description},
                        {"icon", m.icon},
                        {"supported_terminal", m.terminal}});
  }
  return ok(std::move(list));
}

// An account without a usage row gets zeros, not an error.
http::Response ai_usage(Services& s, Context& ctx) {
  auto r = s.query("SELECT calls, tokens FROM ai_usage WHERE user_id = ?", {ctx.user_id});
  std::int64_t calls = r.empty() ? 0 : r.at(0, "calls").as_int();
  std::int64_t tokens = r.empty() ? 0 : r.at(0, "tokens").as_int();
  return ok(json{{"calls", calls}, {"tokens", tokens}});
}

// Gives the template as it stands now, not as it was when created or forked. One deleted since, or
// an id that is not a string, ends in 404.
json template_again(Services& s, Context& ctx, const json& id) {
  auto t = id.is_string() ? find_template(s, ctx.user_id, id.get<std::string>()) : std::nullopt;
  if (!t) throw ApiError{404, "template not found"};
  return std::move(t->value);
}

}  // namespace

// The paths /templates/builtin and /templates/market have the same shape as /templates/{id} and
// are registered ahead of it. Neither word could be a template's id, which is all digits or starts
// with "builtin_".
void add_template_routes(Router& r, Services& s) {
  const std::string v1 = "/api/v1";
  r.add("GET", v1 + "/templates/builtin", route(s, builtin_templates));
  r.add("GET", v1 + "/templates/builtin/categories", route(s, template_categories));
  r.add("GET", v1 + "/templates", route(s, list_templates));
  r.add("POST", v1 + "/templates", route(s, create_template, template_again));
  r.add("GET", v1 + "/templates/market", route(s, market_templates));
  r.add("POST", v1 + "/templates/market/{id}/fork", route(s, fork_template, template_again));
  r.add("GET", v1 + "/templates/{id}", route(s, get_template));
  r.add("DELETE", v1 + "/templates/{id}", route(s, delete_template));
  r.add("GET", v1 + "/backtest-models/list", route(s, backtest_models));
  r.add("GET", v1 + "/ai/usage", route(s, ai_usage));
}

}  // namespace quorvex::cloud
