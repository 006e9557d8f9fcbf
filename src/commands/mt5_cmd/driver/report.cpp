/*
 * Finds the report a terminal writes after a backtest, decides when it is finished, and turns its
 * text into metrics. A watched run goes through ReportWatch: prepare before the start, started
 * once the .ini is written, check at each look, then read. parse_backtest_report instead takes a
 * report that already lies on disk. Both ways end in parse_report_text, which settles the format,
 * gathers tags or label cells in one pass, and lets one rule table read each value from them. A
 * required value that cannot be read fails the parse; the others get a fallback or stay empty.
 */
#include "commands/mt5_cmd/driver/report.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "commands/mt5_cmd/driver/file_io.hpp"
#include "commands/mt5_cmd/driver/run_files.hpp"
#include "platform/files.hpp"
#include "tester_files/numbers.hpp"
#include "tester_files/pattern.hpp"
#include "tester_files/text.hpp"

namespace quorvex::commands::mt5_cmd::driver {

namespace fs = std::filesystem;

namespace detail {

using tester_files::is_unicode_digit;
using tester_files::is_unicode_space;
using tester_files::next_code_point;
using tester_files::parse_float;
using tester_files::parse_integer;
using tester_files::Pattern;
using tester_files::trim;

// These bounds go to parse_integer and make the narrowing cast in to_i32 lossless.
constexpr std::int64_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t i32_max = std::numeric_limits<std::int32_t>::max();

// Removes the ASCII blank alone, so "12 500.75" becomes "12500.75"; tabs and no-break spaces stay
// in the text.
std::string without_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

std::expected<std::int32_t, std::string> to_i32(std::string_view digits) {
  auto v = parse_integer(digits, i32_min, i32_max);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

// ---- The fixed patterns of the system's own formats, matched by hand in one pass --------

// "<tag>([^<]+)</tag>": group 1 of the first match.
std::optional<std::string_view> tag_text(std::string_view text, std::string_view tag) {
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  std::size_t from = 0;
  // The text must be non-empty and the closing tag must stand at the very next "<". With the tag
  // A, "<A></A>" and "<A>1<b>" are both passed over, and the search goes on from that "<".
  for (;;) {
    std::size_t p = text.find(open, from);
    if (p == std::string_view::npos) return std::nullopt;
    std::size_t start = p + open.size();
    std::size_t q = text.find('<', start);
    if (q == std::string_view::npos) return std::nullopt;
    if (q > start && text.substr(q).starts_with(close)) return text.substr(start, q - start);
    from = q;  // no "<" lies between p and q, so no other opening tag starts there
  }
}

// The next code point; ASCII without a call.
inline char32_t next_cp(std::string_view text, std::size_t& i) {
  // The index must be below the text's size on entry, and it comes back just past the code point.
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  return next_code_point(text, i);
}

// Digits of other scripts count as well, so they end a gap after a label just as 0 to 9 do.
inline bool digit_cp(char32_t cp) { return cp < 0x80 ? (cp >= '0' && cp <= '9') : is_unicode_digit(cp); }

// For an integer the dot and the dash belong to the gap, not to the number: "Total Trades: -5"
// gives "5" as an integer and "-5" as a float.
bool in_number_class(char32_t cp, bool integer) { return digit_cp(cp) || (!integer && (cp == '.' || cp == '-')); }

// The end of the run of number-class characters that starts at `i`.
std::size_t run_end(std::string_view text, std::size_t i, bool integer) {
  // Each code point is read through a copy of the index, so that the index itself stays at the
  // run's end when the next one does not belong. If nothing belongs at the start, the start is
  // returned.
  while (i < text.size()) {
    std::size_t k = i;
    if (!in_number_class(next_cp(text, k), integer)) break;
    i = k;
  }
  return i;
}

// "LABEL[^\d]*?([\d\.\-]+)" (float) or "LABEL[^\d]*?(\d+)" (integer). The gap cannot pass a
// digit and the number class holds every digit, so when the first label finds no number
// after it, no later label can: one scan of the text at most.
std::optional<std::string_view> after_label(std::string_view text, std::string_view label, bool integer) {
  std::size_t p = text.find(label);
  if (p == std::string_view::npos) return std::nullopt;
  // "Profit Factor: 1.85" skips the colon and the blank and returns "1.85". For a float, a dash or
  // dot met before the digits already begins the number.
  for (std::size_t i = p + label.size(); i < text.size();) {
    std::size_t start = i;
    if (in_number_class(next_cp(text, i), integer)) {
      return text.substr(start, run_end(text, start, integer) - start);
    }
  }
  return std::nullopt;
}

// "LABEL[^\d]*?[\d\.\-]+\s*\(([\d\.\-]+)%\)". For one label the gap ends at its first digit;
// every start inside one run of number characters shares the run's end and so the rest of
// the match; a later label before that digit can only repeat the same tries. So each part
// of the text is looked at a bounded number of times.
std::optional<std::string_view> percent_after_label(std::string_view text, std::string_view label) {
  // In "Maximal Drawdown 250.00 (2.45%)" the run "250.00" is found first, the blank behind it is
  // skipped, and the run after "(" is returned as "2.45" because "%)" follows it.
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t p = text.find(label, from);
    if (p == std::string_view::npos) return std::nullopt;
    std::size_t i = p + label.size();
    // What gets stored is the end of the run that holds this digit. The value is still npos after
    // the loop when no digit followed the label.
    std::size_t region_end = std::string_view::npos;  // the first digit after the label
    while (i < text.size()) {
      std::size_t start = i;
      char32_t cp = next_cp(text, i);
      if (!in_number_class(cp, false)) continue;
      std::size_t r = run_end(text, start, false);
      // A run of only dots and dashes may still be part of the gap, so the scan goes on behind it.
      // A run with a digit is the last one this label can try, since the gap cannot pass a digit.
      bool has_digit = false;
      for (std::size_t k = start; k < r;)
        if (digit_cp(next_cp(text, k))) {
          has_digit = true;
          break;
        }
      std::size_t s = r;
      while (s < text.size()) {
        std::size_t k = s;
        if (!is_unicode_space(next_cp(text, k))) break;
        s = k;
      }
      if (s < text.size() && text[s] == '(') {
        std::size_t t = run_end(text, s + 1, false);
        // At least one number character must stand between the parentheses, so "(%)" is no match.
        if (t > s + 1 && text.substr(t).starts_with("%)")) return text.substr(s + 1, t - s - 1);
      }
      i = r;
      if (has_digit) {
        region_end = r;
        break;
      }
    }
    // No digit is left after this label, so a later label could not match either.
    if (region_end == std::string_view::npos) return std::nullopt;
    from = region_end;
  }
  return std::nullopt;
}

// ---- The real terminals' labels ------------------------------------------------------------

enum class Field : std::size_t {
  // The values index RealValues, TagTexts and the value array of parse, so they must run from 0
  // without holes and keep count last. A new field goes before count and needs a row in the rules
  // to be read at all.
  profit,
  drawdown,
  drawdown_percent,
  total_trades,
  profit_trades,
  loss_trades,
  deposit,
  profit_factor,
  recovery_factor,
  sharpe_ratio,
  sortino_ratio,
  avg_profit,
  avg_loss,
  max_consecutive_wins,
  max_consecutive_losses,
  count
};
constexpr std::size_t field_count = static_cast<std::size_t>(Field::count);

// One exact cell text and the field whose value follows it. Several spellings may lead to the same
// field.
struct RealLabel {
  std::string_view text;
  Field field;
};

// Whole cell texts. MetaTrader 5 (HTML and workbook) writes title case with a colon;
// MetaTrader 4 writes sentence case without one, and some labels in two cells ("Average",
// then "profit trade"), kept here joined by one blank.
constexpr std::array<RealLabel, 28> real_labels{{
    {"Total Net Profit:", Field::profit},
    {"Total net profit", Field::profit},
    {"Balance Drawdown Maximal:", Field::drawdown},
    {"Maximal drawdown", Field::drawdown},
    {"Total Trades:", Field::total_trades},
    {"Total trades", Field::total_trades},
    {"Profit Trades (% of total):", Field::profit_trades},
    {"Profit trades (% of total)", Field::profit_trades},
    {"Loss Trades (% of total):", Field::loss_trades},
    {"Loss trades (% of total)", Field::loss_trades},
    {"Initial Deposit:", Field::deposit},
    {"Initial deposit", Field::deposit},
    {"Profit Factor:", Field::profit_factor},
    {"Profit factor", Field::profit_factor},
    {"Recovery Factor:", Field::recovery_factor},
    {"Recovery factor", Field::recovery_factor},
    {"Sharpe Ratio:", Field::sharpe_ratio},
    {"Sharpe ratio", Field::sharpe_ratio},
    {"Sortino Ratio:", Field::sortino_ratio},
    {"Sortino ratio", Field::sortino_ratio},
    {"Average profit trade:", Field::avg_profit},
    {"Average profit trade", Field::avg_profit},
    {"Average loss trade:", Field::avg_loss},
    {"Average loss trade", Field::avg_loss},
    {"Maximum consecutive wins ($):", Field::max_consecutive_wins},
    {"Maximum consecutive wins (profit in money)", Field::max_consecutive_wins},
    {"Maximum consecutive losses ($):", Field::max_consecutive_losses},
    {"Maximum consecutive losses (loss in money)", Field::max_consecutive_losses},
}};

// The cell text after each real label found, first occurrence only.
using RealValues = std::array<std::optional<std::string>, field_count>;

// Trimming comes last because an entity at the edge only turns into a blank here: "&nbsp;12&nbsp;"
// becomes "12". Entities other than the two handled, and other multibyte characters, are copied
// unchanged.
std::string cell_text_slow(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw.substr(i).starts_with("&nbsp;")) {
      out += ' ';
      i += 6;
    } else if (raw.substr(i).starts_with("&amp;")) {
      out += '&';
      i += 5;
    } else if (raw.substr(i).starts_with("\xC2\xA0")) {  // no-break space
      out += ' ';
      i += 2;
    } else if (raw.substr(i).starts_with("\xE2\x80\xAF")) {  // narrow no-break space
      out += ' ';
      i += 3;
    } else {
      out += raw[i++];
    }
  }
  return std::string(trim(out));
}

// The cell text trimmed; entities and no-break spaces become blanks ("10&nbsp;000.00").
std::string_view cell_text(std::string_view raw, std::string& scratch) {
  // The result points into the raw text or into the scratch string, so it holds only until the
  // next call with the same scratch. A cell without an ampersand and without bytes of 0x80 or more
  // is returned without a copy.
  std::size_t b = 0, e = raw.size();
  while (b < e && (raw[b] == ' ' || (raw[b] >= '\t' && raw[b] <= '\r'))) ++b;
  while (e > b && (raw[e - 1] == ' ' || (raw[e - 1] >= '\t' && raw[e - 1] <= '\r'))) --e;
  raw = raw.substr(b, e - b);
  if (raw.empty()) return raw;
  bool plain = true;
  for (char c : raw)
    if (c == '&' || (static_cast<unsigned char>(c) & 0x80)) {
      plain = false;
      break;
    }
  if (plain) return raw;
  scratch = cell_text_slow(raw);
  return scratch;
}

std::optional<Field> real_field(std::string_view label) {
  // "Total trades" and "Sharpe ratio" have 12 characters and the two longest labels have 42. A
  // label added outside this range is never found unless the bounds move with it.
  if (label.size() < 12 || label.size() > 42) return std::nullopt;  // the labels' lengths
  for (const auto& l : real_labels)
    if (l.text == label) return l.field;
  return std::nullopt;
}

// One pass over the text between tags: a label cell, then the next non-empty cell.
RealValues real_values(std::string_view text) {
  RealValues values;
  // In "<td>Total Net Profit:</td><td><b>1 250.40</b></td>" the first cell sets the pending field,
  // the empty stretches between the tags are skipped, and "1 250.40" becomes the value.
  Field pending = Field::count;  // a label waiting for its value; count for none
  std::string prefix;            // MetaTrader 4's first half of a two-cell label
  std::string scratch;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('<', i);
    std::string_view raw = text.substr(i, open == std::string_view::npos ? std::string_view::npos : open - i);
    if (std::string_view cell = cell_text(raw, scratch); !cell.empty()) {
      // The cell after a label is its value whatever it holds. The pending field is cleared even
      // when the slot was already filled, so a repeated label uses up its value without replacing
      // the first one.
      if (pending != Field::count) {
        auto& slot = values[static_cast<std::size_t>(pending)];
        if (!slot) slot = std::string(cell);
        pending = Field::count;
      } else if (auto f = real_field(cell)) {
        pending = *f;
      } else if (auto joined = prefix.empty() ? std::nullopt : real_field(prefix + " " + std::string(cell))) {
        pending = *joined;
      }
      // The prefix outlives the value for the rest of the row. In the cells "Average", "profit
      // trade", "12.50", "loss trade", "-8.10" it completes both "Average profit trade" and
      // "Average loss trade". It is set after the lookups, so a cell is never joined to itself.
      if (cell == "Average" || cell == "Maximum" || cell == "Maximal" || cell == "Largest") prefix = std::string(cell);
    }
    // Tested only after the cell was handled, so text behind the last tag is still read.
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('>', open);
    if (close == std::string_view::npos) break;
    // A new table row ends a two-cell label's prefix.
    std::string_view tag = text.substr(open, close - open);
    if (tag.starts_with("<tr") || tag.starts_with("<TR") || tag.starts_with("<Row")) prefix.clear();
    i = close + 1;
  }
  return values;
}

// A number as the real reports write it: thousands separated by blanks ("3 000.00"), then
// optionally " (68.49%)" or " (2)". Gives the first number, and the one in parentheses.
struct RealNumber {
  // Both numbers are kept as text with the separating blanks removed, so the reader can still
  // choose between integer and float.
  std::string first;
  std::optional<std::string> second;
};

// "1 234.50 (12.30%)" gives "1234.50" and "12.30", and "45 (75.00%)" gives "45" and "75.00". A
// cell that does not begin with a number gives nothing.
std::optional<RealNumber> real_number(std::string_view cell) {
  auto read = [&](std::size_t& i) -> std::optional<std::string> {
    std::string out;
    if (i < cell.size() && (cell[i] == '-' || cell[i] == '+')) out += cell[i++];
    bool digits = false;
    while (i < cell.size()) {
      char c = cell[i];
      if (c >= '0' && c <= '9') {
        out += c;
        digits = true;
        ++i;
      } else if (c == ' ' && digits && i + 1 < cell.size() && cell[i + 1] >= '0' && cell[i + 1] <= '9') {
        // A blank separates thousands only between two digits. In "12 (4)" the blank is followed
        // by a parenthesis and therefore ends the number.
        ++i;  // a thousands separator
      } else if (c == '.') {
        out += c;
        ++i;
      } else {
        break;
      }
    }
    // A sign or a dot alone is no number, so a cell holding just "-" gives nothing.
    if (!digits) return std::nullopt;
    return out;
  };
  std::size_t i = 0;
  auto first = read(i);
  if (!first) return std::nullopt;
  RealNumber n{*first, std::nullopt};
  while (i < cell.size() && cell[i] == ' ') ++i;
  if (i < cell.size() && cell[i] == '(') {
    ++i;
    // Parentheses without a number leave the second value empty and do not spoil the first.
    n.second = read(i);
  }
  return n;
}

// ---- One table of the fourteen read values, shared by every format ------------------------

using Read = std::expected<double, std::string>;

// How one value is found in each format. The pattern is not compiled here: it only appears in the
// error text, while the label drives the matching, so the two must be changed together. The value
// lands by its field, not by its row, so the order of the rows only decides which required value
// is reported when several are missing.
struct FieldRule {
  Field field;
  bool integer;
  std::string_view tag, alt_tag;          // tagged XML
  std::string_view pattern, alt_pattern;  // the system's HTML (for the error texts)
  std::string_view label, alt_label;      // the labels those patterns look for
  // The HTML flag also governs workbooks. The drawdown is required there, whereas tagged XML may
  // lack it and then gets 0.
  bool required_xml, required_html;
};

constexpr std::array<FieldRule, 15> rules{{
    {Field::profit, false, "TotalNetProfit", "", "Total Net Profit[^\\d]*?([\\d\\.\\-]+)", "", "Total Net Profit", "",
     true, true},
    {Field::drawdown, false, "MaximalDrawdown", "", "Maximal Drawdown[^\\d]*?([\\d\\.\\-]+)", "", "Maximal Drawdown",
     "", false, true},
    {Field::drawdown_percent, false, "MaximalDrawdownPercent", "",
     "Maximal Drawdown[^\\d]*?[\\d\\.\\-]+\\s*\\(([\\d\\.\\-]+)%\\)", "", "Maximal Drawdown", "", false, false},
    {Field::total_trades, true, "TotalTrades", "", "Total Trades[^\\d]*?(\\d+)", "", "Total Trades", "", true, true},
    {Field::profit_trades, true, "ProfitTrades", "", "Profit Trades[^\\d]*?(\\d+)", "", "Profit Trades", "", false,
     false},
    {Field::loss_trades, true, "LossTrades", "", "Loss Trades[^\\d]*?(\\d+)", "", "Loss Trades", "", false, false},
    {Field::deposit, false, "InitialDeposit", "", "Initial Deposit[^\\d]*?([\\d\\.\\-]+)", "", "Initial Deposit", "",
     false, false},
    {Field::profit_factor, false, "ProfitFactor", "", "Profit Factor[^\\d]*?([\\d\\.\\-]+)", "", "Profit Factor", "",
     false, false},
    {Field::recovery_factor, false, "RecoveryFactor", "", "Recovery Factor[^\\d]*?([\\d\\.\\-]+)", "",
     "Recovery Factor", "", false, false},
    {Field::sharpe_ratio, false, "SharpeRatio", "", "Sharpe Ratio[^\\d]*?([\\d\\.\\-]+)", "", "Sharpe Ratio", "", false,
     false},
    {Field::sortino_ratio, false, "SortinoRatio", "", "Sortino Ratio[^\\d]*?([\\d\\.\\-]+)", "", "Sortino Ratio", "",
     false, false},
    {Field::avg_profit, false, "AverageProfit", "AvgProfit", "Average Profit[^\\d]*?([\\d\\.\\-]+)",
     "Avg Profit[^\\d]*?([\\d\\.\\-]+)", "Average Profit", "Avg Profit", false, false},
    {Field::avg_loss, false, "AverageLoss", "AvgLoss", "Average Loss[^\\d]*?([\\d\\.\\-]+)",
     "Avg Loss[^\\d]*?([\\d\\.\\-]+)", "Average Loss", "Avg Loss", false, false},
    {Field::max_consecutive_wins, true, "MaxConsecutiveWins", "", "Max Consecutive Wins[^\\d]*?(\\d+)", "",
     "Max Consecutive Wins", "", false, false},
    {Field::max_consecutive_losses, true, "MaxConsecutiveLosses", "", "Max Consecutive Losses[^\\d]*?(\\d+)", "",
     "Max Consecutive Losses", "", false, false},
}};

// A double holds every 32-bit integer exactly, so one result type can carry counts and amounts
// alike.
Read number_of(std::string_view text, bool integer) {
  if (integer) {
    auto v = to_i32(text);
    if (!v) return std::unexpected(v.error());
    return static_cast<double>(*v);
  }
  return parse_float(text);
}

// Searches the text for a single tag. Blanks inside a float are removed before it is read; an
// integer is only trimmed, so blanks between its digits reach the integer reader.
Read read_tag(std::string_view text, std::string_view tag, bool integer) {
  auto cap = tag_text(text, tag);
  if (!cap) return std::unexpected(fmt::format("XML标签未匹配: {}", tag));
  std::string_view trimmed = trim(*cap);
  return integer ? number_of(trimmed, true) : parse_float(without_spaces(trimmed));
}

Read read_label(std::string_view text, const FieldRule& rule, bool alt) {
  std::string_view pattern = alt ? rule.alt_pattern : rule.pattern;
  // The drawdown and its percentage share one label, so the field chooses the matcher, not the
  // label.
  std::string_view label = alt ? rule.alt_label : rule.label;
  auto cap =
      rule.field == Field::drawdown_percent ? percent_after_label(text, label) : after_label(text, label, rule.integer);
  if (!cap)
    return std::unexpected(
        fmt::format(fmt::runtime(rule.integer ? "未匹配到整数: {}" : "未匹配到浮点数: {}"), pattern));
  return rule.integer ? number_of(*cap, true) : parse_float(without_spaces(*cap));
}

std::optional<double> read_real(const RealValues& values, Field field, bool integer) {
  // One cell holds both drawdown values: "320.10 (3.15%)" gives 320.10 for the amount and 3.15 for
  // the percentage. The percentage is therefore looked up in the drawdown's slot.
  Field source = field == Field::drawdown_percent ? Field::drawdown : field;
  const auto& cell = values[static_cast<std::size_t>(source)];
  if (!cell) return std::nullopt;
  auto n = real_number(*cell);
  if (!n) return std::nullopt;
  std::string_view text = n->first;
  if (field == Field::drawdown_percent) {
    if (!n->second) return std::nullopt;
    text = *n->second;
  }
  // A number that cannot be read gives nothing rather than an error, which lets read_field go on
  // to the looser patterns.
  auto v = number_of(text, integer);
  return v ? std::optional<double>(*v) : std::nullopt;
}

// The text of the first "<tag>text</tag>" of every tag of the rules, in one pass: the same
// first matches as one search per tag.
struct TagTexts {
  // A field with the number f has its main tag in slot 2f and its alternative in slot 2f + 1. The
  // views point into the report's text, which must outlive them.
  std::array<std::optional<std::string_view>, 2 * field_count> main_and_alt;
};

TagTexts tag_texts(std::string_view text);

// Treats the found text as read_tag does, but takes it from the slots gathered earlier and does
// not search again.
Read read_tag_from(const TagTexts& tags, std::size_t slot, std::string_view tag, bool integer) {
  const auto& cap = tags.main_and_alt[slot];
  if (!cap) return std::unexpected(fmt::format("XML标签未匹配: {}", tag));
  std::string_view trimmed = trim(*cap);
  return integer ? number_of(trimmed, true) : parse_float(without_spaces(trimmed));
}

Read read_field(std::string_view text, ReportFormat format, const RealValues& real, const TagTexts& tags,
                const FieldRule& rule) {
  if (format == ReportFormat::tagged_xml) {
    std::size_t f = static_cast<std::size_t>(rule.field);
    auto v = read_tag_from(tags, 2 * f, rule.tag, rule.integer);
    // The alternative is tried when the main tag is missing and also when its number is
    // unreadable. If both fail, the error is the alternative's.
    if (!v && !rule.alt_tag.empty()) v = read_tag_from(tags, 2 * f + 1, rule.alt_tag, rule.integer);
    return v;
  }
  // The real labels, in their exact cell form, are read first: the loose patterns would
  // stop at a thousands blank ("3 000.00" read as 3).
  if (auto v = read_real(real, rule.field, rule.integer)) return *v;
  // A workbook gets no second try with the loose patterns, so a value without a readable label
  // cell ends here, and the error names the label.
  if (format == ReportFormat::workbook_xml)
    return std::unexpected(
        fmt::format(fmt::runtime(rule.integer ? "未匹配到整数: {}" : "未匹配到浮点数: {}"), rule.label));
  auto v = read_label(text, rule, false);
  if (!v && !rule.alt_pattern.empty()) v = read_label(text, rule, true);
  return v;
}

std::expected<BacktestMetrics, std::string> parse(std::string_view text, ReportFormat format) {
  // Just one of these is filled, and read_field looks only at the one that belongs to the format.
  RealValues real;
  TagTexts tags;
  if (format == ReportFormat::tagged_xml) {
    tags = tag_texts(text);
  } else {
    real = real_values(text);
  }
  std::array<std::optional<double>, field_count> v;
  for (const auto& rule : rules) {
    auto r = read_field(text, format, real, tags, rule);
    bool required = format == ReportFormat::tagged_xml ? rule.required_xml : rule.required_html;
    // An optional value that is present but unreadable is dropped exactly like a missing one.
    if (!r && required) return std::unexpected(r.error());
    if (r) v[static_cast<std::size_t>(rule.field)] = *r;
  }
  auto get = [&](Field f) { return v[static_cast<std::size_t>(f)]; };
  auto get_int = [&](Field f) {
    auto x = get(f);
    // The cast loses nothing, because each field asked for this way has an integer rule and so
    // passed the 32-bit bounds.
    return x ? std::optional<std::int32_t>(static_cast<std::int32_t>(*x)) : std::nullopt;
  };
  BacktestMetrics m;
  // Profit and total trades may be dereferenced without a test because their rules are required in
  // every format. Making either optional would need a fallback here first.
  m.profit = *get(Field::profit);
  // The amount is made positive even if the report writes it with a minus; the percentage keeps
  // its sign.
  m.drawdown = std::fabs(get(Field::drawdown).value_or(0.0));
  m.drawdown_percent = get(Field::drawdown_percent).value_or(0.0);
  m.total_trades = *get_int(Field::total_trades);
  m.profit_trades = get_int(Field::profit_trades).value_or(0);
  // Wrapping like the two's-complement arithmetic of the counts themselves.
  m.loss_trades = get_int(Field::loss_trades)
                      .value_or(static_cast<std::int32_t>(static_cast<std::uint32_t>(m.total_trades) -
                                                          static_cast<std::uint32_t>(m.profit_trades)));
  // With 60 trades, 45 of them in profit and no loss count in the report, the losses become 15 and
  // the win rate 75. No trades give a rate of 0 instead of a division by zero.
  m.win_rate =
      m.total_trades > 0 ? static_cast<double>(m.profit_trades) / static_cast<double>(m.total_trades) * 100.0 : 0.0;
  // A report without a deposit is measured against 10000, so a profit of 250 is 2.5 percent. A
  // deposit of zero or less gives 0 percent.
  double deposit = get(Field::deposit).value_or(10000.0);
  m.profit_percent = deposit > 0 ? m.profit / deposit * 100.0 : 0.0;
  // From here on a value the report lacks stays empty and is not turned into 0, so a real 0 can be
  // told apart from no figure.
  m.profit_factor = get(Field::profit_factor);
  m.recovery_factor = get(Field::recovery_factor);
  m.sharpe_ratio = get(Field::sharpe_ratio);
  m.sortino_ratio = get(Field::sortino_ratio);
  m.avg_profit = get(Field::avg_profit);
  m.avg_loss = get(Field::avg_loss);
  m.max_consecutive_wins = get_int(Field::max_consecutive_wins);
  m.max_consecutive_losses = get_int(Field::max_consecutive_losses);
  return m;
}

TagTexts tag_texts(std::string_view text) {
  TagTexts out;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    std::size_t close = text.find('>', i + 1);
    if (close == std::string_view::npos) break;
    // The name is everything between the brackets and must equal a rule's tag in full, so an
    // opening tag with attributes is not recognised.
    std::string_view name = text.substr(i + 1, close - i - 1);
    if (std::size_t inner = name.rfind('<'); inner != std::string_view::npos) {
      // Only the last "<" before the ">" can open a tag that ends there: every earlier one would
      // find this same ">" again, so the text is scanned once however many "<" it holds.
      i += 1 + inner;
      continue;
    }
    std::size_t start = close + 1;
    std::size_t end = text.find('<', start);
    // The scan resumes at the "<" that ends the text, because that one may open the next tag.
    i = end == std::string_view::npos ? text.size() : end;
    if (end == std::string_view::npos || end == start) continue;
    // "AvgLoss" has 7 characters and "MaximalDrawdownPercent" has 22. A rule with a shorter or
    // longer tag needs these bounds widened, or its slot stays empty.
    if (name.size() < 7 || name.size() > 22) continue;  // the tags' lengths
    for (const auto& rule : rules) {
      std::size_t f = static_cast<std::size_t>(rule.field);
      for (std::size_t k = 0; k < 2; ++k) {
        std::string_view tag = k == 0 ? rule.tag : rule.alt_tag;
        // A filled slot is kept, so the first complete match wins.
        if (tag.empty() || tag != name || out.main_and_alt[2 * f + k]) continue;
        std::string_view rest = text.substr(end);
        // The 3 counts "</" and ">" around the tag, and the length test keeps the index of the
        // closing bracket inside the text. For "<ProfitFactor>1.60</ProfitFactor>" the slot gets
        // "1.60". An element that ends differently leaves the slot open for a later one of that
        // name.
        if (rest.size() >= tag.size() + 3 && rest.substr(0, 2) == "</" && rest.substr(2, tag.size()) == tag &&
            rest[2 + tag.size()] == '>')
          out.main_and_alt[2 * f + k] = text.substr(start, end - start);
      }
    }
  }
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for negative values, which a plain char above
  // 0x7F can have.
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  return true;
}

}  // namespace detail

bool report_text_complete(std::string_view text) {
  auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_' || c == '-' || c == '.' ||
           (static_cast<unsigned char>(c) & 0x80);
  };
  // Zero bytes count as blanks, so padding behind the root does not make a report look unfinished.
  auto blank = [](char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)); };
  // Only elements with the root's name are counted, so an HTML cell or paragraph left open does no
  // harm. "<html><p>1</html>" raises the depth to 1 and brings it back to 0, which makes it
  // complete; the same text cut before "</html>" is not.
  std::string_view root;
  std::size_t depth = 0;     // open elements of the root's name
  bool root_closed = false;  // the root's own element has ended
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      // After the root only blanks (and comments) may follow.
      if (root_closed && !blank(text[i])) return false;
      ++i;
      continue;
    }
    std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      std::size_t end = text.find("-->", i + 4);
      if (end == std::string_view::npos) return false;  // a comment still being written
      i = end + 3;
      continue;
    }
    if (root_closed) return false;  // anything but a comment after the root: not one document
    if (rest.starts_with("<![CDATA[")) {
      // The content is skipped whole, so markup quoted inside such a section is never counted as
      // an element.
      std::size_t end = text.find("]]>", i + 9);
      if (end == std::string_view::npos) return false;
      i = end + 3;
      continue;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      // The XML declaration and the doctype stand before the root and must not be taken for it.
      std::size_t end = text.find('>', i);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      continue;
    }
    const bool closing = rest.starts_with("</");
    std::size_t b = i + (closing ? 2 : 1), e = b;
    while (e < text.size() && name_char(text[e])) ++e;
    std::string_view name = text.substr(b, e - b);
    std::size_t end = text.find('>', e);
    if (end == std::string_view::npos) return false;  // a tag still being written
    i = end + 1;
    if (name.empty()) continue;  // a lone "<" in text
    if (root.empty()) {
      // A text whose first element is a closing tag has lost its beginning.
      if (closing) return false;
      root = name;
    }
    // Letter case is ignored because HTML may open with "<HTML>" and end with "</html>".
    if (!detail::equal_ignoring_case(name, root)) continue;
    if (closing) {
      if (depth > 0 && --depth == 0) root_closed = true;
    } else if (text[end - 1] != '/') {
      // An element of the root's name inside the root must close as well before the depth can
      // return to 0. A self-closing one leaves the depth as it is.
      ++depth;
    } else if (depth == 0) {
      root_closed = true;  // an empty root element
    }
  }
  // Still false for an empty text and for one without any element.
  return root_closed;
}

bool report_file_complete(const fs::path& path) {
  // Opened without blocking and checked on the open file: a FIFO put at the name since the
  // report was seen never holds the wait.
  auto text = detail::read_terminal_file(path, detail::max_report_bytes);
  // A file that cannot be read or exceeds the size cap counts as unfinished, so check does not
  // offer it as ready.
  return text && report_text_complete(*text);
}

namespace detail {

bool is_report_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // Covers a name without an extension and one that ends in a bare dot.
  if (ext.size() < 2) return false;
  // The list for MetaTrader 5 includes the one for MetaTrader 4, so a single test serves both.
  for (const auto& e : report_extensions(true))
    if (ext.substr(1) == e) return true;
  return false;
}

// The newest file with an accepted extension, judged by whole seconds; first listed wins ties.
std::optional<fs::path> newest_report(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::int64_t best_seconds = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_report_extension(path)) continue;  // case-sensitive
    // A separate error code lets a file that vanishes during the listing be passed over without
    // ending the loop.
    std::error_code time_ec;
    auto written = fs::last_write_time(path, time_ec);
    if (time_ec) continue;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared with 0. Times before 1970 are skipped.
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    if (since_epoch.count() < 0) continue;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    if (seconds > best_seconds) {
      best_seconds = seconds;
      best = path;
    }
  }
  return best;
}

}  // namespace detail

std::vector<std::string> report_extensions(bool is_mt5) {
  // The order is a preference: report_place lists its names in this order, and
  // parse_backtest_report takes the first that exists.
  if (is_mt5) return {"xml", "htm", "html"};
  return {"htm", "html"};
}

std::expected<double, std::string> capture_float(std::string_view text, std::string_view pattern) {
  // Here the caller's pattern really is compiled and run, unlike the labels matched by hand. A
  // pattern that does not compile, a text without a match and a group that is no number each give
  // their own error.
  auto compiled = tester_files::Pattern::get(pattern);
  if (!compiled) return std::unexpected(compiled.error());
  auto cap = (*compiled)->first_group(text);
  if (!cap) return std::unexpected(fmt::format("未匹配到浮点数: {}", pattern));
  return tester_files::parse_float(detail::without_spaces(*cap));
}

std::expected<std::int32_t, std::string> capture_int(std::string_view text, std::string_view pattern) {
  auto compiled = tester_files::Pattern::get(pattern);
  if (!compiled) return std::unexpected(compiled.error());
  auto cap = (*compiled)->first_group(text);
  if (!cap) return std::unexpected(fmt::format("未匹配到整数: {}", pattern));
  return detail::to_i32(*cap);
}

std::expected<double, std::string> xml_tag_float(std::string_view text, std::string_view tag) {
  return detail::read_tag(text, tag, false);
}

std::expected<std::int32_t, std::string> xml_tag_int(std::string_view text, std::string_view tag) {
  auto cap = detail::tag_text(text, tag);
  if (!cap) return std::unexpected(fmt::format("XML标签未匹配: {}", tag));
  // The trimmed text goes straight to the 32-bit reader, so a fraction or an inner blank is not
  // removed beforehand.
  return detail::to_i32(tester_files::trim(*cap));
}

ReportFormat report_format(std::string_view text, bool named_xml) {
  // Only the start of the text is looked at: the markers sit in the first lines.
  std::string_view head = text.substr(0, 4096);
  // Asked first, because a workbook also has to be kept from the HTML and tag tests below.
  if (head.find("urn:schemas-microsoft-com:office:spreadsheet") != std::string_view::npos ||
      head.find("<Workbook") != std::string_view::npos)
    return ReportFormat::workbook_xml;
  // This marker is looked for in the whole text, and before the HTML ones, so a page that contains
  // the tag is read by its tags.
  if (text.find("<TotalNetProfit>") != std::string_view::npos) return ReportFormat::tagged_xml;
  for (std::string_view marker : {"<html", "<HTML", "<table", "<TABLE", "<td", "<TD"})
    if (head.find(marker) != std::string_view::npos) return ReportFormat::html;
  // With no marker found, only the file's extension is left to decide.
  return named_xml ? ReportFormat::tagged_xml : ReportFormat::html;
}

std::expected<BacktestMetrics, std::string> parse_report_text(std::string_view text, bool named_xml) {
  return detail::parse(text, report_format(text, named_xml));
}

std::expected<BacktestMetrics, std::string> parse_report_file(const fs::path& path) {
  auto text = detail::read_terminal_file(path, detail::max_report_bytes);
  if (!text) return std::unexpected(fmt::format("读取报告失败: {}", text.error()));
  // The comparison is case-sensitive, and the answer counts only when the content shows no marker
  // of its own.
  return parse_report_text(*text, path.extension() == ".xml");
}

std::expected<ReportPlace, std::string> report_place(const TerminalInfo& terminal, std::string_view ea_name,
                                                     std::string_view symbol) {
  // Both parts end up in file paths, so they are checked before any path is built from them.
  if (auto ok = check_file_name_part(ea_name); !ok) return std::unexpected(ok.error());
  if (auto ok = check_file_name_part(symbol); !ok) return std::unexpected(ok.error());
  ReportPlace place;
  place.folder = tester_reports_dir(terminal.is_mt5, terminal.install_dir);
  std::string base = report_base_name(ea_name, symbol);
  // Names in the reports folder come before those in the install folder, and earlier names win
  // later on. MetaTrader 5 gets six names this way and MetaTrader 4 gets four.
  for (const auto& ext : report_extensions(terminal.is_mt5))
    place.names.emplace_back(join_path(place.folder.string(), fmt::format("{}.{}", base, ext)));
  for (const auto& ext : report_extensions(terminal.is_mt5))
    place.names.emplace_back(join_path(terminal.install_dir, fmt::format("{}.{}", base, ext)));
  return place;
}

std::expected<ReportWatch, std::string> ReportWatch::prepare(const TerminalInfo& terminal, std::string_view ea_name,
                                                             std::string_view symbol) {
  auto place = report_place(terminal, ea_name, symbol);
  if (!place) return std::unexpected(place.error());
  ReportWatch watch;
  watch.m_place = std::move(*place);
  watch.m_ini = tester_profile_dir(terminal.is_mt5, terminal.install_dir) / tester_ini_name(ea_name, symbol);
  for (const auto& name : watch.m_place.names) {
    std::error_code ec;
    // Old reports are deleted so that whatever appears later is new. Deleting can fail, for
    // instance while another program holds the file, so its result is ignored and what remains is
    // recorded by time and size for check to compare.
    fs::remove(name, ec);
    Seen seen;
    auto status = fs::status(name, ec);
    if (!ec && fs::exists(status)) {
      seen.exists = true;
      seen.mtime = fs::last_write_time(name, ec);
      seen.size = fs::file_size(name, ec);
    }
    watch.m_before.push_back(seen);
  }
  // Runs parallel to the names and to m_before. It starts with nothing seen, so no file can count
  // as held at the first look.
  watch.m_last.resize(watch.m_place.names.size());
  return watch;
}

// Must be called after the .ini is written, since that file's own time serves as the start.
// Comparing two file times avoids mixing in the program's clock. If the time cannot be read,
// m_start stays unset and check skips that comparison.
void ReportWatch::started() {
  std::error_code ec;
  auto written = fs::last_write_time(m_ini, ec);
  if (!ec) m_start = written;
}

std::expected<std::optional<fs::path>, std::string> ReportWatch::check(bool terminal_exited) {
  // A file system that keeps coarse times (two seconds on FAT) may round the report's time below
  // the .ini's, where they live on different ones: that much earlier still counts as written
  // after the start.
  constexpr auto coarse_time = std::chrono::seconds(2);
  std::optional<fs::path> ready;
  std::optional<fs::path> unfinished;
  // Describes this look alone, so it is reset before the names are gone through.
  m_writing = false;
  for (std::size_t i = 0; i < m_place.names.size(); ++i) {
    const auto& name = m_place.names[i];
    Seen now;
    std::error_code ec;
    // Only a regular file can be a report: a FIFO or a device at the name is never opened here.
    auto status = fs::status(name, ec);
    if (!ec && fs::is_regular_file(status)) {
      now.size = fs::file_size(name, ec);
      if (!ec) now.mtime = fs::last_write_time(name, ec);
      now.exists = !ec;
    }
    const Seen& before = m_before[i];
    // With the .ini written at 12:00:10, a report dated 12:00:07 is too old, while one dated
    // 12:00:08 or later passes.
    const bool before_start = m_start && now.mtime < *m_start - coarse_time;
    bool fresh = now.exists && now.size > 0 && !before_start &&
                 !(before.exists && before.mtime == now.mtime && before.size == now.size);
    // Size and time must be the same at two looks in a row. The previous state is read here,
    // before the next line overwrites it.
    bool held = m_last[i].exists && m_last[i].size == now.size && m_last[i].mtime == now.mtime;
    m_last[i] = now;
    if (fresh && !held) m_writing = true;
    // The first ready name wins, yet the loop runs on so that the last state and the writing flag
    // cover every name. Once the terminal has exited, a second look is no longer waited for.
    if (ready || !fresh || !(held || terminal_exited)) continue;
    // A terminal may write its report in parts: it is final once it reaches its format's end.
    if (report_file_complete(name))
      ready = name;
    else if (!unfinished)
      unfinished = name;
  }
  if (ready) return ready;
  // While the terminal runs, an empty result means to look again later. After its exit the same
  // lack is an error, and the text tells a cut-off report from none at all.
  if (!terminal_exited) return std::optional<fs::path>();
  if (unfinished)
    return std::unexpected(fmt::format("终端已退出, 回测报告不完整: {}", unfinished->filename().string()));
  return std::unexpected(std::string("终端已退出, 未写出回测报告"));
}

std::expected<BacktestMetrics, std::string> ReportWatch::read(const fs::path& report) const {
  return parse_report_file(report);
}

std::expected<BacktestMetrics, std::string> parse_backtest_report(std::string_view mt5_path, std::string_view ea_name,
                                                                  std::string_view symbol) {
  auto terminal = find_terminal(mt5_path);
  if (!terminal) return std::unexpected(terminal.error());
  auto place = report_place(*terminal, ea_name, symbol);
  if (!place) return std::unexpected(place.error());
  // Tested before the names, so a missing reports folder ends the search even though some names
  // lie in the install folder.
  if (!path_exists(place->folder)) return std::unexpected(std::string("回测报告目录不存在"));
  for (const auto& name : place->names)
    if (path_exists(name)) return parse_report_file(name);
  // Reached when none of the expected names exists. The choice then rests on the file's time alone
  // and not on the EA or the symbol.
  auto newest = detail::newest_report(place->folder);
  if (!newest) return std::unexpected(std::string("未找到回测报告文件"));
  return parse_report_file(*newest);
}

json to_json(const BacktestMetrics& m) {
  json j = json::object();
  j["profit"] = json_float(m.profit);
  j["profit_percent"] = json_float(m.profit_percent);
  j["drawdown"] = json_float(m.drawdown);
  j["drawdown_percent"] = json_float(m.drawdown_percent);
  j["win_rate"] = json_float(m.win_rate);
  // The three trade counts hold a number in every case, as a missing profit count is 0 and a
  // missing loss count is derived. The two streak lengths may be empty and therefore go through
  // json_optional.
  j["total_trades"] = m.total_trades;
  j["profit_trades"] = m.profit_trades;
  j["loss_trades"] = m.loss_trades;
  j["sharpe_ratio"] = json_float(m.sharpe_ratio);
  j["sortino_ratio"] = json_float(m.sortino_ratio);
  j["profit_factor"] = json_float(m.profit_factor);
  j["recovery_factor"] = json_float(m.recovery_factor);
  j["avg_profit"] = json_float(m.avg_profit);
  j["avg_loss"] = json_float(m.avg_loss);
  j["max_consecutive_wins"] = json_optional(m.max_consecutive_wins);
  j["max_consecutive_losses"] = json_optional(m.max_consecutive_losses);
  return j;
}

}  // namespace quorvex::commands::mt5_cmd::driver
