// JSON type used across the program: insertion-ordered so records keep their declared key order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvex {

using json = nlohmann::ordered_json;

// Compact text of `value` as the pages receive it: floats in their shortest round-trip form
// (exponent without '+', e.g. -1.7976931348623157e308), non-finite floats as null, strings
// as UTF-8 with invalid bytes replaced.
std::string dump_json(const json& value);

}  // namespace quorvex
