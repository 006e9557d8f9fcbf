// Settings by key in local_settings.
#include "db/local_db/settings.hpp"

#include "db/local_db/statement.hpp"

namespace quorvex::db::local_db {

// A missing key gives an empty optional; a stored value that is not text gives an error.
DbResult<std::optional<std::string>> get_setting(std::string_view key) {
  return detail::query_one(
      "SELECT value FROM local_settings WHERE key=?1", [](const detail::Statement& row) { return row.text(0); }, key);
}

// On a key conflict SQLite deletes the old row and inserts a new one.
DbResult<void> set_setting(std::string_view key, std::string_view value) {
  return detail::run_statement("INSERT OR REPLACE INTO local_settings (key, value) VALUES (?1, ?2)", key, value);
}

}  // namespace quorvex::db::local_db
