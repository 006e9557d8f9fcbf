// Child processes of the program: started hidden and detached, never waited for by the
// caller, and stopped by force only while they are still this program's own children.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_identity.hpp"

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

// A child of spawn_holding_input: its standard input is a pipe this object holds open. A program
// that reads its input to the end runs until the object goes (or this program ends, crashed or
// not) and then ends by itself.
class InputHeldChild {
 public:
  InputHeldChild() = default;
  InputHeldChild(InputHeldChild&& other) noexcept : m_pid(other.m_pid), m_input(std::exchange(other.m_input, -1)) {}
  InputHeldChild& operator=(InputHeldChild&& other) noexcept {
    std::swap(m_pid, other.m_pid);
    std::swap(m_input, other.m_input);
    return *this;
  }
  ~InputHeldChild();
  std::uint32_t pid() const { return m_pid; }

 private:
  friend std::expected<InputHeldChild, std::string> spawn_holding_input(const std::string&,
                                                                        const std::vector<std::string>&,
                                                                        const std::string&);
  std::uint32_t m_pid = 0;
  int m_input = -1;
};

// Starts a child as spawn_detached does, but with its standard input the pipe held by the result
// and its standard output and error going nowhere.
std::expected<InputHeldChild, std::string> spawn_holding_input(const std::string& exe,
                                                               const std::vector<std::string>& args,
                                                               const std::string& working_dir);

// The running (not yet reaped) child of spawn_detached that holds `pid` now, if any.
std::optional<ChildProcess> live_child(std::uint32_t pid);

// The latest start of spawn_detached that held `pid`, running or ended since (a record kept
// for the last ended starts), so a start that ended at once can still be stopped with all it
// started.
std::optional<ChildProcess> last_start(std::uint32_t pid);

// Forces the end of the child and of every process it started, then waits a bounded time for
// it to end, holding no lock meanwhile. What it started is its process group and, on Linux,
// every process that carries the start's mark in its environment (inherited by every
// descendant, also one that started a session of its own or outlived its parent), so
// descendants are ended even after the child itself has ended. Only a child that is still the
// same start and not reaped is signalled itself; nothing else is ever touched. Returns whether
// any process was signalled.
bool kill_child(const ChildProcess& child);
// The same for whichever live child holds `pid` now.
void kill_child(std::uint32_t pid);

// The processes now running that carry the mark of `child` (the child itself included while it
// runs), found through /proc (one caught between two execs is looked at again); empty where the
// system has no such listing.
std::vector<std::uint32_t> marked_processes(const ChildProcess& child);

// Ends by force what an earlier run of this program, `host`, started and left running when it
// ended without stopping it (a crash, kill -9): every process carrying one of its start marks
// that began while it ran, never one of a later process given its id, nor a Wine prefix's
// shared processes. Nothing is ended while `host` still runs. Returns how many were ended.
std::size_t end_starts_of_ended_host(const ProcessIdentity& host);

// Waits until that very start has ended (true) or `deadline` has passed (false), holding no
// lock meanwhile; on Linux on the start's pidfd, so the wait ends as the child does. A start
// that has ended already, or is not (or no longer) running under its id, counts as ended.
bool await_child_end(const ChildProcess& child, std::chrono::steady_clock::time_point deadline);

// Runs `exe` (looked up on PATH) with `args` and waits for its end; its standard output goes to
// standard error. False when it could not be started.
bool run_to_end(const std::string& exe, const std::vector<std::string>& args);

// Whether `pid` is a child of spawn_detached that is still running (not yet ended and reaped).
bool child_running(std::uint32_t pid);

}  // namespace quorvex::platform
