// Finding the tester report of one backtest and reading its statistics: the report formats
// the system's own terminal writes (tagged XML, HTML with title-case labels) and those the
// real terminals write (MetaTrader 5 HTML and SpreadsheetML workbooks with colon labels,
// MetaTrader 4 HTML with sentence-case labels), told apart by their content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mt5_cmd/driver/terminal.hpp"
#include "common/json.hpp"

namespace quorvex::commands::mt5_cmd::driver {

struct BacktestMetrics {
  double profit = 0.0;
  double profit_percent = 0.0;
  double drawdown = 0.0;
  double drawdown_percent = 0.0;
  double win_rate = 0.0;
  std::int32_t total_trades = 0;
  std::int32_t profit_trades = 0;
  std::int32_t loss_trades = 0;
  std::optional<double> sharpe_ratio;
  std::optional<double> sortino_ratio;
  std::optional<double> profit_factor;
  std::optional<double> recovery_factor;
  std::optional<double> avg_profit;
  std::optional<double> avg_loss;
  std::optional<std::int32_t> max_consecutive_wins;
  std::optional<std::int32_t> max_consecutive_losses;
};

// Report extensions in the order they are tried: "xml", "htm", "html" on MetaTrader 5,
// "htm", "html" on MetaTrader 4. The MetaTrader 5 list is also the newest-report filter.
std::vector<std::string> report_extensions(bool is_mt5);

// The four value readers with an arbitrary pattern or tag (first match only; errors are the
// texts the pages see). Patterns are compiled once per distinct text.
std::expected<double, std::string> capture_float(std::string_view text, std::string_view pattern);
std::expected<std::int32_t, std::string> capture_int(std::string_view text, std::string_view pattern);
std::expected<double, std::string> xml_tag_float(std::string_view text, std::string_view tag);
std::expected<std::int32_t, std::string> xml_tag_int(std::string_view text, std::string_view tag);

enum class ReportFormat { tagged_xml, workbook_xml, html };

// The format by the content; `named_xml` (the file's extension is "xml") decides only for a
// text that shows none of the three.
ReportFormat report_format(std::string_view text, bool named_xml);

// Statistics of a report text already decoded to UTF-8. Time linear in the text's size.
std::expected<BacktestMetrics, std::string> parse_report_text(std::string_view text, bool named_xml);

// Whether a report's text has reached its format's end: its document element (the HTML
// document, the SpreadsheetML workbook, the tagged XML report) is closed by the closing tag at
// the end of the text, blanks and comments aside. Tags inside comments do not count, an inner
// element of the root's name must be closed first, and a text without any element, or with
// anything but comments after the root, is not final. Time linear in the text's size.
bool report_text_complete(std::string_view text);

// The same for a report file, read whole (only a regular file within the report cap).
bool report_file_complete(const std::filesystem::path& path);

// Reads one report file (decoded by its byte-order mark) and parses it.
std::expected<BacktestMetrics, std::string> parse_report_file(const std::filesystem::path& path);

// Where the report of one backtest may be, in the order tried: the report folder with each
// extension of report_extensions, then the data folder's root where the real terminal writes
// a report named in its .ini (MetaTrader 5: the same names; MetaTrader 4: the base name and
// the ".htm" it adds). Refuses EA names and symbols that would lead out of the folders.
struct ReportPlace {
  std::filesystem::path folder;  // the report folder (also listed for the newest report)
  std::vector<std::filesystem::path> names;
};
std::expected<ReportPlace, std::string> report_place(const TerminalInfo& terminal, std::string_view ea_name,
                                                     std::string_view symbol);

// The report of one attempt, watched from before its terminal starts until it is ready.
class ReportWatch {
 public:
  // Removes the attempt's report names (so a report of an earlier set can neither end the
  // wait nor be read in place of the new one) and notes any file that could not be removed.
  static std::expected<ReportWatch, std::string> prepare(const TerminalInfo& terminal, std::string_view ea_name,
                                                         std::string_view symbol);

  // One check: the first name written since prepare() that is a regular file, not empty, has
  // reached its format's end (report_file_complete) and either held its size and time since the
  // previous check or whose terminal has exited. None while the terminal runs and no report is
  // final; once the terminal has exited without one, the reason ("终端已退出, 未写出回测报告",
  // or "终端已退出, 回测报告不完整: {}" with the file name of a report cut short).
  std::expected<std::optional<std::filesystem::path>, std::string> check(bool terminal_exited);

  // Called once the attempt's terminal has started: notes the modification time of the run's
  // .ini, which the start wrote just before, on the clock of the terminal's own folder (a
  // network share's clock may differ from ours). From then on a report last written before it
  // (an orphan's, a copy that kept its time) is never taken as this attempt's.
  void started();

  // Whether the last check saw a report name written since prepare() that had changed since
  // the check before it: a report is still being written.
  bool writing() const { return m_writing; }

  // Reads and parses the report found by check().
  std::expected<BacktestMetrics, std::string> read(const std::filesystem::path& report) const;

 private:
  struct Seen {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime{};
  };
  ReportPlace m_place;
  std::filesystem::path m_ini;                             // the run's .ini, written just before the terminal starts
  std::optional<std::filesystem::file_time_type> m_start;  // its time once started() saw it
  std::vector<Seen> m_before;                              // per name, what could not be removed
  std::vector<Seen> m_last;                                // per name, the previous check
  bool m_writing = false;
};

// Command body of parse_backtest_report: the named reports of report_place, else the newest
// report of the report folder.
std::expected<BacktestMetrics, std::string> parse_backtest_report(std::string_view mt5_path, std::string_view ea_name,
                                                                  std::string_view symbol);

// The reply object: 16 keys in declared order; absent and non-finite values are null.
json to_json(const BacktestMetrics& metrics);

}  // namespace quorvex::commands::mt5_cmd::driver
