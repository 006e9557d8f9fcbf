// The number syntax of tester reports and .set values, with the reader's error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvex::tester_files {

// Whether `text` is a floating-point literal: sign, digits with an optional point (digits on
// at least one side), optional exponent; or "inf", "infinity", "nan" in any case.
bool is_float_literal(std::string_view text);

// Reads a float literal; "cannot parse float from empty string" or "invalid float literal".
std::expected<double, std::string> parse_float(std::string_view text);

// Reads a signed integer of the given width with the reader's error texts ("cannot parse
// integer from empty string", "invalid digit found in string", "number too large to fit in
// target type", "number too small to fit in target type").
std::expected<std::int64_t, std::string> parse_integer(std::string_view text, std::int64_t min, std::int64_t max);

}  // namespace quorvex::tester_files
