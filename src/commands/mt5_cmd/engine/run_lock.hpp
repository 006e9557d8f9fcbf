// Which tasks a live instance of the program is running, seen from any process: a run holds a
// shared lock on its task's lock file ("runs/<task id>.lock" beside the database) from before
// its "running" write to its end, and start-up recovery leaves alone every task whose lock is
// held. The lock dies with its process, so a crashed run never looks alive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/file_lock.hpp"

namespace quorvex::commands::mt5_cmd::engine {

// The folder of the run lock files, beside the database file.
std::filesystem::path run_lock_folder();

// The task's run lock, shared (two runs of one task may go on at once). Waits while a
// recovery is deciding about the task. The error is the system's text.
std::expected<platform::FileLock, std::string> hold_run_lock(std::int64_t task_id);

// Whether a live run (in any process) holds the task's run lock.
bool run_lock_held(std::int64_t task_id);

// Start-up recovery: every task still "running" becomes "failed" unless a live run holds its
// lock. While it decides, it holds each recovered task's lock, so no run can start on one of
// them between the check and the write.
std::expected<void, std::string> recover_interrupted_runs();

// Removes the terminal folder locks an earlier version kept in the run lock folder
// ("terminal-<16 hex digits>.lock"; the lock now lives in the terminal's own folder) that no
// live process holds. Only regular files directly in that folder are touched, never a link.
void remove_old_terminal_locks();

}  // namespace quorvex::commands::mt5_cmd::engine
