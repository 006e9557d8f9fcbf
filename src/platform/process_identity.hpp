// Processes of any parent, told apart from later ones given the same id: a record of a process
// kept in a file outlives the process that wrote it, and is only ever acted on while it still
// names the very process it was made for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvex::platform {

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::string boot;         // the system's boot it runs in (ids and start times restart with one)
  std::uint64_t start = 0;  // its start time within that boot, in the system's own units
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the process that runs under `pid` now; none when no process does (an ended
// one that was not reaped yet counts as ended).
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

// The identity of this very process.
std::optional<ProcessIdentity> own_process_identity();

// Whether the process of `identity` still runs.
bool process_running(const ProcessIdentity& identity);

// Ends the process of `identity` by force, with the process group it leads when `group`, and
// waits a bounded time for it to end. A process its id has gone to since is never signalled.
// Returns whether it was running.
bool end_process(const ProcessIdentity& identity, bool group);

}  // namespace quorvex::platform
