// What each account stores, counted as it is written. Every task, result, template and schedule
// carries its charge (`stored_bytes`: its texts plus a fixed amount, see store::charged_tables),
// and the owner's row of `user_usage` holds the sums, changed in the transaction of the write.
// A bound is so checked against one row on either database, however large the account is.
#pragma once

#include <cstdint>
#include <string_view>

#include "cloud/api/services.hpp"

namespace quorvex::cloud {

// Adds `records` and `bytes` (negative: released) to the user's usage. An increase past
// --max-records-per-user or --max-bytes-per-user throws ApiError 507 and changes nothing; the
// caller's transaction then undoes the write it counted. A release is never refused.
void charge(Services& s, std::int64_t user_id, std::int64_t records, std::int64_t bytes);

// After a write of record `id` of `table`: its charge recounted from what it now holds, and the
// change (from `old_bytes`, 0 for a new record) charged with `records` more records.
void charge_record(Services& s, std::int64_t user_id, std::string_view table, std::int64_t id, std::int64_t records,
                   std::int64_t old_bytes = 0);

// Stored bytes of records of `table` by the SQL condition `where` (with `params`), for a write
// that changes or removes them: {records, bytes}.
struct Charged {
  std::int64_t records = 0;
  std::int64_t bytes = 0;
};
Charged charged(Services& s, std::string_view table, std::string_view where, const std::vector<db::Value>& params);

}  // namespace quorvex::cloud
