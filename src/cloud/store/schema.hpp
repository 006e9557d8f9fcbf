// Schema of the cloud database and its numbered migrations, recorded in schema_version.
#pragma once

#include "cloud/db/connection.hpp"

namespace quorvex::cloud::store {

inline constexpr int schema_version = 3;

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

// Brings the database up to schema_version, one migration per transaction. A database newer
// than this server is refused.
db::Expected<void> migrate(db::Connection& c);

}  // namespace quorvex::cloud::store
