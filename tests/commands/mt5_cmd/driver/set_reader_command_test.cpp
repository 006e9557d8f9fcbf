// The parse_set_file command through the dispatcher, on text and on a terminal-written file.
#include "driver_fixture.hpp"
#include "tester_files/set_reader.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

using SetReader = testing::DriverTest;
using tester_files::parse_set_file;

TEST_F(SetReader, CommandReadsTheTextAndRealTerminalFileFixture) {
  auto r = call("parse_set_file", {{"content", "ExpertName=Trend\nLots=0.1\n"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value["ea_name"], "Trend");
  EXPECT_EQ(r.value["total_count"], 2);
  r = call("parse_set_file", {{"content", nullptr}});
  EXPECT_EQ(r.value, "invalid args `content` for command `parse_set_file`: invalid type: null, expected a string");

  // An MT4 .set with optimisation lines (Name,F=, Name,1= ...): those names keep their suffix.
  auto text = read("/work/shared/fixtures/real-terminal/mt4_set_with_F123_optimization_lines_ascii.set");
  if (text.empty()) GTEST_SKIP() << "real terminal fixture not present";
  auto p = parse_set_file(text);
  ASSERT_TRUE(p);
  EXPECT_GT(p->total_count, 100u);
  EXPECT_EQ(p->total_count, p->typed_parameters.size());
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
