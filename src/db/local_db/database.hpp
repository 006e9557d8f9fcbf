// The local task store's one SQLite connection: where the file lives, the process-wide lock
// around the connection, schema set-up with its migrations, and recovery of interrupted tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

struct sqlite3;

namespace quorvex::db::local_db {

// Every store function returns its value or the database error's text.
template <class T>
using DbResult = std::expected<T, std::string>;

// Exclusive access to the connection for one whole store operation. An operation that leaves
// its hold by an exception marks the lock poisoned for good; later holds report that once each
// on standard error and go on with the connection unchanged.
class DbLock {
 public:
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
  ~DbLock();

  sqlite3* handle() const { return m_handle; }

 private:
  friend DbLock lock_db();
  DbLock(std::unique_lock<std::mutex> hold, sqlite3* handle);

  std::unique_lock<std::mutex> m_hold;
  sqlite3* m_handle;
  int m_exceptions_at_start;
};

// Opens the connection on first use (a file that cannot be opened ends the process) and takes
// its mutex.
DbLock lock_db();

// Creates the schema when missing and brings it to version 2; cheap to repeat.
DbResult<void> init_db();

// Marks every task still "running" as "failed": no run survives the process that started it.
DbResult<void> recover_interrupted_tasks();
// The same, leaving alone each "running" task for which `still_running(task id)` is true (a
// run of another live process). The callback runs without the database lock held.
DbResult<void> recover_interrupted_tasks(const std::function<bool(std::int64_t task_id)>& still_running);

// <roaming app data>/quorvex/local.db, or ./quorvex/local.db without a roaming folder.
std::filesystem::path database_file();

}  // namespace quorvex::db::local_db
