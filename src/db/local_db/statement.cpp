// Prepared statements of the store and their typed column reads.
#include "db/local_db/statement.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace quorvex::db::local_db::detail {
namespace {

// Copies the message, because SQLite owns the buffer and a later call on the connection may
// overwrite it.
std::string error_text(sqlite3* db) { return sqlite3_errmsg(db); }

// Names used in invalid_type's message; the default covers SQLITE_BLOB, the one remaining type.
const char* storage_class(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

}  // namespace

// Statements that ran before the failing one keep their effect unless the batch itself opened a
// transaction.
DbResult<void> execute_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  // The message is SQLite's allocation: it is copied first and then freed, and freeing null does
  // nothing.
  std::string text = message ? message : error_text(db);
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

// The length is passed because a view need not end in NUL. Only the first statement in `sql` is
// compiled, as the tail is not asked for.
DbResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    // SQLite leaves `stmt` null on failure, so this does nothing and the error text read next is
    // still that of the prepare.
    sqlite3_finalize(stmt);
    return std::unexpected(error_text(db));
  }
  return Statement(db, stmt);
}

// The source gives up its pointer, so the statement is finalised once.
Statement::Statement(Statement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) { other.m_stmt = nullptr; }

// A moved-from statement holds null, which finalize ignores. Callers declare the lock before the
// statement, so this runs while the connection is still held.
Statement::~Statement() { sqlite3_finalize(m_stmt); }

DbResult<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_text(m_db));
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(m_stmt, index, value));
}

// SQLite turns a NaN into NULL here.
DbResult<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(m_stmt, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before the statement steps. A
// view whose data pointer is null binds NULL, not empty text.
DbResult<void> Statement::bind(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(m_stmt, index)); }

// Anything but a row or the end is an error, a busy database included; nothing is retried here.
DbResult<bool> Statement::step() {
  switch (sqlite3_step(m_stmt)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(error_text(m_db));
  }
}

DbResult<void> Statement::run() {
  // Drain the statement: a pragma or an UPDATE ... RETURNING may still hand back rows.
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// For a NULL in column 4 of the result selection this reads "Invalid column type Null at index: 4,
// name: parameters".
std::string Statement::invalid_type(int column) const {
  const char* name = sqlite3_column_name(m_stmt, column);
  return fmt::format("Invalid column type {} at index: {}, name: {}",
                     storage_class(sqlite3_column_type(m_stmt, column)), column, name ? name : "");
}

// The type is checked first because SQLite would convert silently, reading NULL as 0.
DbResult<std::int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(m_stmt, column) != SQLITE_INTEGER) return std::unexpected(invalid_type(column));
  return sqlite3_column_int64(m_stmt, column);
}

DbResult<std::int32_t> Statement::int32(int column) const {
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  // Refuses what the cast would change: 3000000000 would otherwise become -1294967296.
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(fmt::format("Integer {} out of range at index {}", *value, column));
  }
  return static_cast<std::int32_t>(*value);
}

// A column may hold 5 where 5.0 is meant, so integers are widened; beyond 2^53 they may be
// rounded.
DbResult<double> Statement::real(int column) const {
  switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_FLOAT:
      return sqlite3_column_double(m_stmt, column);
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite3_column_int64(m_stmt, column));
    default:
      return std::unexpected(invalid_type(column));
  }
}

DbResult<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT) return std::unexpected(invalid_type(column));
  // The text is fetched before its byte count, the order SQLite advises. The copy is needed
  // because the pointer lasts only until the next step or finalize, and the explicit length keeps
  // embedded NULs.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
}

// The optional reads look at the column's type once and read it directly.
DbResult<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  // Only NULL counts as absent; a real, text or blob is still an error.
  switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_NULL:
      return std::optional<std::int64_t>();
    case SQLITE_INTEGER:
      return std::optional<std::int64_t>(sqlite3_column_int64(m_stmt, column));
    default:
      return std::unexpected(invalid_type(column));
  }
}

DbResult<std::optional<std::int32_t>> Statement::optional_int32(int column) const {
  // NULL is settled first, since int32 would report it as an invalid type; other values keep its
  // type and range checks.
  if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) return std::optional<std::int32_t>();
  auto value = int32(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int32_t>(*value);
}

DbResult<std::optional<double>> Statement::optional_real(int column) const {
  switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_NULL:
      return std::optional<double>();
    case SQLITE_FLOAT:
      return std::optional<double>(sqlite3_column_double(m_stmt, column));
    // Widened as in real(), so the same stored number reads alike through both.
    case SQLITE_INTEGER:
      return std::optional<double>(static_cast<double>(sqlite3_column_int64(m_stmt, column)));
    default:
      return std::unexpected(invalid_type(column));
  }
}

DbResult<std::optional<std::string>> Statement::optional_text(int column) const {
  // An empty string is a present value here; only NULL gives none.
  if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

}  // namespace quorvex::db::local_db::detail
