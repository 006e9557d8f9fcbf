// JSON type used across the program: insertion-ordered so records keep their declared key order.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvex {

using json = nlohmann::ordered_json;

// Compact text of `value` as the pages receive it: floats in their shortest round-trip form
// (exponent without '+', e.g. -1.7976931348623157e308), non-finite floats as null, strings
// as UTF-8 with invalid bytes replaced.
std::string dump_json(const json& value);

// Record fields as replies carry them: a float that is not finite and an absent value are null.
inline json json_float(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
inline json json_float(const std::optional<double>& value) { return value ? json_float(*value) : json(nullptr); }
template <class T>
json json_optional(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace quorvex
