// Trade logs (CSV, HTML tables, JSON) read into trade statistics.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "cloud/analysis/analyzer.hpp"
#include "cloud/analysis/rules.hpp"
#include "cloud/analysis/text.hpp"
#include "tester_files/text.hpp"

namespace quorvex::cloud::analysis::detail {
namespace {

using tester_files::trim;

// Reads a trade log of unknown format into Trade records and reduces them to one TradeStats.
// read_trade_log tries JSON, then HTML tables, then separated text, and goes on to the next as
// long as no trade was found. The HTML and text readers both produce plain rows of cells, which
// trades_from_table interprets after finding the header row; the JSON reader uses the same column
// names and cell parsers. statistics first sums up the trades, then sorts them by time for the
// figures that depend on order or overlap. The limits below end reading early on very large input.
constexpr std::size_t max_rows = 100000;
// Cells kept of one row and of a whole table: a trade table has a few dozen columns, and a
// row of millions of cells cost 32 bytes and more each.
constexpr std::size_t max_cells_per_row = 200;
// Tested between rows, so the last row accepted may take the total a little past it.
constexpr std::size_t max_cells = 1'500'000;

// One closed trade or closing deal. An empty optional means the log did not tell, which the
// statistics keep apart from zero.
struct Trade {
  // Direction of the position, true for buy; for a closing deal it is the opposite of the deal's
  // own type.
  std::optional<bool> buy;
  std::optional<double> volume;
  // Minutes since 1970-01-01, taken as written in the log without any shift of time zone.
  std::optional<double> open_minutes, close_minutes;
  // Net result: the commission and swap columns are already added in.
  double profit = 0;
  std::string symbol;
};

// `time` stands for a column that does not say whether it is open or close; the readers turn the
// first one into open_time and later ones into close_time.
enum class Column { none, type, entry, volume, open_time, close_time, time, profit, commission, swap, symbol };

// Ignores ASCII case, blanks and underscores, so "Open Time" and "open_time" both become
// "opentime". The whole name must then match an entry; an unknown header gives Column::none.
Column column_of(std::string_view header) {
  std::string h = lower_ascii(trim(header));
  std::erase(h, ' ');
  std::erase(h, '_');
  static const std::map<std::string, Column, std::less<>> names{
      {"type", Column::type},
      {"side", Column::type},
      {"action", Column::type},
      {"cmd", Column::type},
      {"ordertype", Column::type},
      {"tradetype", Column::type},
      {"buy/sell", Column::type},
      {"类型", Column::type},
      {"direction", Column::entry},
      {"entry", Column::entry},
      {"方向", Column::entry},
      {"volume", Column::volume},
      {"lots", Column::volume},
      {"lot", Column::volume},
      {"size", Column::volume},
      {"qty", Column::volume},
      {"quantity", Column::volume},
      {"交易量", Column::volume},
      {"手数", Column::volume},
      {"数量", Column::volume},
      {"time", Column::time},
      {"date", Column::time},
      {"时间", Column::time},
      {"opentime", Column::open_time},
      {"timeopen", Column::open_time},
      {"entrytime", Column::open_time},
      {"开仓时间", Column::open_time},
      {"closetime", Column::close_time},
      {"timeclose", Column::close_time},
      {"exittime", Column::close_time},
      {"平仓时间", Column::close_time},
      {"profit", Column::profit},
      {"p/l", Column::profit},
      {"pnl", Column::profit},
      {"netprofit", Column::profit},
      {"利润", Column::profit},
      {"盈亏", Column::profit},
      {"盈利", Column::profit},
      {"收益", Column::profit},
      {"commission", Column::commission},
      {"手续费", Column::commission},
      {"佣金", Column::commission},
      {"swap", Column::swap},
      {"库存费", Column::swap},
      {"隔夜利息", Column::swap},
      {"symbol", Column::symbol},
      {"item", Column::symbol},
      {"instrument", Column::symbol},
      {"品种", Column::symbol},
      {"交易品种", Column::symbol},
      {"商品", Column::symbol},
  };
  auto it = names.find(h);
  return it == names.end() ? Column::none : it->second;
}

// "1 234,56", "1,234.56", "-12.5" -> a number.
std::optional<double> amount(std::string_view text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t') continue;
    // The bytes c2 a0 are a no-break space in UTF-8, which can separate thousands; both bytes go,
    // or the number would not parse.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xa0) {
      ++i;
      continue;
    }
    s.push_back(static_cast<char>(c));
  }
  // With a point present, commas are group marks: "1,234.56" becomes 1234.56. Without one, the
  // comma is the decimal sign: "1 234,56" has lost its blank above and becomes 1234.56.
  if (s.find('.') != std::string::npos) {
    std::erase(s, ',');
  } else {
    std::replace(s.begin(), s.end(), ',', '.');
  }
  return number_of_text(s);
}

// Days from 1970-01-01 to a date of the Gregorian calendar. Expects a month of 1 to 12, which
// minutes_of checks before the call.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day is
  // the last day of its year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 moves the zero to 1970. For 1970-01-01, era is
  // 4 and doe is 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "2024.01.02 10:00[:00]", "2024-01-02T10:00:00", "2024/01/02 10:00", or seconds since 1970.
std::optional<double> minutes_of(std::string_view text) {
  text = trim(text);
  // Year, month, day, hour, minute and second in the order they are read; parts missing at the end
  // stay 0.
  int v[6] = {0, 0, 0, 0, 0, 0};
  int field = 0;
  std::size_t digits = 0;
  bool too_long = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (field > 5) break;
      // No field of a date has nine digits; past them a field is not read on (it would overflow).
      if (digits >= 9)
        too_long = true;
      else
        v[field] = v[field] * 10 + (c - '0');
      ++digits;
    } else if (digits > 0 && (c == '.' || c == '-' || c == '/' || c == ' ' || c == 'T' || c == ':')) {
      // A separator after the seconds ends the reading, so the fraction in "10:00:05.123" is
      // ignored.
      if (field >= 5) break;
      ++field;
      digits = 0;
    } else if (c == 'Z' || c == '+') {
      // The zone mark and what follows are not applied.
      break;
    } else {
      return std::nullopt;
    }
  }
  // No separator was found, so the text can only be a count of seconds: 1704103200 gives 28401720
  // minutes. This must stay before the too_long test, because such a count has ten digits. The
  // bound of 1e8 keeps an eight-digit date like 20240102 from passing as seconds.
  if (field == 0) {
    auto seconds = number_of_text(text);
    if (seconds && *seconds > 1e8) return *seconds / 60.0;
    return std::nullopt;
  }
  // Year, month and day are required, with the year first: "02.01.2024" is refused because 2 is
  // below 1970.
  if (too_long || field < 2 || v[0] < 1970 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31) return std::nullopt;
  return static_cast<double>(days_from_civil(v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]))) * 1440.0 +
         v[3] * 60.0 + v[4] + v[5] / 60.0;
}

// Words are matched as parts, so "buy limit" counts as buy, while the codes "0" and "1" must be
// the whole text, or "10" would match too. Money movements and unknown types have no side.
std::optional<bool> side_of(std::string_view text) {
  std::string t = lower_ascii(text);
  if (contains(t, "balance") || contains(t, "deposit") || contains(t, "credit")) return std::nullopt;
  if (contains(t, "buy") || contains(t, "买") || t == "long" || t == "0") return true;
  if (contains(t, "sell") || contains(t, "卖") || t == "short" || t == "1") return false;
  return std::nullopt;
}

using Row = std::vector<std::string>;

std::vector<Row> csv_rows(std::string_view text) {
  auto lines = tester_files::split_lines(text);
  char sep = ',';
  for (auto line : lines) {
    if (trim(line).empty()) continue;
    std::size_t commas = std::count(line.begin(), line.end(), ',');
    std::size_t semis = std::count(line.begin(), line.end(), ';');
    std::size_t tabs = std::count(line.begin(), line.end(), '\t');
    // The first line that is not blank decides for the whole text. A tab wins a tie, a semicolon
    // must outnumber the commas, and the comma is the fallback: "a;b;c" has two semicolons and no
    // comma, so ';' is taken.
    sep = tabs >= commas && tabs >= semis && tabs > 0 ? '\t' : (semis > commas ? ';' : ',');
    break;
  }
  std::vector<Row> rows;
  std::size_t cells = 0;
  for (auto line : lines) {
    if (rows.size() >= max_rows || cells >= max_cells) break;
    Row row;
    std::string cell;
    // Quoting starts afresh on each line, so a quoted cell cannot run over a line break.
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (quoted) {
        // Inside quotes a doubled quote stands for one quote character and does not close the
        // cell.
        if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else if (c == '"') {
          quoted = false;
        } else {
          cell.push_back(c);
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == sep) {
        row.emplace_back(trim(cell));
        cell.clear();
        if (row.size() >= max_cells_per_row) break;
      } else {
        cell.push_back(c);
      }
    }
    // The last cell has no separator after it and is added here. A separator at the line's end
    // thus yields an empty cell, which keeps the row as wide as its header. After a stop at the
    // cell limit nothing more is added.
    if (row.size() < max_cells_per_row) row.emplace_back(trim(cell));
    // Blank lines and titles come out as one cell and are dropped.
    if (row.size() > 1) {
      cells += row.size();
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Text of a cell without its tags. A few common entities are replaced, other short ones vanish,
// and an '&' with no ';' in the next eight characters stays as it is.
std::string html_cell_text(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      if (c == '&') {
        // Only the next few characters: a search to the end at every '&' is quadratic.
        auto near = html.substr(i, 9).find(';');
        auto semi = near == std::string_view::npos ? near : i + near;
        if (semi != std::string_view::npos) {
          std::string_view entity = html.substr(i + 1, semi - i - 1);
          if (entity == "nbsp" || entity == "#160")
            out += ' ';
          else if (entity == "amp")
            out += '&';
          else if (entity == "lt")
            out += '<';
          else if (entity == "gt")
            out += '>';
          else if (entity == "quot")
            out += '"';
          // Lands on the ';', and the loop's own step then moves past it.
          i = semi;
          continue;
        }
      }
      out.push_back(c);
    }
  }
  return std::string(trim(out));
}

// The next place of a tag name in a row, searched again only once the reader has passed it:
// every search starts at or after the previous one, so a row is read once per tag name.
class NextTag {
 public:
  NextTag(std::string_view text, std::string_view what) : m_text(text), m_what(what) {}
  // Positions asked for must not go backwards: a cached hit at or after `at` is returned without a
  // new search, so an earlier `at` would miss tags in between.
  std::size_t from(std::size_t at) {
    if (!m_known || m_at < at) {
      m_at = m_text.find(m_what, at);
      // "Not found" becomes the text length, so callers can take a plain minimum of several tags
      // and compare it with the size. It also stops further searches for a tag that does not occur
      // again.
      if (m_at == std::string_view::npos) m_at = m_text.size();
      m_known = true;
    }
    return m_at;
  }

 private:
  std::string_view m_text, m_what;
  std::size_t m_at = 0;
  bool m_known = false;
};

std::vector<Row> html_rows(std::string_view text) {
  // Tags are searched in the lower-case copy and cell text is cut from the original. This works
  // because lower_ascii keeps the byte length, so offsets fit both.
  std::string lower = lower_ascii(text);
  std::string_view all(lower);
  std::vector<Row> rows;
  NextTag row_open(all, "<tr"), row_close(all, "</tr");
  std::size_t pos = 0, cells = 0;
  while (rows.size() < max_rows && cells < max_cells) {
    auto tr = row_open.from(pos);
    if (tr >= all.size()) break;
    // A row ends at its "</tr" or at the next "<tr", whichever comes first.
    auto end = std::min(row_close.from(tr), row_open.from(tr + 3));
    Row row;
    std::string_view row_text = all.substr(tr, end - tr);
    std::string_view row_original = text.substr(tr, end - tr);
    NextTag td(row_text, "<td"), th(row_text, "<th"), td_close(row_text, "</td"), th_close(row_text, "</th"),
        tag_end(row_text, ">"), colspan_at(row_text, "colspan");
    std::size_t cell_pos = 0;
    for (;;) {
      auto start = std::min(td.from(cell_pos), th.from(cell_pos));
      if (start >= row_text.size()) break;
      auto open_end = tag_end.from(start);
      if (open_end >= row_text.size()) break;
      // A cell ends at a closing tag or at the next opening one, so "<td>1<td>2" still gives two
      // cells. If none follows, the minimum is the row's length and the cell takes the rest.
      auto close = std::min({td_close.from(open_end), th_close.from(open_end), td.from(open_end), th.from(open_end)});
      int span = 1;
      auto colspan = colspan_at.from(start);
      // The cached hit may belong to a later cell; it counts here only if it lies before the end
      // of this opening tag.
      if (colspan < open_end) {
        auto attribute = row_text.substr(colspan, open_end - colspan);
        auto digits = attribute.find_first_of("0123456789");
        if (digits != std::string_view::npos) {
          // At most three digits are read and the result is held to 1..50, so a huge value cannot
          // blow up the row.
          span = std::clamp(std::atoi(std::string(attribute.substr(digits, 3)).c_str()), 1, 50);
        }
      }
      row.push_back(html_cell_text(row_original.substr(open_end + 1, close - open_end - 1)));
      // Empty cells fill the rest of the span, so later cells keep their column position: a span
      // of 3 adds two of them.
      for (int s = 1; s < span; ++s) row.emplace_back();
      cell_pos = close;
      if (cell_pos >= row_text.size() || row.size() >= max_cells_per_row) break;
    }
    if (row.size() > 1) {
      cells += row.size();
      rows.push_back(std::move(row));
    }
    // `end` is always past `tr`, since the search for the next row starts behind the current tag,
    // so the loop moves forward on every pass.
    pos = end;
  }
  return rows;
}

// Which cell of a row holds which column, as told by one candidate header row.
struct Mapping {
  std::map<Column, std::size_t> columns;
  // Cells in the header; trades_from_table accepts data rows of just this width.
  std::size_t width = 0;
  // Without a profit column a table has no results to count, so it scores 0 however many other
  // names match.
  int score() const {
    if (!columns.contains(Column::profit)) return 0;
    return static_cast<int>(columns.size());
  }
};

Mapping mapping_of(const Row& header) {
  Mapping m;
  m.width = header.size();
  int times = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    Column c = column_of(header[i]);
    // With the headers Time, Type, Time, Profit, cell 0 becomes open_time and cell 2 close_time.
    if (c == Column::time) c = times++ == 0 ? Column::open_time : Column::close_time;
    // The first column of a kind wins; a repeated name further right does not replace it.
    if (c != Column::none && !m.columns.contains(c)) m.columns[c] = i;
  }
  return m;
}

std::vector<Trade> trades_from_table(const std::vector<Row>& rows) {
  std::size_t header_at = rows.size();
  Mapping best;
  // A report may have titles and other tables before its trades, so the header is searched for
  // rather than assumed to be the first row.
  for (std::size_t i = 0; i < rows.size() && i < 2000; ++i) {
    Mapping m = mapping_of(rows[i]);
    // Needs profit and at least one more known column. On equal scores the earlier row stays.
    if (m.score() >= 2 && m.score() > best.score()) {
      best = m;
      header_at = i;
    }
  }
  std::vector<Trade> trades;
  if (header_at == rows.size()) return trades;
  // None if the table lacks the column. The view points into the row, which outlives its use here.
  auto cell = [&](const Row& r, Column c) -> std::optional<std::string_view> {
    auto it = best.columns.find(c);
    if (it == best.columns.end() || it->second >= r.size()) return std::nullopt;
    return std::string_view(r[it->second]);
  };
  for (std::size_t i = header_at + 1; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // In a row of another width the cell positions would not match the header.
    if (r.size() != best.width) continue;
    auto profit = cell(r, Column::profit);
    auto p = profit ? amount(*profit) : std::nullopt;
    // Repeated headers and text rows have no number under profit and drop out here.
    if (!p) continue;
    Trade t;
    std::optional<std::string_view> entry = cell(r, Column::entry);
    bool closing_deal = false;
    if (entry) {
      std::string e = lower_ascii(*entry);
      if (e == "in") continue;  // opening deals carry no result
      closing_deal = e == "out" || e == "in/out" || e == "out by";
    }
    if (auto type = cell(r, Column::type)) {
      std::string ty = lower_ascii(*type);
      // Deposits and the like change the balance but are not trades, so their amounts must not
      // count as profit.
      if (contains(ty, "balance") || contains(ty, "deposit") || contains(ty, "credit")) continue;
      t.buy = side_of(*type);
      // A type that is neither buy nor sell marks a row that is no trade; an empty type is kept,
      // with the side unknown.
      if (!t.buy && !ty.empty() && !std::all_of(ty.begin(), ty.end(), [](char c) { return c == ' '; })) continue;
      if (t.buy && closing_deal) t.buy = !*t.buy;  // a sell deal closes a buy position
    }
    t.profit = *p;
    // Costs are added with the sign they have in the log: 10.00 with commission -0.70 and swap
    // -0.30 gives 9.00. A cell that cannot be read counts as 0.
    if (auto c = cell(r, Column::commission)) t.profit += amount(*c).value_or(0);
    if (auto s = cell(r, Column::swap)) t.profit += amount(*s).value_or(0);
    if (auto v = cell(r, Column::volume)) {
      std::string_view vol = *v;
      if (auto slash = vol.find('/'); slash != std::string_view::npos) vol = vol.substr(0, slash);  // "0.1 / 0.1"
      t.volume = amount(vol);
    }
    if (auto o = cell(r, Column::open_time)) t.open_minutes = minutes_of(*o);
    if (auto c = cell(r, Column::close_time)) t.close_minutes = minutes_of(*c);
    if (closing_deal) {  // a deal row has one time: the close
      // mapping_of files a lone time column under open_time, so the value is moved over.
      t.close_minutes = t.open_minutes;
      t.open_minutes.reset();
    }
    if (auto s = cell(r, Column::symbol)) t.symbol = std::string(trim(*s));
    trades.push_back(std::move(t));
  }
  return trades;
}

// Takes the document itself if it is an array, or else the first array member at the top level
// with one of the known names.
std::vector<Trade> trades_from_json(const json& doc) {
  const json* list = nullptr;
  if (doc.is_array()) {
    list = &doc;
  } else if (doc.is_object()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      std::string k = lower_ascii(it.key());
      if (it->is_array() && (k == "trades" || k == "deals" || k == "orders" || k == "positions" || k == "history" ||
                             k == "data" || k == "items")) {
        list = &*it;
        break;
      }
    }
  }
  std::vector<Trade> trades;
  if (!list) return trades;
  for (const auto& item : *list) {
    if (trades.size() >= max_rows) break;
    if (!item.is_object()) continue;
    // Values are kept as text so that the parsers for table cells serve here too.
    std::map<Column, std::string> cells;
    int times = 0;
    for (auto it = item.begin(); it != item.end(); ++it) {
      Column c = column_of(it.key());
      if (c == Column::time) c = times++ == 0 ? Column::open_time : Column::close_time;
      if (c == Column::none || cells.contains(c)) continue;
      // Null, arrays and objects have no text and leave the column free for a later key of the
      // same kind.
      if (auto text = value_text(*it)) cells[c] = *text;
    }
    if (!cells.contains(Column::profit)) continue;
    auto p = amount(cells[Column::profit]);
    if (!p) continue;
    Trade t;
    t.profit = *p + (cells.contains(Column::commission) ? amount(cells[Column::commission]).value_or(0) : 0) +
               (cells.contains(Column::swap) ? amount(cells[Column::swap]).value_or(0) : 0);
    if (cells.contains(Column::type)) t.buy = side_of(cells[Column::type]);
    if (cells.contains(Column::volume)) t.volume = amount(cells[Column::volume]);
    if (cells.contains(Column::open_time)) t.open_minutes = minutes_of(cells[Column::open_time]);
    if (cells.contains(Column::close_time)) t.close_minutes = minutes_of(cells[Column::close_time]);
    if (cells.contains(Column::symbol)) t.symbol = cells[Column::symbol];
    trades.push_back(std::move(t));
  }
  return trades;
}

// Takes its own copy of the list because it sorts it. The sums come first and do not depend on
// order; the runs after losses and the overlaps need the sorted list.
TradeStats statistics(std::vector<Trade> trades) {
  TradeStats s;
  s.trades = trades.size();
  std::set<std::string> symbols;
  double holding = 0, volume = 0;
  std::size_t held = 0, sided = 0, buys = 0, with_volume = 0;
  for (const auto& t : trades) {
    if (t.profit > 0) {
      ++s.wins;
      s.gross_profit += t.profit;
    } else if (t.profit < 0) {
      ++s.losses;
      // Kept as a positive amount: a trade of -25 adds 25. A result of exactly zero counts in
      // `trades` but as neither win nor loss.
      s.gross_loss -= t.profit;
    }
    s.net_profit += t.profit;
    // A close before its open cannot give a holding time, so such a trade is left out of the
    // average.
    if (t.open_minutes && t.close_minutes && *t.close_minutes >= *t.open_minutes) {
      holding += *t.close_minutes - *t.open_minutes;
      ++held;
    }
    if (t.buy) {
      // Counts the trades with a known side, the base of buy_share; unknown sides would otherwise
      // weigh as sells.
      ++sided;
      buys += *t.buy ? 1 : 0;
    }
    if (t.volume && *t.volume > 0) {
      volume += *t.volume;
      ++with_volume;
    }
    // Keeps the first 20 different names met; the set hands them out sorted.
    if (!t.symbol.empty() && symbols.size() < 20) symbols.insert(t.symbol);
  }
  s.symbols.assign(symbols.begin(), symbols.end());
  // Each average divides by the trades that had the value, and is not set if there were none.
  if (held) s.average_holding_minutes = holding / static_cast<double>(held);
  if (sided) s.buy_share = static_cast<double>(buys) / static_cast<double>(sided);
  if (with_volume) s.average_volume = volume / static_cast<double>(with_volume);

  // In time order where times are known: volume after losses, positions open together.
  std::stable_sort(trades.begin(), trades.end(), [](const Trade& a, const Trade& b) {
    auto ta = a.open_minutes ? a.open_minutes : a.close_minutes;
    auto tb = b.open_minutes ? b.open_minutes : b.close_minutes;
    if (ta && tb) return *ta < *tb;
    return ta.has_value() && !tb.has_value();  // trades without a time keep their order after the others
  });
  std::size_t after_loss = 0, raised = 0;
  for (std::size_t i = 1; i < trades.size(); ++i) {
    if (trades[i - 1].profit < 0 && trades[i - 1].volume && trades[i].volume) {
      ++after_loss;
      // Raised means over 20 percent more than the losing trade before it: after a loss with 0.10
      // lots, 0.13 counts and 0.11 does not.
      if (*trades[i].volume > *trades[i - 1].volume * 1.2) ++raised;
    }
  }
  // Fewer than three such cases are too few for a share, so the value stays unset.
  if (after_loss >= 3) s.volume_up_after_loss = static_cast<double>(raised) / static_cast<double>(after_loss);

  // A step in the count of open positions: +1 at an open, -1 at a close. `trade` is an index into
  // the sorted list, which must not be reordered from here on.
  struct Event {
    double at;
    int delta;
    std::size_t trade;
  };
  std::vector<Event> events;
  for (std::size_t i = 0; i < trades.size(); ++i) {
    const auto& t = trades[i];
    if (t.open_minutes && t.close_minutes && *t.close_minutes >= *t.open_minutes) {
      events.push_back({*t.open_minutes, +1, i});
      events.push_back({*t.close_minutes, -1, i});
    }
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.at != b.at ? a.at < b.at : a.delta < b.delta;  // a close before an open at the same minute
  });
  int open = 0;
  std::map<std::string, std::pair<int, int>> per_symbol;  // open buys, open sells
  for (const auto& e : events) {
    open += e.delta;
    // A trade that opens and closes in the same minute has its close sorted first, so the count
    // can dip to -1. The inner max keeps that from becoming a huge unsigned number.
    s.max_open_together = std::max<std::size_t>(s.max_open_together, static_cast<std::size_t>(std::max(open, 0)));
    const Trade& t = trades[e.trade];
    // A trade without a side counts in the total above but cannot show opposite directions.
    if (!t.buy) continue;
    auto& [b, sl] = per_symbol[t.symbol];
    (*t.buy ? b : sl) += e.delta;
    // Counts are held per symbol, so a buy on one symbol and a sell on another do not count as
    // both directions.
    if (b > 0 && sl > 0) s.both_directions_together = true;
  }
  return s;
}

// Deepest bracket nesting outside strings: a log nested deeper is not a trade list.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Both bracket kinds count: [{"a":[1]}] has depth 3.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached with depth above 0 only, as a stray closing bracket would otherwise wrap the
      // unsigned count.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<double> TradeStats::profit_factor() const {
  // Without losses there is nothing to divide by, so the result is none.
  if (gross_loss <= 0) return std::nullopt;
  return gross_profit / gross_loss;
}

// Three outcomes: statistics, an empty optional if no trades were found, and an error if a JSON
// log exceeds the parser's limits.
std::expected<std::optional<TradeStats>, std::string> read_trade_log(std::string_view raw) {
  // Valid UTF-8 without a mark is read in place: a log may be the size of the body.
  std::string decoded;
  // True where decode_text would change nothing: valid UTF-8, no mark, and no zero as second byte,
  // which hints at UTF-16.
  bool in_place =
      tester_files::is_valid_utf8(raw) && !raw.starts_with("\xef\xbb\xbf") && !(raw.size() >= 2 && raw[1] == '\0');
  if (!in_place) decoded = decode_text(raw);
  // Views either the input or `decoded`, so both must live until the trades are read.
  std::string_view body = trim(in_place ? raw : std::string_view(decoded));
  std::vector<Trade> trades;
  // The depth is measured before parsing; a text nested deeper than 32 skips JSON and goes on to
  // the table readers.
  if (!body.empty() && (body.front() == '[' || body.front() == '{') && nesting_depth(body) <= 32) {
    // Bounded like the bodies: a list of max_rows deals fits; a larger one is refused rather
    // than read as text that holds no trades.
    auto doc = parse_json_bounded(body, JsonLimits{.max_values = 1'000'000, .max_members = 10'000, .max_depth = 32});
    if (doc) {
      trades = trades_from_json(*doc);
    } else if (doc.error().status == 413) {
      // Status 413 means too large and ends the reading. Other parse errors fall through, since a
      // text that starts with a bracket may still be a table.
      return std::unexpected(doc.error().detail);
    }
  }
  // Looks for a table row in the first 1048576 bytes, which bounds the lower-case copy made for
  // the test.
  if (trades.empty() && contains(lower_ascii(body.substr(0, std::min<std::size_t>(body.size(), 1 << 20))), "<tr")) {
    trades = trades_from_table(html_rows(body));
  }
  // The last attempt, also made for a page whose tables held no trades.
  if (trades.empty()) trades = trades_from_table(csv_rows(body));
  if (trades.empty()) return std::optional<TradeStats>();
  return statistics(std::move(trades));
}

json to_json(const TradeStats& s) {
  json j = json::object();
  j["trades"] = s.trades;
  j["wins"] = s.wins;
  j["losses"] = s.losses;
  // Rounds by way of text, so 0.6667 is stored as the number 0.67.
  j["win_rate"] = std::stod(format_number(s.win_rate(), 2));
  j["net_profit"] = std::stod(format_number(s.net_profit, 2));
  auto pf = s.profit_factor();
  // Null tells the reader of the JSON that there is no factor, which 0 would not.
  j["profit_factor"] = pf ? json(std::stod(format_number(*pf, 2))) : json(nullptr);
  j["average_win"] = std::stod(format_number(s.average_win(), 2));
  j["average_loss"] = std::stod(format_number(s.average_loss(), 2));
  j["average_holding_minutes"] =
      s.average_holding_minutes ? json(std::stod(format_number(*s.average_holding_minutes, 1))) : json(nullptr);
  j["symbols"] = s.symbols;
  j["buy_share"] = s.buy_share ? json(std::stod(format_number(*s.buy_share, 3))) : json(nullptr);
  j["max_open_together"] = s.max_open_together;
  return j;
}

}  // namespace quorvex::cloud::analysis::detail
