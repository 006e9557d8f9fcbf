// MQL5 expert generation: the original inputs declared with their MQL5 types (same names, so
// .set files still apply), the inputs a strategy kind needs bound to them or added, and an
// entry rule per kind.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include "cloud/analysis/rules.hpp"
#include "cloud/analysis/text.hpp"
#include "common/number_format.hpp"
#include "tester_files/set_reader.hpp"

namespace quorvex::cloud::analysis::detail {
namespace {

// Writes the source of an MQL5 expert from a list of inputs and a strategy kind. generate_mql5
// first has make_plan turn the inputs into declarations and bind the slots the kind needs, either
// to a matching input or to an added one with a default. It then prints the header and inputs,
// builds the start-up and clean-up fragments for the kind, and fills the @...@ markers in the
// shared template and the kind's OnTick template with the bound identifiers. Templates,
// needed_slots and the switch in generate_mql5 must agree: a marker needs a replacement, and a
// slot must be bound before its identifier is read.
constexpr std::size_t max_declared_inputs = 200;

// Logical inputs the generated code reads.
enum class Slot {
  lots,
  risk,
  stop_loss,
  take_profit,
  trailing,
  magic,
  slippage,
  fast,
  slow,
  rsi,
  oversold,
  overbought,
  bands_period,
  bands_deviation,
  channel,
  grid_step,
  max_orders,
  basket_profit,
  multiplier,
  max_steps,
  max_spread,
};

// What an added input looks like when no existing input fits the slot. The type also decides how
// make_plan writes the default: "double" gets a fractional literal, the others a whole number.
struct SlotInfo {
  std::string_view generated_name;
  std::string_view type;  // "int", "double", "long"
  std::string_view comment;
};

// The switch has no default label, so a compiler can warn when Slot gains a value without a case
// here. The empty result after it is reached just for a value outside the enumeration.
SlotInfo slot_info(Slot s) {
  switch (s) {
    case Slot::lots:
      return {"InpLots", "double", "Volume per trade (lots)"};
    case Slot::risk:
      return {"InpRiskPercent", "double", "Risk per trade (% of balance)"};
    case Slot::stop_loss:
      return {"InpStopLoss", "int", "Stop loss (points, 0 = none)"};
    case Slot::take_profit:
      return {"InpTakeProfit", "int", "Take profit (points, 0 = none)"};
    case Slot::trailing:
      return {"InpTrailingStop", "int", "Trailing stop (points, 0 = off)"};
    case Slot::magic:
      return {"InpMagic", "long", "Magic number"};
    case Slot::slippage:
      return {"InpSlippage", "int", "Maximum slippage (points)"};
    case Slot::fast:
      return {"InpFastPeriod", "int", "Fast moving average period"};
    case Slot::slow:
      return {"InpSlowPeriod", "int", "Slow (trend) moving average period"};
    case Slot::rsi:
      return {"InpRsiPeriod", "int", "RSI period"};
    case Slot::oversold:
      return {"InpOversold", "double", "Oversold level"};
    case Slot::overbought:
      return {"InpOverbought", "double", "Overbought level"};
    case Slot::bands_period:
      return {"InpBandsPeriod", "int", "Bollinger Bands period"};
    case Slot::bands_deviation:
      return {"InpBandsDeviation", "double", "Bollinger Bands deviation"};
    case Slot::channel:
      return {"InpChannelBars", "int", "Breakout channel length (bars)"};
    case Slot::grid_step:
      return {"InpGridStep", "int", "Grid step (points)"};
    case Slot::max_orders:
      return {"InpMaxOrders", "int", "Maximum open positions"};
    case Slot::basket_profit:
      return {"InpBasketProfit", "double", "Close all at this total profit (account currency)"};
    case Slot::multiplier:
      return {"InpMultiplier", "double", "Volume multiplier after a loss"};
    case Slot::max_steps:
      return {"InpMaxSteps", "int", "Maximum consecutive multiplications"};
    case Slot::max_spread:
      return {"InpMaxSpread", "int", "Maximum spread (points)"};
  }
  return {"", "", ""};
}

std::string_view kind_english(Kind k) {
  switch (k) {
    case Kind::trend_following:
      return "trend following";
    case Kind::mean_reversion:
      return "mean reversion";
    case Kind::breakout:
      return "breakout";
    case Kind::grid:
      return "grid";
    case Kind::martingale:
      return "martingale";
    case Kind::scalping:
      return "scalping";
    case Kind::hedging:
      return "hedging";
    case Kind::unclassified:
      return "unclassified";
  }
  return "";
}

// Identifiers an input must not take: language words, names of the platform, and the parameters
// and locals of the templates below. A local named like an input would hide it, so a marker
// replaced by that input's name would read the local instead. A new local in a template therefore
// belongs in this list too. The comparison is case-sensitive: "lots" is listed, "Lots" is not.
const std::set<std::string, std::less<>>& reserved_names() {
  static const std::set<std::string, std::less<>> names{
      "bool",
      "break",
      "case",
      "char",
      "class",
      "color",
      "const",
      "continue",
      "datetime",
      "default",
      "delete",
      "do",
      "double",
      "else",
      "enum",
      "explicit",
      "export",
      "extern",
      "false",
      "float",
      "for",
      "goto",
      "if",
      "input",
      "int",
      "long",
      "new",
      "operator",
      "private",
      "protected",
      "public",
      "return",
      "short",
      "sinput",
      "sizeof",
      "static",
      "string",
      "struct",
      "switch",
      "template",
      "this",
      "true",
      "typedef",
      "typename",
      "uchar",
      "uint",
      "ulong",
      "union",
      "ushort",
      "virtual",
      "void",
      "while",
      "group",
      "NULL",
      "EMPTY_VALUE",
      "INVALID_HANDLE",
      "Symbol",
      "Period",
      "Point",
      "Digits",
      "Bars",
      "Time",
      "Open",
      "High",
      "Low",
      "Close",
      "Volume",
      "Ask",
      "Bid",
      "Print",
      "Alert",
      "Comment",
      "OnInit",
      "OnTick",
      "OnDeinit",
      "OnTrade",
      "OnTradeTransaction",
      "OnTimer",
      "OnTester",
      "OnChartEvent",
      "CTrade",
      "MathPow",
      "iMA",
      "iRSI",
      "iBands",
      // parameters and local variables of the generated functions
      "t",
      "count",
      "i",
      "ticket",
      "step",
      "min_volume",
      "max_volume",
      "digits",
      "lots",
      "buy",
      "price",
      "sl",
      "tp",
      "open_price",
      "wanted",
      "value",
      "fast1",
      "fast2",
      "slow1",
      "slow2",
      "rsi1",
      "rsi2",
      "upper1",
      "upper2",
      "lower1",
      "lower2",
      "close1",
      "close2",
      "highest",
      "lowest",
      "channel_high",
      "channel_low",
      "last_close",
      "profit",
      "worst",
      "buys",
      "sells",
      "trend",
      "tick_value",
      "tick_size",
      "money",
      "loss_per_lot",
      "type",
      "handle",
      "buffer",
      "shift",
      "reason",
      "trans",
      "request",
      "result",
  };
  return names;
}

// Makes an MQL5 identifier out of an input name. Runs of other characters become one underscore,
// and those at either end are dropped: "Lot size (%)" becomes "Lot_size". Different names can end
// up equal, for example "A B" and "A-B"; make_plan tells them apart with a number.
std::string identifier_for(std::string_view name) {
  std::string id;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (ok)
      id.push_back(c);
    else if (!id.empty() && id.back() != '_')
      id.push_back('_');
  }
  while (!id.empty() && id.back() == '_') id.pop_back();
  if (id.size() > 60) id.resize(60);
  // An identifier cannot start with a digit or be empty, so "1st TP" becomes "Inp_1st_TP".
  if (id.empty() || (id[0] >= '0' && id[0] <= '9')) id = "Inp_" + id;
  // The templates use the prefixes Qv for functions and g_ for globals. Inputs that start that way
  // get a prefix of their own, so an input "g_fast" is declared as "Inpg_fast" and does not clash
  // with the indicator handle.
  if (reserved_names().contains(id) || id.starts_with("Qv") || id.starts_with("g_") || id.starts_with("Inp_Qv")) {
    id = "Inp" + id;
  }
  return id;
}

// Returns an MQL5 string literal, quotes included. The text is shortened before it is escaped, so
// an escape pair is not cut in half, and the result may be longer than max_chars.
std::string quoted(std::string_view text, std::size_t max_chars) {
  std::string out = "\"";
  for (char c : shorten(text, max_chars)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast to unsigned matters: bytes of UTF-8 text are negative in a signed char and would
      // otherwise be taken for control characters and blanked.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// A one-line comment text: no line breaks.
std::string comment_text(std::string_view text, std::size_t max_chars) {
  std::string out = shorten(text, max_chars);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

std::string double_literal(double v) {
  std::string text = format_shortest(v);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Maps enumeration constants to the MQL5 type that an input holding one must be declared with. It
// is built once on first use; the views point at string literals and stay valid.
const std::map<std::string_view, std::string_view>& known_enum_values() {
  static const std::map<std::string_view, std::string_view> values = [] {
    std::map<std::string_view, std::string_view> m;
    for (std::string_view v : {"PERIOD_CURRENT", "PERIOD_M1",  "PERIOD_M2",  "PERIOD_M3",  "PERIOD_M4",  "PERIOD_M5",
                               "PERIOD_M6",      "PERIOD_M10", "PERIOD_M12", "PERIOD_M15", "PERIOD_M20", "PERIOD_M30",
                               "PERIOD_H1",      "PERIOD_H2",  "PERIOD_H3",  "PERIOD_H4",  "PERIOD_H6",  "PERIOD_H8",
                               "PERIOD_H12",     "PERIOD_D1",  "PERIOD_W1",  "PERIOD_MN1"}) {
      m[v] = "ENUM_TIMEFRAMES";
    }
    for (std::string_view v : {"MODE_SMA", "MODE_EMA", "MODE_SMMA", "MODE_LWMA"}) m[v] = "ENUM_MA_METHOD";
    for (std::string_view v :
         {"PRICE_CLOSE", "PRICE_OPEN", "PRICE_HIGH", "PRICE_LOW", "PRICE_MEDIAN", "PRICE_TYPICAL", "PRICE_WEIGHTED"}) {
      m[v] = "ENUM_APPLIED_PRICE";
    }
    return m;
  }();
  return values;
}

// An input ready to be printed as an MQL5 declaration. The id is the name the generated code uses,
// and the literal is already in source form, with quotes or the D'...' wrapping where the type
// needs them.
struct Declared {
  std::string id;
  std::string type;     // MQL5 type
  std::string literal;  // initial value
  std::string comment;
  std::string group;
  std::string original;  // the input's own name when it had to change
  Role role = Role::none;
  std::optional<double> number;
};

// Picks the MQL5 type from the recorded type and the value together. The value has to fit the
// type; where it does not, the later branches are tried and the input ends up as a string, so the
// declaration still holds the original text, shortened if long. The id is not yet unique here;
// make_plan sees to that.
Declared declare(const Input& in) {
  Declared d;
  d.id = identifier_for(in.name);
  if (d.id != in.name) d.original = in.name;
  d.comment = in.comment;
  d.group = in.group;
  d.role = in.role;
  std::string value(in.value);
  std::string t = in.param_type;
  // Of "10||5||1||50||Y" just "10" is kept, as the rest describes an optimisation range. The type
  // is worked out again from the shortened value.
  if (auto bars = value.find("||"); bars != std::string::npos) {  // a value with the tester's optimisation fields
    value = value.substr(0, bars);
    t = tester_files::infer_param_type(in.name, value);
  }
  auto number = number_of_text(value);
  d.number = number;
  // The bound of 9.2e18 keeps the number within the range of a 64-bit long, so its digits can be
  // printed as an integer literal.
  bool whole = number && std::floor(*number) == *number && std::fabs(*number) < 9.2e18;
  if (t == "bool") {
    d.type = "bool";
    // Besides "true", "1" counts as true; any other text becomes false.
    d.literal = (value == "true" || value == "1") ? "true" : "false";
  } else if (t.starts_with("int") && whole) {
    // A magic number is declared long whatever its size, matching the type of the slot. Other
    // whole numbers become long once they pass the 32-bit limit: 3000000000 is a long, 2147483647
    // still an int.
    bool wide = in.role == Role::magic || std::fabs(*number) > 2147483647.0;
    d.type = wide ? "long" : "int";
    d.literal = format_fixed(*number, 0);
  } else if ((t.starts_with("double") || t == "float") && number) {
    d.type = "double";
    d.literal = double_literal(*number);
  } else if (t == "color" && value.starts_with("clr") && std::all_of(value.begin(), value.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c));
             })) {
    d.type = "color";
    d.literal = value;
  } else if (auto e = known_enum_values().find(value); e != known_enum_values().end()) {
    // The recorded type is not consulted here: an input recorded as an integer whose value is
    // "PERIOD_H1" fails the number tests above and is declared as ENUM_TIMEFRAMES.
    d.type = std::string(e->second);
    d.literal = value;
  } else if (t == "datetime" && value.size() >= 10 && value[4] == '.' && value[7] == '.') {
    // Expects the form 2024.01.31, with points at positions 4 and 7; a time may follow. The size
    // test comes first so that both positions can be read.
    d.type = "datetime";
    d.literal = "D'" + comment_text(value, 19) + "'";
  } else {
    // Last resort for whatever fits no other type. A string input is not numeric, so no slot can
    // be bound to it even when its role matches.
    d.type = "string";
    d.literal = quoted(value, 250);
    d.number.reset();
  }
  return d;
}

// The types that generated code can calculate with. Slot binding, the risk input and the grid
// multiplier all ask this first, since a string or bool input put into their expressions would not
// make a usable number.
bool numeric(const Declared& d) { return d.type == "int" || d.type == "long" || d.type == "double"; }

// Tells which role an existing input must have to serve a slot. An empty result means that no
// input is looked for and make_plan adds one, as it does for the basket profit. The slots
// max_orders and max_steps share a role; that works because no kind in needed_slots asks for both.
std::optional<Role> role_for(Slot s) {
  switch (s) {
    case Slot::lots:
      return Role::volume;
    case Slot::risk:
      return Role::risk_percent;
    case Slot::stop_loss:
      return Role::stop_loss;
    case Slot::take_profit:
      return Role::take_profit;
    case Slot::trailing:
      return Role::trailing;
    case Slot::magic:
      return Role::magic;
    case Slot::slippage:
      return Role::slippage;
    case Slot::fast:
      return Role::ma_fast;
    case Slot::slow:
      return Role::ma_slow;
    case Slot::rsi:
      return Role::oscillator_period;
    case Slot::oversold:
      return Role::oversold;
    case Slot::overbought:
      return Role::overbought;
    case Slot::bands_period:
      return Role::bands_period;
    case Slot::bands_deviation:
      return Role::bands_deviation;
    case Slot::channel:
      return Role::channel;
    case Slot::grid_step:
      return Role::grid_step;
    case Slot::max_orders:
      return Role::max_orders;
    case Slot::multiplier:
      return Role::multiplier;
    case Slot::max_steps:
      return Role::max_orders;
    case Slot::max_spread:
      return Role::spread;
    case Slot::basket_profit:
      return std::nullopt;
  }
  return std::nullopt;
}

// Result of make_plan. The inputs are kept in two lists because they are printed in separate
// sections, while bound names, for each slot in use, an identifier from either list. Generated
// code should take its names from bound, not from the generated names in slot_info, as an added
// input may have been numbered.
struct Plan {
  std::vector<Declared> original;
  std::vector<Declared> added;
  std::map<Slot, std::string> bound;  // slot -> identifier
  bool use_bands = false;             // mean reversion on Bollinger Bands rather than RSI
};

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not expanded again and the loop ends. The searched text must not be empty, because an empty one
// is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Shared part of every expert: order helpers, position filters, trailing and buffer reading.
// QvOurs checks the symbol and magic number of the position that PositionGetTicket has just
// selected, so it must follow that call. Closing loops run from the last index down, because a
// closed position shifts the later ones. QvVolume rounds down to the volume step: at step 0.01,
// 0.237 becomes 0.23. Its 1e-9 offsets binary division, where 0.3 / 0.1 falls just below 3.
// Results below the minimum volume are raised to it. QvTrail moves a stop once it would lock in
// profit, and never backwards.
constexpr std::string_view common_code = R"(
CTrade   g_trade;
datetime g_last_bar = 0;
@GLOBALS@
//+------------------------------------------------------------------+
//| Expert initialisation                                            |
//+------------------------------------------------------------------+
int OnInit()
  {
   g_trade.SetExpertMagicNumber((ulong)@MAGIC@);
   g_trade.SetDeviationInPoints((ulong)@SLIPPAGE@);
@INIT@   return(INIT_SUCCEEDED);
  }

//+------------------------------------------------------------------+
//| Expert deinitialisation                                          |
//+------------------------------------------------------------------+
void OnDeinit(const int reason)
  {
@DEINIT@  }

//+------------------------------------------------------------------+
//| True once per new bar                                            |
//+------------------------------------------------------------------+
bool QvNewBar()
  {
   datetime t = iTime(_Symbol, _Period, 0);
   if(t == 0 || t == g_last_bar)
      return(false);
   g_last_bar = t;
   return(true);
  }

//+------------------------------------------------------------------+
//| Whether the selected position belongs to this expert             |
//+------------------------------------------------------------------+
bool QvOurs()
  {
   return(PositionGetString(POSITION_SYMBOL) == _Symbol && PositionGetInteger(POSITION_MAGIC) == (long)@MAGIC@);
  }

//+------------------------------------------------------------------+
//| Number of open positions of one direction                        |
//+------------------------------------------------------------------+
int QvCount(const ENUM_POSITION_TYPE type)
  {
   int count = 0;
   for(int i = PositionsTotal() - 1; i >= 0; i--)
     {
      ulong ticket = PositionGetTicket(i);
      if(ticket == 0 || !QvOurs())
         continue;
      if((ENUM_POSITION_TYPE)PositionGetInteger(POSITION_TYPE) == type)
         count++;
     }
   return(count);
  }

//+------------------------------------------------------------------+
//| Closes every position of one direction                           |
//+------------------------------------------------------------------+
void QvCloseAll(const ENUM_POSITION_TYPE type)
  {
   for(int i = PositionsTotal() - 1; i >= 0; i--)
     {
      ulong ticket = PositionGetTicket(i);
      if(ticket == 0 || !QvOurs())
         continue;
      if((ENUM_POSITION_TYPE)PositionGetInteger(POSITION_TYPE) == type)
         g_trade.PositionClose(ticket);
     }
  }

//+------------------------------------------------------------------+
//| Volume rounded to the symbol's step and limits                   |
//+------------------------------------------------------------------+
double QvVolume(double lots)
  {
   double step = SymbolInfoDouble(_Symbol, SYMBOL_VOLUME_STEP);
   double min_volume = SymbolInfoDouble(_Symbol, SYMBOL_VOLUME_MIN);
   double max_volume = SymbolInfoDouble(_Symbol, SYMBOL_VOLUME_MAX);
   if(step > 0.0)
      lots = MathFloor(lots / step + 1e-9) * step;
   lots = MathMax(min_volume, MathMin(max_volume, lots));
   int digits = (step > 0.0) ? (int)MathMax(0.0, MathCeil(-MathLog10(step) - 1e-9)) : 2;
   return(NormalizeDouble(lots, digits));
  }

//+------------------------------------------------------------------+
//| Volume of the next trade                                         |
//+------------------------------------------------------------------+
double QvLots()
  {
@LOTS@  }

//+------------------------------------------------------------------+
//| Opens a position with the configured stop loss and take profit   |
//+------------------------------------------------------------------+
bool QvOpen(const ENUM_ORDER_TYPE type, const double lots)
  {
   bool buy = (type == ORDER_TYPE_BUY);
   double price = buy ? SymbolInfoDouble(_Symbol, SYMBOL_ASK) : SymbolInfoDouble(_Symbol, SYMBOL_BID);
   double sl = 0.0;
   double tp = 0.0;
   if(@STOPLOSS@ > 0)
      sl = buy ? price - @STOPLOSS@ * _Point : price + @STOPLOSS@ * _Point;
   if(@TAKEPROFIT@ > 0)
      tp = buy ? price + @TAKEPROFIT@ * _Point : price - @TAKEPROFIT@ * _Point;
   return(g_trade.PositionOpen(_Symbol, type, QvVolume(lots), price, NormalizeDouble(sl, _Digits),
                               NormalizeDouble(tp, _Digits), @ORDERCOMMENT@));
  }

//+------------------------------------------------------------------+
//| Moves stop losses behind the price once a position is in profit  |
//+------------------------------------------------------------------+
void QvTrail()
  {
   if(@TRAILING@ <= 0)
      return;
   for(int i = PositionsTotal() - 1; i >= 0; i--)
     {
      ulong ticket = PositionGetTicket(i);
      if(ticket == 0 || !QvOurs())
         continue;
      double open_price = PositionGetDouble(POSITION_PRICE_OPEN);
      double sl = PositionGetDouble(POSITION_SL);
      double tp = PositionGetDouble(POSITION_TP);
      if((ENUM_POSITION_TYPE)PositionGetInteger(POSITION_TYPE) == POSITION_TYPE_BUY)
        {
         double wanted = NormalizeDouble(SymbolInfoDouble(_Symbol, SYMBOL_BID) - @TRAILING@ * _Point, _Digits);
         if(wanted > open_price && (sl == 0.0 || wanted > sl))
            g_trade.PositionModify(ticket, wanted, tp);
        }
      else
        {
         double wanted = NormalizeDouble(SymbolInfoDouble(_Symbol, SYMBOL_ASK) + @TRAILING@ * _Point, _Digits);
         if(wanted < open_price && (sl == 0.0 || wanted < sl))
            g_trade.PositionModify(ticket, wanted, tp);
        }
     }
  }

//+------------------------------------------------------------------+
//| One value of an indicator buffer; EMPTY_VALUE when not ready     |
//+------------------------------------------------------------------+
double QvBuffer(const int handle, const int buffer, const int shift)
  {
   double value[1];
   if(CopyBuffer(handle, buffer, shift, 1, value) != 1)
      return(EMPTY_VALUE);
   return(value[0]);
  }
)";

constexpr std::string_view trend_tick = R"(
//+------------------------------------------------------------------+
//| Entry: the fast average crossing the slow one on closed bars     |
//+------------------------------------------------------------------+
void OnTick()
  {
   QvTrail();
   if(!QvNewBar())
      return;
   double fast1 = QvBuffer(g_fast, 0, 1), fast2 = QvBuffer(g_fast, 0, 2);
   double slow1 = QvBuffer(g_slow, 0, 1), slow2 = QvBuffer(g_slow, 0, 2);
   if(fast1 == EMPTY_VALUE || fast2 == EMPTY_VALUE || slow1 == EMPTY_VALUE || slow2 == EMPTY_VALUE)
      return;
   if(fast2 <= slow2 && fast1 > slow1)
     {
      QvCloseAll(POSITION_TYPE_SELL);
      if(QvCount(POSITION_TYPE_BUY) == 0)
         QvOpen(ORDER_TYPE_BUY, QvLots());
     }
   else if(fast2 >= slow2 && fast1 < slow1)
     {
      QvCloseAll(POSITION_TYPE_BUY);
      if(QvCount(POSITION_TYPE_SELL) == 0)
         QvOpen(ORDER_TYPE_SELL, QvLots());
     }
  }
)";

// Acts when the RSI comes back out of a zone, not while it is inside: with a level of 30, 28
// followed by 31 buys, while 28 followed by 29 does nothing. Its two markers are replaced in
// generate_mql5, which also declares g_rsi.
constexpr std::string_view rsi_tick = R"(
//+------------------------------------------------------------------+
//| Entry: RSI leaving the oversold or overbought zone               |
//+------------------------------------------------------------------+
void OnTick()
  {
   QvTrail();
   if(!QvNewBar())
      return;
   double rsi1 = QvBuffer(g_rsi, 0, 1), rsi2 = QvBuffer(g_rsi, 0, 2);
   if(rsi1 == EMPTY_VALUE || rsi2 == EMPTY_VALUE)
      return;
   if(rsi2 < @OVERSOLD@ && rsi1 >= @OVERSOLD@)
     {
      QvCloseAll(POSITION_TYPE_SELL);
      if(QvCount(POSITION_TYPE_BUY) == 0)
         QvOpen(ORDER_TYPE_BUY, QvLots());
     }
   else if(rsi2 > @OVERBOUGHT@ && rsi1 <= @OVERBOUGHT@)
     {
      QvCloseAll(POSITION_TYPE_BUY);
      if(QvCount(POSITION_TYPE_SELL) == 0)
         QvOpen(ORDER_TYPE_SELL, QvLots());
     }
  }
)";

// In the buffers of iBands, 1 is the upper band and 2 the lower. Each close is compared with the
// band of its own bar: bar 2 must have closed outside and bar 1 inside or on the band. Needs the
// handle g_bands.
constexpr std::string_view bands_tick = R"(
//+------------------------------------------------------------------+
//| Entry: a close back inside the Bollinger Bands after leaving them |
//+------------------------------------------------------------------+
void OnTick()
  {
   QvTrail();
   if(!QvNewBar())
      return;
   double upper1 = QvBuffer(g_bands, 1, 1), upper2 = QvBuffer(g_bands, 1, 2);
   double lower1 = QvBuffer(g_bands, 2, 1), lower2 = QvBuffer(g_bands, 2, 2);
   if(upper1 == EMPTY_VALUE || upper2 == EMPTY_VALUE || lower1 == EMPTY_VALUE || lower2 == EMPTY_VALUE)
      return;
   double close1 = iClose(_Symbol, _Period, 1), close2 = iClose(_Symbol, _Period, 2);
   if(close2 < lower2 && close1 >= lower1)
     {
      QvCloseAll(POSITION_TYPE_SELL);
      if(QvCount(POSITION_TYPE_BUY) == 0)
         QvOpen(ORDER_TYPE_BUY, QvLots());
     }
   else if(close2 > upper2 && close1 <= upper1)
     {
      QvCloseAll(POSITION_TYPE_BUY);
      if(QvCount(POSITION_TYPE_SELL) == 0)
         QvOpen(ORDER_TYPE_SELL, QvLots());
     }
  }
)";

// The channel starts at shift 2, so with 20 bars it spans shifts 2 to 21 and leaves out bar 1,
// whose close is tested against it. If bar 1 were part of the channel, its close could never lie
// above the highest high, and no breakout would be seen. It uses price series alone and needs no
// indicator handle.
constexpr std::string_view breakout_tick = R"(
//+------------------------------------------------------------------+
//| Entry: a close beyond the highest high or lowest low of the      |
//| channel before it                                                |
//+------------------------------------------------------------------+
void OnTick()
  {
   QvTrail();
   if(!QvNewBar())
      return;
   int highest = iHighest(_Symbol, _Period, MODE_HIGH, (int)@CHANNEL@, 2);
   int lowest = iLowest(_Symbol, _Period, MODE_LOW, (int)@CHANNEL@, 2);
   if(highest < 0 || lowest < 0)
      return;
   double channel_high = iHigh(_Symbol, _Period, highest);
   double channel_low = iLow(_Symbol, _Period, lowest);
   double last_close = iClose(_Symbol, _Period, 1);
   if(last_close > channel_high)
     {
      QvCloseAll(POSITION_TYPE_SELL);
      if(QvCount(POSITION_TYPE_BUY) == 0)
         QvOpen(ORDER_TYPE_BUY, QvLots());
     }
   else if(last_close < channel_low)
     {
      QvCloseAll(POSITION_TYPE_BUY);
      if(QvCount(POSITION_TYPE_SELL) == 0)
         QvOpen(ORDER_TYPE_SELL, QvLots());
     }
  }
)";

// Unlike the other kinds, it checks for closing and adding on every tick; just the first trade
// waits for a new bar. QvWorstOpenPrice gives the lowest buy or the highest sell price, so the
// next order comes one step beyond the furthest one. With a step of 200, a point of 0.00001 and
// the lowest buy at 1.10000, another buy follows at an ask of 1.09800 or less. The basket test
// precedes the order limit, so a full grid can still be closed. Zero marks "no price yet" in the
// search.
constexpr std::string_view grid_tick = R"(
//+------------------------------------------------------------------+
//| Total floating profit of this expert's positions                 |
//+------------------------------------------------------------------+
double QvFloatingProfit()
  {
   double profit = 0.0;
   for(int i = PositionsTotal() - 1; i >= 0; i--)
     {
      ulong ticket = PositionGetTicket(i);
      if(ticket == 0 || !QvOurs())
         continue;
      profit += PositionGetDouble(POSITION_PROFIT) + PositionGetDouble(POSITION_SWAP);
     }
   return(profit);
  }

//+------------------------------------------------------------------+
//| Least favourable open price of one direction                     |
//+------------------------------------------------------------------+
double QvWorstOpenPrice(const ENUM_POSITION_TYPE type)
  {
   double worst = 0.0;
   for(int i = PositionsTotal() - 1; i >= 0; i--)
     {
      ulong ticket = PositionGetTicket(i);
      if(ticket == 0 || !QvOurs() || (ENUM_POSITION_TYPE)PositionGetInteger(POSITION_TYPE) != type)
         continue;
      double open_price = PositionGetDouble(POSITION_PRICE_OPEN);
      if(worst == 0.0 || (type == POSITION_TYPE_BUY ? open_price < worst : open_price > worst))
         worst = open_price;
     }
   return(worst);
  }

//+------------------------------------------------------------------+
//| Entry: first trade with the trend average, then one more every   |
//| grid step against it; all closed at the basket profit            |
//+------------------------------------------------------------------+
void OnTick()
  {
   QvTrail();
   int buys = QvCount(POSITION_TYPE_BUY);
   int sells = QvCount(POSITION_TYPE_SELL);
   if(buys + sells > 0 && QvFloatingProfit() >= @BASKET@)
     {
      QvCloseAll(POSITION_TYPE_BUY);
      QvCloseAll(POSITION_TYPE_SELL);
      return;
     }
   if(buys + sells == 0)
     {
      if(!QvNewBar())
         return;
      double trend = QvBuffer(g_slow, 0, 1);
      if(trend == EMPTY_VALUE)
         return;
      QvOpen(iClose(_Symbol, _Period, 1) > trend ? ORDER_TYPE_BUY : ORDER_TYPE_SELL, QvLots());
      return;
     }
   if(buys + sells >= (int)@MAXORDERS@)
      return;
   if(buys > 0 && SymbolInfoDouble(_Symbol, SYMBOL_ASK) <= QvWorstOpenPrice(POSITION_TYPE_BUY) - @GRIDSTEP@ * _Point)
      QvOpen(ORDER_TYPE_BUY, @GRIDLOTS@);
   else if(sells > 0 && SymbolInfoDouble(_Symbol, SYMBOL_BID) >= QvWorstOpenPrice(POSITION_TYPE_SELL) + @GRIDSTEP@ * _Point)
      QvOpen(ORDER_TYPE_SELL, @GRIDLOTS@);
  }
)";

// OnTradeTransaction counts closing deals of this symbol and magic number; profit includes swap
// and commission, so a small gain can count as a loss. With 4 steps and a multiplier of 1.5, a
// base of 0.1 lots grows to 0.1 * 1.5^4 = 0.50625 after four losses, and a fifth loss sets the
// count back to 0, as a win does. OnTick opens nothing while a position is open and leaves closing
// to the stop loss, take profit and trailing stop.
constexpr std::string_view martingale_tick = R"(
int g_step = 0;  // consecutive losses so far, at most the maximum steps

//+------------------------------------------------------------------+
//| Counts consecutive losing trades of this expert                  |
//+------------------------------------------------------------------+
void OnTradeTransaction(const MqlTradeTransaction &trans, const MqlTradeRequest &request, const MqlTradeResult &result)
  {
   if(trans.type != TRADE_TRANSACTION_DEAL_ADD || !HistoryDealSelect(trans.deal))
      return;
   if(HistoryDealGetInteger(trans.deal, DEAL_MAGIC) != (long)@MAGIC@ || HistoryDealGetString(trans.deal, DEAL_SYMBOL) != _Symbol)
      return;
   if(HistoryDealGetInteger(trans.deal, DEAL_ENTRY) != DEAL_ENTRY_OUT)
      return;
   double profit = HistoryDealGetDouble(trans.deal, DEAL_PROFIT) + HistoryDealGetDouble(trans.deal, DEAL_SWAP) +
                   HistoryDealGetDouble(trans.deal, DEAL_COMMISSION);
   if(profit < 0.0 && g_step < (int)@MAXSTEPS@)
      g_step++;
   else
      g_step = 0;
  }

//+------------------------------------------------------------------+
//| Entry: one position at a time with the trend average; the volume |
//| grows by the multiplier after each loss                          |
//+------------------------------------------------------------------+
void OnTick()
  {
   QvTrail();
   if(QvCount(POSITION_TYPE_BUY) + QvCount(POSITION_TYPE_SELL) > 0)
      return;
   if(!QvNewBar())
      return;
   double trend = QvBuffer(g_slow, 0, 1);
   if(trend == EMPTY_VALUE)
      return;
   double lots = QvLots() * MathPow(@MULTIPLIER@, g_step);
   QvOpen(iClose(_Symbol, _Period, 1) > trend ? ORDER_TYPE_BUY : ORDER_TYPE_SELL, lots);
  }
)";

// The trend is fast against slow on bar 1; the entry is the close crossing back over the fast
// average in that direction. The spread is tested after QvNewBar has recorded the bar, so a bar
// that opens with a wide spread is passed over and not tried again on later ticks. Open positions
// are left to their stops.
constexpr std::string_view scalping_tick = R"(
//+------------------------------------------------------------------+
//| Entry: a close back over the fast average in the direction of    |
//| the slow one, only while the spread is small                     |
//+------------------------------------------------------------------+
void OnTick()
  {
   QvTrail();
   if(!QvNewBar())
      return;
   if(SymbolInfoInteger(_Symbol, SYMBOL_SPREAD) > (long)@MAXSPREAD@)
      return;
   if(QvCount(POSITION_TYPE_BUY) + QvCount(POSITION_TYPE_SELL) > 0)
      return;
   double fast1 = QvBuffer(g_fast, 0, 1), fast2 = QvBuffer(g_fast, 0, 2);
   double slow1 = QvBuffer(g_slow, 0, 1);
   if(fast1 == EMPTY_VALUE || fast2 == EMPTY_VALUE || slow1 == EMPTY_VALUE)
      return;
   double close1 = iClose(_Symbol, _Period, 1), close2 = iClose(_Symbol, _Period, 2);
   if(fast1 > slow1 && close2 <= fast2 && close1 > fast1)
      QvOpen(ORDER_TYPE_BUY, QvLots());
   else if(fast1 < slow1 && close2 >= fast2 && close1 < fast1)
      QvOpen(ORDER_TYPE_SELL, QvLots());
  }
)";

// Opens both directions on the same tick and has no exit rule of its own: each side ends at its
// stop loss, take profit or trailing stop. A new pair waits until neither side is left and a new
// bar starts.
constexpr std::string_view hedging_tick = R"(
//+------------------------------------------------------------------+
//| Entry: a buy and a sell together when nothing is open (needs a   |
//| hedging account; a netting account would net them out)          |
//+------------------------------------------------------------------+
void OnTick()
  {
   QvTrail();
   if(QvCount(POSITION_TYPE_BUY) + QvCount(POSITION_TYPE_SELL) > 0)
      return;
   if(!QvNewBar())
      return;
   QvOpen(ORDER_TYPE_BUY, QvLots());
   QvOpen(ORDER_TYPE_SELL, QvLots());
  }
)";

// A slot a kind needs and the value its input gets if it has to be added. The value is a double
// for all slots; make_plan prints it in the slot's own type.
struct Default {
  Slot slot;
  double value;
};

// Lists the slots a kind's code reads. Every list must hold stop_loss and take_profit, and through
// the common part lots, magic, slippage and trailing, because the shared template uses them for
// all kinds. A distance of 0 switches the feature off, which is why the grid lists both stops with
// 0 instead of leaving them out.
std::vector<Default> needed_slots(Kind kind, bool use_bands) {
  std::vector<Default> common{{Slot::lots, 0.1}, {Slot::magic, 20250101}, {Slot::slippage, 10}, {Slot::trailing, 0}};
  // Puts the kind's own slots ahead of the common ones. The order shows in the output, as added
  // inputs are declared in it, and it also decides which slot may claim an input first.
  auto with = [&](std::vector<Default> more) {
    more.insert(more.end(), common.begin(), common.end());
    return more;
  };
  switch (kind) {
    case Kind::mean_reversion:
      if (use_bands) {
        return with(
            {{Slot::bands_period, 20}, {Slot::bands_deviation, 2.0}, {Slot::stop_loss, 300}, {Slot::take_profit, 300}});
      }
      return with({{Slot::rsi, 14},
                   {Slot::oversold, 30},
                   {Slot::overbought, 70},
                   {Slot::stop_loss, 300},
                   {Slot::take_profit, 300}});
    case Kind::breakout:
      return with({{Slot::channel, 20}, {Slot::stop_loss, 400}, {Slot::take_profit, 800}});
    case Kind::grid:
      return with({{Slot::slow, 50},
                   {Slot::grid_step, 200},
                   {Slot::max_orders, 5},
                   {Slot::basket_profit, 50.0},
                   {Slot::stop_loss, 0},
                   {Slot::take_profit, 0}});
    case Kind::martingale:
      return with({{Slot::slow, 50},
                   {Slot::multiplier, 1.5},
                   {Slot::max_steps, 4},
                   {Slot::stop_loss, 300},
                   {Slot::take_profit, 300}});
    case Kind::scalping:
      return with(
          {{Slot::fast, 9}, {Slot::slow, 21}, {Slot::max_spread, 20}, {Slot::stop_loss, 100}, {Slot::take_profit, 50}});
    case Kind::hedging:
      return with({{Slot::stop_loss, 300}, {Slot::take_profit, 600}});
    case Kind::trend_following:
    case Kind::unclassified:
      break;
  }
  // Trend following and the unclassified kind share these slots, just as they share the crossover
  // code in generate_mql5.
  return with({{Slot::fast, 12}, {Slot::slow, 26}, {Slot::stop_loss, 300}, {Slot::take_profit, 600}});
}

// Works in two passes. All inputs are declared first, so that their names are taken before any
// input is added; then each needed slot claims a matching input or gets a new one. Afterwards
// every slot from needed_slots has an entry in bound.
Plan make_plan(Kind kind, const std::vector<Input>& inputs) {
  Plan plan;
  std::set<std::string> ids;
  for (const auto& in : inputs) {
    // Inputs past this limit are neither declared nor considered for a slot.
    if (plan.original.size() >= max_declared_inputs) break;
    Declared d = declare(in);
    std::string base = d.id;
    // The second input that turns into "A_B" becomes "A_B_2", the third "A_B_3". The loop also
    // steps over a numbered name that an earlier input already has.
    for (int n = 2; ids.contains(d.id); ++n) d.id = base + "_" + std::to_string(n);
    // Tested again because numbering may have changed an identifier that declare had left equal to
    // the name.
    if (d.id != in.name) d.original = in.name;
    ids.insert(d.id);
    plan.original.push_back(std::move(d));
  }
  // Returns the first numeric input with the role that no slot has claimed yet, in input order.
  // The pointer refers into plan.original, which must not grow while it is in use; the loop below
  // adds to plan.added instead.
  auto find_role = [&](Role role, const std::set<std::string>& taken) -> const Declared* {
    for (const auto& d : plan.original) {
      if (d.role == role && numeric(d) && !taken.contains(d.id)) return &d;
    }
    return nullptr;
  };
  bool has_osc = std::any_of(plan.original.begin(), plan.original.end(),
                             [](const Declared& d) { return d.role == Role::oscillator_period && numeric(d); });
  bool has_bands = std::any_of(plan.original.begin(), plan.original.end(),
                               [](const Declared& d) { return d.role == Role::bands_period && numeric(d); });
  // Bands are chosen only if the inputs name a bands period and no oscillator period; with both or
  // neither, mean reversion runs on the RSI. This must be settled before needed_slots is called,
  // since the choice changes the slots.
  plan.use_bands = kind == Kind::mean_reversion && has_bands && !has_osc;

  std::set<std::string> taken;
  for (const auto& [slot, value] : needed_slots(kind, plan.use_bands)) {
    const Declared* match = nullptr;
    if (auto role = role_for(slot)) {
      match = find_role(*role, taken);
      // A single unnamed average serves as the slow (trend) one; a generic period as the channel.
      if (!match && slot == Slot::slow) match = find_role(Role::ma, taken);
      if (!match && slot == Slot::fast) match = find_role(Role::ma, taken);
      if (!match && slot == Slot::channel) match = find_role(Role::indicator_period, taken);
    }
    if (match) {
      // The slot uses the existing input as it stands, with its own value, and the default from
      // needed_slots is dropped. Marking it as taken keeps one input from serving two slots.
      plan.bound[slot] = match->id;
      taken.insert(match->id);
      continue;
    }
    SlotInfo info = slot_info(slot);
    Declared d;
    d.id = std::string(info.generated_name);
    // An input list may already hold "InpLots" without its being a usable volume; the added one is
    // then "InpLots_2".
    for (int n = 2; ids.contains(d.id); ++n) d.id = std::string(info.generated_name) + "_" + std::to_string(n);
    ids.insert(d.id);
    d.type = std::string(info.type);
    d.literal = d.type == "double" ? double_literal(value) : format_fixed(value, 0);
    d.comment = std::string(info.comment);
    d.group = "Replication";
    plan.bound[slot] = d.id;
    plan.added.push_back(std::move(d));
  }
  return plan;
}

// Prints one declaration line. The terminal shows the trailing comment of an input as its label,
// so a name that had to change is repeated there: input int Inp_1st_TP = 50; // (input "1st TP").
void append_input(std::string& code, const Declared& d) {
  std::string line = "input " + d.type + " " + d.id + " = " + d.literal + ";";
  std::string note = d.comment;
  if (!d.original.empty()) note = (note.empty() ? "" : note + " ") + "(input \"" + comment_text(d.original, 60) + "\")";
  if (!note.empty()) line += " // " + comment_text(note, 120);
  code += line + "\n";
}

}  // namespace

// Assembles the whole source: header, inputs, shared code, then the OnTick of the kind. The inputs
// go straight into code and the templates into body, so marker replacement does not touch input
// texts that happen to look like a marker.
std::string generate_mql5(std::string_view ea_name, Kind kind, const std::vector<Input>& inputs,
                          std::string_view description, double confidence) {
  Plan plan = make_plan(kind, inputs);
  // Reads the plan at the time of the call, so a slot bound later in this function is seen as
  // well. An unbound slot makes at() throw std::out_of_range, which is what happens if a kind's
  // code asks for a slot that needed_slots does not list.
  auto id = [&](Slot s) { return plan.bound.at(s); };
  std::string name = ea_name.empty() ? "ReplicatedEA" : comment_text(ea_name, 60);

  std::string code;
  code += "//+------------------------------------------------------------------+\n";
  code += "//| " + name + ".mq5\n";
  code += "//| Generated by Quorvex from a " + std::string(kind_english(kind)) + " analysis (confidence " +
          percent_text(confidence) + "%).\n";
  if (kind == Kind::unclassified) code += "//| The strategy was not recognised: a moving-average crossover is used.\n";
  if (!description.empty()) code += "//| " + comment_text(description, 300) + "\n";
  code += "//| Distances are in points. Test it in the strategy tester before any live use.\n";
  code += "//+------------------------------------------------------------------+\n";
  code += "#property copyright \"Generated by Quorvex\"\n";
  code += "#property version   \"1.00\"\n";
  code += "#property description " + quoted(std::string(kind_english(kind)) + " expert replicated from " + name, 200) +
          "\n\n";
  code += "#include <Trade/Trade.mqh>\n\n";

  // An "input group" line applies to the inputs after it, so inputs of one group are gathered
  // under a single heading even when they lie apart in the list. Groups keep the order of their
  // first input, and inputs keep their order within the group.
  std::vector<std::string> groups;
  for (const auto& d : plan.original) {
    if (std::find(groups.begin(), groups.end(), d.group) == groups.end()) groups.push_back(d.group);
  }
  for (const auto& g : groups) {
    code += "input group " + quoted(g, 60) + "\n";
    for (const auto& d : plan.original) {
      if (d.group == g) append_input(code, d);
    }
    code += "\n";
  }
  if (!plan.added.empty()) {
    code += "input group \"Replication\"\n";
    for (const auto& d : plan.added) append_input(code, d);
  }

  std::string globals, init, deinit, tick;
  // Adds one exponential average to three fragments at once: the global handle, its creation with
  // a check in OnInit, and its release in OnDeinit. The variable name must be the one the tick
  // template reads, g_fast or g_slow. The cast to int is there because the bound input may be
  // declared double.
  auto ma_handle = [&](const std::string& var, Slot period) {
    globals += "int      " + var + " = INVALID_HANDLE;\n";
    init += "   " + var + " = iMA(_Symbol, _Period, (int)" + id(period) + ", 0, MODE_EMA, PRICE_CLOSE);\n";
    init += "   if(" + var +
            " == INVALID_HANDLE)\n     {\n      Print(\"cannot create the moving average: \", GetLastError());\n"
            "      return(INIT_FAILED);\n     }\n";
    deinit += "   if(" + var + " != INVALID_HANDLE)\n      IndicatorRelease(" + var + ");\n";
  };
  switch (kind) {
    case Kind::mean_reversion:
      if (plan.use_bands) {
        globals += "int      g_bands = INVALID_HANDLE;\n";
        init += "   g_bands = iBands(_Symbol, _Period, (int)" + id(Slot::bands_period) + ", 0, (double)" +
                id(Slot::bands_deviation) + ", PRICE_CLOSE);\n";
        init +=
            "   if(g_bands == INVALID_HANDLE)\n     {\n      Print(\"cannot create the Bollinger Bands: \", "
            "GetLastError());\n"
            "      return(INIT_FAILED);\n     }\n";
        deinit += "   if(g_bands != INVALID_HANDLE)\n      IndicatorRelease(g_bands);\n";
        tick = std::string(bands_tick);
      } else {
        globals += "int      g_rsi = INVALID_HANDLE;\n";
        // Stands before the handle is created, so levels the wrong way round end the start without
        // an indicator. With oversold at or above overbought the two zones would touch or overlap.
        init += "   if(" + id(Slot::oversold) + " >= " + id(Slot::overbought) +
                ")\n      return(INIT_PARAMETERS_INCORRECT);\n";
        init += "   g_rsi = iRSI(_Symbol, _Period, (int)" + id(Slot::rsi) + ", PRICE_CLOSE);\n";
        init +=
            "   if(g_rsi == INVALID_HANDLE)\n     {\n      Print(\"cannot create the RSI: \", GetLastError());\n"
            "      return(INIT_FAILED);\n     }\n";
        deinit += "   if(g_rsi != INVALID_HANDLE)\n      IndicatorRelease(g_rsi);\n";
        tick = replace_all(replace_all(std::string(rsi_tick), "@OVERSOLD@", id(Slot::oversold)), "@OVERBOUGHT@",
                           id(Slot::overbought));
      }
      break;
    case Kind::breakout:
      // No handle is needed for this kind; the length is checked at start because the tick code
      // passes it directly to iHighest and iLowest.
      init += "   if((int)" + id(Slot::channel) + " < 2)\n      return(INIT_PARAMETERS_INCORRECT);\n";
      tick = replace_all(std::string(breakout_tick), "@CHANNEL@", id(Slot::channel));
      break;
    case Kind::grid:
      ma_handle("g_slow", Slot::slow);
      // With a step of 0 the next order's price would equal the furthest open price, and further
      // orders could follow at once.
      init += "   if(" + id(Slot::grid_step) + " <= 0)\n      return(INIT_PARAMETERS_INCORRECT);\n";
      tick = replace_all(replace_all(replace_all(std::string(grid_tick), "@BASKET@", id(Slot::basket_profit)),
                                     "@MAXORDERS@", id(Slot::max_orders)),
                         "@GRIDSTEP@", id(Slot::grid_step));
      {
        // A volume multiplier of the EA grows each added grid order, as the EA's own inputs say.
        auto multiplier = std::find_if(plan.original.begin(), plan.original.end(),
                                       [](const Declared& d) { return d.role == Role::multiplier && numeric(d); });
        // The power is the number of open positions. With a multiplier of 2 and base lots of 0.1,
        // the second order gets 0.2 and the third 0.4. The first trade of a grid goes through
        // plain QvLots() in the template and is not multiplied.
        std::string lots_expr = multiplier == plan.original.end()
                                    ? std::string("QvLots()")
                                    : "QvLots() * MathPow(" + multiplier->id + ", buys + sells)";
        tick = replace_all(tick, "@GRIDLOTS@", lots_expr);
      }
      break;
    case Kind::martingale:
      ma_handle("g_slow", Slot::slow);
      // A multiplier below 1 would shrink the volume after a loss instead of raising it; exactly 1
      // is allowed and keeps it constant.
      init += "   if(" + id(Slot::multiplier) + " < 1.0)\n      return(INIT_PARAMETERS_INCORRECT);\n";
      tick = replace_all(replace_all(std::string(martingale_tick), "@MULTIPLIER@", id(Slot::multiplier)), "@MAXSTEPS@",
                         id(Slot::max_steps));
      break;
    case Kind::scalping:
      ma_handle("g_fast", Slot::fast);
      ma_handle("g_slow", Slot::slow);
      tick = replace_all(std::string(scalping_tick), "@MAXSPREAD@", id(Slot::max_spread));
      break;
    case Kind::hedging:
      tick = std::string(hedging_tick);
      break;
    case Kind::trend_following:
    case Kind::unclassified:
      // The check comes before both handles are created. Equal periods are refused too, since two
      // identical averages never cross.
      init += "   if((int)" + id(Slot::fast) + " >= (int)" + id(Slot::slow) +
              ")\n     {\n"
              "      Print(\"the fast period must be shorter than the slow period\");\n"
              "      return(INIT_PARAMETERS_INCORRECT);\n     }\n";
      ma_handle("g_fast", Slot::fast);
      ma_handle("g_slow", Slot::slow);
      tick = std::string(trend_tick);
      break;
  }

  std::string lots;
  bool risk_bound = false;
  // The risk slot is not part of needed_slots, so it is bound here, to the first numeric input
  // with that role. This has to happen before id(Slot::risk) is used below.
  for (const auto& d : plan.original) {
    if (d.role == Role::risk_percent && numeric(d)) {
      risk_bound = true;
      plan.bound[Slot::risk] = d.id;
      break;
    }
  }
  // Identifiers are unique over both lists, so finding the bound one among the original inputs
  // shows that the volume came from there and not from a default.
  bool lots_original = std::any_of(plan.original.begin(), plan.original.end(),
                                   [&](const Declared& d) { return d.id == id(Slot::lots); });
  // Sizing by risk is used when the inputs give a risk percentage but no fixed volume. Risking 1%
  // of a balance of 10000 is 100; a stop of 300 points, with point and tick size equal and a tick
  // value of 1, loses 300 per lot, so QvLots returns 0.333 and QvVolume makes it 0.33 at a step of
  // 0.01. Without a positive risk, stop loss, tick value and tick size it returns the added lots
  // input, which also avoids dividing by zero.
  if (risk_bound && !lots_original) {
    lots =
        "   double tick_value = SymbolInfoDouble(_Symbol, SYMBOL_TRADE_TICK_VALUE);\n"
        "   double tick_size = SymbolInfoDouble(_Symbol, SYMBOL_TRADE_TICK_SIZE);\n"
        "   if(" +
        id(Slot::risk) + " <= 0 || " + id(Slot::stop_loss) +
        " <= 0 || tick_value <= 0.0 || tick_size <= 0.0)\n"
        "      return(" +
        id(Slot::lots) +
        ");\n"
        "   double money = AccountInfoDouble(ACCOUNT_BALANCE) * " +
        id(Slot::risk) +
        " / 100.0;\n"
        "   double loss_per_lot = " +
        id(Slot::stop_loss) +
        " * _Point / tick_size * tick_value;\n"
        "   return(money / loss_per_lot);\n";
  } else {
    lots = "   return(" + id(Slot::lots) + ");\n";
  }

  std::string order_comment;
  for (char c : name) {
    // Quotes, backslashes and "@" are left out, so the text can be put between quotes without
    // escaping and cannot form a marker for the later replacements.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ') order_comment.push_back(c);
    if (order_comment.size() >= 31) break;
  }
  // Reached when the name has none of the accepted characters.
  if (order_comment.empty()) order_comment = "Quorvex";

  std::string body(common_code);
  body = replace_all(body, "@GLOBALS@", globals);
  // The fragments for globals, start-up and clean-up consist of whole lines ending in a line
  // break. An empty fragment therefore leaves valid code: without it, the marker's line holds just
  // the return statement or the closing brace.
  body = replace_all(body, "@INIT@", init);
  body = replace_all(body, "@DEINIT@", deinit);
  body = replace_all(body, "@LOTS@", lots);
  body = replace_all(body, "@ORDERCOMMENT@", "\"" + order_comment + "\"");
  body = replace_all(body, "@STOPLOSS@", id(Slot::stop_loss));
  body = replace_all(body, "@TAKEPROFIT@", id(Slot::take_profit));
  body = replace_all(body, "@TRAILING@", id(Slot::trailing));
  // The tick code is appended before the magic number is filled in, because the martingale
  // template contains that marker too. Its kind-specific markers were already replaced in the
  // switch. A shared marker newly used in a tick template has to be replaced after this line.
  body += tick;
  body = replace_all(body, "@MAGIC@", id(Slot::magic));
  body = replace_all(body, "@SLIPPAGE@", id(Slot::slippage));
  code += body;
  return code;
}

}  // namespace quorvex::cloud::analysis::detail
