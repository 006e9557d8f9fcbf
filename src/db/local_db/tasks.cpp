// Task rows: the 27-column selection, its row reader, and the task statements.
#include "db/local_db/tasks.hpp"

#include <sqlite3.h>

#include "db/local_db/row_reader.hpp"
#include "db/local_db/statement.hpp"

namespace quorvex::db::local_db {
namespace {

// The order here is a contract with map_task_row, which reads by position: id is column 0,
// cloud_id 1, and so on to updated_at at 26. Adding, removing or moving a name means renumbering
// the reads there. The trailing space lets a clause that begins with FROM be appended directly.
constexpr std::string_view task_columns =
    "SELECT id, cloud_id, name, description, ea_name, ea_file, symbol, timeframe, date_from, date_to, "
    "initial_deposit, parameters, param_ranges, optimization_algorithm, optimization_config, status, progress, "
    "current_iteration, total_iterations, best_profit, best_parameters, error_message, ai_enhanced, llm_provider, "
    "sync_status, created_at, updated_at ";

// Each statement read through map_task_row is built here, so they share one column list and cannot
// drift from the reader's positions.
std::string task_query(std::string_view rest) { return std::string(task_columns).append(rest); }

// Reads the current row of a 27-column task selection.
DbResult<LocalTask> map_task_row(const detail::Statement& row) {
  LocalTask t;
  // SQLite has no boolean type, so the flag is read as an integer first and turned into a bool
  // once the whole row has been read.
  std::int32_t ai_enhanced = 0;
  detail::RowReader read;
  // The && chain stops at the first column that cannot be read, and `read` then holds that
  // column's error for the return below. Columns 1, 19, 20, 21 and 23 use the optional readers
  // because their fields may be absent.
  bool ok = read(row.int64(0), t.id) && read(row.optional_int64(1), t.cloud_id) && read(row.text(2), t.name) &&
            read(row.text(3), t.description) && read(row.text(4), t.ea_name) && read(row.text(5), t.ea_file) &&
            read(row.text(6), t.symbol) && read(row.text(7), t.timeframe) && read(row.text(8), t.date_from) &&
            read(row.text(9), t.date_to) && read(row.real(10), t.initial_deposit) && read(row.text(11), t.parameters) &&
            read(row.text(12), t.param_ranges) && read(row.text(13), t.optimization_algorithm) &&
            read(row.text(14), t.optimization_config) && read(row.text(15), t.status) &&
            read(row.int32(16), t.progress) && read(row.int32(17), t.current_iteration) &&
            read(row.int32(18), t.total_iterations) && read(row.optional_real(19), t.best_profit) &&
            read(row.optional_text(20), t.best_parameters) && read(row.optional_text(21), t.error_message) &&
            read(row.int32(22), ai_enhanced) && read(row.optional_text(23), t.llm_provider) &&
            read(row.text(24), t.sync_status) && read(row.text(25), t.created_at) && read(row.text(26), t.updated_at);
  if (!ok) return std::unexpected(std::move(read.error()));
  // Any nonzero value counts as true; create_task itself writes 1 or 0.
  t.ai_enhanced = ai_enhanced != 0;
  return t;
}

}  // namespace

// With a limit of 50, offset 50 gives rows 51 to 100 of this order. Each page is a query of its
// own, so a task inserted at the front between two calls pushes the rest down by one, and the last
// row of one page can return as the first of the next.
DbResult<std::vector<LocalTask>> list_tasks(std::int64_t limit, std::int64_t offset) {
  // created_at has whole seconds: among tasks of one second the later insert (higher id) is newer,
  // and the tie order must be stable for the pages' limit and offset to page it.
  return detail::query_rows(task_query("FROM local_tasks ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2"),
                            map_task_row, limit, offset);
}

// Two levels of outcome: the outer error means the query or the row reading failed, while an empty
// optional inside a success means that no row matched.
DbResult<std::optional<LocalTask>> get_task(std::int64_t task_id) {
  return detail::query_one(task_query("FROM local_tasks WHERE id = ?1"), map_task_row, task_id);
}

// Only 15 columns are named in the insert. The others, such as status, progress, sync_status and
// created_at, take whatever default the table defines for them.
DbResult<std::int64_t> create_task(const NewLocalTask& t) {
  // SQLite keeps the last insert id per connection, so the lock has to stay held from the insert
  // until that id is read at the end.
  auto lock = lock_db();
  auto stmt = detail::Statement::prepare(
      lock.handle(),
      "INSERT INTO local_tasks (name, description, ea_name, ea_file, symbol, timeframe, date_from, date_to, "
      "initial_deposit, parameters, param_ranges, optimization_algorithm, optimization_config, ai_enhanced, "
      "llm_provider) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Values bind by position, so this order must match the column list above: name is ?1,
  // ai_enhanced ?14, llm_provider ?15. Most are strings, and swapping two of them would still
  // compile but store each in the other's column.
  auto bound = stmt->bind_all(t.name, t.description, t.ea_name, t.ea_file, t.symbol, t.timeframe, t.date_from,
                              t.date_to, t.initial_deposit, t.parameters, t.param_ranges, t.optimization_algorithm,
                              t.optimization_config, static_cast<std::int64_t>(t.ai_enhanced ? 1 : 0), t.llm_provider);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  // Read under the same hold, so the id is this insert's and not another thread's.
  return sqlite3_last_insert_rowid(lock.handle());
}

DbResult<void> delete_task(std::int64_t task_id) {
  // One hold covers both deletes, so the lock is not given up between removing the results and
  // removing the task.
  auto lock = lock_db();
  // Results go first, whether or not the foreign key's cascade is in force.
  for (std::string_view sql :
       {"DELETE FROM local_backtest_results WHERE task_id=?1", "DELETE FROM local_tasks WHERE id=?1"}) {
    auto stmt = detail::Statement::prepare(lock.handle(), sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Both statements have ?1 as their single placeholder, so the same bind serves either. A
    // failure on the results returns before the task row is touched.
    if (auto r = stmt->bind(1, task_id); !r) return r;
    if (auto r = stmt->run(); !r) return r;
  }
  return {};
}

DbResult<std::int64_t> task_count() {
  auto count =
      detail::query_one("SELECT COUNT(*) FROM local_tasks", [](const detail::Statement& row) { return row.int64(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0);  // COUNT(*) always yields its one row
}

// The total is summed from the status groups instead of being counted by a second query, so it
// agrees with by_status even if rows change meanwhile: groups of 3 and 2 give 5.
DbResult<TaskStats> task_stats() {
  TaskStats stats;
  auto counts = detail::query_rows("SELECT status, COUNT(*) FROM local_tasks GROUP BY status ORDER BY status",
                                   [](const detail::Statement& row) -> DbResult<std::pair<std::string, std::int64_t>> {
                                     std::pair<std::string, std::int64_t> entry;
                                     detail::RowReader read;
                                     if (!(read(row.text(0), entry.first) && read(row.int64(1), entry.second)))
                                       return std::unexpected(std::move(read.error()));
                                     return entry;
                                   });
  if (!counts) return std::unexpected(std::move(counts.error()));
  stats.by_status = std::move(*counts);
  for (const auto& [status, n] : stats.by_status) stats.total += n;
  // The bound drops the lowest finite double, about -1.8e308, and also NULL, since a comparison
  // with NULL is not true. Real losses stay in: with NULL, -1.8e308, -50 and -20 stored, -20 is
  // the best.
  auto best = detail::query_one(
      "SELECT id, best_profit FROM local_tasks WHERE best_profit > -1e300 "
      "ORDER BY best_profit DESC, created_at DESC, id DESC LIMIT 1",
      [](const detail::Statement& row) -> DbResult<std::pair<std::int64_t, double>> {
        std::pair<std::int64_t, double> entry;
        detail::RowReader read;
        // real, not optional_real, is enough here because the WHERE clause lets no NULL through.
        if (!(read(row.int64(0), entry.first) && read(row.real(1), entry.second)))
          return std::unexpected(std::move(read.error()));
        return entry;
      });
  if (!best) return std::unexpected(std::move(best.error()));
  // Without a qualifying row both best fields stay empty; they are set together or not at all.
  if (*best) {
    stats.best_task_id = (*best)->first;
    stats.best_profit = (*best)->second;
  }
  return stats;
}

DbResult<std::vector<LocalTask>> search_tasks(std::string_view text, std::int64_t limit) {
  // Wraps the text in wildcards and escapes LIKE's special characters: a_5% becomes %a\_5\%%. The
  // backslash is escaped too, being the escape character itself. Going byte by byte is fine for
  // UTF-8, whose multi-byte characters contain no ASCII bytes. Empty text gives %%, which matches
  // every name that is not NULL.
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  // ?2 takes the raw text, not the pattern, because the id is compared for equality: 12 finds task
  // 12 but not 120, and 012 finds no id.
  return detail::query_rows(task_query("FROM local_tasks WHERE name LIKE ?1 ESCAPE '\\' OR ea_name LIKE ?1 ESCAPE "
                                       "'\\' OR CAST(id AS TEXT) = ?2 ORDER BY created_at DESC, id DESC LIMIT ?3"),
                            map_task_row, pattern, std::string(text), limit);
}

// A task drops out of this selection once update_task_cloud_id marks it synced or
// update_task_sync_status writes some other value.
DbResult<std::vector<LocalTask>> list_unsynced_tasks() {
  return detail::query_rows(task_query("FROM local_tasks WHERE sync_status='local' OR sync_status='modified'"),
                            map_task_row);
}

DbResult<void> update_task_progress(std::int64_t task_id, std::string_view status, std::int32_t progress,
                                    std::int32_t current_iteration, std::optional<double> best_profit,
                                    std::optional<std::string> best_parameters) {
  // All five values are overwritten on each call, so a caller that passes no best values erases
  // those stored earlier and must repeat them to keep them. total_iterations is left as it was.
  return detail::run_statement(
      "UPDATE local_tasks SET status=?1, progress=?2, current_iteration=?3, best_profit=?4, best_parameters=?5, "
      "updated_at=datetime('now','localtime') WHERE id=?6",
      status, progress, current_iteration, best_profit, best_parameters, task_id);
}

DbResult<void> update_task_error_message(std::int64_t task_id, std::optional<std::string> message) {
  // The status column is not part of this update; it is written by update_task_progress.
  return detail::run_statement("UPDATE local_tasks SET error_message=?1 WHERE id=?2", message, task_id);
}

DbResult<void> update_task_cloud_id(std::int64_t task_id, std::int64_t cloud_id) {
  // The id and the synced mark go in with one statement, so a row cannot end up with the new id
  // and its old sync status.
  return detail::run_statement(
      "UPDATE local_tasks SET cloud_id=?1, sync_status='synced', updated_at=datetime('now','localtime') WHERE id=?2",
      cloud_id, task_id);
}

DbResult<void> update_task_sync_status(std::int64_t task_id, std::string_view sync_status) {
  // The text is stored as given. list_unsynced_tasks looks for the literal values local and
  // modified, so any other wording takes the task out of that list.
  return detail::run_statement(
      "UPDATE local_tasks SET sync_status=?1, updated_at=datetime('now','localtime') WHERE id=?2", sync_status,
      task_id);
}

}  // namespace quorvex::db::local_db
