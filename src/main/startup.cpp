#include "main/startup.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "commands/mt5_cmd/engine/run_lock.hpp"
#include "common/log.hpp"
#include "db/local_db/database.hpp"

namespace quorvex {

void run_startup() {
  log::init_from_env();
  if (auto r = db::local_db::init_db(); !r) {
    fmt::print(stderr, "本地数据库初始化警告: {}\n", r.error());
  }
  // Tasks that another live instance is running right now keep their "running".
  if (auto r = commands::mt5_cmd::engine::recover_interrupted_runs(); !r) {
    fmt::print(stderr, "恢复异常任务警告: {}\n", r.error());
  }
  commands::mt5_cmd::engine::remove_old_terminal_locks();
}

}  // namespace quorvex
