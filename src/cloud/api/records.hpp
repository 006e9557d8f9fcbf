// Fields of the stored records: each kind's check and column value as requests send them, and
// one writer of the replies, from one table of a record's fields.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cloud/db/connection.hpp"
#include "cloud/http/message.hpp"

namespace quorvex::cloud {

// What a request may send for a field. An object field reads null as an empty object, an
// opt_object field as none (NULL).
enum class Kind { text, opt_text, number, count, object, opt_object, flag, status, string_map, percent, string_list };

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

// How a column is written in a reply. Stored JSON is read back through the JSON library, with
// the fallback ({}, [] or null) for a NULL or unreadable column. `opt_number` writes an integer
// value as an integer and any other as a float.
// `open` starts a nested object named `name` (no column) and `close` ends it.
enum class Out {
  integer,
  opt_integer,
  text,
  opt_text,
  opt_real,
  opt_number,
  json_object,
  json_array,
  json_null,
  flag,
  time,
  opt_time,
  open,
  close
};

// Who may set a field: only the server, a create request, or a create request and a PATCH.
enum class Input { server, create, patch };

// One field of a record, in its reply's order: its column, its reply form, and what a request
// may send for it. `required` fields are refused absent, null or empty at creation; a field
// with a `fallback` stores it when a create leaves the field out. A field whose column a result
// does not hold is left out of the reply.
struct RecordField {
  const char* name;
  Out out;
  Input input = Input::server;
  Kind kind = Kind::text;
  bool required = false;
  const char* fallback = nullptr;
  const char* reply_name = nullptr;  // the key in the reply, when it is not the column's name
  const char* select = nullptr;      // the SQL giving the column, when it is not the table's own

  Field request_field() const { return Field{name, kind, input == Input::patch}; }
};

// "a, b, c": the columns of `fields`, for a SELECT or RETURNING list; each named through
// `table` ("t." gives "t.a") unless the field has its own `select`.
std::string column_list(std::span<const RecordField> fields, std::string_view table = {});

// Writes rows of one result as reply objects of `fields`, in the text dump_json gives the same
// object. Every reply of a record, single or in a list, is written here.
class RecordWriter {
 public:
  RecordWriter(std::span<const RecordField> fields, const db::Result& r);
  void append(std::string& out, std::size_t row) const;
  std::string text(std::size_t row) const {
    std::string out;
    append(out, row);
    return out;
  }

 private:
  std::span<const RecordField> m_fields;
  const db::Result& m_result;
  std::vector<int> m_columns;  // position of each field's column in the result, -1 when absent
};

}  // namespace quorvex::cloud
