// Decoding of the backtest record from its object and array forms, with the reasons' texts.
#include <gtest/gtest.h>

#include "main/backtest_config_arg.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

// The keys stand in the record's own field order, which the array test relies on when it copies
// the values out by position. There are 13 of them, with `set_file_path` present but null, so one
// object covers both filled and empty optionals.
json full_object() {
  return json::parse(R"({"mt5_path":"/mt","ea_name":"Trend","symbol":"EURUSD","timeframe":"H1",
    "date_from":"2024.01.01","date_to":"2024.06.30","initial_deposit":10000,"parameters":{"x":"3"},
    "set_file_path":null,"backtest_model":"MT-Fast","login":12345,"password":"pw","server":"Demo"})");
}

TEST(BacktestConfig, ObjectFormWithExtraKeysAndNulls) {
  json j = full_object();
  // A key the record does not know is skipped rather than refused.
  j["comment"] = "ignored";
  auto c = decode_backtest_config(j);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->mt5_path, "/mt");
  // The JSON holds the integer 10000, so an integer must be accepted where a floating point number
  // is expected.
  EXPECT_EQ(c->initial_deposit, 10000.0);
  EXPECT_EQ(c->parameters, (ParameterSet{{"x", "3"}}));
  EXPECT_FALSE(c->set_file_path);
  EXPECT_EQ(c->backtest_model, "MT-Fast");
  EXPECT_EQ(c->login, 12345);
  EXPECT_EQ(c->server, "Demo");

  // Leaving an optional key out must read the same as giving it as null: both end as an empty
  // optional, not as a missing field.
  for (const char* optional : {"set_file_path", "backtest_model", "login", "password", "server"}) j.erase(optional);
  c = decode_backtest_config(j);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->login);
  EXPECT_FALSE(c->backtest_model);
}

// Each case starts from the full object, removes the keys in `drop`, then sets `key` to `value`.
// An empty `key` means nothing is replaced, so the nullptr beside it is only a filler, while the
// `symbol` case really stores a null. With two keys gone, `mt5_path` is named although `ea_name`
// was dropped first: the record's field order decides.
TEST(BacktestConfig, ObjectFormFailures) {
  struct Case {
    std::vector<std::string> drop;
    std::string key;
    json value;
    std::string reason;
  };
  std::vector<Case> cases{
      {{"ea_name"}, "", nullptr, "missing field `ea_name`"},
      {{"ea_name", "mt5_path"}, "", nullptr, "missing field `mt5_path`"},
      {{"parameters"}, "", nullptr, "missing field `parameters`"},
      {{}, "parameters", json{{"x", 0.1}}, "invalid type: floating point `0.1`, expected a string"},
      {{}, "parameters", json::array(), "invalid type: sequence, expected a map"},
      {{}, "login", 1.5, "invalid type: floating point `1.5`, expected i64"},
      {{}, "login", json(18446744073709551615ull), "invalid value: integer `18446744073709551615`, expected i64"},
      {{}, "initial_deposit", "10000", "invalid type: string \"10000\", expected f64"},
      {{}, "symbol", nullptr, "invalid type: null, expected a string"},
      {{}, "server", 5, "invalid type: integer `5`, expected a string"},
      // A wrong type is met while reading the object, before the missing fields are named.
      {{"mt5_path"}, "login", "x", "invalid type: string \"x\", expected i64"},
  };
  for (const auto& c : cases) {
    // A fresh object per case keeps one case's drops from reaching the next.
    json j = full_object();
    for (const auto& d : c.drop) j.erase(d);
    if (!c.key.empty()) j[c.key] = c.value;
    auto r = decode_backtest_config(j);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error(), c.reason);
  }
}

TEST(BacktestConfig, ArrayFormAndOtherKinds) {
  json obj = full_object();
  json arr = json::array();
  for (auto& [k, v] : obj.items()) arr.push_back(v);
  auto c = decode_backtest_config(arr);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->symbol, "EURUSD");
  EXPECT_EQ(c->password, "pw");

  // The last element is `server`, which the object form may omit; the array form has no names to
  // tell what is absent, so 12 elements are refused.
  json shorter = arr;
  shorter.erase(shorter.end() - 1);
  EXPECT_EQ(decode_backtest_config(shorter).error(),
            "invalid length 12, expected struct Mt5BacktestConfig with 13 elements");
  EXPECT_EQ(decode_backtest_config(json::array()).error(),
            "invalid length 0, expected struct Mt5BacktestConfig with 13 elements");
  // One element too many gets a text of its own, unlike the one for too few.
  json longer = arr;
  longer.push_back(1);
  EXPECT_EQ(decode_backtest_config(longer).error(), "invalid length 14, expected fewer elements in array");
  json wrong = arr;
  // Index 6 is `initial_deposit`, counting from `mt5_path` at 0.
  wrong[6] = "x";
  EXPECT_EQ(decode_backtest_config(wrong).error(), "invalid type: string \"x\", expected f64");

  EXPECT_EQ(decode_backtest_config(json("cfg")).error(),
            "invalid type: string \"cfg\", expected struct Mt5BacktestConfig");
  // A null record is a wrong type, not an object with all its fields missing.
  EXPECT_EQ(decode_backtest_config(json(nullptr)).error(), "invalid type: null, expected struct Mt5BacktestConfig");
  EXPECT_EQ(decode_backtest_config(json(7)).error(), "invalid type: integer `7`, expected struct Mt5BacktestConfig");
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
