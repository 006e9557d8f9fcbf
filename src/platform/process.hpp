// Child processes of the program: started hidden and detached, never waited for by the
// caller, and stopped by force only while they are still this program's own children.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::platform {

// One start of a child: its process id and the start's serial number. Ids are recycled by the
// system; the serial is not, so a record kept for a child that has since ended never matches
// a later child that happens to get the same id.
struct ChildProcess {
  std::uint32_t pid = 0;
  std::uint64_t serial = 0;
  bool operator==(const ChildProcess&) const = default;
};

// Starts `exe` with `args` (each passed as one argument) in `working_dir`: on Linux as the
// leader of a new session and process group, standard input from /dev/null and standard
// output joined to standard error (a child never reads or writes the program's own protocol
// stream); on Windows with CREATE_NO_WINDOW, the same redirections. Returns the process id;
// the error is the system's text. Ended children are reaped in the background.
std::expected<std::uint32_t, std::string> spawn_detached(const std::string& exe, const std::vector<std::string>& args,
                                                         const std::string& working_dir);

// The running (not yet reaped) child of spawn_detached that holds `pid` now, if any.
std::optional<ChildProcess> live_child(std::uint32_t pid);

// Forces the end of the child and of every process of its group (what it started), then waits
// a bounded time for it to end, holding no lock meanwhile. Only a child that is still the
// same start and not reaped is ever signalled; anything else: no effect.
void kill_child(const ChildProcess& child);
// The same for whichever live child holds `pid` now.
void kill_child(std::uint32_t pid);

// Whether `pid` is a child of spawn_detached that is still running (not yet ended and reaped).
bool child_running(std::uint32_t pid);

}  // namespace quorvex::platform
