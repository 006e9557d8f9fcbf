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

// Shortest text that reads back as the same double, never with an exponent and without a
// trailing ".0" for whole values (100.0 -> "100", 1e-7 -> "0.0000001").
std::string format_shortest(double value);

// Shortest round-trip text in the JSON reader's style: whole values keep ".0" (2.0), large
// and small magnitudes use an exponent without '+' (-1.7976931348623157e308).
std::string format_shortest_json(double value);

// A CSV field in quotes: the text with every double quote doubled, a quote at each end.
std::string csv_quoted(std::string_view text);

}  // namespace quorvex
