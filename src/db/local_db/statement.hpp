// A prepared statement of the store: prepared, bound, stepped and finalised inside one scope,
// with typed column reads that fail with the store's own read errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/local_db/database.hpp"

struct sqlite3_stmt;

namespace quorvex::db::local_db::detail {

// Runs a batch of statements in order, stopping at the first failure.
DbResult<void> execute_batch(sqlite3* db, const char* sql);

class Statement {
 public:
  static DbResult<Statement> prepare(sqlite3* db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positional parameters count from 1 (?1, ?2, ...); an absent optional binds NULL.
  DbResult<void> bind(int index, std::int64_t value);
  DbResult<void> bind(int index, std::int32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  DbResult<void> bind(int index, double value);
  DbResult<void> bind(int index, std::string_view value);
  template <class T>
  DbResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }
  DbResult<void> bind_null(int index);
  // Binds ?1, ?2, ... in order, stopping at the first failure.
  template <class... V>
  DbResult<void> bind_all(const V&... values) {
    int index = 0;
    DbResult<void> bound;
    ((bound ? void(bound = bind(++index, values)) : void()), ...);
    return bound;
  }

  // True while a row is available, false once the statement is done.
  DbResult<bool> step();
  // Steps a statement that yields no rows.
  DbResult<void> run();

  // Column reads of the current row (index from 0). An integer is accepted where a real is read.
  DbResult<std::int64_t> int64(int column) const;
  DbResult<std::int32_t> int32(int column) const;
  DbResult<double> real(int column) const;
  DbResult<std::string> text(int column) const;
  DbResult<std::optional<std::int64_t>> optional_int64(int column) const;
  DbResult<std::optional<std::int32_t>> optional_int32(int column) const;
  DbResult<std::optional<double>> optional_real(int column) const;
  DbResult<std::optional<std::string>> optional_text(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  std::string invalid_type(int column) const;
  DbResult<void> check_bind(int rc);

  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
};

// One statement that yields no rows, bound with `values` and run under its own hold of the lock.
template <class... V>
DbResult<void> run_statement(std::string_view sql, const V&... values) {
  auto lock = lock_db();
  auto stmt = Statement::prepare(lock.handle(), sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_all(values...); !r) return r;
  return stmt->run();
}

// Every row of one selection, each read by `map` (a const Statement& -> DbResult<Row>), bound
// with `values` and run under its own hold of the lock. With a `count_sql` (a COUNT(*) bound
// with the same values) the list is sized once before the rows are read.
template <class Map, class... V>
auto query_rows_counted(std::string_view count_sql, std::string_view sql, Map map, const V&... values)
    -> DbResult<std::vector<typename std::invoke_result_t<Map&, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Map&, const Statement&>::value_type;
  std::vector<Row> rows;
  auto lock = lock_db();
  if (!count_sql.empty()) {
    auto count = Statement::prepare(lock.handle(), count_sql);
    if (!count) return std::unexpected(std::move(count.error()));
    if (auto r = count->bind_all(values...); !r) return std::unexpected(std::move(r.error()));
    auto row = count->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      if (auto n = count->int64(0); n && *n > 0) rows.reserve(static_cast<std::size_t>(*n));
    }
  }
  auto stmt = Statement::prepare(lock.handle(), sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_all(values...); !r) return std::unexpected(std::move(r.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    auto mapped = map(*stmt);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    rows.push_back(std::move(*mapped));
  }
}

template <class Map, class... V>
auto query_rows(std::string_view sql, Map map, const V&... values) {
  return query_rows_counted({}, sql, std::move(map), values...);
}

// The first row of one selection read by `map`, or none when it yields no row; otherwise as
// query_rows.
template <class Map, class... V>
auto query_one(std::string_view sql, Map map, const V&... values)
    -> DbResult<std::optional<typename std::invoke_result_t<Map&, const Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Map&, const Statement&>::value_type;
  auto lock = lock_db();
  auto stmt = Statement::prepare(lock.handle(), sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_all(values...); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Row>();
  auto mapped = map(*stmt);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return std::optional<Row>(std::move(*mapped));
}

}  // namespace quorvex::db::local_db::detail
