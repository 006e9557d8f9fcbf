// Schema of the cloud database and its numbered migrations, recorded in schema_version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/db/connection.hpp"

namespace quorvex::cloud::store {

inline constexpr int schema_version = 5;

// Housekeeping: each statement deletes at most sweep_batch rows that expired before its one
// parameter (a time), through an index on the expiry column, so no sweep scans a table or
// holds the writer long; a tick runs each at most sweep_batches_per_tick times.
inline constexpr int sweep_batch = 500;
inline constexpr int sweep_batches_per_tick = 20;
inline constexpr const char* sweep_statements[] = {
    "DELETE FROM idempotency_keys WHERE (user_id, key) IN "
    "(SELECT user_id, key FROM idempotency_keys WHERE created_at < ? LIMIT 500)",
    "DELETE FROM access_tokens WHERE token_hash IN "
    "(SELECT token_hash FROM access_tokens WHERE expires_at < ? LIMIT 500)",
    "DELETE FROM sessions WHERE id IN (SELECT id FROM sessions WHERE refresh_expires_at < ? LIMIT 500)",
};

// What each kind of per-user record is charged against its owner's storage bounds: the bytes of
// its texts and JSON documents (`columns`) plus a fixed amount for its numbers, keys and index
// entries. Short fixed-form texts (states, schedule kinds) are covered by that amount.
struct ChargedTable {
  const char* table;
  const char* columns;  // comma-separated
};
inline constexpr std::int64_t record_overhead = 128;
inline constexpr ChargedTable charged_tables[] = {
    {"tasks",
     "name, description, ea_name, ea_file, symbol, timeframe, date_from, date_to, parameters, param_ranges, "
     "optimization_algorithm, optimization_config, schedule, llm_provider, best_parameters, error_message"},
    {"backtest_results", "parameters"},
    {"templates",
     "name, category, description, ea_name, symbol, timeframe, optimization_algorithm, optimization_config, "
     "param_ranges, tags, forked_from"},
    {"scheduled_tasks",
     "name, ea_name, symbol, timeframe, date_from, date_to, parameters, param_ranges, optimization_algorithm"},
};
// The SQL expression of a row's charge in `table` (one of charged_tables), for the dialect.
std::string stored_bytes_sql(std::string_view table, db::Dialect d);

// Brings the database up to schema_version, one migration per transaction. A database newer
// than this server is refused.
db::Expected<void> migrate(db::Connection& c);

}  // namespace quorvex::cloud::store
