/*
 * Finds the MetaTrader terminal in an install folder, names the folders that belong to its
 * version, lists its expert files and works out how this host starts it. find_terminal comes
 * first: its TerminalInfo goes to terminal_launch, which decides between a direct start and Wine.
 * The resulting TerminalLaunch then steers how paths are written, whether arguments can be passed
 * and whether a Wine helper is held. No state is kept between calls; answers come from the file
 * system and the environment at that moment.
 */
#include "commands/mt5_cmd/driver/terminal.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#ifndef _WIN32
#include <langinfo.h>
#include <locale.h>
#endif
#include <fstream>
#include <system_error>

#include "commands/mt5_cmd/driver/process.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tester_files/text.hpp"

namespace quorvex::commands::mt5_cmd::driver {

namespace fs = std::filesystem;

namespace detail {

bool ends_with_separator(std::string_view text) {
#ifdef _WIN32
  return !text.empty() && (text.back() == '\\' || text.back() == '/');
#else
  // A backslash is an ordinary file name character here, so it does not count as a separator.
  return !text.empty() && text.back() == '/';
#endif
}

#ifdef _WIN32
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

// Joins as text through join_path, so a folder given with a trailing separator does not get a
// second one.
fs::path join_all(std::string_view folder, std::initializer_list<std::string_view> components) {
  std::string text(folder);
  for (auto c : components) text = join_path(text, c);
  return fs::path(text);
}

// `path` with `base` removed from its front, component by component; none when `base` is
// not a prefix of it.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

std::optional<bool> is_windows_program(const std::string& path);

}  // namespace detail

// An empty folder gets no separator: "" and "a" give the relative "a", not "/a". The component is
// appended even when it is absolute, where the path operator "/" would drop the folder.
std::string join_path(std::string_view folder, std::string_view component) {
  std::string out(folder);
  if (!out.empty() && !detail::ends_with_separator(out)) out += detail::separator;
  out += component;
  return out;
}

// Follows links, so a link to nothing does not exist. A failed lookup, such as a folder without
// access, also counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

std::expected<TerminalInfo, std::string> find_terminal(std::string_view install_path) {
  // The system would open the path cut at its NUL: another folder.
  if (install_path.find('\0') != std::string_view::npos) return std::unexpected(std::string("路径包含NUL字符"));
  if (!path_exists(fs::path(std::string(install_path)))) return std::unexpected(std::string("MT安装路径不存在"));
  TerminalInfo info;
  std::string mt5 = join_path(install_path, "terminal64.exe");
  std::string mt4 = join_path(install_path, "terminal.exe");
  // The 64-bit name is tried first: a folder holding both programs counts as MetaTrader 5.
  if (path_exists(mt5)) {
    info.exe_path = mt5;
    info.is_mt5 = true;
  } else if (path_exists(mt4)) {
    info.exe_path = mt4;
    info.is_mt5 = false;
  } else {
    return std::unexpected(std::string("未找到terminal64.exe(MT5)或terminal.exe(MT4)"));
  }
  info.mode = is_portable_install(install_path) ? "portable" : "standard";
  info.install_dir = std::string(install_path);
  return info;
}

// An entry named "portable" in the folder decides at once. Otherwise only the path's text is
// judged, in any letter case: "C:\Program Files\MT5" is not portable, "D:\MT5" is. launch_backtest
// adds "/portable" on this answer.
bool is_portable_install(std::string_view install_path) {
  if (path_exists(join_path(install_path, "portable"))) return true;
  std::string text = tester_files::to_lower(install_path);
  for (auto& c : text)
    if (c == '\\') c = '/';
  for (std::string_view marker : {"appdata", "program files", "programdata"})
    if (text.find(marker) != std::string::npos) return false;
  return true;
}

fs::path tester_profile_dir(bool is_mt5, std::string_view install_path) {
  return is_mt5 ? detail::join_all(install_path, {"MQL5", "Profiles", "Tester"})
                : detail::join_all(install_path, {"tester"});
}

fs::path tester_reports_dir(bool is_mt5, std::string_view install_path) {
  return is_mt5 ? detail::join_all(install_path, {"Tester", "Reports"})
                : detail::join_all(install_path, {"tester", "reports"});
}

fs::path presets_dir(bool is_mt5, std::string_view install_path) {
  return is_mt5 ? detail::join_all(install_path, {"MQL5", "Presets"}) : detail::join_all(install_path, {"presets"});
}

// On MetaTrader 4 "MQL4/Experts" wins when it exists. The fallback is returned without a check, so
// the caller must test it.
fs::path experts_dir(bool is_mt5, std::string_view install_path) {
  if (is_mt5) return detail::join_all(install_path, {"MQL5", "Experts"});
  fs::path mql4 = detail::join_all(install_path, {"MQL4", "Experts"});
  if (path_exists(mql4)) return mql4;
  return detail::join_all(install_path, {"experts"});
}

// Goes down depth first. `base` stays the top folder through the recursion, so a file two levels
// down is still listed with its path from the top.
void scan_expert_files(const fs::path& folder, const fs::path& base, std::vector<ExpertFile>& out,
                       const std::pair<std::string, std::string>& extensions) {
  // A folder that cannot be opened adds nothing, and an error while stepping ends this folder
  // only; entries already found stay in `out`.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    std::error_code type_ec;
    // A link to a folder (a parent folder, say) would repeat entries or never end.
    if (it->is_symlink(type_ec)) {
      // A link to a file goes on and is judged by its extension like a plain file.
      if (fs::is_directory(path, type_ec)) continue;
    } else if (it->is_directory(type_ec)) {
      scan_expert_files(path, base, out, extensions);
      continue;
    }
    std::string ext = path.extension().string();
    // Must come before the dot is cut off: substr(1) throws on an empty string. The extensions to
    // compare with are lower case without a dot, so "X.EX5" matches "ex5".
    if (ext.empty()) continue;
    ext = tester_files::to_lower(ext.substr(1));
    if (ext != extensions.first && ext != extensions.second) continue;
    // Names that are not UTF-8 cannot be shown to the page.
    std::string stem = path.stem().string();
    if (!tester_files::is_valid_utf8(stem)) continue;
    auto relative = detail::strip_prefix(path, base);
    std::string rel = relative ? relative->string() : path.string();
    // The stem is valid here but a folder above it may not be; the bare stem then stands in for
    // the path.
    if (!tester_files::is_valid_utf8(rel)) rel = stem;
    out.push_back(ExpertFile{stem, rel});
  }
}

// A terminal without an experts folder gives an empty list, not an error. Source and compiled file
// of one expert are two entries with the same name, told apart by the path's extension.
std::expected<std::vector<ExpertFile>, std::string> get_mt5_ea_list(std::string_view mt5_path) {
  auto terminal = find_terminal(mt5_path);
  if (!terminal) return std::unexpected(terminal.error());
  fs::path folder = experts_dir(terminal->is_mt5, mt5_path);
  std::vector<ExpertFile> files;
  if (!path_exists(folder)) return files;
  auto pair = terminal->is_mt5 ? std::pair<std::string, std::string>{"ex5", "mq5"}
                               : std::pair<std::string, std::string>{"ex4", "mq4"};
  scan_expert_files(folder, folder, files, pair);
  return files;
}

std::expected<Mt5ConnectionStatus, std::string> check_mt5_connection(std::string_view mt5_path) {
  if (mt5_path.find('\0') != std::string_view::npos) return std::unexpected(std::string("路径包含NUL字符"));
  // find_terminal would refuse this folder too, but its text does not name the path.
  if (!path_exists(fs::path(std::string(mt5_path)))) return std::unexpected(fmt::format("MT路径不存在: {}", mt5_path));
  auto terminal = find_terminal(mt5_path);
  if (!terminal) return std::unexpected(terminal.error());
  // A terminal that cannot start (a folder, a FIFO or a device at the executable's name) is
  // not connected.
  if (!detail::is_windows_program(terminal->exe_path))
    return std::unexpected(fmt::format("终端程序不是普通文件: {}", terminal->exe_path));
  // Nothing is started for this answer. A regular file without "MZ" also gets here, as only the
  // empty result is refused above.
  Mt5ConnectionStatus status;
  status.mode = terminal->mode;
  status.terminal_type = terminal->is_mt5 ? "MT5" : "MT4";
  status.metatester_exists = path_exists(join_path(mt5_path, "metatester64.exe"));
  status.data_dir = terminal->install_dir;
  return status;
}

namespace detail {

// Whether the executable is a Windows program ("MZ"); none when it is no regular file (a FIFO
// at the name is never opened blocking, a folder or a device can never start).
std::optional<bool> is_windows_program(const std::string& path) {
  // The caller must tell three answers apart. Read errors other than "not regular" give false, so
  // terminal_launch treats such a file as a program to start directly and the failure shows at the
  // start.
  auto head = platform::read_regular_file_ends(path, 2, 0);
  if (!head)
    return head.error().refusal == platform::ReadRefusal::not_regular ? std::nullopt : std::optional<bool>(false);
  return head->head == "MZ";
}

// `name` found on PATH, as a full path.
std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry between two colons means the current folder, as in a shell.
    fs::path candidate = fs::path(std::string(dir.empty() ? "." : dir)) / std::string(name);
    if (platform::is_executable_file(candidate)) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> wine_program() {
  // The variable goes before PATH and is taken as it stands, without a check that the program
  // exists. Set but empty, it counts as unset.
  if (const char* set = std::getenv("QUORVEX_WINE"); set && *set) return std::string(set);
  return find_on_path("wine");
}

}  // namespace detail

std::expected<TerminalLaunch, std::string> terminal_launch(const TerminalInfo& terminal) {
  TerminalLaunch launch;
  // The direct start is the default: it holds on Windows, and elsewhere for a program without
  // "MZ".
  launch.program = terminal.exe_path;
  auto windows = detail::is_windows_program(terminal.exe_path);
  if (!windows) return std::unexpected(fmt::format("终端程序不是普通文件: {}", terminal.exe_path));
#ifndef _WIN32
  if (*windows) {
    std::error_code ec;
    // Made absolute so that the path still fits when the terminal is started from another working
    // folder. If that fails, the path is used as given.
    auto absolute = fs::absolute(terminal.exe_path, ec);
    std::string whole = ec ? terminal.exe_path : absolute.string();
    // On drive Z: a backslash is a separator: Wine cannot reach a folder whose name holds one.
    if (whole.find('\\') != std::string::npos)
      return std::unexpected(fmt::format("终端路径包含反斜杠, Wine无法启动: {}", whole));
    auto wine = detail::wine_program();
    if (!wine) return std::unexpected(std::string("未找到wine: 请安装wine软件包(例如 apt install wine)"));
    launch.program = *wine;
    // Wine takes its first argument as the program to run, so the executable must stay ahead of
    // the terminal's own arguments, which launch_backtest appends to these.
    launch.leading_args = {whole};
    launch.under_wine = true;
  }
#endif
  return launch;
}

namespace detail {

// The character set of the locale the environment names for LC_CTYPE (what a started program
// gets); "ANSI_X3.4-1968" when that locale is not installed, as the program then falls back to C.
std::string environment_codeset() {
#ifdef _WIN32
  return "UTF-8";
#else
  // The empty name reads the environment's locale into a separate object; the locale this program
  // runs in stays as it is.
  locale_t named = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (!named) return "ANSI_X3.4-1968";
  const char* codeset = ::nl_langinfo_l(CODESET, named);
  // Copied before the locale is freed, since the text may belong to it.
  std::string out = codeset ? codeset : "";
  ::freelocale(named);
  return out;
#endif
}

bool is_utf8_codeset(std::string_view codeset) {
  std::string lower = tester_files::to_lower(codeset);
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace detail

std::expected<void, std::string> check_wine_arguments(const TerminalLaunch& launch,
                                                      const std::vector<std::string>& args) {
  if (!launch.under_wine) return {};
  // The cast below matters where char is signed: a byte such as 0xC3 would be negative there and
  // pass as ASCII.
  bool ascii = true;
  for (const auto& a : args)
    for (char c : a) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return {};
  // Looked up only for arguments that are not ASCII, so plain paths start under any locale.
  std::string codeset = detail::environment_codeset();
  if (detail::is_utf8_codeset(codeset)) return {};
  return std::unexpected(fmt::format(
      "Wine无法传递非ASCII路径: 当前区域设置的字符集为{}, 请将LANG或LC_ALL设为UTF-8区域(例如C.UTF-8)", codeset));
}

// Wine shows the host's root as drive Z:, so "/home/u/../x.ini" becomes "Z:\home\x.ini". The ".."
// is resolved in the text alone, without following links. A direct start gets the path unchanged.
std::string terminal_path(const TerminalLaunch& launch, std::string_view path) {
  if (!launch.under_wine) return std::string(path);
  std::error_code ec;
  std::string absolute = fs::absolute(fs::path(std::string(path)), ec).lexically_normal().string();
  if (ec) absolute = std::string(path);
  std::string out = "Z:";
  for (char c : absolute) out += c == '/' ? '\\' : c;
  return out;
}

void stop_terminal(const std::optional<StartedTerminal>& terminal, const TerminalLaunch&) {
  if (terminal) kill_process(*terminal);
}

// cmd.exe waits for input, so it keeps running, and Wine with it, while its input is held open.
// None means either that no Wine is needed or that the helper did not start; the caller cannot
// tell which.
std::optional<platform::InputHeldChild> hold_wine_prefix(const TerminalLaunch& launch, const std::string& folder) {
  if (!launch.under_wine) return std::nullopt;
  auto held = platform::spawn_holding_input(launch.program, {"cmd.exe"}, folder);
  if (!held) return std::nullopt;
  return std::move(*held);
}

json to_json(const ExpertFile& file) {
  json j = json::object();
  j["name"] = file.name;
  j["path"] = file.path;
  return j;
}

// check_mt5_connection does not set connected and terminal_exists, so its answers carry the
// defaults of the type for both.
json to_json(const Mt5ConnectionStatus& status) {
  json j = json::object();
  j["connected"] = status.connected;
  j["mode"] = status.mode;
  j["terminal_type"] = status.terminal_type;
  j["terminal_exists"] = status.terminal_exists;
  j["metatester_exists"] = status.metatester_exists;
  j["data_dir"] = status.data_dir;
  return j;
}

}  // namespace quorvex::commands::mt5_cmd::driver
