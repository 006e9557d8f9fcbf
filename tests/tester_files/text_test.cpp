// Unicode trimming and lower-casing, line splitting and the number readers' texts.
#include "tester_files/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <optional>

#include "tester_files/numbers.hpp"

namespace quorvex::tester_files {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  // Trimming works on whole characters at both ends and leaves the blank inside alone. U+3000 is
  // the bytes E3 80 80, so the cut E3 80 further down must come back unchanged.
  EXPECT_EQ(trim(" \t\u3000a b\u00A0\r\n"), "a b");
  EXPECT_EQ(trim("\u2003"), "");
  EXPECT_EQ(trim("\xE3\x80"), "\xE3\x80");  // a cut sequence is not white space
  EXPECT_EQ(trim("x\u200B"), "x\u200B");    // zero-width space is not White_Space
}

TEST(Text, LowerCasingIsUnicode) {
  EXPECT_EQ(to_lower("C:\\PROGRAM FILES\\MT5"), "c:\\program files\\mt5");
  EXPECT_EQ(to_lower("ÄÖÜ ΣΑ Expert"), "äöü σα expert");
  // A byte that is not valid UTF-8 passes through and does not stop the letters after it from
  // being lowered. The literal is split because "\xFFAB" would be read as one longer hex escape.
  EXPECT_EQ(to_lower("\xFF"
                     "AB"),
            "\xFF"
            "ab");
}

TEST(Text, SplitLinesAtEveryKindOfLineEnd) {
  using V = std::vector<std::string_view>;
  // A line end closes a line and does not open another: empty text has no lines and "a\n" has one.
  // Empty lines in the middle are kept.
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(split_lines("a\n"), V{"a"});
  EXPECT_EQ(split_lines("a\r\nb"), (V{"a", "b"}));
  // A lone CR (old Mac line ends) ends a line too; CR LF is one line end.
  EXPECT_EQ(split_lines("a\rb\n\nc\r"), (V{"a", "b", "", "c"}));
  // Two CRs in a row are two line ends with an empty line between them, while the final CR LF is
  // one.
  EXPECT_EQ(split_lines("a\r\rb\r\n"), (V{"a", "", "b"}));
}

// UTF-16 without a byte-order mark is told by its zero bytes; text with no zero bytes keeps
// its UTF-8 or Windows-1252 reading.
TEST(Text, Utf16WithoutAMarkIsToldByItsZeroBytes) {
  auto utf16 = [](std::string_view ascii, bool big) {
    std::string out;
    // Right for ASCII only, where the high byte of each unit is zero: "L" becomes 4C 00, or 00 4C
    // when big-endian.
    for (char c : ascii) out += big ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  const std::string text = "Lots=0.1\r\nMaPeriod=14\r\n";
  EXPECT_EQ(text_encoding(utf16(text, false)), TextEncoding::utf16le);
  EXPECT_EQ(text_encoding(utf16(text, true)), TextEncoding::utf16be);
  EXPECT_EQ(decode_terminal_text(utf16(text, false)), text);
  EXPECT_EQ(decode_terminal_text(utf16(text, true)), text);
  EXPECT_EQ(text_encoding(text), TextEncoding::utf8);
  // E9 with no continuation byte is not valid UTF-8, and there are no zero bytes, so Windows-1252
  // is left.
  EXPECT_EQ(text_encoding("caf\xE9"), TextEncoding::windows_1252);
  // Non-ASCII text in UTF-16 (one zero byte in most units) is still told.
  EXPECT_EQ(decode_terminal_text(std::string("G\0r\0\xF6\0\xDF\0e\0 \0\xFC\0", 14)), "Größe ü");
  // The length 14 is seven characters of two bytes each; without it the string would stop at the
  // first zero byte.
  EXPECT_EQ(utf16le_with_mark("Größe ü"), "\xFF\xFE" + std::string("G\0r\0\xF6\0\xDF\0e\0 \0\xFC\0", 14));
  // U+1F600 lies beyond 16 bits and takes two units in UTF-16, so the round trip covers surrogate
  // pairs.
  EXPECT_EQ(decode_terminal_text(utf16le_with_mark("a\U0001F600b")), "a\U0001F600b");
}

TEST(Text, FloatReader) {
  struct Case {
    const char* text;
    double value;
  };
  for (const Case& c : {Case{"1.5", 1.5}, Case{"-0.25", -0.25}, Case{"+3", 3}, Case{".5", 0.5}, Case{"5.", 5},
                        Case{"1e3", 1000}, Case{"2E-2", 0.02}, Case{"1e400", INFINITY}}) {
    auto r = parse_float(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  EXPECT_EQ(parse_float("").error(), "cannot parse float from empty string");
  // Each text starts or ends in something outside the literal, or lacks digits it needs; no valid
  // leading part such as the "1.2" of "1.2.3" is accepted. Empty text has a message of its own.
  for (const char* bad : {".", "-", "1.2.3", "1e", "0x10", " 1", "1,5", "--1", "infx", "e5"})
    EXPECT_EQ(parse_float(bad).error(), "invalid float literal") << bad;
}

// The float reader's value, none for any text it refuses.
std::optional<double> read_float(std::string_view text) {
  auto v = parse_float(text);
  return v ? std::optional<double>(*v) : std::nullopt;
}

TEST(Numbers, FloatReaderIgnoresADecimalCommaLocale) {
  // setlocale returns null when the locale is not installed. A reader that followed it would stop
  // at the point in "0.5" and give 0.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  auto value = read_float("0.5");
  // Put back before the check, because the locale belongs to the whole process and would carry
  // over into later tests.
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(value, 0.5);
}

TEST(Numbers, FloatReaderTakesOnlyOneWholeLiteral) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1", 1.0},
      {"-1.5", -1.5},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"2.5E-1", 0.25},
      {"-0", -0.0},
      {".", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"abc", std::nullopt},
      {"--1", std::nullopt},
      {"1e+", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_float(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      // This comparison holds -0.0 equal to 0.0, so it does not prove the sign of "-0". NaN equals
      // nothing, itself included, and is therefore checked outside the table.
      EXPECT_EQ(*got, *c.value) << c.text;
    }
  }
  EXPECT_EQ(read_float("-Infinity"), -INFINITY);
  EXPECT_EQ(read_float("inf"), INFINITY);
  ASSERT_TRUE(read_float("NaN"));
  EXPECT_TRUE(std::isnan(*read_float("nAn")));
  EXPECT_EQ(read_float("1e400"), INFINITY);
}

TEST(Numbers, FloatReaderBeyondTheDoubleRangeOverflowsOrUnderflows) {
  struct Case {
    const char* text;
    double value;
  };
  // The size of the whole number decides, not the exponent as written: "1000e306" is 1e309 and
  // overflows, while "0.001e311" is 1e308 and fits. 5e-324 is the smallest positive double, and
  // "0.0000001e-318", which is 1e-325, falls to zero. The last exponent does not even fit 32 bits.
  const Case cases[] = {
      {"1e-400", 0.0},        {"-1e-400", -0.0},           {"-1e400", -INFINITY},
      {"1000e306", INFINITY}, {"0.001e311", 1e308},        {"0.0000001e-318", 0.0},
      {"5e-324", 5e-324},     {"123456789e305", INFINITY}, {"0.5e-999999999999", 0.0},
  };
  for (const auto& c : cases) {
    auto got = read_float(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.value) << c.text;
    // Needed because 0.0 == -0.0: only the sign bit shows that "-1e-400" underflows to negative
    // zero.
    EXPECT_EQ(std::signbit(*got), std::signbit(c.value)) << c.text;
  }
}

TEST(Text, IntegerReaderReportsTheFirstFault) {
  // The limits are passed in as 64-bit values, so the 32-bit range can be tested one step beyond
  // each end.
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(*parse_integer("2147483647", lo, hi), hi);
  EXPECT_EQ(*parse_integer("-2147483648", lo, hi), lo);
  EXPECT_EQ(*parse_integer("+7", lo, hi), 7);
  EXPECT_EQ(parse_integer("", lo, hi).error(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_integer("-", lo, hi).error(), "invalid digit found in string");
  EXPECT_EQ(parse_integer("12.0", lo, hi).error(), "invalid digit found in string");
  EXPECT_EQ(parse_integer("2147483648", lo, hi).error(), "number too large to fit in target type");
  EXPECT_EQ(parse_integer("-2147483649", lo, hi).error(), "number too small to fit in target type");
  // The tenth 9 already passes the upper limit, so overflow is reported before the "x" is reached.
  EXPECT_EQ(parse_integer("99999999999x", lo, hi).error(), "number too large to fit in target type");
  EXPECT_EQ(parse_integer("\u0661", lo, hi).error(), "invalid digit found in string");
}

TEST(Text, Utf8Check) {
  EXPECT_TRUE(is_valid_utf8("abc 中文 \xF0\x9F\x98\x80"));
  // In turn: bytes that never occur in UTF-8, an overlong form of zero, an encoded surrogate
  // (U+D800), and a three-byte character missing its last byte.
  for (const char* bad : {"\xFF\xFE", "\xC0\x80", "\xED\xA0\x80", "\xE4\xB8"}) EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace quorvex::tester_files
