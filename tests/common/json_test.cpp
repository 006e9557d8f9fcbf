/*
 * Pins down the exact text dump_json writes and what parse_json accepts or refuses. Writer cases
 * are checked against literals, or against the json library's own dump where the two must agree.
 * Two tests join both directions: escaped line breaks are read back, and parsed big integers are
 * written out again. An escape or number form therefore has to change in writer and reader
 * together.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace quorvex {
namespace {

TEST(DumpJson, KeepsKeyOrderAndWritesFloatsShortest) {
  // The keys are not in alphabetical order, so an object that sorted them would fail the
  // comparison.
  json value = json::object();
  value["task_id"] = 7;
  value["best_profit"] = -DBL_MAX;
  value["progress"] = 100;
  value["ratio"] = 2.0;
  value["name"] = "\xe4\xbc\x98\"x";
  EXPECT_EQ(dump_json(value),
            R"({"task_id":7,"best_profit":-1.7976931348623157e308,"progress":100,"ratio":2.0,"name":"优\"x"})");
}

TEST(DumpJson, NonFiniteFloatsBecomeNull) {
  json value = json::array({NAN, INFINITY, -INFINITY, 1.5});
  EXPECT_EQ(dump_json(value), "[null,null,null,1.5]");
}

TEST(DumpJson, InvalidUtf8DoesNotThrow) {
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  json value = std::string(
      "a\xff"
      "b");
  EXPECT_NO_THROW(dump_json(value));
}

TEST(DumpJson, StringsAreWrittenAsTheLibraryWritesThem) {
  // Besides plain escapes, the cases cover truncated sequences, overlong forms, a surrogate and a
  // code point above U+10FFFF. The text with a NUL needs its explicit length, or it would end at
  // the first byte.
  const std::string cases[] = {
      "",
      "plain",
      "\"\\/",
      std::string("\0\x01\x1f\x7f", 4),
      "\b\f\n\r\t",
      "优化 €𝄞",
      "\xe2\x80\xa7\xe2\x80\xaa\xc2\x84\xc2\x86",  // the neighbours of the separators below
      "a\xff"
      "b",
      "\xc3",
      "x\xc3(",
      "\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xf0\x9f\x98",
      "ok\xf0\x9f\x98\x80\xc0\xaf\xe2\x82",
      "\x80\x80"
      "abc",
  };
  for (const auto& text : cases) {
    // Each text serves as value and as key, since both need escaping.
    json value = json::array({text, json::object({{text, 1}})});
    EXPECT_EQ(dump_json(value), value.dump(-1, ' ', false, json::error_handler_t::replace)) << text;
  }
}

// A reader that splits lines by Unicode's rules must not break an output line: the line and
// paragraph separators and NEL are escaped, also in a text with invalid bytes, and read back.
TEST(DumpJson, UnicodeLineBreaksAreEscaped) {
  struct Case {
    std::string text, written;
  };
  const Case cases[] = {
      {"a\xe2\x80\xa8"
       "b",
       "\"a\\u2028b\""},
      {"\xe2\x80\xa9", "\"\\u2029\""},
      {"x\xc2\x85y", "\"x\\u0085y\""},
      {"\xff\xe2\x80\xa8", "\"\xef\xbf\xbd\\u2028\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(json(c.text)), c.written) << c.written;
    EXPECT_EQ(dump_json(json::object({{c.text, 1}})), "{" + c.written + ":1}");
    auto back = parse_json(c.written);
    ASSERT_TRUE(back);
    // The invalid byte was written as U+FFFD, so that text cannot come back unchanged.
    if (c.text.front() != '\xff') {
      EXPECT_EQ(back->get<std::string>(), c.text);
    }
  }
}

TEST(DumpJson, NumbersAndLiterals) {
  json value = json::array({0, -1, INT64_MIN, UINT64_MAX, true, false, nullptr, 0.5, -0.0, 1e23, 5e-324});
  EXPECT_EQ(dump_json(value), "[0,-1,-9223372036854775808,18446744073709551615,true,false,null,0.5,-0.0,1e23,5e-324]");
}

TEST(ParseJson, IntegersBeyondSixtyFourBitsStayIntegers) {
  // The first two values lie just outside the 64-bit ranges: 2^64, and one below INT64_MIN. A
  // double would lose their last digits. A fraction or exponent still makes a float, however
  // large.
  auto value = parse_json(R"({"a":18446744073709551616,"b":-9223372036854775809,"c":1.5,"d":1e30,"e":7})");
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(is_big_integer((*value)["a"]));
  EXPECT_EQ(big_integer_text((*value)["a"]), "18446744073709551616");
  EXPECT_EQ(big_integer_text((*value)["b"]), "-9223372036854775809");
  EXPECT_TRUE((*value)["c"].is_number_float());
  EXPECT_TRUE((*value)["d"].is_number_float());
  EXPECT_EQ((*value)["e"], json(7));
  EXPECT_EQ(dump_json(*value), R"({"a":18446744073709551616,"b":-9223372036854775809,"c":1.5,"d":1e30,"e":7})");
}

TEST(ParseJson, RefusesWhatIsNotJsonAndParsesAnyDepth) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x"})
    EXPECT_FALSE(parse_json(text).has_value()) << text;
  // A parser that recursed once per bracket could exhaust the stack here.
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto value = parse_json(deep);
  ASSERT_TRUE(value.has_value());
  // Each array counts as one level, even an empty one, and a scalar counts as none.
  EXPECT_TRUE(nested_deeper_than(*value, 99'999));
  EXPECT_FALSE(nested_deeper_than(*value, 100'000));
  EXPECT_FALSE(nested_deeper_than(json(5), 0));
  EXPECT_TRUE(nested_deeper_than(json::array(), 0));
}

}  // namespace
}  // namespace quorvex
