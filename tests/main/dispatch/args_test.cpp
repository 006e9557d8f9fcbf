/*
 * Checks how command arguments are decoded from JSON into C++ types, and the exact text of each
 * refusal. Most cases go through one helper that parses a JSON text, asks for a single required
 * argument and returns "ok" or the message of the ArgError. The table tests compare that result
 * with the expected text. Tests that look at the decoded value, or at optional arguments, build
 * their own Args over a sink and a runtime. The messages are compared in full, so a change of
 * wording in the decoder has to be matched here.
 */
#include "main/dispatch/args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/task_runtime.hpp"
#include "main/dispatch/dispatcher.hpp"
#include "support/null_event_sink.hpp"

namespace quorvex::dispatch {
namespace {

using testing::NullSink;

// Decodes one argument of type T under key "k" of command "cmd" and returns the reply text:
// "ok" or the error.
template <class T>
std::string decode_required(const char* args_text, const char* key = "k") {
  NullSink sink;
  TaskRuntime runtime;
  Context context{sink, runtime};
  // A text that does not parse throws outside the try block, so a mistake in a test's JSON ends
  // the test and cannot pass for a decoding error.
  json args = parse_json(args_text).value();
  Args a("cmd", args, nullptr, context);
  try {
    // The decoded value is dropped; callers of this helper learn only whether decoding worked.
    a.required<T>(key);
    return "ok";
  } catch (const ArgError& e) {
    return e.what();
  }
}

// The JSON text of the whole argument object and the exact reply that decoding its key must give.
struct Case {
  const char* args;
  const char* expected;
};

// A value of the wrong kind is an "invalid type", while an integer out of range is an "invalid
// value". The last number in the table is 2^63, one above the largest i64. A whole float such as
// 2.0 is refused as well, and 1e3 is reported as 1000.0. A null counts as present with the wrong
// type, whereas arguments that are not an object count as lacking the key.
TEST(ArgsDecode, Int64) {
  const Case cases[] = {
      {R"({"k":5})", "ok"},
      {R"({"k":-9223372036854775808})", "ok"},
      {R"({})", "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {R"({"K":5})", "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {R"({"k":null})", "invalid args `k` for command `cmd`: invalid type: null, expected i64"},
      {R"({"k":"5"})", "invalid args `k` for command `cmd`: invalid type: string \"5\", expected i64"},
      {R"({"k":2.0})", "invalid args `k` for command `cmd`: invalid type: floating point `2.0`, expected i64"},
      {R"({"k":1e3})", "invalid args `k` for command `cmd`: invalid type: floating point `1000.0`, expected i64"},
      {R"({"k":true})", "invalid args `k` for command `cmd`: invalid type: boolean `true`, expected i64"},
      {R"({"k":[1]})", "invalid args `k` for command `cmd`: invalid type: sequence, expected i64"},
      {R"({"k":{}})", "invalid args `k` for command `cmd`: invalid type: map, expected i64"},
      {R"({"k":9223372036854775808})",
       "invalid args `k` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64"},
      {R"([5])", "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {R"(5)", "invalid args `k` for command `cmd`: command cmd missing required key k"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_required<std::int64_t>(c.args), c.expected) << c.args;
}

// Both ends of the 32-bit range pass. The integers refused here would fit into 64 bits, so the
// check must be against the requested type and not the parsed one.
TEST(ArgsDecode, Int32Bounds) {
  const Case cases[] = {
      {R"({"k":-2147483648})", "ok"},
      {R"({"k":2147483647})", "ok"},
      {R"({"k":3000000000})", "invalid args `k` for command `cmd`: invalid value: integer `3000000000`, expected i32"},
      {R"({"k":-2147483649})",
       "invalid args `k` for command `cmd`: invalid value: integer `-2147483649`, expected i32"},
      {R"({"k":50.5})", "invalid args `k` for command `cmd`: invalid type: floating point `50.5`, expected i32"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_required<std::int32_t>(c.args), c.expected) << c.args;
}

TEST(ArgsDecode, Uint64RefusesNegatives) {
  // This is 2^64 - 1, the largest u64, which a decoder going through a signed integer would lose.
  // For the same reason -1 must be refused and not wrapped round to this value.
  EXPECT_EQ(decode_required<std::uint64_t>(R"({"k":18446744073709551615})"), "ok");
  EXPECT_EQ(decode_required<std::uint64_t>(R"({"k":-1})"),
            "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u64");
}

TEST(ArgsDecode, OtherKinds) {
  // A whole number is accepted for a double, though a float is refused for an integer. Text is not
  // converted: "1" is no number and "true" no boolean.
  EXPECT_EQ(decode_required<double>(R"({"k":10000})"), "ok");
  EXPECT_EQ(decode_required<double>(R"({"k":"1"})"),
            "invalid args `k` for command `cmd`: invalid type: string \"1\", expected f64");
  EXPECT_EQ(decode_required<bool>(R"({"k":"true"})"),
            "invalid args `k` for command `cmd`: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(decode_required<std::string>(R"({"k":""})"), "ok");
  EXPECT_EQ(decode_required<std::string>(R"({"k":5})"),
            "invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(decode_required<ParameterSet>(R"({"k":{}})"), "ok");
  // The first entry is fine and the second is not, so the whole map is refused. The message names
  // the argument `k` and not the entry `b`.
  EXPECT_EQ(decode_required<ParameterSet>(R"({"k":{"a":"1","b":0.1}})"),
            "invalid args `k` for command `cmd`: invalid type: floating point `0.1`, expected a string");
  EXPECT_EQ(decode_required<ParameterSet>(R"({"k":[]})"),
            "invalid args `k` for command `cmd`: invalid type: sequence, expected a map");
  EXPECT_EQ(decode_required<ParamRanges>(R"({"k":{"a":["1","2"]}})"), "ok");
  EXPECT_EQ(decode_required<ParamRanges>(R"({"k":{"a":"1"}})"),
            "invalid args `k` for command `cmd`: invalid type: string \"1\", expected a sequence");
  EXPECT_EQ(decode_required<ParamRanges>(R"({"k":{"a":[1]}})"),
            "invalid args `k` for command `cmd`: invalid type: integer `1`, expected a string");
}

// The first value is 2^64, one above the largest u64, and the second is one below the smallest
// i64. Turned into doubles they would lose digits, so the message has to be built from the digits
// as sent. Where an integer was wanted this is a wrong value; where a string was wanted it is a
// wrong type.
TEST(ArgsDecode, IntegersBeyondSixtyFourBitsAreDescribedAsSent) {
  EXPECT_EQ(decode_required<std::int64_t>(R"({"k":18446744073709551616})"),
            "invalid args `k` for command `cmd`: invalid value: integer `18446744073709551616`, expected i64");
  EXPECT_EQ(decode_required<std::int32_t>(R"({"k":-9223372036854775809})"),
            "invalid args `k` for command `cmd`: invalid value: integer `-9223372036854775809`, expected i32");
  EXPECT_EQ(decode_required<std::uint64_t>(R"({"k":99999999999999999999999})"),
            "invalid args `k` for command `cmd`: invalid value: integer `99999999999999999999999`, expected u64");
  EXPECT_EQ(decode_required<std::string>(R"({"k":123456789012345678901234567890})"),
            "invalid args `k` for command `cmd`: invalid type: integer `123456789012345678901234567890`, "
            "expected a string");
  EXPECT_EQ(decode_required<ParameterSet>(R"({"k":{"a":18446744073709551616}})"),
            "invalid args `k` for command `cmd`: invalid type: integer `18446744073709551616`, expected a string");
  // A float argument takes any integer literal, as it takes one within 64 bits.
  EXPECT_EQ(decode_required<double>(R"({"k":100000000000000000000000})"), "ok");
}

TEST(ArgsDecode, BigIntegerValueIsTheNearestDouble) {
  NullSink sink;
  TaskRuntime runtime;
  Context context{sink, runtime};
  json args = parse_json(R"({"d":100000000000000000000000,"n":-18446744073709551617})").value();
  Args a("cmd", args, nullptr, context);
  EXPECT_EQ(a.required<double>("d"), 1e23);
  // Doubles near 2^64 lie 4096 apart, so 2^64 + 1 cannot be held exactly and rounds to 2^64. The
  // C++ literal rounds the same way, which allows an exact comparison.
  EXPECT_EQ(a.required<double>("n"), -18446744073709551617.0);
}

// A C interface stops reading at a NUL, so "keep.set", NUL, ".bak" would name the file "keep.set"
// and not the one that was sent. Such arguments are recognised by their key, so a new name or path
// argument should be added to the decoder's check and to this list.
TEST(ArgsDecode, NulInANameOrPathIsRefused) {
  const char* refused = "invalid value: string \"keep.set\\u0000.bak\", expected a name or path without NUL characters";
  for (const char* key : {"outputPath", "mt5Path", "eaName", "symbol", "outputDir", "eaFile"}) {
    std::string args = std::string(R"({")") + key + R"(":"keep.set\u0000.bak"})";
    EXPECT_EQ(decode_required<std::string>(args.c_str(), key),
              std::string("invalid args `") + key + "` for command `cmd`: " + refused);
    // The same value without the NUL is accepted, so the refusal above is due to that character
    // alone.
    args = std::string(R"({")") + key + R"(":"keep.set.bak"})";
    EXPECT_EQ(decode_required<std::string>(args.c_str(), key), "ok");
  }
  // Texts that are no names or paths may hold any character.
  EXPECT_EQ(decode_required<std::string>(R"({"content":"a\u0000b"})", "content"), "ok");

  NullSink sink;
  TaskRuntime runtime;
  Context context{sink, runtime};
  json args = parse_json(R"({"outputPath":"a\u0000"})").value();
  Args a("generate_set_file", args, nullptr, context);
  // The optional form must apply the same check; a refused value must not be mistaken for an
  // absent one.
  EXPECT_THROW(a.optional<std::string>("outputPath"), ArgError);
}

// Here "limit" is absent and "n" is null, and both give nullopt. A value of the wrong kind still
// throws, so a caller's mistake is not silently replaced by a default.
TEST(ArgsDecode, OptionalAbsentOrNullIsNoneButWrongKindFails) {
  NullSink sink;
  TaskRuntime runtime;
  Context context{sink, runtime};
  json args = json::parse(R"({"n":null,"s":"50","i":7})");
  Args a("local_list_tasks", args, nullptr, context);
  EXPECT_EQ(a.optional<std::int64_t>("limit"), std::nullopt);
  EXPECT_EQ(a.optional<std::int64_t>("n"), std::nullopt);
  EXPECT_EQ(a.optional<std::int64_t>("i"), 7);
  try {
    a.optional<std::int64_t>("s");
    FAIL() << "expected a rejection";
  } catch (const ArgError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid args `s` for command `local_list_tasks`: invalid type: string \"50\", expected i64");
  }
}

TEST(ArgsDecode, ParameterSetValuesAreKept) {
  NullSink sink;
  TaskRuntime runtime;
  Context context{sink, runtime};
  json args = json::parse(R"({"p":{"Lots":"0.1","Period":"14"}})");
  Args a("cmd", args, nullptr, context);
  ParameterSet set = a.required<ParameterSet>("p");
  // The values stay text, so "0.1" keeps its spelling and does not pass through a floating point
  // number.
  EXPECT_EQ(set, (ParameterSet{{"Lots", "0.1"}, {"Period", "14"}}));
}

}  // namespace
}  // namespace quorvex::dispatch
