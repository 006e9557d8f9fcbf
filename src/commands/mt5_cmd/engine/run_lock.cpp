/*
 * Turns a task id into a lock file beside the database and reads the state of its lock to tell
 * running tasks from abandoned ones. A run takes the shared mode; the probe and the start-up
 * recovery try the exclusive mode, which is refused while a run holds its share. They get the path
 * from one helper, so they meet on the same file. A separate clean-up deletes leftover files with
 * another name pattern from that folder.
 */
#include "commands/mt5_cmd/engine/run_lock.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/local_db/database.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace detail {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> folder_of_locks();

std::expected<fs::path, std::string> lock_file(std::int64_t task_id) {
  auto folder = folder_of_locks();
  if (!folder) return std::unexpected(folder.error());
  return *folder / fmt::format("{}.lock", task_id);
}

std::expected<fs::path, std::string> folder_of_locks() {
  fs::path folder = run_lock_folder();
  std::error_code ec;
  // create_directories answers true only when it made the folder, so the owner-only permissions
  // are set once and an existing folder keeps its own. A failure of either call ends up in ec.
  if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
  if (ec) return std::unexpected(ec.message());
  return folder;
}

bool old_terminal_lock_name(std::string_view name) {
  constexpr std::string_view prefix = "terminal-", suffix = ".lock";
  // The length must be 9 + 16 + 5 = 30, so the substr below covers exactly the digits; a task's
  // "12.lock" already fails here.
  if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  for (char c : name.substr(prefix.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace detail

void remove_old_terminal_locks() {
  namespace fs = std::filesystem;
  const fs::path folder = run_lock_folder();
  // Collected first and deleted afterwards, because it is unspecified whether a running directory
  // iterator notices removed entries.
  std::vector<fs::path> old;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file is kept out only by the second
    // test.
    if (detail::old_terminal_lock_name(it->path().filename().string()) && it->is_regular_file(type_ec) &&
        !it->is_symlink(type_ec))
      old.push_back(it->path());
  }
  for (const auto& path : old) {
    // Removed while held, so no process that holds it is left on a file that is gone; one a
    // live process holds stays (its holder still counts on it).
    auto lock = platform::FileLock::try_acquire(path, platform::FileLock::Mode::exclusive);
    if (!lock || !*lock) continue;
    std::error_code removed;
    fs::remove(path, removed);
  }
}

std::filesystem::path run_lock_folder() { return db::local_db::database_file().parent_path() / "runs"; }

std::expected<platform::FileLock, std::string> hold_run_lock(std::int64_t task_id) {
  auto file = detail::lock_file(task_id);
  if (!file) return std::unexpected(file.error());
  return platform::FileLock::acquire(*file, platform::FileLock::Mode::shared);
}

bool run_lock_held(std::int64_t task_id) {
  auto file = detail::lock_file(task_id);
  if (!file) return false;
  auto probe = platform::FileLock::try_acquire(*file, platform::FileLock::Mode::exclusive);
  return probe && !probe->has_value();
}

std::expected<void, std::string> recover_interrupted_runs() {
  std::vector<platform::FileLock> claimed;  // held until the rows are written
  return db::local_db::recover_interrupted_tasks([&claimed](std::int64_t task_id) {
    auto file = detail::lock_file(task_id);
    if (!file) return false;  // no lock can be held where no lock file can be: not running
    auto lock = platform::FileLock::try_acquire(*file, platform::FileLock::Mode::exclusive);
    if (!lock) return false;
    if (!*lock) return true;  // a live run holds it
    // Moved out of the callback, as the lock would otherwise be released on return, before the
    // task's row is written.
    claimed.push_back(std::move(**lock));
    return false;
  });
}

}  // namespace quorvex::commands::mt5_cmd::engine
