// Settings by key in local_settings.
#include "db/local_db/settings.hpp"

#include "db/local_db/statement.hpp"

namespace quorvex::db::local_db {

DbResult<std::optional<std::string>> get_setting(std::string_view key) {
  auto lock = lock_db();
  auto stmt = detail::Statement::prepare(lock.handle(), "SELECT value FROM local_settings WHERE key=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, key); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto value = stmt->text(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

DbResult<void> set_setting(std::string_view key, std::string_view value) {
  return detail::run_statement("INSERT OR REPLACE INTO local_settings (key, value) VALUES (?1, ?2)", key, value);
}

}  // namespace quorvex::db::local_db
