// Fields of the stored records as requests send them: each kind's check and column value, and
// the reply forms of nullable columns.
#pragma once

#include "cloud/db/connection.hpp"
#include "cloud/http/message.hpp"

namespace quorvex::cloud {

enum class Kind { text, opt_text, number, count, object, flag, status, string_map, percent };

struct Field {
  const char* name;
  Kind kind;
  bool patchable;
};

// Converts one field of a request to its column value, or throws a 400 naming it.
db::Value column_value(const Field& f, const http::json& v);

http::json nullable_text(const db::Value& v);
http::json nullable_real(const db::Value& v);
http::json nullable_int(const db::Value& v);

}  // namespace quorvex::cloud
