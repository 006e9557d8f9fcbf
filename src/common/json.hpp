// JSON type used across the program: insertion-ordered so records keep their declared key order.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

using json = nlohmann::ordered_json;

// Compact text of `value` as the pages receive it: floats in their shortest round-trip form
// (exponent without '+', e.g. -1.7976931348623157e308), non-finite floats as null, strings
// as UTF-8 with invalid bytes replaced.
std::string dump_json(const json& value);

// The same text appended to `out`.
void append_json(std::string& out, const json& value);

// Pieces of that form, for writers that build a reply without a json tree: a float (null when
// not finite) and a string (escaped as dump_json escapes it).
void write_json_float(std::string& out, double value);
void write_json_string(std::string& out, const std::string& text);

// Whether `value` holds arrays or objects nested more than `limit` levels (a scalar is level
// 0, `[]` level 1). Measured without recursion, so any depth is safe to ask about.
bool nested_deeper_than(const json& value, std::size_t limit);

// Parses one JSON text as commands receive it. An integer outside the 64-bit range is kept as
// a big integer (see below) instead of becoming a float. An error for text that is not JSON.
std::expected<json, std::string> parse_json(std::string_view text);

// A big integer from parse_json: the decimal text of an integer literal too large for 64 bits,
// kept as a binary value of this subtype so readers can describe it as the integer sent.
inline constexpr std::uint64_t big_integer_subtype = 0x51;
bool is_big_integer(const json& value);
std::string big_integer_text(const json& value);

// Record fields as replies carry them: a float that is not finite and an absent value are null.
inline json json_float(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
inline json json_float(const std::optional<double>& value) { return value ? json_float(*value) : json(nullptr); }
template <class T>
json json_optional(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace quorvex
