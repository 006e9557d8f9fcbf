// Per-user storage bounds: the usage row and each record's charge (see usage.hpp).
#include "cloud/api/usage.hpp"

#include <array>
#include <iterator>

#include "cloud/store/schema.hpp"

namespace quorvex::cloud {

using http::ApiError;

namespace {

// "UPDATE t SET stored_bytes = <charge> WHERE id = ? RETURNING stored_bytes", per table and dialect.
const std::string& recount_sql(std::string_view table, db::Dialect d) {
  constexpr auto n = std::size(store::charged_tables);
  // Every statement is built once, on first use, for both dialects. The comparison used as an
  // index gives 0 for SQLite and 1 for PostgreSQL.
  static const auto built = [] {
    std::array<std::array<std::string, n>, 2> out;
    for (std::size_t i = 0; i < n; ++i)
      for (auto dialect : {db::Dialect::sqlite, db::Dialect::postgres})
        out[dialect == db::Dialect::postgres][i] =
            std::string("UPDATE ") + store::charged_tables[i].table +
            " SET stored_bytes = " + store::stored_bytes_sql(store::charged_tables[i].table, dialect) +
            " WHERE id = ? RETURNING stored_bytes";
    return out;
  }();
  // Only a table listed in charged_tables has a statement. Any other name is a programming error
  // and ends in a 500.
  for (std::size_t i = 0; i < n; ++i)
    if (table == store::charged_tables[i].table) return built[d == db::Dialect::postgres][i];
  throw ApiError{500, "internal server error"};
}

// The failed update does not say which bound stopped it, so this works it out from the usage just
// read. Records are tested first; whatever remains is reported as bytes.
[[noreturn]] void refuse(const Services& s, const db::Result& usage, std::int64_t records, std::int64_t bytes) {
  const auto used_records = usage.at(0, "records").as_int();
  const auto used_bytes = usage.at(0, "bytes").as_int();
  const auto& c = s.config;
  std::string detail =
      records > 0 && used_records + records > c.max_records_per_user
          ? "this account already stores " + std::to_string(used_records) + " records (tasks, results, templates, " +
                "schedules), the most it may: delete some to make room"
          : "this account may store at most " + std::to_string(c.max_bytes_per_user) +
                " bytes of tasks, results, templates and schedules; it stores " + std::to_string(used_bytes) +
                " and this write adds " + std::to_string(bytes) + ": delete some to make room";
  throw ApiError{507, detail, http::codes::storage_full};
}

}  // namespace

void charge(Services& s, std::int64_t user_id, std::int64_t records, std::int64_t bytes) {
  if (records == 0 && bytes == 0) return;
  // Only an increase is checked, so an account over a lowered bound can still shrink.
  std::string sql = "UPDATE user_usage SET records = records + ?, bytes = bytes + ? WHERE user_id = ?";
  // The order must follow the marks: the two amounts and the user, then a pair for each bound
  // added below.
  std::vector<db::Value> params{records, bytes, user_id};
  // The bound sits in the UPDATE itself, so checking and adding are one step and two writes at
  // once cannot both take the last place. With 99 of 100 records used, one more passes and the
  // next matches no row.
  if (records > 0) {
    sql += " AND records + ? <= ?";
    params.insert(params.end(), {records, s.config.max_records_per_user});
  }
  if (bytes > 0) {
    sql += " AND bytes + ? <= ?";
    params.insert(params.end(), {bytes, s.config.max_bytes_per_user});
  }
  // No row changed means either a bound was hit or the account has no usage row yet. Only the
  // second case inserts an empty row and tries again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s.query(sql, params).affected == 1) return;
    auto usage = s.query("SELECT records, bytes FROM user_usage WHERE user_id = ?", {user_id});
    if (!usage.empty()) refuse(s, usage, records, bytes);
    // An account's first record: its row begins empty.
    s.query("INSERT INTO user_usage (user_id, records, bytes) VALUES (?, 0, 0) ON CONFLICT (user_id) DO NOTHING",
            {user_id});
  }
  throw ApiError{500, "internal server error"};
}

// Recounts the stored row, saves its new size and charges only the difference: a row that grows
// from 300 to 450 bytes adds 150. The row must already hold its final content.
void charge_record(Services& s, std::int64_t user_id, std::string_view table, std::int64_t id, std::int64_t records,
                   std::int64_t old_bytes) {
  auto now = s.query(recount_sql(table, s.dialect()), {id}).first_int().value_or(0);
  charge(s, user_id, records, now - old_bytes);
}

// The condition goes into the SQL as written, so values belong in params. COALESCE makes the sum 0
// when no row matches.
Charged charged(Services& s, std::string_view table, std::string_view where, const std::vector<db::Value>& params) {
  auto r = s.query("SELECT COUNT(*) AS records, COALESCE(SUM(stored_bytes), 0) AS bytes FROM " + std::string(table) +
                       " WHERE " + std::string(where),
                   params);
  return Charged{r.at(0, "records").as_int(), r.at(0, "bytes").as_int()};
}

}  // namespace quorvex::cloud
