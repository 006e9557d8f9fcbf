#include "common/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace quorvex {
namespace {

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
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
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return {};
  return std::string(buf, end);
}

std::string format_shortest_json(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return {};
  std::string text(buf, end);
  auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = e == std::string::npos ? std::string{} : text.substr(e + 1);
  // Plain form for moderate magnitudes, like the JSON reader's own shortest printer.
  double magnitude = std::fabs(value);
  if (!exponent.empty() && magnitude >= 1e-5 && magnitude < 1e16) {
    text = format_shortest(value);
    mantissa = text;
    exponent.clear();
  }
  if (!exponent.empty()) {
    std::string sign;
    if (exponent.front() == '+' || exponent.front() == '-') {
      if (exponent.front() == '-') sign = "-";
      exponent.erase(0, 1);
    }
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + sign + exponent;
  }
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  return mantissa;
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
