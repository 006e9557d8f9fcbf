// The six modelling modes, their filter and their tester numbers.
#include "commands/mt5_cmd/driver/models.hpp"

#include "driver_fixture.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

using Models = testing::DriverTest;

// Keeps the order of the list, so the comparisons below check the order of the modes as well as
// which ones are there.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m["name"].get<std::string>());
  return out;
}

TEST_F(Models, CommandFiltersByTerminal) {
  const std::vector<std::string> all{"MT-Precision", "MT-Standard",  "MT-Fast",
                                     "MT-Math",      "MT-RealTicks", "MT-ControlPoint"};
  const std::vector<std::string> four{"MT-Precision", "MT-Standard", "MT-Fast", "MT-ControlPoint"};
  // No argument, null, the empty text and exactly "MT5" all give the full list.
  for (json args :
       {json::object(), json{{"terminalType", nullptr}}, json{{"terminalType", ""}}, json{{"terminalType", "MT5"}}})
    EXPECT_EQ(names(call("get_backtest_models", args).value), all) << args;
  // Any other text falls to the shorter list, without `MT-Math` and `MT-RealTicks`. The match is
  // exact: "mt5" in lower case and "MT5 " with a trailing space count as other texts.
  for (const char* t : {"MT4", "mt5", "all", "MT5 "})
    EXPECT_EQ(names(call("get_backtest_models", {{"terminalType", t}}).value), four) << t;
  auto r = call("get_backtest_models", {{"terminalType", 4}});
  EXPECT_EQ(
      r.value,
      "invalid args `terminalType` for command `get_backtest_models`: invalid type: integer `4`, expected a string");
}

// The dumped text is compared, not the parsed value, so a change in key order fails here too.
// Index 4 is the place of `MT-RealTicks` in the unfiltered list.
TEST_F(Models, RecordTextsAndKeyOrder) {
  auto r = call("get_backtest_models", json::object());
  EXPECT_EQ(
      dump_json(r.value[0]),
      R"({"name":"MT-Precision","display_name":"MT-精准模式","description":"每笔报价都参与回测，结果最精确但速度最慢","icon":"aim","supported_terminal":"all"})");
  EXPECT_EQ(
      dump_json(r.value[1]),
      R"({"name":"MT-Standard","display_name":"MT-标准模式","description":"1分钟OHLC数据回测，精度与速度平衡","icon":"dashboard","supported_terminal":"all"})");
  EXPECT_EQ(
      dump_json(r.value[4]),
      R"({"name":"MT-RealTicks","display_name":"MT-实盘复现","description":"基于真实报价数据回测，最接近实盘，仅MT5支持","icon":"line-chart","supported_terminal":"MT5"})");
}

// The same mode can have a different number per family: `MT-Standard` is 5 with true and 1 with
// false. The second set is not unique, as 2 stands for both `MT-Fast` and `MT-Math`, so a number
// cannot be turned back into a mode. Unknown ids, including a wrong case or a trailing space, give
// 0, the number of `MT-Precision`, and no error.
TEST(ModelNumbers, ByTerminalFamily) {
  struct Case {
    const char* id;
    int mt5, mt4;
  };
  for (const Case& c : {Case{"MT-Precision", 0, 0}, Case{"MT-Standard", 5, 1}, Case{"MT-Fast", 2, 2},
                        Case{"MT-Math", 3, 2}, Case{"MT-RealTicks", 4, 0}, Case{"MT-ControlPoint", 1, 1},
                        Case{"mt-fast", 0, 0}, Case{"MT-Fast ", 0, 0}, Case{"", 0, 0}}) {
    EXPECT_EQ(tester_model_number(c.id, true), c.mt5) << c.id;
    EXPECT_EQ(tester_model_number(c.id, false), c.mt4) << c.id;
  }
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
