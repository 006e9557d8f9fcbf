// Unicode trimming and lower-casing, line splitting and the number readers' texts.
#include "commands/mt5_cmd/driver/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvex::commands::mt5_cmd::driver::detail {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  // White space is cut at both ends, multi-byte U+3000 and U+00A0 included, while the space
  // between a and b stays.
  EXPECT_EQ(trim(" \t\u3000a b\u00A0\r\n"), "a b");
  EXPECT_EQ(trim("\u2003"), "");
  EXPECT_EQ(trim("\xE3\x80"), "\xE3\x80");  // a cut sequence is not white space
  EXPECT_EQ(trim("x\u200B"), "x\u200B");    // zero-width space is not White_Space
}

TEST(Text, LowerCasingIsUnicode) {
  EXPECT_EQ(to_lower("C:\\PROGRAM FILES\\MT5"), "c:\\program files\\mt5");
  EXPECT_EQ(to_lower("ÄÖÜ ΣΑ Expert"), "äöü σα expert");
  // A hex escape takes every hex digit that follows, so the literal is split to keep A and B out
  // of it. The invalid byte passes through unchanged and the letters after it are still lowered.
  EXPECT_EQ(to_lower("\xFF"
                     "AB"),
            "\xFF"
            "ab");
}

TEST(Text, SplitLinesKeepsLoneCarriageReturns) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a\n"), V{"a"});
  EXPECT_EQ(split_lines("a\r\nb"), (V{"a", "b"}));
  // A carriage return is dropped only directly before a newline, so the one ending the text stays.
  // The empty line between two newlines is kept, but a final newline adds no empty entry.
  EXPECT_EQ(split_lines("a\rb\n\nc\r"), (V{"a\rb", "", "c\r"}));
}

TEST(Text, FloatReader) {
  struct Case {
    const char* text;
    double value;
  };
  // 1e400 is beyond the range of double and reads as infinity, not as an error.
  for (const Case& c : {Case{"1.5", 1.5}, Case{"-0.25", -0.25}, Case{"+3", 3}, Case{".5", 0.5}, Case{"5.", 5},
                        Case{"1e3", 1000}, Case{"2E-2", 0.02}, Case{"1e400", INFINITY}}) {
    auto r = parse_float(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  EXPECT_EQ(parse_float("").error(), "cannot parse float from empty string");
  for (const char* bad : {".", "-", "1.2.3", "1e", "0x10", " 1", "1,5", "--1", "infx", "e5"})
    EXPECT_EQ(parse_float(bad).error(), "invalid float literal") << bad;
}

TEST(Text, IntegerReaderReportsTheFirstFault) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(*parse_integer("2147483647", lo, hi), hi);
  EXPECT_EQ(*parse_integer("-2147483648", lo, hi), lo);
  EXPECT_EQ(*parse_integer("+7", lo, hi), 7);
  EXPECT_EQ(parse_integer("", lo, hi).error(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_integer("-", lo, hi).error(), "invalid digit found in string");
  EXPECT_EQ(parse_integer("12.0", lo, hi).error(), "invalid digit found in string");
  EXPECT_EQ(parse_integer("2147483648", lo, hi).error(), "number too large to fit in target type");
  EXPECT_EQ(parse_integer("-2147483649", lo, hi).error(), "number too small to fit in target type");
  // The value passes hi at its tenth digit, before the x is reached, so the range error wins over
  // the invalid digit.
  EXPECT_EQ(parse_integer("99999999999x", lo, hi).error(), "number too large to fit in target type");
  // U+0661 is a decimal digit in Unicode, but only ASCII digits count.
  EXPECT_EQ(parse_integer("\u0661", lo, hi).error(), "invalid digit found in string");
}

TEST(Text, Utf8Check) {
  EXPECT_TRUE(is_valid_utf8("abc 中文 \xF0\x9F\x98\x80"));
  // In order: bytes that never occur in UTF-8, an overlong form of U+0000, the surrogate U+D800,
  // and a three-byte sequence cut after two.
  for (const char* bad : {"\xFF\xFE", "\xC0\x80", "\xED\xA0\x80", "\xE4\xB8"}) EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver::detail
