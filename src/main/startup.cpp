#include "main/startup.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "common/log.hpp"
#include "db/local_db/database.hpp"

namespace quorvex {

void run_startup() {
  log::init_from_env();
  if (auto r = db::local_db::init_db(); !r) {
    fmt::print(stderr, "本地数据库初始化警告: {}\n", r.error());
  }
  if (auto r = db::local_db::recover_interrupted_tasks(); !r) {
    fmt::print(stderr, "恢复异常任务警告: {}\n", r.error());
  }
}

}  // namespace quorvex
