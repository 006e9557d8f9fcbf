// Tester report readers (XML tags, HTML labels), their error texts, and locating the report.
#include "commands/mt5_cmd/driver/report.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "driver_fixture.hpp"
#include "support/hang_limit.hpp"
#include "tester_files/text.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

namespace fs = std::filesystem;
using Report = testing::DriverTest;

// Bytes this process has read through read calls so far (/proc/self/io), or -1 when unknown.
long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = -1;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

const char* html_profit = "Total Net Profit[^\\d]*?([\\d\\.\\-]+)";

TEST(ReportText, FullXmlFixture) {
  auto m = parse_report_text(testing::read_file_text(testing::DriverTest::data_file("report_full.xml")), true);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(dump_json(to_json(*m)),
            R"({"profit":1234.5,"profit_percent":24.69,"drawdown":567.1,"drawdown_percent":-5.67,"win_rate":75.0,)"
            R"("total_trades":40,"profit_trades":30,"loss_trades":10,"sharpe_ratio":0.9,"sortino_ratio":null,)"
            R"("profit_factor":1.85,"recovery_factor":2.1,"avg_profit":55.5,"avg_loss":-20.25,)"
            R"("max_consecutive_wins":7,"max_consecutive_losses":3})");
}

TEST(ReportText, FullHtmlFixture) {
  auto m = parse_report_text(testing::read_file_text(testing::DriverTest::data_file("report_full.htm")), false);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(dump_json(to_json(*m)),
            R"({"profit":-1.0,"profit_percent":-0.05,"drawdown":567.1,"drawdown_percent":-5.67,"win_rate":25.0,)"
            R"("total_trades":12,"profit_trades":3,"loss_trades":9,"sharpe_ratio":null,"sortino_ratio":null,)"
            R"("profit_factor":0.75,"recovery_factor":-0.4,"avg_profit":12.5,"avg_loss":-8.25,)"
            R"("max_consecutive_wins":2,"max_consecutive_losses":null})");
}

TEST(ReportText, RequiredValueFailuresName) {
  struct Case {
    const char* text;
    bool xml;
    std::string error;
  };
  const std::vector<Case> cases{
      {"", true, "XML标签未匹配: TotalNetProfit"},
      {"<TotalNetProfit>1</TotalNetProfit>", true, "XML标签未匹配: TotalTrades"},
      {"<TotalNetProfit>1</TotalNetProfit><TotalTrades>12.0</TotalTrades>", true, "invalid digit found in string"},
      {"<TotalNetProfit>1</TotalNetProfit><TotalTrades>3000000000</TotalTrades>", true,
       "number too large to fit in target type"},
      {"<TotalNetProfit>1,5</TotalNetProfit>", true, "invalid float literal"},
      {"<TotalNetProfit>   </TotalNetProfit>", true, "cannot parse float from empty string"},
      {"<TotalNetProfit a='1'>1</TotalNetProfit>", true, "XML标签未匹配: TotalNetProfit"},
      {"", false, std::string("未匹配到浮点数: ") + html_profit},
      {"Total Net Profit 5", false, "未匹配到浮点数: Maximal Drawdown[^\\d]*?([\\d\\.\\-]+)"},
      {"Total Net Profit 5 Maximal Drawdown 3", false, "未匹配到整数: Total Trades[^\\d]*?(\\d+)"},
      {"Total Net Profit <span class=a-b>5", false, "invalid float literal"},
      {"Total Net Profit 5 Maximal Drawdown 1 Total Trades 99999999999", false,
       "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto m = parse_report_text(c.text, c.xml);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
}

TEST(ReportText, DefaultsAndDerivedValues) {
  auto m = parse_report_text("<TotalNetProfit>500</TotalNetProfit><TotalTrades>10</TotalTrades>", true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->profit_trades, 0);
  EXPECT_EQ(m->loss_trades, 10);
  EXPECT_EQ(m->win_rate, 0.0);
  EXPECT_EQ(m->drawdown, 0.0);
  EXPECT_DOUBLE_EQ(m->profit_percent, 5.0);  // deposit 10000 when missing
  m = parse_report_text(
      "<TotalNetProfit>5</TotalNetProfit><TotalTrades>0</TotalTrades><ProfitTrades>4</ProfitTrades>"
      "<InitialDeposit>-1</InitialDeposit>",
      true);
  EXPECT_EQ(m->win_rate, 0.0);
  EXPECT_EQ(m->profit_percent, 0.0);
  m = parse_report_text(
      "<TotalNetProfit>inf</TotalNetProfit><TotalTrades>1</TotalTrades><InitialDeposit>0</InitialDeposit>", true);
  ASSERT_TRUE(m);
  auto j = to_json(*m);
  EXPECT_TRUE(j["profit"].is_null());
  EXPECT_EQ(j["profit_percent"], 0.0);
  m = parse_report_text("<TotalNetProfit>-inf</TotalNetProfit><TotalTrades>1</TotalTrades>", true);
  EXPECT_TRUE(to_json(*m)["profit_percent"].is_null());
  // A one-digit profit where a thousands blank follows in HTML; the first match only counts.
  m = parse_report_text("Total Net Profit: -1 234 Maximal Drawdown 567.10 (5.67%) Total Trades 4 Total Net Profit 9",
                        false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->profit, -1.0);
  EXPECT_EQ(m->drawdown, 567.1);
  EXPECT_EQ(m->drawdown_percent, 5.67);
}

// Text that is not ASCII between a label and its number, and digits of other scripts, which
// the digit class takes and the number reader refuses.
TEST(ReportText, NonAsciiAroundTheNumbers) {
  auto m = parse_report_text(
      "Total Net Profit \xC3\xA9\xE2\x82\xAC 5 Maximal Drawdown \xFF 1 (2%) Total Trades \xE4\xB8\x80 2", false);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->profit, 5.0);
  EXPECT_EQ(m->drawdown_percent, 2.0);
  EXPECT_EQ(m->total_trades, 2);
  EXPECT_EQ(parse_report_text("Total Net Profit \xD9\xA3", false).error(), "invalid float literal");
}

TEST(ReportText, Extensions) {
  EXPECT_EQ(report_extensions(true), (std::vector<std::string>{"xml", "htm", "html"}));
  EXPECT_EQ(report_extensions(false), (std::vector<std::string>{"htm", "html"}));
}

const char* small_xml = "<TotalNetProfit>1</TotalNetProfit><TotalTrades>1</TotalTrades>";
const char* small_htm = "Total Net Profit 2 Maximal Drawdown 1 Total Trades 1";

void set_mtime(const fs::path& p, std::time_t t) {
  struct utimbuf times {
    t, t
  };
  ::utime(p.c_str(), &times);
}

class ReportLocation : public testing::DriverTest {
 protected:
  fs::path terminal(bool mt5) {
    auto root = dir() / (mt5 ? "mt5" : "mt4");
    write(root / (mt5 ? "terminal64.exe" : "terminal.exe"), "");
    return root;
  }
  static fs::path reports(const fs::path& root, bool mt5) {
    return mt5 ? root / "Tester" / "Reports" : root / "tester" / "reports";
  }
  double profit_of(const fs::path& root) {
    auto m = parse_backtest_report(root.string(), "Trend", "EURUSD");
    EXPECT_TRUE(m) << m.error();
    return m ? m->profit : NAN;
  }
};

TEST_F(ReportLocation, NamedReportsInExtensionOrder) {
  auto root = terminal(true);
  write(reports(root, true) / "Trend_EURUSD_report.htm", small_htm);
  EXPECT_EQ(profit_of(root), 2.0);
  write(reports(root, true) / "Trend_EURUSD_report.xml", small_xml);
  EXPECT_EQ(profit_of(root), 1.0);

  auto mt4 = terminal(false);
  write(reports(mt4, false) / "Trend_EURUSD_report.html", small_htm);
  write(reports(mt4, false) / "Other_report.xml", small_xml);
  set_mtime(reports(mt4, false) / "Other_report.xml", 2000000000);
  EXPECT_EQ(profit_of(mt4), 2.0);
}

TEST_F(ReportLocation, NewestReportFallback) {
  auto root = terminal(false);
  auto folder = reports(root, false);
  // Only an xml of the base name on MT4: not named, but the newest, and read as XML.
  write(folder / "Trend_EURUSD_report.xml", small_xml);
  write(folder / "Old.htm", small_htm);
  write(folder / "Newer.HTM", small_htm);
  write(folder / "note.txt", "x");
  set_mtime(folder / "Old.htm", 1000000000);
  set_mtime(folder / "Trend_EURUSD_report.xml", 1000000100);
  set_mtime(folder / "Newer.HTM", 1900000000);
  set_mtime(folder / "note.txt", 1900000000);
  EXPECT_EQ(profit_of(root), 1.0);
  set_mtime(folder / "Old.htm", 1000000200);
  EXPECT_EQ(profit_of(root), 2.0);

  // Within one second the first listed wins.
  auto tie = terminal(true);
  auto tie_folder = reports(tie, true);
  write(tie_folder / "a.xml", small_xml);
  write(tie_folder / "b.htm", small_htm);
  set_mtime(tie_folder / "a.xml", 1500000000);
  set_mtime(tie_folder / "b.htm", 1500000000);
  std::string first;
  for (const auto& e : fs::directory_iterator(tie_folder)) {
    first = e.path().filename().string();
    break;
  }
  EXPECT_EQ(profit_of(tie), first == "a.xml" ? 1.0 : 2.0);
}

TEST_F(ReportLocation, Failures) {
  EXPECT_EQ(parse_backtest_report((dir() / "none").string(), "T", "S").error(), "MT安装路径不存在");
  auto root = terminal(true);
  EXPECT_EQ(parse_backtest_report(root.string(), "Trend", "EURUSD").error(), "回测报告目录不存在");
  auto folder = reports(root, true);
  write(folder / "Only.HTM", small_htm);
  write(folder / ".xml", small_xml);
  EXPECT_EQ(parse_backtest_report(root.string(), "Trend", "EURUSD").error(), "未找到回测报告文件");
  // Files dated before 1970 are skipped.
  write(folder / "ancient.xml", small_xml);
  set_mtime(folder / "ancient.xml", -100);
  EXPECT_EQ(parse_backtest_report(root.string(), "Trend", "EURUSD").error(), "未找到回测报告文件");

  write(folder / "Trend_EURUSD_report.htm", "");
  EXPECT_EQ(parse_backtest_report(root.string(), "Trend", "EURUSD").error(),
            std::string("未匹配到浮点数: ") + html_profit);
  write(folder / "Trend_EURUSD_report.xml", "");
  EXPECT_EQ(parse_backtest_report(root.string(), "Trend", "EURUSD").error(), "XML标签未匹配: TotalNetProfit");
  // UTF-16 with its mark is decoded; here it holds no figures.
  write(folder / "Trend_EURUSD_report.xml", std::string("\xFF\xFE<\0T\0", 6));
  EXPECT_EQ(parse_backtest_report(root.string(), "Trend", "EURUSD").error(), "XML标签未匹配: TotalNetProfit");
  fs::remove(folder / "Trend_EURUSD_report.xml");
  fs::create_directories(folder / "Trend_EURUSD_report.xml");
  EXPECT_TRUE(parse_backtest_report(root.string(), "Trend", "EURUSD").error().starts_with("读取报告失败: "));
}

TEST_F(ReportLocation, BomDoesNotDisturbAndCommandReplies) {
  auto root = terminal(true);
  write(reports(root, true) / "Trend_EURUSD_report.xml", std::string("\xEF\xBB\xBF") + small_xml);
  auto r = call("parse_backtest_report", {{"mt5Path", root.string()}, {"eaName", "Trend"}, {"symbol", "EURUSD"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["profit"], 1.0);
  EXPECT_EQ(r.value.size(), 16u);
  r = call("parse_backtest_report", {{"mt5Path", root.string()}, {"symbol", "EURUSD"}});
  EXPECT_EQ(r.value,
            "invalid args `eaName` for command `parse_backtest_report`: command parse_backtest_report missing "
            "required key eaName");
}

// Real reports read as a person reads them off the file.
TEST(ReportRealFiles, SingleTestReportsGiveTheirFigures) {
  struct Case {
    const char* file;
    double profit, profit_percent, drawdown, drawdown_percent, win_rate;
    int total, wins, losses;
    std::optional<double> sharpe, profit_factor, recovery, avg_profit, avg_loss;
    std::optional<int> max_wins, max_losses;
  };
  const std::vector<Case> cases{
      // MetaTrader 5 HTML, UTF-16LE with mark: deposit 12.00, "Balance Drawdown Maximal" 12.80 (68.49%).
      {"real/mt5_single_test_report_utf16le_bom.html", -6.11, -6.11 / 12.0 * 100, 12.80, 68.49, 100.0 / 3, 3, 1, 2,
       -2.49, 0.52, -0.46, 6.69, -6.40, 1, 2},
      // MetaTrader 4 HTML, single-byte, sentence-case labels: deposit 10000.00.
      {"real/mt4_strategy_tester_report_english_ascii.htm", 2583.59, 25.8359, 808.30, 6.34, 62.0 / 85 * 100, 85, 62, 23,
       std::nullopt, 1.70, std::nullopt, 101.40, -161.01, 9, 3},
      // A workbook in the form the terminal exports, with blank thousands separators.
      {"report_single_workbook.xml", 1234.5, 1234.5 / 3000 * 100, 105.03, 3.50, 246.0 / 357 * 100, 357, 246, 111, 3.10,
       1.62, 11.75, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = parse_report_file(testing::DriverTest::data_file(c.file));
    ASSERT_TRUE(m) << c.file << ": " << m.error();
    EXPECT_DOUBLE_EQ(m->profit, c.profit) << c.file;
    EXPECT_NEAR(m->profit_percent, c.profit_percent, 1e-9) << c.file;
    EXPECT_DOUBLE_EQ(m->drawdown, c.drawdown) << c.file;
    EXPECT_DOUBLE_EQ(m->drawdown_percent, c.drawdown_percent) << c.file;
    EXPECT_NEAR(m->win_rate, c.win_rate, 1e-9) << c.file;
    EXPECT_EQ(m->total_trades, c.total) << c.file;
    EXPECT_EQ(m->profit_trades, c.wins) << c.file;
    EXPECT_EQ(m->loss_trades, c.losses) << c.file;
    EXPECT_EQ(m->sharpe_ratio, c.sharpe) << c.file;
    EXPECT_EQ(m->sortino_ratio, std::nullopt) << c.file;
    EXPECT_EQ(m->profit_factor, c.profit_factor) << c.file;
    EXPECT_EQ(m->recovery_factor, c.recovery) << c.file;
    EXPECT_EQ(m->avg_profit, c.avg_profit) << c.file;
    EXPECT_EQ(m->avg_loss, c.avg_loss) << c.file;
    EXPECT_EQ(m->max_consecutive_wins, c.max_wins) << c.file;
    EXPECT_EQ(m->max_consecutive_losses, c.max_losses) << c.file;
  }
}

TEST(ReportText, FormatIsToldByContent) {
  struct Case {
    std::string text;
    bool named_xml;
    ReportFormat format;
  };
  const std::vector<Case> cases{
      {"<TesterReport><TotalNetProfit>1</TotalNetProfit>", false, ReportFormat::tagged_xml},
      {"<?xml?><Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\">", false, ReportFormat::workbook_xml},
      {"<html><body><table><tr><td>Total Net Profit:</td>", true, ReportFormat::html},
      {"", true, ReportFormat::tagged_xml},
      {"Total Net Profit 5", false, ReportFormat::html},
  };
  for (const auto& c : cases) EXPECT_EQ(report_format(c.text, c.named_xml), c.format) << c.text;
}

TEST(ReportText, RealLabelsReadThousandsAndTheFileEncodings) {
  // MetaTrader 5's cell form with a thousands blank is read whole, in every encoding.
  std::string html =
      "<html><table><tr><td>Initial Deposit:</td><td><b>10 000.00</b></td></tr>"
      "<tr><td>Total Net Profit:</td><td><b>-3 000.50</b></td><td>Balance Drawdown Maximal:</td>"
      "<td><b>4 105.03 (3.50%)</b></td></tr><tr><td>Total Trades:</td><td><b>1 357</b></td></tr></table></html>";
  auto utf16 = [](const std::string& s, bool big) {
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : s) {
      out += big ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
  };
  for (const std::string& bytes : {html, "\xEF\xBB\xBF" + html, utf16(html, false), utf16(html, true)}) {
    auto m = parse_report_text(tester_files::decode_terminal_text(bytes), false);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->profit, -3000.5);
    EXPECT_EQ(m->drawdown, 4105.03);
    EXPECT_EQ(m->drawdown_percent, 3.5);
    EXPECT_EQ(m->total_trades, 1357);
    EXPECT_DOUBLE_EQ(m->profit_percent, -30.005);
  }
  // Single-byte text that is not UTF-8 is Windows-1252.
  EXPECT_EQ(tester_files::decode_terminal_text("\x80 caf\xE9"), "\xE2\x82\xAC caf\xC3\xA9");
}

// Repeated labels with nothing to read after them: every reader stays linear in the size. 8 MiB
// take a linear reader well under a second (a sanitized build some seconds); a quadratic one
// takes far longer than a hang's time (2 MiB of "<" once took 26 s). Timing two sizes against
// each other instead fails on a busy machine, whose caches favour the small text.
TEST(ReportText, HostileReportsAreReadInLinearTime) {
  const std::vector<std::string> units{"Total Net Profit ", "Maximal Drawdown -.-.-.-", "<TotalNetProfit>x",
                                       "<td>Total Net Profit:</td>", "<"};
  for (const auto& unit : units) {
    std::string text;
    while (text.size() < (8u << 20)) text += unit;
    auto start = std::chrono::steady_clock::now();
    (void)parse_report_text(text, false);
    (void)parse_report_text(text, true);
    (void)parse_report_text("Total Net Profit 1 " + text + " 2 (3%)", false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::hang_limit) << unit;
  }
}

// "<" after "<" before one ">": each "<" once searched on to that ">" (2 MiB took 26 s; a valid
// report with 1 MiB of them in a comment 5 s). That the scan is linear is the unit "<" of the
// test above; here such a report still reads right.
TEST(ReportText, ManyOpeningAnglesAreScannedOnce) {
  const std::string angles(2u << 20, '<');
  const std::string valid = "<TesterReport>\n<!-- " + angles +
                            " -->\n<TotalNetProfit>1</TotalNetProfit>\n<TotalTrades>2</TotalTrades>\n</TesterReport>\n";
  auto m = parse_report_text(valid, true);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->total_trades, 2);
  EXPECT_EQ(parse_report_text(angles + ">", true).error(), "XML标签未匹配: TotalNetProfit");
  EXPECT_FALSE(parse_report_text(angles + ">", false));
}

// What is not a regular file, or is over the cap, is refused before it is read: no time and no
// memory spent on a 257 MB report or on /dev/zero, and a FIFO never holds the caller.
TEST_F(ReportLocation, OnlyARegularFileWithinTheCapIsRead) {
  auto root = terminal(true);
  auto report = reports(root, true) / "Trend_EURUSD_report.xml";
  fs::create_directories(report.parent_path());
  auto peak_kib = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long before = peak_kib();
  { std::ofstream(report) << "<TesterReport>"; }
  fs::resize_file(report, 257u << 20);  // sparse: nothing of it is on the disk
  auto big = parse_backtest_report(root.string(), "Trend", "EURUSD");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "读取报告失败: 文件过大(超过268435456字节)");

  fs::remove(report);
  fs::create_symlink("/dev/zero", report);
  const long read_before = bytes_read();
  auto zero = parse_backtest_report(root.string(), "Trend", "EURUSD");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "读取报告失败: 不是普通文件");
  if (read_before >= 0) {
    EXPECT_LT(bytes_read() - read_before, 1 << 20) << "bytes read from /dev/zero";
  }
  EXPECT_LT(peak_kib() - before, 64 * 1024) << "KiB of peak memory grown";

  fs::remove(report);
  ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
  auto answer = std::make_shared<std::promise<std::string>>();
  auto done = answer->get_future();
  std::thread([answer, root] {
    auto r = parse_backtest_report(root.string(), "Trend", "EURUSD");
    answer->set_value(r ? std::string("read") : r.error());
  }).detach();
  bool answered = done.wait_for(testing::hang_limit) == std::future_status::ready;
  if (!answered) {  // release the blocked reader so the test can end
    int fd = ::open(report.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(answered) << "a FIFO at the report's name blocked the reader";
  EXPECT_EQ(done.get(), "读取报告失败: 不是普通文件");
}

TEST_F(ReportLocation, NamesThatLeaveTheFolderAreRefused) {
  auto root = terminal(true);
  write(root / "secret.xml", small_xml);
  write(reports(root, true) / "x.htm", small_htm);
  for (std::string bad : {std::string("../../secret"), std::string("/etc/x"), std::string("a\0b", 3)}) {
    EXPECT_EQ(parse_backtest_report(root.string(), bad, "EURUSD").error(), "EA名称或品种包含非法路径");
    EXPECT_EQ(parse_backtest_report(root.string(), "Trend", bad).error(), "EA名称或品种包含非法路径");
  }
}

TEST_F(ReportLocation, RealTerminalPlaceAtTheDataFolderRoot) {
  auto root = terminal(true);
  fs::create_directories(reports(root, true));
  write(root / "Trend_EURUSD_report.xml", small_xml);
  EXPECT_EQ(profit_of(root), 1.0);
  auto mt4 = terminal(false);
  fs::create_directories(reports(mt4, false));
  write(mt4 / "Trend_EURUSD_report.htm", small_htm);
  EXPECT_EQ(profit_of(mt4), 2.0);
}

TEST_F(ReportLocation, WatchWaitsForAFinishedReport) {
  auto root = terminal(true);
  auto report = reports(root, true) / "Trend_EURUSD_report.xml";
  write(report, "old");
  auto info = find_terminal(root.string());
  ASSERT_TRUE(info);
  auto watch = ReportWatch::prepare(*info, "Trend", "EURUSD");
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_FALSE(fs::exists(report));  // the earlier set's report is gone
  auto waiting = [&](bool exited) {
    auto r = watch->check(exited);
    return r && !r->has_value();
  };
  EXPECT_TRUE(waiting(false));
  write(report, "");
  EXPECT_TRUE(waiting(false));  // empty: never ready
  write(report, "<R><TotalNetProfit>1</TotalNetProfit></R>");
  EXPECT_TRUE(waiting(false));  // first seen while its terminal runs: may still grow
  write(report, "<R><TotalNetProfit>1</TotalNetProfit><TotalTrades>1</TotalTrades></R>");
  EXPECT_TRUE(waiting(false));       // it grew
  auto ready = watch->check(false);  // held still across a check
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(**ready, report);
  EXPECT_EQ(watch->read(**ready)->total_trades, 1);

  auto again = ReportWatch::prepare(*info, "Trend", "EURUSD");
  write(report, std::string("<R>") + small_xml + "</R>");
  auto at_once = again->check(true);  // its terminal has exited: ready at once
  EXPECT_TRUE(at_once && *at_once);
}

// A report that turns up after the start but was last written before it (an orphan terminal's,
// a copy that kept its time) is not the attempt's: its time is judged against the run's .ini,
// written just before the start on the folder's own clock, not against ours.
TEST_F(ReportLocation, WatchRefusesAReportWrittenBeforeTheStart) {
  auto root = terminal(true);
  auto info = find_terminal(root.string());
  ASSERT_TRUE(info);
  auto report = reports(root, true) / "Trend_EURUSD_report.xml";
  auto ini = tester_profile_dir(true, root.string()) / "Trend_EURUSD_tester.ini";
  // The folder's clock runs a day behind ours; the start is at its 1,000,000.
  const std::time_t start = 1'000'000;
  struct Case {
    std::time_t report_time;
    bool taken;
  };
  for (auto [report_time, taken] : {Case{start - 3600, false}, Case{start - 3, false}, Case{start - 1, true},
                                    Case{start, true}, Case{start + 60, true}}) {
    auto watch = ReportWatch::prepare(*info, "Trend", "EURUSD");
    ASSERT_TRUE(watch) << watch.error();
    write(ini, "[Tester]\n");
    set_mtime(ini, start);
    watch->started();
    write(report, std::string("<R>") + small_xml + "</R>");
    set_mtime(report, report_time);
    auto found = watch->check(true);
    if (taken) {
      ASSERT_TRUE(found && *found) << report_time - start;
      EXPECT_EQ(**found, report);
    } else {
      ASSERT_FALSE(found) << report_time - start;
      EXPECT_EQ(found.error(), "终端已退出, 未写出回测报告");
    }
  }
}

// A report is final only at its format's end: a terminal that pauses mid-write is waited for,
// one that ended mid-write, or without any report, fails the attempt with its reason.
TEST_F(ReportLocation, WatchTakesOnlyAReportAtItsFormatsEnd) {
  auto root = terminal(true);
  auto report = reports(root, true) / "Trend_EURUSD_report.xml";
  auto info = find_terminal(root.string());
  ASSERT_TRUE(info);
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<TesterReport>\n<TotalNetProfit>5</TotalNetProfit>\n"
      "<TotalTrades>10</TotalTrades>\n<ProfitTrades>6</ProfitTrades>\n</TesterReport>\n";
  const std::string half = xml.substr(0, xml.find("<ProfitTrades>"));

  auto watch = ReportWatch::prepare(*info, "Trend", "EURUSD");
  ASSERT_TRUE(watch);
  write(report, half);
  for (int k = 0; k < 3; ++k) {  // held still, but unfinished: no end of the document yet
    auto r = watch->check(false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  write(report, xml);
  (void)watch->check(false);
  auto ready = watch->check(false);
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(watch->read(**ready)->win_rate, 60.0);

  auto cut = ReportWatch::prepare(*info, "Trend", "EURUSD");
  write(report, half);
  auto died = cut->check(true);
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error(), "终端已退出, 回测报告不完整: Trend_EURUSD_report.xml");

  auto none = ReportWatch::prepare(*info, "Trend", "EURUSD");
  auto gone = none->check(true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "终端已退出, 未写出回测报告");

  // The ends of the three report formats, and texts cut short that only look finished.
  struct Case {
    const char* what;
    std::string text;
    bool complete;
  };
  const std::string long_comment = "<!-- " + std::string(5000, 'c') + " -->\n";
  const Case cases[] = {
      {"html", "<!DOCTYPE html>\r\n<html>\r\n<head></head><body><table></table></body></html>\r\n", true},
      {"html in capitals", "<!DOCTYPE html>\r\n<HTML><body></body></HTML>", true},
      {"html cut short", "<!DOCTYPE html>\r\n<html>\r\n<head><td>Total Net Profit:</td><td>", false},
      {"workbook",
       "<?xml version=\"1.0\"?>\n<?mso-application progid=\"Excel.Sheet\"?>\n<!-- a <comment> -->\n"
       "<Workbook x><Worksheet><Table></Table></Worksheet>\n</Workbook>\n",
       true},
      {"workbook cut short", "<?xml version=\"1.0\"?>\n<Workbook><Worksheet><Table></Table></Worksheet>\n", false},
      {"tagged xml with NUL padding",
       std::string("<TesterReport><TotalNetProfit>1</TotalNetProfit></TesterReport>\0\0", 66), true},
      {"a comment after the root", "<html><body></body></html>\n<!-- saved -->\n", true},
      {"the root's closing tag in an early comment", "<html><!-- </html> --><body><td>Total Net Profit</td>", false},
      {"an inner element of the root's name", "<html><body><html><td>x</td></html>", false},
      {"the root hidden by a long leading comment, finished", long_comment + "<TesterReport><a>1</a></TesterReport>",
       true},
      {"the root hidden by a long leading comment, cut short", long_comment + "<TesterReport><a>1</a>", false},
      {"no element at all", "Total Net Profit 5\nTotal Trades 10\n", false},
      {"elements side by side", "<TotalNetProfit>1</TotalNetProfit><TotalTrades>1", false},
      {"text after the root", "<html></html>Total Trades 10", false},
      {"a comment still being written", "<html></html><!-- sav", false},
      {"a closing tag still being written", "<html><body></body></htm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(report_text_complete(c.text), c.complete) << c.what;
  std::string utf16;
  for (char ch : xml) utf16 += std::string{ch, '\0'};
  write(report, utf16);
  EXPECT_TRUE(report_file_complete(report));
  write(report, utf16.substr(0, utf16.size() - 8));
  EXPECT_FALSE(report_file_complete(report));
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
