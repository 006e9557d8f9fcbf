/*
 * Turns text into numbers under fixed rules, independent of the process locale. Floats are checked
 * against a grammar before the C library converts them, while integers are checked and built in
 * one pass within the caller's range.
 */
#include "tester_files/numbers.hpp"

#include <locale.h>

#include <cstdlib>

namespace quorvex::tester_files {

namespace {

locale_t c_locale() {
  // Created once on first use and kept for the life of the process.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool is_float_literal(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  auto lower = [](std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return r;
  };
  std::string word = lower(t);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

std::expected<double, std::string> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  if (!is_float_literal(text)) return std::unexpected(std::string("invalid float literal"));
  // strtod_l needs a terminating zero, which a string_view does not promise.
  std::string owned(text);
  // A literal beyond the range of double is no error here: "1e999" gives infinity.
  return strtod_l(owned.c_str(), nullptr, c_locale());
}

std::expected<std::int64_t, std::string> parse_integer(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  // Digit by digit, so the first fault met decides the text, as the reader reports it.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    int d = c - '0';
    // Negative values are built downwards, because the lowest int64_t has no positive counterpart.
    if (negative) {
      // The division is tested first to keep the multiplication from overflowing. It rounds
      // towards zero, so the second test catches the rest, such as "-1" with a min of 0.
      if (value < (min + d) / 10 || value * 10 < min + d)
        return std::unexpected(std::string("number too small to fit in target type"));
      value = value * 10 - d;
    } else {
      // With a max of 127, "128" stops at its last digit: 12 is more than (127 - 8) / 10, which is
      // 11.
      if (value > (max - d) / 10 || value * 10 > max - d)
        return std::unexpected(std::string("number too large to fit in target type"));
      value = value * 10 + d;
    }
  }
  return value;
}

}  // namespace quorvex::tester_files
