// Speed of the tester-report readers (called once per candidate by the engine) on reports of
// about 30 KB in both formats and in the real MetaTrader 5 HTML form, on a hostile report that
// repeats a label with no number after it, and of the .set reader on a 500-line file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/mt5_cmd/driver/report.hpp"
#include "tester_files/set_reader.hpp"

namespace {

namespace fs = std::filesystem;
namespace mt5 = quorvex::commands::mt5_cmd::driver;

// Used as the size at which both the XML and HTML builders stop adding rows and as the byte count
// that report() gives per pass. The size is tested before a row is added, so a finished text is a
// little longer than these 30,720 bytes: the last row overshoots and the closing tags follow.
constexpr std::size_t report_size = 30 * 1024;

std::string xml_report() {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TesterReport>\n<InitialDeposit>10000.00</InitialDeposit>\n"
      "<TotalNetProfit>1 234.56</TotalNetProfit>\n<MaximalDrawdown>567.10</MaximalDrawdown>\n"
      "<MaximalDrawdownPercent>5.67</MaximalDrawdownPercent>\n<ProfitFactor>1.85</ProfitFactor>\n"
      "<RecoveryFactor>2.17</RecoveryFactor>\n<SharpeRatio>0.91</SharpeRatio>\n<TotalTrades>412</TotalTrades>\n"
      "<ProfitTrades>250</ProfitTrades>\n<LossTrades>162</LossTrades>\n<MaxConsecutiveWins>9</MaxConsecutiveWins>\n"
      "<MaxConsecutiveLosses>4</MaxConsecutiveLosses>\n<Deals>\n";
  // Size, not a row count, ends the loop. The profit runs from -18.50 (i = 0) to 18.50 (i = 36)
  // and then starts again, so the rows carry both signs. Minutes are not padded: i = 5 gives 10:5.
  for (int i = 0; text.size() < report_size; ++i)
    text += "  <Deal><Time>2024.01.02 10:" + std::to_string(i % 60) +
            "</Time><Type>buy</Type><Volume>0.10</Volume>"
            "<Price>1.0987" +
            std::to_string(i % 10) + "</Price><Profit>" + std::to_string(i % 37 - 18) + ".50</Profit></Deal>\n";
  return text + "</Deals>\n</TesterReport>\n";
}

// Unlike the XML form, one cell holds both the drawdown amount and its percentage, and the trade
// counts carry their share in brackets (250 of 412 is 60.68%), so a reader has to separate two
// numbers in one value.
std::string html_report() {
  std::string text =
      "<html><head><title>Strategy Tester: Trend</title></head><body><table>\n"
      "<tr><td>Initial Deposit</td><td align=right>10000.00</td></tr>\n"
      "<tr><td>Total Net Profit</td><td align=right>1234.56</td></tr>\n"
      "<tr><td>Profit Factor</td><td align=right>1.85</td></tr>\n"
      "<tr><td>Maximal Drawdown</td><td align=right>567.10 (5.67%)</td></tr>\n"
      "<tr><td>Total Trades</td><td align=right>412</td></tr>\n"
      "<tr><td>Profit Trades (% of total)</td><td align=right>250 (60.68%)</td></tr>\n"
      "<tr><td>Loss Trades (% of total)</td><td align=right>162 (39.32%)</td></tr>\n"
      "<tr><td>Average Profit</td><td align=right>21.30</td></tr>\n"
      "<tr><td>Average Loss</td><td align=right>-17.60</td></tr>\n"
      "<tr><td>Max Consecutive Wins</td><td align=right>9</td></tr>\n"
      "<tr><td>Max Consecutive Losses</td><td align=right>4</td></tr>\n</table><table>\n";
  // Two successive rows share a number in the fourth cell through i / 2: rows 6 and 7 both carry
  // 3. These rows are filler that comes after the summary table.
  for (int i = 0; text.size() < report_size; ++i)
    text += "<tr align=right><td>" + std::to_string(i) + "</td><td class=msdate>2024.01.02 10:00</td><td>buy</td><td>" +
            std::to_string(i / 2) +
            "</td><td class=mspt>0.10</td><td style=\"mso-number-format:0\\.00000;\">1.09876</td></tr>\n";
  return text + "</table></body></html>\n";
}

// Gives 500 parameter lines, plus the opening comment and ten group lines, 511 in all. Only the
// 500 parameters are counted as items by the benchmark that parses this text.
std::string set_text() {
  std::string text = "; saved automatically\n";
  for (int i = 0; i < 500; ++i) {
    // True at i = 0, 50, up to 450, so groups 0 to 9 each stand before their 50 parameters.
    if (i % 50 == 0) text += "--- Group " + std::to_string(i / 50) + " ---\n";
    // Five line forms take turns, 100 of each: a value with a trailing comment, a value with
    // ||-separated fields, a boolean, an integer and free text with blanks and a comma. The index
    // keeps the names distinct; i = 171 gives InpMaPeriod171=14||5||1||50||Y.
    switch (i % 5) {
      case 0:
        text += "InpLots" + std::to_string(i) + "=0.1 // lot size\n";
        break;
      case 1:
        text += "InpMaPeriod" + std::to_string(i) + "=14||5||1||50||Y\n";
        break;
      case 2:
        text += "UseTrailing" + std::to_string(i) + "=true\n";
        break;
      case 3:
        text += "MagicNumber" + std::to_string(i) + "=123456\n";
        break;
      default:
        text += "Comment" + std::to_string(i) + "=Trend follower, v2\n";
        break;
    }
  }
  return text;
}

// A terminal folder with one named report of each kind, removed at exit.
struct Terminal {
  // The process id keeps two benchmark processes running at the same time out of each other's
  // folder.
  fs::path root = fs::temp_directory_path() / ("quorvex-bench-" + std::to_string(::getpid()));
  Terminal() {
    // Creates the root as well, so it has to come before the files are written.
    fs::create_directories(root / "Tester" / "Reports");
    std::ofstream(root / "terminal64.exe") << "";
    // The file name joins the ea name that report() is given with the symbol EURUSD; change one
    // and the other must follow. The temporary stream closes at the end of the statement, so the
    // text is on disk before any benchmark reads it.
    std::ofstream(root / "Tester" / "Reports" / "Xml_EURUSD_report.xml") << xml_report();
    std::ofstream(root / "Tester" / "Reports" / "Html_EURUSD_report.htm") << html_report();
  }
  ~Terminal() { fs::remove_all(root); }
};

// Built on the first call and shared by the XML and HTML file benchmarks; the static's destructor
// removes the folder at normal exit. A run that selects neither of them writes no files.
Terminal& terminal() {
  static Terminal t;
  return t;
}

// The reader gets a folder and names rather than text, so each timed pass includes finding and
// reading the file. The ea argument selects which of the two files is read.
void report(benchmark::State& state, const char* ea) {
  // Fetched before the loop so that building the folder on first use stays out of the timing.
  std::string root = terminal().root.string();
  for (auto _ : state) {
    auto m = mt5::parse_backtest_report(root, ea, "EURUSD");
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * report_size));
}

void BM_ParseBacktestReportXml(benchmark::State& state) { report(state, "Xml"); }
void BM_ParseBacktestReportHtml(benchmark::State& state) { report(state, "Html"); }

// The real MetaTrader 5 form: colon labels, values in bold cells, thousands blanks; 30 KB.
std::string real_html_report() {
  std::string text =
      "<html><body><table>\r\n<tr align=\"right\"><td nowrap colspan=\"3\">Initial Deposit:</td>"
      "<td nowrap><b>10 000.00</b></td></tr>\r\n<tr align=\"right\"><td nowrap colspan=\"3\">Total Net Profit:</td>"
      "<td nowrap><b>1 234.56</b></td><td nowrap colspan=\"3\">Balance Drawdown Maximal:</td>"
      "<td nowrap><b>567.10 (5.67%)</b></td></tr>\r\n<tr align=\"right\"><td nowrap colspan=\"3\">Total Trades:</td>"
      "<td nowrap><b>412</b></td><td nowrap colspan=\"3\">Profit Trades (% of total):</td>"
      "<td nowrap><b>250 (60.68%)</b></td></tr>\r\n</table><table>\r\n";
  // Pads the text to size with rows that hold none of the summary labels.
  for (int i = 0; text.size() < report_size; ++i)
    text += "<tr align=right><td>" + std::to_string(i) + "</td><td>2024.01.02 10:00</td><td>buy</td><td>" +
            std::to_string(i / 2) + "</td><td>0.10</td><td>1.09876</td></tr>\r\n";
  return text + "</table></body></html>\r\n";
}

// Parses text already in memory, so unlike the file benchmarks no disk access is timed, and the
// byte count is the text's real size.
void BM_ParseReportTextRealMt5Html(benchmark::State& state) {
  std::string text = real_html_report();
  for (auto _ : state) {
    auto m = mt5::parse_report_text(text, false);
    if (!m) state.SkipWithError(m.error().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// 64 KB repeating the net-profit label with no number anywhere after it.
void BM_ParseReportTextHostile64K(benchmark::State& state) {
  // Each copy is 17 characters, so the loop stops after 3,856 copies, at 65,552 bytes.
  std::string text;
  while (text.size() < 64 * 1024) text += "Total Net Profit ";
  // The result is not checked for an error here, because a text without numbers may well be
  // refused; the time counts either way.
  for (auto _ : state) {
    auto m = mt5::parse_report_text(text, false);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseSetFile500Lines(benchmark::State& state) {
  std::string text = set_text();
  for (auto _ : state) {
    auto p = quorvex::tester_files::parse_set_file(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 500));
}

}  // namespace

// Registration runs at static initialisation and only records the functions; the report folder is
// not created until a benchmark asks for it.
BENCHMARK(BM_ParseBacktestReportXml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseBacktestReportHtml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseReportTextRealMt5Html)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseReportTextHostile64K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSetFile500Lines)->Unit(benchmark::kMicrosecond);
