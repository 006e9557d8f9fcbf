// Request fields as column values, and the reply writer of the stored records.
#include "cloud/api/records.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include "cloud/api/services.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;

namespace {
// Checks request fields on their way into columns and writes result rows back out as JSON text.
// column_value turns one JSON value into the value to store, or throws a 400 that names the field.
// For replies, column_list builds the column list of a query from a table of RecordField entries,
// and RecordWriter walks such a table to write each row. Both find a column by the field's name,
// so a query and its reply can share one table.
const std::set<std::string> task_statuses{"pending", "running", "paused", "completed", "failed", "cancelled"};

// Parameter values as text: the program hands them to the tester as text.
json string_values(const json& object, const char* name) {
  // A null map is stored as NULL by column_value before it gets here; any other non-object is
  // refused.
  if (!object.is_object()) throw ApiError{400, std::string(name) + " must be an object"};
  json out = json::object();
  for (auto& [k, v] : object.items()) {
    // The unsigned test has to come before the integer one: the JSON library reports unsigned
    // values as integers too, and 18446744073709551615 read as a signed 64-bit value would come
    // out as -1.
    if (v.is_string())
      out[k] = v;
    else if (v.is_boolean())
      out[k] = v.get<bool>() ? "true" : "false";
    else if (v.is_number_unsigned())
      out[k] = std::to_string(v.get<std::uint64_t>());
    else if (v.is_number_integer())
      out[k] = std::to_string(v.get<std::int64_t>());
    else if (v.is_number() && std::fabs(v.get<double>()) >= 0x1p63)
      // Beyond 64-bit integers the JSON reader keeps only a double: the digits would change.
      throw ApiError{400, std::string(name) + "." + k + " is too large a number; send it as a string"};
    else if (v.is_number())
      out[k] = dump_json(v);
    else if (v.is_null())
      out[k] = "";
    else
      throw ApiError{400, std::string(name) + "." + k + " must be a value, not a list or object"};
  }
  return out;
}
}  // namespace

// SQL NULL stays null in the reply instead of turning into an empty text or a zero.
json nullable_text(const db::Value& v) { return v.is_null() ? json(nullptr) : json(v.as_text()); }
json nullable_real(const db::Value& v) { return v.is_null() ? json(nullptr) : json_float(v.as_real()); }
json nullable_int(const db::Value& v) { return v.is_null() ? json(nullptr) : json(v.as_int()); }

// Converts one field of a request to its column value, or throws a 400 naming it.
db::Value column_value(const Field& f, const json& v) {
  const std::string name = f.name;
  auto bad = [&](const char* what) { return ApiError{400, name + " must be " + what}; };
  switch (f.kind) {
    case Kind::text:
      if (!v.is_string()) throw bad("a string");
      if (v.get<std::string>().size() > 10000) throw bad("at most 10000 characters");
      return v.get<std::string>();
    case Kind::opt_text:
      if (v.is_null()) return nullptr;
      if (!v.is_string()) throw bad("a string or null");
      if (v.get<std::string>().size() > 100000) throw bad("at most 100000 characters");
      return v.get<std::string>();
    case Kind::number:
      if (v.is_null()) return nullptr;
      if (!v.is_number() || !std::isfinite(v.get<double>())) throw bad("a number or null");
      return v.get<double>();
    // Null is refused for both kinds, so a caller that allows it must handle it before calling.
    case Kind::count:
    case Kind::percent: {
      // The columns are 32-bit integers.
      if (!v.is_number()) throw bad("a number");
      double d = v.get<double>();
      const double top = f.kind == Kind::percent ? 100.0 : 2147483647.0;
      // The range is checked before rounding, so 100.4 is refused as a percent although it would
      // round to 100, while 99.5 passes and is stored as 100. It also keeps the rounded value
      // within the column's 32 bits.
      if (!std::isfinite(d) || d < 0 || d > top)
        throw bad(f.kind == Kind::percent ? "a number from 0 to 100" : "a number from 0 to 2147483647");
      return static_cast<std::int64_t>(std::llround(d));
    }
    case Kind::object:
    case Kind::opt_object:
      // Null reads as "none": an empty object, or no value.
      if (v.is_null()) return f.kind == Kind::object ? db::Value("{}") : db::Value(nullptr);
      if (!v.is_object()) throw bad("an object");
      return stored_json(v, name);
    case Kind::flag:
      if (v.is_null()) return nullptr;
      if (v.is_boolean()) return v.get<bool>();
      // Clients may send 0 or 1 for a flag. The float 1.0 is not an integer to the JSON library
      // and is refused, as is 2.
      if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1))
        return v.get<std::int64_t>() == 1;
      throw bad("true, false or null");
    case Kind::status:
      // The match is exact: "Running" is refused.
      if (!v.is_string() || !task_statuses.contains(v.get<std::string>()))
        throw bad("one of pending, running, paused, completed, failed, cancelled");
      return v.get<std::string>();
    case Kind::string_map:
      if (v.is_null()) return nullptr;
      // Values become text before storage: {"n": 5, "on": true, "x": null} is kept as {"n": "5",
      // "on": "true", "x": ""}.
      return stored_json(string_values(v, f.name), name);
    case Kind::string_list:
      // Null reads as an empty list.
      if (v.is_null()) return db::Value("[]");
      if (!v.is_array()) throw bad("a list of strings");
      for (const auto& item : v)
        if (!item.is_string()) throw bad("a list of strings");
      return stored_json(v, name);
  }
  // Each case above returns or throws, so this is reached only by a value outside the enum.
  return nullptr;
}

std::string column_list(std::span<const RecordField> fields, std::string_view table) {
  std::string out;
  for (const auto& f : fields) {
    // The markers of a nested object have no column behind them.
    if (f.out == Out::open || f.out == Out::close) continue;
    if (!out.empty()) out += ", ";
    // The alias lets RecordWriter find a computed column by the field's name. With table "t.", a
    // plain field a and a field b whose select is COUNT(*) give "t.a, COUNT(*) AS b".
    if (f.select) {
      out += f.select;
      out += " AS ";
    } else {
      out += table;
    }
    out += f.name;
  }
  return out;
}

// The writer keeps a view of the fields and a reference to the result, so both must outlive it.
// Column positions are looked up once here rather than again for each row.
RecordWriter::RecordWriter(std::span<const RecordField> fields, const db::Result& r) : m_fields(fields), m_result(r) {
  m_columns.reserve(fields.size());
  for (const auto& f : fields) m_columns.push_back(f.out == Out::open || f.out == Out::close ? -1 : r.column(f.name));
}

void RecordWriter::append(std::string& out, std::size_t row) const {
  static const db::Value null_value;
  out += '{';
  // True while the object being written has no member yet, which decides whether a comma goes
  // before the next key.
  bool first = true;
  for (std::size_t f = 0; f < m_fields.size(); ++f) {
    const auto& field = m_fields[f];
    if (field.out == Out::close) {
      out += '}';
      // The object just closed is itself a member of the outer one, so the next key needs a comma
      // even if nothing was written inside. One flag therefore serves nested objects too: id, open
      // range, from, close, note gives {"id":1,"range":{"from":2},"note":3}.
      first = false;
      continue;
    }
    // Skipped before the comma and key are written, so an absent column leaves no trace in the
    // object.
    if (field.out != Out::open && m_columns[f] < 0) continue;
    // An open marker has position -1, which must not be used as an index; it gets a null
    // placeholder instead.
    const auto& v = field.out == Out::open ? null_value : m_result.rows[row][static_cast<std::size_t>(m_columns[f])];
    if (!first) out += ',';
    first = false;
    write_json_string(out, field.reply_name ? field.reply_name : field.name);
    out += ':';
    // These two kinds share their cases below with the kinds that are never null, so null has to
    // be dealt with before the switch.
    if ((field.out == Out::opt_integer || field.out == Out::opt_time) && v.is_null()) {
      out += "null";
      continue;
    }
    switch (field.out) {
      case Out::open:
        out += '{';
        first = true;
        break;
      // Handled at the top of the loop; listed so that the switch covers the whole enum.
      case Out::close:
        break;
      case Out::integer:
      case Out::opt_integer: {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
        // fits.
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_int());
        out.append(buf, ec == std::errc() ? end : buf);
        break;
      }
      case Out::text:
        write_json_string(out, v.as_text());
        break;
      case Out::opt_text:
        if (v.is_null())
          out += "null";
        else
          write_json_string(out, v.as_text());
        break;
      case Out::opt_real:
        if (v.is_null())
          out += "null";
        else
          write_json_float(out, v.as_real());
        break;
      case Out::opt_number:
        if (v.is_null()) {
          out += "null";
        } else if (v.is_int()) {
          char buf[24];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.as_int());
          out.append(buf, ec == std::errc() ? end : buf);
        } else {
          write_json_float(out, v.as_real());
        }
        break;
      case Out::json_object:
        append_json(out, json_text(v, json::object()));
        break;
      case Out::json_array:
        append_json(out, json_text(v, json::array()));
        break;
      case Out::json_null:
        append_json(out, json_text(v, nullptr));
        break;
      case Out::flag:
        // A flag has three states in a reply: null when unset, otherwise true for any nonzero
        // value.
        if (v.is_null())
          out += "null";
        else
          out += v.as_int() != 0 ? "true" : "false";
        break;
      case Out::time:
      case Out::opt_time:
        write_json_string(out, iso_time(v.as_int()));
        break;
    }
  }
  out += '}';
}

}  // namespace quorvex::cloud
