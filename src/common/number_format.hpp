// Decimal forms of doubles shared by the CSV exports and the optimisation package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

// Fixed-point with exactly `decimals` digits, correctly rounded from the exact binary value
// (ties to even); "inf"/"-inf" for infinities, "NaN" for NaN.
std::string format_fixed(double value, int decimals);

// The same for an optional value; an absent value is the empty text (an empty CSV field).
std::string format_fixed(const std::optional<double>& value, int decimals);

// The shortest digits that read back as the same double, written without an exponent and
// padded with zeros, without a trailing ".0" for whole values (100.0 -> "100", 1e-7 ->
// "0.0000001", 1e23 -> "100000000000000000000000").
std::string format_shortest(double value);

// Shortest round-trip text in the JSON reader's style: whole values keep ".0" (2.0), magnitudes
// from 1e16 and below 1e-5 use an exponent without '+' (-1.7976931348623157e308).
std::string format_shortest_json(double value);

// The same form of a finite `value` written at `out`, which has room for shortest_json_max
// characters; returns the end.
inline constexpr int shortest_json_max = 32;
char* write_shortest_json(char* out, double value);

// A CSV field in quotes: the text with every double quote doubled, a quote at each end.
std::string csv_quoted(std::string_view text);

}  // namespace quorvex
