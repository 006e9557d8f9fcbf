// The trading terminal's installation folder: which terminal it holds (MetaTrader 5 or 4),
// whether it runs portable, the folders derived from it, its EA list and the connection check.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/mt5_cmd/driver/process.hpp"
#include "common/json.hpp"

namespace quorvex::commands::mt5_cmd::driver {

struct TerminalInfo {
  std::string exe_path;     // installation folder joined with "terminal64.exe" or "terminal.exe"
  std::string mode;         // "portable" or "standard"
  std::string install_dir;  // the folder text as given; also the data folder
  bool is_mt5 = false;      // decided by the executable found in the installation folder
};

// One EA file under the Experts folder.
struct ExpertFile {
  std::string name;  // file stem
  std::string path;  // relative to the Experts folder, with its extension
};

// Reply of check_mt5_connection.
struct Mt5ConnectionStatus {
  bool connected = true;
  std::string mode;
  std::string terminal_type;  // "MT5" or "MT4"
  bool terminal_exists = true;
  bool metatester_exists = false;
  std::string data_dir;
};

// Joins one component to a folder text with the host separator, unless the text already
// ends with a separator; nothing else in the text is changed.
std::string join_path(std::string_view folder, std::string_view component);

// Whether the file information of `path` can be read, links followed (file or folder).
bool path_exists(const std::filesystem::path& path);

// Called by every terminal operation, the engine's worker included.
std::expected<TerminalInfo, std::string> find_terminal(std::string_view install_path);

// Called by find_terminal (mode) and by every caller that builds the "/portable" argument.
bool is_portable_install(std::string_view install_path);

// Folders of the terminal; the first three touch no file. Used by the run files, the
// report reader, the extraction and the engine's report wait.
std::filesystem::path tester_profile_dir(bool is_mt5, std::string_view install_path);
std::filesystem::path tester_reports_dir(bool is_mt5, std::string_view install_path);
std::filesystem::path presets_dir(bool is_mt5, std::string_view install_path);
// On MetaTrader 4 tests whether "MQL4/Experts" exists, else "experts".
std::filesystem::path experts_dir(bool is_mt5, std::string_view install_path);

// Appends every EA file under `folder` (recursively, in listing order) whose lower-cased last
// extension is one of `extensions`. Links to folders are not followed, so every folder is
// visited once. Never fails: unreadable entries are skipped.
void scan_expert_files(const std::filesystem::path& folder, const std::filesystem::path& base,
                       std::vector<ExpertFile>& out, const std::pair<std::string, std::string>& extensions);

// How the terminal's program is started on this host: directly, or through Wine when it is
// a Windows program (its file starts with "MZ") and the host is not Windows.
struct TerminalLaunch {
  std::string program;                    // what is started: the terminal, or wine
  std::vector<std::string> leading_args;  // before the terminal's own (the terminal under Wine)
  bool under_wine = false;
};

// The wine program: the setting QUORVEX_WINE (environment) when given, else "wine" on PATH.
// Errors: "未找到wine: 请安装wine软件包(例如 apt install wine)"; "终端路径包含反斜杠, Wine无法启动: {}"
// for a terminal folder whose path holds a backslash, which Wine would read as a separator.
std::expected<TerminalLaunch, std::string> terminal_launch(const TerminalInfo& terminal);

// Under Wine, arguments that are not ASCII (a folder named in the user's language) reach the
// Windows program only through a UTF-8 locale (LC_ALL, LC_CTYPE or LANG, as Wine reads them);
// without one the terminal would get a mangled path and end without a report. Error:
// "Wine无法传递非ASCII路径: 当前区域设置的字符集为{}, 请将LANG或LC_ALL设为UTF-8区域(例如C.UTF-8)".
std::expected<void, std::string> check_wine_arguments(const TerminalLaunch& launch,
                                                      const std::vector<std::string>& args);

// A path as the terminal sees it: unchanged for a native start; under Wine the absolute
// path on Wine's drive Z: ("Z:\home\u\mt5\x.ini").
std::string terminal_path(const TerminalLaunch& launch, std::string_view path);

// Stops a terminal this program started: that start with every process it started (also after
// it has ended itself; never a process its id has gone to since). Under Wine that is the
// terminal and its own Windows programs only: the prefix's server and its system processes
// serve every program of the prefix (the user's own too) and are never signalled. Never fails.
void stop_terminal(const std::optional<StartedTerminal>& terminal, const TerminalLaunch& launch);

// Under Wine, keeps the prefix booted while a run lasts: a program of the run's own that waits
// for the end of its input (the prefix's cmd.exe), so the prefix's server and system processes
// do not shut down and boot again between two candidates. It ends by itself once the result is
// dropped, or once this program ends; the prefix then winds down unless other programs run in
// it. None for a native terminal or when it cannot be started.
std::optional<platform::InputHeldChild> hold_wine_prefix(const TerminalLaunch& launch, const std::string& folder);

// Command bodies of get_mt5_ea_list and check_mt5_connection.
std::expected<std::vector<ExpertFile>, std::string> get_mt5_ea_list(std::string_view mt5_path);
std::expected<Mt5ConnectionStatus, std::string> check_mt5_connection(std::string_view mt5_path);

json to_json(const ExpertFile& file);
json to_json(const Mt5ConnectionStatus& status);

}  // namespace quorvex::commands::mt5_cmd::driver
