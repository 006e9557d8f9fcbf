/*
 * Decodes a command's JSON arguments into C++ values and words the reasons for refusing them. Args
 * finds a key and hands its value to the matching Decode; an error comes back as text, and fail
 * adds the key and command name and throws it as ArgError, which ends the command body. A wrong
 * kind of value gives an "invalid type" reason, an integer out of range an "invalid value" one.
 * Strings under a name or path key are checked for NUL after decoding.
 */
#include "main/dispatch/args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "common/number_format.hpp"

namespace quorvex::dispatch {

std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", format_shortest_json(value.get<double>()));
    case json::value_t::string:
      return fmt::format("string {}", dump_json(value));
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      if (is_big_integer(value)) return fmt::format("integer `{}`", big_integer_text(value));
      return "bytes";
    case json::value_t::discarded:
      break;
  }
  return "value";
}

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

namespace {

// Checks the range before casting, so nothing wraps; `name` is the type shown in the reason. For
// int32_t, 2147483647 passes and 2147483648 gives "invalid value: integer `2147483648`, expected
// i32". Floats are refused as a wrong type, even whole ones such as 5.0.
template <class T>
std::expected<T, std::string> integer(const json& v, std::string_view name) {
  if (is_big_integer(v)) return std::unexpected(invalid_value(v, name));
  // Has to come before is_number_integer, which is also true for unsigned values:
  // 18446744073709551615 read as int64_t there would become -1.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(invalid_value(v, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Without this, -1 would turn into 18446744073709551615. No upper check is needed, since
      // uint64_t, the one unsigned T used here, holds every non-negative int64_t.
      if (i < 0) return std::unexpected(invalid_value(v, name));
      return static_cast<T>(i);
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return std::unexpected(invalid_value(v, name));
      return static_cast<T>(i);
    }
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::expected<std::int64_t, std::string> Decode<std::int64_t>::from(const json& v) {
  return integer<std::int64_t>(v, "i64");
}
std::expected<std::int32_t, std::string> Decode<std::int32_t>::from(const json& v) {
  return integer<std::int32_t>(v, "i32");
}
std::expected<std::uint64_t, std::string> Decode<std::uint64_t>::from(const json& v) {
  return integer<std::uint64_t>(v, "u64");
}

std::expected<double, std::string> Decode<double>::from(const json& v) {
  if (v.is_number_float()) return v.get<double>();
  // Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (is_big_integer(v)) {
    // The nearest double, as a float reader takes an integer literal of any length.
    std::string text = big_integer_text(v);
    double d = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // A number beyond the range of double, such as 1 followed by 400 zeros, is refused here as an
    // invalid value.
    if (ec != std::errc{}) return std::unexpected(invalid_value(v, "f64"));
    return d;
  }
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<bool, std::string> Decode<bool>::from(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, std::string> Decode<std::string>::from(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<ParameterSet, std::string> Decode<ParameterSet>::from(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  ParameterSet set;
  for (const auto& [name, value] : v.items()) {
    // One member that is not a string refuses the whole set; the reason describes that value but
    // not its name.
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    set.insert_or_assign(name, value.get<std::string>());
  }
  return set;
}

std::expected<ParamRanges, std::string> Decode<ParamRanges>::from(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  ParamRanges ranges;
  for (const auto& [name, list] : v.items()) {
    if (!list.is_array()) return std::unexpected(invalid_type(list, "a sequence"));
    // An empty sequence is accepted and keeps its name with no values.
    std::vector<std::string> values;
    values.reserve(list.size());
    for (const auto& item : list) {
      if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
      values.push_back(item.get<std::string>());
    }
    ranges.insert_or_assign(name, std::move(values));
  }
  return ranges;
}

bool is_name_or_path_key(std::string_view key) {
  for (std::string_view k : {"mt5Path", "eaName", "eaFile", "symbol", "outputPath", "outputDir"}) {
    if (k == key) return true;
  }
  return false;
}

std::expected<void, std::string> check_name_or_path(const std::string& text) {
  if (text.find('\0') == std::string::npos) return {};
  return std::unexpected(invalid_value(json(text), "a name or path without NUL characters"));
}

// Reached from required and optional when T is std::string; values decoded through required_with
// or optional_with do not pass here.
void Args::check_text(std::string_view key, const std::string& text) const {
  if (!is_name_or_path_key(key)) return;
  if (auto r = check_name_or_path(text); !r) fail(key, r.error());
}

// The pointer leads into m_value, which Args only refers to, so it lasts no longer than the
// request's arguments. A key holding null is found: optional then gives nullopt, while required
// hands the null to Decode, which refuses it.
const json* Args::find(std::string_view key) const {
  if (!m_value.is_object()) return nullptr;
  auto it = m_value.find(key);
  return it == m_value.end() ? nullptr : &*it;
}

std::string Args::missing_key(std::string_view key) const {
  return fmt::format("command {} missing required key {}", m_command, key);
}

// Does not return, so required_with and optional_with can dereference their pointer and result
// right after the check. run_body catches the exception and rejects with its text.
void Args::fail(std::string_view key, const std::string& reason) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason));
}

}  // namespace quorvex::dispatch
