// One user at a time for the run files and the report of one EA and symbol in one terminal
// folder: every backtest of the three writes the same .set and .ini and waits for the same
// report name, from whichever process, data folder or path to the folder it comes. A claim is
// an exclusive lock on "quorvex-<hash>.lock" in the terminal's tester profile folder (the hash
// of the EA and symbol), so every instance sees it, also through a link or a bind mount of the
// folder. The file also names the terminal now using the three, for the next claimant: a run's
// terminal whose host is gone (the lock went with it) is ended before the folder is used again;
// a single backtest's terminal, which outlives its command, keeps the three until it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/mt5_cmd/driver/terminal.hpp"
#include "platform/file_lock.hpp"

namespace quorvex::commands::mt5_cmd::driver {

struct RunClaimAttempt;

class RunClaim {
 public:
  // Who started the recorded terminal: a run (which holds the claim while it runs) or
  // start_mt5_backtest (whose terminal runs on after its claim is let go).
  enum class Use { run, single };

  // Takes the claim without waiting. Creates the tester profile folder when missing.
  static RunClaimAttempt try_claim(const TerminalInfo& terminal, std::string_view ea_name, std::string_view symbol);

  // Notes the terminal just started under `pid` as the one using the three; `group` when ending
  // it should end its process group too (a start of its own, not one under Wine).
  void record(std::uint32_t pid, Use use, bool group) const;
  // Notes this program as the one about to start a terminal on the three: should it end before
  // it has noted the terminal, the next claim ends what it started.
  void record_host() const;
  // The recorded terminal has ended or was stopped.
  void clear() const;

 private:
  explicit RunClaim(platform::FileLock lock) : m_lock(std::move(lock)) {}
  platform::FileLock m_lock;
};

struct RunClaimAttempt {
  std::optional<RunClaim> claim;  // held
  std::string refused;            // another backtest uses the three: the refusal text
  std::string error;              // the lock could not be made: the system's text
};

// The refusal of a backtest beside another one on the same terminal folder, EA and symbol.
std::string run_claim_refusal(std::string_view mt5_path, std::string_view ea_name, std::string_view symbol,
                              RunClaim::Use holder);

}  // namespace quorvex::commands::mt5_cmd::driver
