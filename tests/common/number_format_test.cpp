/*
 * Pins the text of three ways to write a double: with fixed decimals, with the shortest digits and
 * no exponent, and with the shortest digits in JSON style. The last two differ in layout: zero is
 * 0 in one and 0.0 in the other, and 1e23 is either spelled out with its zeros or kept as 1e23.
 */
#include "common/number_format.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

namespace quorvex {
namespace {

struct FixedCase {
  double value;
  int decimals;
  const char* text;
};

TEST(NumberFormat, FixedRoundsTheExactValueTiesToEven) {
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit: 0.12 and
  // 0.38. 1.005 is stored slightly below its decimal form and rounds down. A negative value that
  // rounds to zero keeps its sign.
  const FixedCase cases[] = {
      {2.5, 2, "2.50"},   {0.376, 2, "0.38"},     {0.125, 2, "0.12"},
      {0.375, 2, "0.38"}, {1.005, 2, "1.00"},     {-2.5, 2, "-2.50"},
      {1.5, 4, "1.5000"}, {0.00005, 4, "0.0001"}, {1234567.891, 2, "1234567.89"},
      {0.0, 2, "0.00"},   {-0.0049, 2, "-0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value;
}

TEST(NumberFormat, ShortestHasNoExponentAndNoTrailingPointZero) {
  const std::pair<double, std::string> cases[] = {
      {100.0, "100"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {62.5, "62.5"},
      {-3.25, "-3.25"},
      {1e21, "1000000000000000000000"},
      {0.30000000000000004, "0.30000000000000004"},
      // The shortest digits, padded with zeros: not every digit of the exact binary value.
      {1e23, "100000000000000000000000"},
      {-1.5e30, "-1500000000000000000000000000000"},
      {1152921504606846976.0, "1152921504606847000"},
      {123456.789e-20, "0.00000000000000123456789"},
      {0.0, "0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_shortest(value), text) << value;
}

TEST(NumberFormat, InfinitiesInBothForms) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(format_shortest(inf), "inf");
  EXPECT_EQ(format_shortest(-inf), "-inf");
  // The number of decimals has no effect on an infinity.
  EXPECT_EQ(format_fixed(inf, 2), "inf");
  EXPECT_EQ(format_fixed(-inf, 4), "-inf");
}

TEST(NumberFormat, JsonStyleShortest) {
  // The cases sit on both sides of each switch to an exponent: 9999999999999998.0 is written
  // plainly but 1e16 is not, and 0.00001 is plain while 0.0000099 becomes 9.9e-6.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {50.5, "50.5"},
      {-DBL_MAX, "-1.7976931348623157e308"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {123456.75, "123456.75"},
      {0.0, "0.0"},
      {1e23, "1e23"},
      {1152921504606846976.0, "1.152921504606847e18"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.00001, "0.00001"},
      {0.0000099, "9.9e-6"},
      {-1e15, "-1000000000000000.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_shortest_json(value), text) << value;
}

}  // namespace
}  // namespace quorvex
