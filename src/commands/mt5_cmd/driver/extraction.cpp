#include "commands/mt5_cmd/driver/extraction.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "commands/mt5_cmd/driver/file_io.hpp"
#include "commands/mt5_cmd/driver/process.hpp"
#include "commands/mt5_cmd/driver/run_files.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
#include "platform/local_time.hpp"
#include "tester_files/text.hpp"

namespace quorvex::commands::mt5_cmd::driver {

namespace fs = std::filesystem;

namespace detail {

constexpr int extraction_checks = 15;
constexpr auto extraction_pause = std::chrono::seconds(2);
constexpr auto exit_grace = std::chrono::seconds(3);
constexpr auto exit_poll = std::chrono::milliseconds(250);

// What a name held at one look: a regular file's size and time, or nothing.
struct FileState {
  bool exists = false;
  std::uintmax_t size = 0;
  fs::file_time_type mtime{};
  bool operator==(const FileState&) const = default;
};

FileState file_state(const fs::path& path) {
  FileState state;
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return state;
  state.size = fs::file_size(path, ec);
  if (!ec) state.mtime = fs::last_write_time(path, ec);
  state.exists = !ec;
  return state;
}

// The EA's preset as the terminal writes it: "{ea}.set" in the presets folder, else in the tester
// profile folder. Only a file written since the terminal started counts (an old preset of that
// name is not the EA's current inputs), once its size has held from one look to the next or the
// terminal has ended.
class PresetWatch {
 public:
  PresetWatch(const fs::path& presets, const fs::path& profile, std::string_view ea_name) {
    std::string file = fmt::format("{}.set", ea_name);
    m_names = {join_path(presets.string(), file), join_path(profile.string(), file)};
    for (const auto& name : m_names) m_before.push_back(file_state(name));
    m_last.resize(m_names.size());
  }

  std::optional<fs::path> check(bool terminal_ended) {
    std::optional<fs::path> found;
    for (std::size_t i = 0; i < m_names.size(); ++i) {
      FileState now = file_state(m_names[i]);
      bool fresh = now.exists && now.size > 0 && now != m_before[i];
      bool settled = terminal_ended || now == m_last[i];
      if (!found && fresh && settled) found = m_names[i];
      m_last[i] = now;
    }
    return found;
  }

 private:
  std::vector<fs::path> m_names;
  std::vector<FileState> m_before, m_last;
};

bool ended(const std::optional<StartedTerminal>& terminal) { return !terminal_running(terminal); }

tester_files::ParsedSetFile empty_result(std::string_view ea_name) {
  tester_files::ParsedSetFile parsed;
  parsed.ea_name = std::string(ea_name);
  return parsed;
}

}  // namespace detail

std::string build_extraction_ini_text(std::string_view ea_name, std::string_view today) {
  return fmt::format(
      "[Tester]\nExpert={}\nSymbol=EURUSD\nPeriod=H1\nFromDate={}\nToDate={}\nInitialDeposit=10000\nModel=0\n"
      "ExecutionMode=0\nOptimization=0\nDeposit=10000\nCurrency=USD\nLeverage=100\nUseCustomSettings=false\n"
      "Visual=0\nShutdownTerminal=1\n",
      ea_name, today, today);
}

std::expected<tester_files::ParsedSetFile, std::string> auto_extract_set_from_ea(std::string_view mt5_path,
                                                                                 std::string_view ea_name,
                                                                                 Clock& clock) {
  auto terminal = find_terminal(mt5_path);
  if (!terminal) return std::unexpected(terminal.error());
  if (!stays_inside_folder(ea_name) || ea_name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return std::unexpected(std::string("EA名称包含非法路径"));
  auto launch = terminal_launch(*terminal);
  if (!launch) return std::unexpected(launch.error());

  fs::path profile = tester_profile_dir(terminal->is_mt5, mt5_path);
  if (auto r = detail::create_folders(profile); !r) return std::unexpected(fmt::format("创建目录失败: {}", r.error()));
  fs::path ini = join_path(profile.string(), fmt::format("{}_auto_extract.ini", ea_name));
  std::string ini_text = build_extraction_ini_text(ea_name, platform::local_time_text("%Y.%m.%d"));
  if (terminal->is_mt5) ini_text = tester_files::utf16le_with_mark(ini_text);  // as the terminal writes it
  if (auto r = detail::write_file_no_follow(ini, ini_text, false); !r)
    return std::unexpected(fmt::format("写入INI文件失败: {}", r.error()));

  auto args = launch->leading_args;
  for (auto& a : build_terminal_args(terminal_path(*launch, ini.string()), terminal->is_mt5,
                                     is_portable_install(mt5_path), std::nullopt))
    args.push_back(std::move(a));
  fs::path presets = presets_dir(terminal->is_mt5, mt5_path);
  detail::PresetWatch watch(presets, profile, ea_name);
  if (auto ok = check_wine_arguments(*launch, args); !ok) {
    std::error_code ignored;
    fs::remove(ini, ignored);
    return std::unexpected(ok.error());
  }
  auto pid = launch_terminal_hidden(launch->program, args, std::string(mt5_path));
  if (!pid) return std::unexpected(pid.error());
  // Also a start that ended at once: what it left running is stopped all the same.
  const auto started = last_terminal_start(*pid);

  // A sleep ends early as the terminal itself ends (it writes the preset and shuts down), so the
  // preset is taken then rather than at the next look.
  const Clock::Wake terminal_end = [&started](Clock::time_point deadline) {
    return await_terminal_end(started, deadline);
  };
  auto pause = [&](Clock::duration d) {
    if (terminal_itself_running(started))
      clock.sleep_for(d, terminal_end);
    else
      clock.sleep_for(d);
  };
  std::optional<fs::path> found;
  for (int check = 0; check < detail::extraction_checks; ++check) {
    if (check > 0) pause(detail::extraction_pause);
    found = watch.check(detail::ended(started));
    if (found) break;
  }

  std::error_code ec;
  if (!found) {
    fs::remove(ini, ec);
    stop_terminal(started, *launch);
    return detail::empty_result(ea_name);
  }
  auto text = detail::read_terminal_file(*found, tester_files::max_set_bytes);
  // The preset is there: the terminal has a moment to close by itself, then whatever of it
  // still runs is stopped.
  for (auto waited = Clock::duration::zero(); waited < detail::exit_grace && !detail::ended(started);
       waited += detail::exit_poll)
    pause(detail::exit_poll);
  stop_terminal(started, *launch);
  if (!text) return std::unexpected(fmt::format("读取SET文件失败: {}", text.error()));
  fs::remove(ini, ec);
  return tester_files::parse_set_file(*text);
}

}  // namespace quorvex::commands::mt5_cmd::driver
