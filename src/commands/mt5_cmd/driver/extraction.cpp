#include "commands/mt5_cmd/driver/extraction.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "commands/mt5_cmd/driver/file_io.hpp"
#include "commands/mt5_cmd/driver/process.hpp"
#include "commands/mt5_cmd/driver/run_files.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
#include "platform/local_time.hpp"

namespace quorvex::commands::mt5_cmd::driver {

namespace fs = std::filesystem;

namespace detail {

constexpr int extraction_checks = 15;
constexpr auto extraction_pause = std::chrono::seconds(2);

// One look for the EA's .set: presets by name, profile by name, then any presets .set whose
// stem contains the EA name.
std::optional<fs::path> find_extracted_set(const fs::path& presets, const fs::path& profile, std::string_view ea_name) {
  std::string file = fmt::format("{}.set", ea_name);
  fs::path in_presets = join_path(presets.string(), file);
  if (path_exists(in_presets)) return in_presets;
  fs::path in_profile = join_path(profile.string(), file);
  if (path_exists(in_profile)) return in_profile;
  std::error_code ec;
  fs::directory_iterator it(presets, ec);
  if (ec) return std::nullopt;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".set") continue;
    if (path.stem().string().find(ea_name) != std::string::npos) return path;
  }
  return std::nullopt;
}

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
                                                                                 std::string_view ea_name) {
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
  if (auto r = detail::write_file_no_follow(ini, ini_text, false); !r)
    return std::unexpected(fmt::format("写入INI文件失败: {}", r.error()));

  auto args = launch->leading_args;
  for (auto& a : build_terminal_args(terminal_path(*launch, ini.string()), terminal->is_mt5,
                                     is_portable_install(mt5_path), std::nullopt))
    args.push_back(std::move(a));
  auto pid = launch_terminal_hidden(launch->program, args, std::string(mt5_path));
  if (!pid) return std::unexpected(pid.error());
  const auto started = started_terminal(*pid);

  fs::path presets = presets_dir(terminal->is_mt5, mt5_path);
  std::optional<fs::path> found;
  for (int check = 0; check < detail::extraction_checks; ++check) {
    if (check > 0) std::this_thread::sleep_for(detail::extraction_pause);
    found = detail::find_extracted_set(presets, profile, ea_name);
    if (found) break;
  }

  std::error_code ec;
  if (found && path_exists(*found)) {
    auto text = detail::read_terminal_file(*found, tester_files::max_set_bytes);
    if (!text) return std::unexpected(fmt::format("读取SET文件失败: {}", text.error()));
    fs::remove(ini, ec);
    return tester_files::parse_set_file(*text);
  }
  fs::remove(ini, ec);
  stop_terminal(started, *launch);
  return detail::empty_result(ea_name);
}

}  // namespace quorvex::commands::mt5_cmd::driver
