#include "common/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace quorvex {
namespace {

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// The shortest digits that read back as `value` (finite): the sign, the significant digits
// without a point, and the decimal exponent of the first digit (1e23 -> "1", 23).
struct ShortestDigits {
  bool negative = false;
  char digits[24];
  int count = 0;
  int exponent = 0;
};

ShortestDigits shortest_digits(double value) {
  ShortestDigits d;
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // a finite double always fits
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  std::from_chars(p + 1 + (p[1] == '+'), end, d.exponent);
  return d;
}

// Writes the digits in plain decimal notation, padding whole values with zeros and small
// ones with leading zeros; returns the end.
char* write_plain(char* out, const ShortestDigits& d) {
  if (d.negative) *out++ = '-';
  if (d.exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-d.exponent - 1));
    out += -d.exponent - 1;
    std::memcpy(out, d.digits, static_cast<std::size_t>(d.count));
    return out + d.count;
  }
  int whole = d.exponent + 1;
  if (whole >= d.count) {
    std::memcpy(out, d.digits, static_cast<std::size_t>(d.count));
    out += d.count;
    std::memset(out, '0', static_cast<std::size_t>(whole - d.count));
    return out + (whole - d.count);
  }
  std::memcpy(out, d.digits, static_cast<std::size_t>(whole));
  out += whole;
  *out++ = '.';
  std::memcpy(out, d.digits + whole, static_cast<std::size_t>(d.count - whole));
  return out + (d.count - whole);
}

}  // namespace

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite(value);
  // std::to_chars in fixed mode rounds the exact binary value correctly, ties to even.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return {};
  return std::string(buf, end);
}

std::string format_fixed(const std::optional<double>& value, int decimals) {
  return value ? format_fixed(*value, decimals) : std::string();
}

std::string format_shortest(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  char buf[400];  // 309 whole digits or 324 decimals at most
  return std::string(buf, write_plain(buf, shortest_digits(value)));
}

char* write_shortest_json(char* out, double value) {
  ShortestDigits d = shortest_digits(value);
  // Plain form for moderate magnitudes, like the JSON reader's own shortest printer.
  if (d.exponent >= -5 && d.exponent < 16) {
    char* end = write_plain(out, d);
    if (d.exponent + 1 >= d.count) {
      *end++ = '.';
      *end++ = '0';
    }
    return end;
  }
  if (d.negative) *out++ = '-';
  *out++ = d.digits[0];
  if (d.count > 1) {
    *out++ = '.';
    std::memcpy(out, d.digits + 1, static_cast<std::size_t>(d.count - 1));
    out += d.count - 1;
  }
  *out++ = 'e';
  return std::to_chars(out, out + 8, d.exponent).ptr;
}

std::string format_shortest_json(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  char buf[shortest_json_max];
  return std::string(buf, write_shortest_json(buf, value));
}

std::string csv_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quorvex
