// A stand-in for the trading terminal, for tests: installed into a temporary folder as
// "terminal64.exe" (MetaTrader 5 layout) or "terminal.exe" (MetaTrader 4 layout) and started
// the way the driver starts the real one:  <exe> /config:<ini> [/portable] [/login:<n>]
//
// With a tester .ini that has "Report=", it reads the inputs of "CustomSettingsPath=", computes
// metrics from the numeric inputs and writes the report into its report folder ("Tester/Reports"
// as XML for MetaTrader 5, "tester/reports" as <Report>.htm for MetaTrader 4), then exits.
// With an .ini without "Report=" (input extraction) it writes "<Expert>.set" of default inputs
// into its presets folder ("MQL5/Presets" or "presets"), then exits.
//
// Knobs (environment variables, all optional):
//   FAKE_TERMINAL_MODE       normal (default) | no_output (writes nothing, exits) |
//                            empty_report (a report of zero bytes) |
//                            unreadable_report (a report that is not UTF-8) |
//                            hang (writes nothing, runs until killed) |
//                            partial_pause (writes the first half of the report, stays alive
//                              FAKE_TERMINAL_PAUSE_MS (default 3000), then appends the rest) |
//                            die_mid_write (writes the first half of the report and exits) |
//                            handoff (exits at once; a child it started writes the report half
//                              a second later, as a terminal that restarts itself; POSIX only)
//   FAKE_TERMINAL_CHILD      group | session: first starts a child that sleeps for ten minutes,
//                            in the terminal's process group or in a session of its own, and
//                            appends its pid to FAKE_TERMINAL_CHILD_PIDS (POSIX build only)
//   FAKE_TERMINAL_DELAY_MS   wait this long before writing anything
//   FAKE_TERMINAL_GATE       a file: once the inputs are read, wait until it exists before
//                            writing the report or the extracted .set (a terminal whose test
//                            ends when a test says)
//   FAKE_TERMINAL_LINGER_MS  stay alive this long after writing (a terminal slow to close)
//   FAKE_TERMINAL_PEAK       "name=value,..." targets of the profit function (default: every
//                            numeric input aims at 3): profit = 1000 - 100 * sum((v - peak)^2)
//                            over the named inputs (a named input that is missing counts as 0)
//   FAKE_TERMINAL_EXTRACT_DIR  presets (default) | profile: where extraction writes the .set
//   FAKE_TERMINAL_EXTRACT_SET  a file whose content is written as the extracted .set
//   FAKE_TERMINAL_LOG        a file to which one line per start is appended: the pid and the
//                            arguments separated by tabs
//   FAKE_TERMINAL_REAL       1: behave as the real MetaTrader 5 does (the default of the Windows
//                            build, run under Wine): inputs only from "ExpertParameters=" (a
//                            file name in MQL5/Profiles/Tester), and the report, HTML in UTF-16LE
//                            with a mark and the real colon labels, written under the "Report="
//                            name at the data folder's root
//   FAKE_TERMINAL_INPUTS     a file to which one line of the inputs read is appended per test
// The .ini is read as UTF-16LE when it starts with that mark, else (Windows build) in the ANSI
// code page, as the real terminal reads it; the Windows build takes its arguments and opens its
// files through the wide Windows API, so paths that are not ASCII arrive whole.
// A MetaTrader 4 layout also takes the configuration as a plain argument (its real form).
// Metrics besides profit: total trades 50, profit trades 30 when profit > 0 else 20,
// drawdown |profit| / 10 + 100, drawdown percent drawdown / deposit * 100, the deposit from
// "InitialDeposit=", profit factor 1 + profit / 10000, sharpe profit / 1000.
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#define getpid _getpid
#else
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// A path given as UTF-8 text (arguments and .ini values are converted to UTF-8 on reading).
fs::path upath(const std::string& utf8) {
#ifdef _WIN32
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return fs::path(utf8);
#endif
}

std::string utf8_of(const fs::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE bytes (after the mark) as UTF-8.
std::string from_utf16le(const std::string& bytes) {
  std::string out;
  for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
    char32_t u = static_cast<unsigned char>(bytes[k]) | (static_cast<unsigned char>(bytes[k + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && k + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[k + 2]) | (static_cast<unsigned char>(bytes[k + 3]) << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      k += 2;
    }
    append_utf8(out, u);
  }
  return out;
}

// A text without the UTF-16 mark as the Windows terminal reads it: in the system's ANSI code
// page (a UTF-8 text that is not ASCII comes out garbled, as it does for the real terminal).
std::string from_ansi(const std::string& bytes) {
#ifdef _WIN32
  if (bytes.empty()) return bytes;
  int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), len, nullptr, nullptr);
  return out;
#else
  return bytes;
#endif
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Written under a temporary name and renamed, so a reader never sees half a report.
  fs::path temp = path;
  temp += ".part";
  { std::ofstream(temp, std::ios::binary) << text; }
  fs::rename(temp, path);
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// key=value lines of one section ("" for lines before any section header).
std::map<std::string, std::string> read_section(const std::string& text, const std::string& section) {
  std::map<std::string, std::string> out;
  std::string current;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos || current != section) continue;
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

std::optional<double> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double profit_of(const std::map<std::string, std::string>& inputs) {
  double penalty = 0;
  std::string peak = env("FAKE_TERMINAL_PEAK");
  if (peak.empty()) {
    for (const auto& [name, value] : inputs)
      if (auto v = number(value)) penalty += (*v - 3) * (*v - 3);
  } else {
    std::istringstream in(peak);
    for (std::string item; std::getline(in, item, ',');) {
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      double target = number(item.substr(eq + 1)).value_or(0);
      auto it = inputs.find(item.substr(0, eq));
      double v = it == inputs.end() ? 0 : number(it->second).value_or(0);
      penalty += (v - target) * (v - target);
    }
  }
  return 1000 - 100 * penalty;
}

std::string fixed(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

struct Metrics {
  double profit, drawdown, drawdown_percent, deposit, profit_factor, sharpe;
  int total, wins, losses;
};

Metrics metrics_of(double profit, double deposit) {
  Metrics m{};
  m.profit = profit;
  m.deposit = deposit;
  m.drawdown = std::fabs(profit) / 10 + 100;
  m.drawdown_percent = deposit > 0 ? m.drawdown / deposit * 100 : 0;
  m.total = 50;
  m.wins = profit > 0 ? 30 : 20;
  m.losses = m.total - m.wins;
  m.profit_factor = 1 + profit / 10000;
  m.sharpe = profit / 1000;
  return m;
}

std::string xml_report(const Metrics& m, const std::string& expert, const std::string& symbol) {
  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TesterReport>\n"
    << "  <Expert>" << expert << "</Expert>\n  <Symbol>" << symbol << "</Symbol>\n"
    << "  <InitialDeposit>" << fixed(m.deposit) << "</InitialDeposit>\n"
    << "  <TotalNetProfit>" << fixed(m.profit) << "</TotalNetProfit>\n"
    << "  <MaximalDrawdown>" << fixed(m.drawdown) << "</MaximalDrawdown>\n"
    << "  <MaximalDrawdownPercent>" << fixed(m.drawdown_percent) << "</MaximalDrawdownPercent>\n"
    << "  <ProfitFactor>" << fixed(m.profit_factor) << "</ProfitFactor>\n"
    << "  <RecoveryFactor>" << fixed(m.profit / m.drawdown) << "</RecoveryFactor>\n"
    << "  <SharpeRatio>" << fixed(m.sharpe) << "</SharpeRatio>\n"
    << "  <TotalTrades>" << m.total << "</TotalTrades>\n"
    << "  <ProfitTrades>" << m.wins << "</ProfitTrades>\n"
    << "  <LossTrades>" << m.losses << "</LossTrades>\n"
    << "  <MaxConsecutiveWins>5</MaxConsecutiveWins>\n  <MaxConsecutiveLosses>3</MaxConsecutiveLosses>\n"
    << "</TesterReport>\n";
  return o.str();
}

std::string html_report(const Metrics& m, const std::string& expert, const std::string& symbol) {
  auto row = [](const std::string& label, const std::string& value) {
    return "<tr align=left><td>" + label + "</td><td align=right>" + value + "</td></tr>\n";
  };
  std::ostringstream o;
  o << "<html>\n<head><title>Strategy Tester: " << expert << "</title></head>\n<body>\n"
    << "<table width=820 cellspacing=1 cellpadding=3 border=0>\n"
    << row("Symbol", symbol) << row("Initial Deposit", fixed(m.deposit)) << row("Total Net Profit", fixed(m.profit))
    << row("Profit Factor", fixed(m.profit_factor))
    << row("Maximal Drawdown", fixed(m.drawdown) + " (" + fixed(m.drawdown_percent) + "%)")
    << row("Total Trades", std::to_string(m.total)) << row("Profit Trades (% of total)", std::to_string(m.wins))
    << row("Loss Trades (% of total)", std::to_string(m.losses)) << row("Max Consecutive Wins", "5")
    << row("Max Consecutive Losses", "3") << "</table>\n</body>\n</html>\n";
  return o.str();
}

// The real MetaTrader 5 HTML report's cells: label with a colon, the value in bold.
std::string real_html_report(const Metrics& m, const std::string& expert, const std::string& symbol) {
  auto cell = [](const std::string& label, const std::string& value) {
    return "      <td nowrap colspan=\"3\">" + label + "</td>\r\n      <td nowrap><b>" + value + "</b></td>\r\n";
  };
  // Thousands separated by a blank, as the terminal writes them.
  auto money = [](double v) {
    std::string t = fixed(std::fabs(v));
    std::string whole = t.substr(0, t.find('.')), out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (i > 0 && (whole.size() - i) % 3 == 0) out += ' ';
      out += whole[i];
    }
    return (v < 0 ? "-" : "") + out + t.substr(t.find('.'));
  };
  std::ostringstream o;
  o << "<!DOCTYPE html>\r\n<html>\r\n<head><title>" << expert << " " << symbol << "</title></head>\r\n<body>\r\n"
    << "<table>\r\n   <tr align=\"right\">\r\n"
    << cell("Initial Deposit:", money(m.deposit)) << "   </tr>\r\n"
    << "   <tr align=\"right\">\r\n"
    << cell("Total Net Profit:", money(m.profit)) << cell("Balance Drawdown Absolute:", fixed(m.drawdown))
    << "   </tr>\r\n   <tr align=\"right\">\r\n"
    << cell("Balance Drawdown Maximal:", money(m.drawdown) + " (" + fixed(m.drawdown_percent) + "%)")
    << "   </tr>\r\n   <tr align=\"right\">\r\n"
    << cell("Profit Factor:", fixed(m.profit_factor)) << cell("Sharpe Ratio:", fixed(m.sharpe))
    << "   </tr>\r\n   <tr align=\"right\">\r\n"
    << cell("Total Trades:", std::to_string(m.total))
    << cell("Profit Trades (% of total):", std::to_string(m.wins) + " (" + fixed(100.0 * m.wins / m.total) + "%)")
    << cell("Loss Trades (% of total):", std::to_string(m.losses) + " (" + fixed(100.0 * m.losses / m.total) + "%)")
    << "   </tr>\r\n   <tr align=\"right\">\r\n"
    << cell("Maximum consecutive wins ($):", "5 (12.00)") << cell("Maximum consecutive losses ($):", "3 (-9.00)")
    << "   </tr>\r\n</table>\r\n</body>\r\n</html>\r\n";
  return o.str();
}

// ASCII text as UTF-16LE with a byte-order mark.
std::string utf16le(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

const char* default_inputs =
    "; saved by the test terminal\n"
    "; --- Trade ---\n"
    "Lots=0.1\n"
    "StopLoss=50\n"
    "TakeProfit=100\n"
    "--- Signal ---\n"
    "MaPeriod=14\n"
    "UseTrailing=1\n"
    "MagicNumber=12345\n";

void sleep_ms(const std::string& ms) {
  if (auto v = number(ms); v && *v > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(*v)));
}

// Until the file FAKE_TERMINAL_GATE names exists, when one is named.
void wait_at_gate() {
  if (std::string gate = env("FAKE_TERMINAL_GATE"); !gate.empty())
    while (!fs::exists(upath(gate))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

// This program's arguments as UTF-8, the program itself first.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
    if (len > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), len, nullptr, nullptr);
    out.push_back(std::move(text));
  }
  LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

// A child that outlives a careless stop: in the terminal's group, or in a session of its own.
void start_child(const std::string& kind) {
#ifndef _WIN32
  pid_t pid = ::fork();
  if (pid == 0) {
    if (kind == "session") ::setsid();
    for (int i = 0; i < 600; ++i) ::sleep(1);
    ::_exit(0);
  }
  if (pid > 0) {
    if (std::string log = env("FAKE_TERMINAL_CHILD_PIDS"); !log.empty())
      std::ofstream(log, std::ios::app) << pid << '\n';
  }
#else
  (void)kind;
#endif
}

int main(int argc, char** argv) {
  std::string config;
  std::vector<std::string> all_args = arguments(argc, argv);
  std::vector<std::string> args(all_args.begin() + 1, all_args.end());
  for (const auto& a : args)
    if (a.rfind("/config:", 0) == 0) config = a.substr(8);
#ifdef _WIN32
  const bool real = env("FAKE_TERMINAL_REAL", "1") == "1";
#else
  const bool real = env("FAKE_TERMINAL_REAL") == "1";
#endif

  if (std::string log = env("FAKE_TERMINAL_LOG"); !log.empty()) {
    std::ofstream out(log, std::ios::app);
    out << ::getpid();
    for (const auto& a : args) out << '\t' << a;
    out << '\n';
  }

  if (std::string child = env("FAKE_TERMINAL_CHILD"); !child.empty()) start_child(child);

  fs::path exe = upath(all_args[0]);
  fs::path home = exe.has_parent_path() ? exe.parent_path() : fs::current_path();
  bool is_mt5 = exe.filename() == "terminal64.exe" || exe.filename() == "TERMINAL64.EXE";
  if (config.empty() && !is_mt5)
    for (const auto& a : args)
      if (!a.empty() && a[0] != '/') config = a;
  std::string mode = env("FAKE_TERMINAL_MODE", "normal");

  sleep_ms(env("FAKE_TERMINAL_DELAY_MS"));
  if (mode == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (config.empty() || mode == "no_output") return 0;

  std::string ini = read_file(upath(config));
  if (ini.starts_with("\xFF\xFE")) {
    ini = from_utf16le(ini.substr(2));
  } else {
    ini = from_ansi(ini);
  }
  auto tester = read_section(ini, "Tester");
  std::string expert = tester["Expert"], symbol = tester["Symbol"];

  if (!tester.contains("Report")) {
    fs::path folder = env("FAKE_TERMINAL_EXTRACT_DIR") == "profile"
                          ? (is_mt5 ? home / "MQL5" / "Profiles" / "Tester" : home / "tester")
                          : (is_mt5 ? home / "MQL5" / "Presets" : home / "presets");
    std::string source = env("FAKE_TERMINAL_EXTRACT_SET");
    std::string text = source.empty() ? "Expert=" + expert + "\n" + default_inputs : read_file(upath(source));
    wait_at_gate();
    write_file(folder / upath(expert + ".set"), text);
  } else {
    std::map<std::string, std::string> inputs;
    fs::path profile = is_mt5 ? home / "MQL5" / "Profiles" / "Tester" : home / "tester";
    std::string inputs_file;
    if (real) {
      if (!tester["ExpertParameters"].empty()) inputs_file = utf8_of(profile / upath(tester["ExpertParameters"]));
    } else if (tester["UseCustomSettings"] == "true") {
      inputs_file = tester["CustomSettingsPath"];
    }
    if (!inputs_file.empty()) {
      std::istringstream in(read_file(upath(inputs_file)));
      for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos && line[0] != ';') inputs[line.substr(0, eq)] = trim(line.substr(eq + 1));
      }
    }
    if (std::string log = env("FAKE_TERMINAL_INPUTS"); !log.empty()) {
      std::ofstream out(log, std::ios::app | std::ios::binary);
      for (const auto& [k, v] : inputs) out << k << '=' << v << ';';
      out << '\n';
    }
    fs::path reports = real ? home : is_mt5 ? home / "Tester" / "Reports" : home / "tester" / "reports";
    std::string name = tester["Report"];
    if (!is_mt5 && fs::path(name).extension().empty()) name += ".htm";
    Metrics m = metrics_of(profit_of(inputs), number(tester["InitialDeposit"]).value_or(10000));
    std::string report = real                     ? utf16le(real_html_report(m, expert, symbol))
                         : name.ends_with(".xml") ? xml_report(m, expert, symbol)
                                                  : html_report(m, expert, symbol);
    if (mode == "empty_report") report.clear();
    if (mode == "unreadable_report") report = std::string("\xFF\xFE<\0h\0t\0m\0l\0>\0", 14);
    fs::path target = reports / upath(name);
    wait_at_gate();
#ifndef _WIN32
    if (mode == "handoff") {
      if (::fork() != 0) return 0;
      sleep_ms("500");
    }
#endif
    if (mode == "partial_pause" || mode == "die_mid_write") {
      // Straight into the report's own name, in two parts, as a terminal writing while it tests.
      fs::create_directories(target.parent_path());
      std::size_t half = report.size() / 2;
      {
        std::ofstream out(target, std::ios::binary);
        out << report.substr(0, half);
      }
      if (mode == "die_mid_write") return 0;
      sleep_ms(env("FAKE_TERMINAL_PAUSE_MS", "3000"));
      std::ofstream(target, std::ios::binary | std::ios::app) << report.substr(half);
    } else {
      write_file(target, report);
    }
  }
  sleep_ms(env("FAKE_TERMINAL_LINGER_MS"));
  return 0;
}
