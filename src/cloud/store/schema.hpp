// Schema of the cloud database and its numbered migrations, recorded in schema_version.
#pragma once

#include "cloud/db/connection.hpp"

namespace quorvex::cloud::store {

inline constexpr int schema_version = 2;

// Brings the database up to schema_version, one migration per transaction. A database newer
// than this server is refused.
db::Expected<void> migrate(db::Connection& c);

}  // namespace quorvex::cloud::store
