#include "commands/mt5_cmd/driver/run_claim.hpp"

#include <fmt/format.h>

#include <charconv>
#include <sstream>

#include "commands/mt5_cmd/driver/file_io.hpp"
#include "common/log.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"

namespace quorvex::commands::mt5_cmd::driver {

namespace detail {

// FNV-1a, 64 bits: a stable file name for any EA and symbol texts.
std::uint64_t claim_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

struct Recorded {
  RunClaim::Use use = RunClaim::Use::run;
  platform::ProcessIdentity process;
  bool group = false;
  bool host = false;  // the process is the program that was about to start a terminal
};

// "<run|single|host> <boot> <pid> <start> <group 0|1>\n"
std::string record_text(const Recorded& r) {
  return fmt::format("{} {} {} {} {}\n",
                     r.host                        ? "host"
                     : r.use == RunClaim::Use::run ? "run"
                                                   : "single",
                     r.process.boot.empty() ? "-" : r.process.boot, r.process.pid, r.process.start, r.group ? 1 : 0);
}

std::optional<Recorded> parse_record(const std::string& text) {
  std::istringstream in(text);
  std::string use, boot, pid, start, group;
  if (!(in >> use >> boot >> pid >> start >> group)) return std::nullopt;
  Recorded r;
  if (use == "run")
    r.use = RunClaim::Use::run;
  else if (use == "single")
    r.use = RunClaim::Use::single;
  else if (use == "host")
    r.host = true;
  else
    return std::nullopt;
  r.process.boot = boot == "-" ? "" : boot;
  auto number = [](const std::string& t, auto& out) {
    return std::from_chars(t.data(), t.data() + t.size(), out).ec == std::errc() && !t.empty();
  };
  if (!number(pid, r.process.pid) || !number(start, r.process.start) || r.process.pid == 0) return std::nullopt;
  r.group = group == "1";
  return r;
}

}  // namespace detail

std::string run_claim_refusal(std::string_view mt5_path, std::string_view ea_name, std::string_view symbol,
                              RunClaim::Use holder) {
  if (holder == RunClaim::Use::single)
    return fmt::format("终端目录 {} 中 EA {} 与品种 {} 已有回测在运行，请等它结束后再启动", mt5_path, ea_name, symbol);
  return fmt::format("终端目录 {} 中 EA {} 与品种 {} 已有优化任务在运行，请等它结束或停止后再启动", mt5_path, ea_name,
                     symbol);
}

RunClaimAttempt RunClaim::try_claim(const TerminalInfo& terminal, std::string_view ea_name, std::string_view symbol) {
  RunClaimAttempt out;
  auto folder = tester_profile_dir(terminal.is_mt5, terminal.install_dir);
  if (auto made = detail::create_folders(folder); !made) {
    out.error = made.error();
    return out;
  }
  std::string key = std::string(ea_name) + '\0' + std::string(symbol);
  auto name = join_path(folder.string(), fmt::format("quorvex-{:016x}.lock", detail::claim_hash(key)));
  auto lock = platform::FileLock::try_acquire(name, platform::FileLock::Mode::exclusive);
  if (!lock) {
    out.error = lock.error();
    return out;
  }
  // A run holds the lock for its whole length.
  if (!*lock) {
    out.refused = run_claim_refusal(terminal.install_dir, ea_name, symbol, Use::run);
    return out;
  }
  RunClaim claim(std::move(**lock));
  auto text = claim.m_lock.read_content();
  auto recorded = text ? detail::parse_record(*text) : std::nullopt;
  if (recorded && recorded->host) {
    // A program that ended between starting a terminal and noting it: what it started would go
    // on writing the report this claim's backtest waits for.
    if (auto ended = platform::end_starts_of_ended_host(recorded->process))
      log::info(log::target::mt5, "结束已退出进程遗留的终端, 进程数={}", ended);
  } else if (recorded && platform::process_running(recorded->process)) {
    if (recorded->use == Use::single) {
      out.refused = run_claim_refusal(terminal.install_dir, ea_name, symbol, Use::single);
      return out;
    }
    // The terminal of a run whose host ended without stopping it (a crash, kill -9): it would
    // go on writing the report this claim's backtest waits for.
    log::info(log::target::mt5, "结束已退出进程遗留的终端, PID={}", recorded->process.pid);
    platform::end_process(recorded->process, recorded->group);
  }
  if (recorded || (text && !text->empty())) claim.clear();
  out.claim = std::move(claim);
  return out;
}

void RunClaim::record(std::uint32_t pid, Use use, bool group) const {
  auto process = platform::process_identity(pid);
  if (!process) {
    clear();  // ended already
    return;
  }
  if (auto written = m_lock.replace_content(detail::record_text(detail::Recorded{use, *process, group})); !written)
    log::warn(log::target::mt5, "run claim warning: {}", written.error());
}

void RunClaim::record_host() const {
  auto self = platform::own_process_identity();
  if (!self) return;
  detail::Recorded r;
  r.process = *self;
  r.host = true;
  if (auto written = m_lock.replace_content(detail::record_text(r)); !written)
    log::warn(log::target::mt5, "run claim warning: {}", written.error());
}

void RunClaim::clear() const {
  if (auto written = m_lock.replace_content(""); !written)
    log::warn(log::target::mt5, "run claim warning: {}", written.error());
}

}  // namespace quorvex::commands::mt5_cmd::driver
