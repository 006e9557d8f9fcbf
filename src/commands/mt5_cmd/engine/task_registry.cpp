#include "commands/mt5_cmd/engine/task_registry.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "commands/mt5_cmd/driver/process.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace detail {

struct FlagRegistry {
  std::mutex mutex;
  std::unordered_map<std::int64_t, bool> flags;  // read and written under `mutex` only
};

// One recorded terminal start: its id, and which start of ours held that id when it was
// recorded (none when the terminal had already ended), so a kill never reaches a later process
// that the system gave the same id.
struct RecordedStart {
  std::uint32_t pid = 0;
  std::optional<StartedTerminal> start;
};

struct ProcessRegistry {
  std::mutex mutex;
  std::unordered_map<std::int64_t, std::vector<RecordedStart>> pids;
};

// Created empty on first use and kept for the life of the process.
FlagRegistry& cancel_flags() {
  static FlagRegistry registry;
  return registry;
}

FlagRegistry& pause_flags() {
  static FlagRegistry registry;
  return registry;
}

ProcessRegistry& task_processes() {
  static ProcessRegistry registry;
  return registry;
}

bool read_flag(FlagRegistry& registry, std::int64_t task_id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.flags.find(task_id);
  return it != registry.flags.end() && it->second;
}

bool store_flag(FlagRegistry& registry, std::int64_t task_id, bool value) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.flags.find(task_id);
  if (it == registry.flags.end()) return false;
  it->second = value;
  return true;
}

void remove_flag(FlagRegistry& registry, std::int64_t task_id) {
  std::lock_guard lock(registry.mutex);
  registry.flags.erase(task_id);
}

std::vector<RecordedStart> take_starts(std::int64_t task_id) {
  auto& registry = task_processes();
  std::lock_guard lock(registry.mutex);
  auto node = registry.pids.extract(task_id);
  return node.empty() ? std::vector<RecordedStart>{} : std::move(node.mapped());
}

}  // namespace detail

bool is_task_cancelled(std::int64_t task_id) { return detail::read_flag(detail::cancel_flags(), task_id); }

bool is_task_paused(std::int64_t task_id) { return detail::read_flag(detail::pause_flags(), task_id); }

void register_task_flags(std::int64_t task_id) {
  auto& cancels = detail::cancel_flags();
  auto& pauses = detail::pause_flags();
  std::lock_guard cancel_lock(cancels.mutex);
  cancels.flags.insert_or_assign(task_id, false);
  std::lock_guard pause_lock(pauses.mutex);
  pauses.flags.insert_or_assign(task_id, false);
}

void unregister_task_flags(std::int64_t task_id) {
  detail::remove_flag(detail::cancel_flags(), task_id);
  detail::remove_flag(detail::pause_flags(), task_id);
}

void register_task_pid(std::int64_t task_id, std::uint32_t pid) {
  // Looked up before the registry lock is taken: the two locks are never held together.
  detail::RecordedStart recorded{pid, started_terminal(pid)};
  auto& registry = detail::task_processes();
  std::lock_guard lock(registry.mutex);
  registry.pids[task_id].push_back(std::move(recorded));
}

std::vector<std::uint32_t> take_task_pids(std::int64_t task_id) {
  std::vector<std::uint32_t> pids;
  for (const auto& recorded : detail::take_starts(task_id)) pids.push_back(recorded.pid);
  return pids;
}

void kill_task_processes(std::int64_t task_id) {
  for (const auto& recorded : detail::take_starts(task_id)) {
    if (recorded.start) kill_process(*recorded.start);
  }
}

bool pause_optimization(std::int64_t task_id) { return detail::store_flag(detail::pause_flags(), task_id, true); }

bool resume_optimization(std::int64_t task_id) { return detail::store_flag(detail::pause_flags(), task_id, false); }

bool cancel_optimization(std::int64_t task_id) { return detail::store_flag(detail::cancel_flags(), task_id, true); }

std::string get_optimization_status(std::int64_t task_id) {
  bool cancelled = is_task_cancelled(task_id);
  bool paused = is_task_paused(task_id);
  if (cancelled) return "cancelled";
  if (paused) return "paused";
  return "running";
}

bool stop_mt5_backtest(std::int64_t task_id) {
  kill_task_processes(task_id);
  return true;
}

}  // namespace quorvex::commands::mt5_cmd::engine
