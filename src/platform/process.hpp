// Child processes of the program: started hidden and detached, never waited for by the
// caller, and stopped by force only while they are still this program's own children.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quorvex::platform {

// Starts `exe` with `args` (each passed as one argument) in `working_dir`: on Linux in a new
// session with the standard streams inherited; on Windows with CREATE_NO_WINDOW. Returns the
// process id; the error is the system's text. Ended children are reaped in the background.
std::expected<std::uint32_t, std::string> spawn_detached(const std::string& exe, const std::vector<std::string>& args,
                                                         const std::string& working_dir);

// Forces the end of `pid` when it is a child started by spawn_detached that has not been
// reaped yet (so a recycled id is never signalled), then reaps it. Anything else: no effect.
void kill_child(std::uint32_t pid);

// Whether `pid` is a child of spawn_detached that is still running (not yet ended and reaped).
bool child_running(std::uint32_t pid);

}  // namespace quorvex::platform
