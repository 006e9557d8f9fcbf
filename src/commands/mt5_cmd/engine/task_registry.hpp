// The three process-wide per-task registries through which a running optimisation and the
// commands that steer it meet (cancel flags, pause flags, started terminal processes), and the
// bodies of the five control commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvex::commands::mt5_cmd::engine {

// Registry operations. Each holds at most one registry lock, and only for one lookup,
// insertion, removal or append; register_task_flags takes the cancel lock, then the pause lock.
bool is_task_cancelled(std::int64_t task_id);
bool is_task_paused(std::int64_t task_id);
// Fresh false flags, replacing those of an earlier run of the same task id.
void register_task_flags(std::int64_t task_id);
void unregister_task_flags(std::int64_t task_id);
void register_task_pid(std::int64_t task_id, std::uint32_t pid);
// Removes and returns the task's process ids in start order (empty when there are none).
std::vector<std::uint32_t> take_task_pids(std::int64_t task_id);
// Takes the task's ids and kills each one; the kills' outcomes are ignored.
void kill_task_processes(std::int64_t task_id);

// Control commands. The booleans say only whether the task had flags.
bool pause_optimization(std::int64_t task_id);
bool resume_optimization(std::int64_t task_id);
bool cancel_optimization(std::int64_t task_id);
// "cancelled", "paused" or "running" (also for a task without flags).
std::string get_optimization_status(std::int64_t task_id);
// Kills the task's recorded terminals and forgets them; the flags stay. Always true.
bool stop_mt5_backtest(std::int64_t task_id);

}  // namespace quorvex::commands::mt5_cmd::engine
