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

// FNV-1a, 64 bits: a stable file name for any folder, EA and symbol texts.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::expected<fs::path, std::string> folder_of_locks() {
  fs::path folder = run_lock_folder();
  std::error_code ec;
  if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
  if (ec) return std::unexpected(ec.message());
  return folder;
}

}  // namespace detail

std::expected<std::optional<platform::FileLock>, std::string> try_hold_terminal_lock(const std::string& mt5_path,
                                                                                     const std::string& ea_name,
                                                                                     const std::string& symbol) {
  namespace fs = std::filesystem;
  auto folder = detail::folder_of_locks();
  if (!folder) return std::unexpected(folder.error());
  // One folder however it is written (relative, "..", a trailing separator, a link).
  std::error_code ec;
  fs::path terminal = fs::weakly_canonical(fs::absolute(fs::path(mt5_path), ec), ec);
  if (ec) terminal = fs::path(mt5_path).lexically_normal();
  std::string key = terminal.string();
  while (key.size() > 1 && key.back() == fs::path::preferred_separator) key.pop_back();
  key += '\0';
  key += ea_name;
  key += '\0';
  key += symbol;
  return platform::FileLock::try_acquire(*folder / fmt::format("terminal-{:016x}.lock", detail::name_hash(key)),
                                         platform::FileLock::Mode::exclusive);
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
    claimed.push_back(std::move(**lock));
    return false;
  });
}

}  // namespace quorvex::commands::mt5_cmd::engine
