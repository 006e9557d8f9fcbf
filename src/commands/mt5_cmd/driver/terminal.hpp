// The trading terminal's installation folder: which terminal it holds (MetaTrader 5 or 4),
// whether it runs portable, the folders derived from it, its EA list and the connection check.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace quorvex::commands::mt5_cmd {

struct TerminalInfo {
  std::string exe_path;     // installation folder joined with "terminal64.exe" or "terminal.exe"
  std::string mode;         // "portable" or "standard"
  std::string install_dir;  // the folder text as given; also the data folder
  bool is_mt5 = false;       // decided by the executable found in the installation folder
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
// extension is one of `extensions`. Never fails: unreadable entries are skipped.
void scan_expert_files(const std::filesystem::path& folder, const std::filesystem::path& base,
                       std::vector<ExpertFile>& out, const std::pair<std::string, std::string>& extensions);

// Command bodies of get_mt5_ea_list and check_mt5_connection.
std::expected<std::vector<ExpertFile>, std::string> get_mt5_ea_list(std::string_view mt5_path);
std::expected<Mt5ConnectionStatus, std::string> check_mt5_connection(std::string_view mt5_path);

json to_json(const ExpertFile& file);
json to_json(const Mt5ConnectionStatus& status);

}  // namespace quorvex::commands::mt5_cmd
