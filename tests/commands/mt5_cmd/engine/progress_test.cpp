// The progress record's JSON form and the percentage rounding.
#include "commands/mt5_cmd/engine/progress.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "commands/mt5_cmd/engine/worker.hpp"
#include "support/recording_sink.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace {

using testing::RecordingSink;

// The sentinel no_profit is written as the lowest finite double, so best_profit stays a JSON
// number even when no backtest succeeded.
TEST(OptimizationProgress, CompactJsonWithTheSentinelProfit) {
  OptimizationProgress failed{9, 0, 0, 100, no_profit, {}, "failed"};
  EXPECT_EQ(dump_json(to_json(failed)),
            R"({"task_id":9,"iteration":0,"total_iterations":0,"progress":100,)"
            R"("best_profit":-1.7976931348623157e308,"best_parameters":{},"status":"failed"})");
  // Parameters are given as b, a and come out as a, b: the object follows key order, not insertion
  // order.
  OptimizationProgress running{1, 2, 3, 66, 150.25, {{"b", "2"}, {"a", "x\"y"}}, "running"};
  EXPECT_EQ(dump_json(to_json(running)),
            R"({"task_id":1,"iteration":2,"total_iterations":3,"progress":66,)"
            R"("best_profit":150.25,"best_parameters":{"a":"x\"y","b":"2"},"status":"running"})");
  // A whole-number profit keeps its ".0", so the text still shows a floating-point value.
  running.best_profit = 100.0;
  EXPECT_NE(dump_json(to_json(running)).find(R"("best_profit":100.0,)"), std::string::npos);
}

TEST(OptimizationProgress, EmitGoesOutUnderTheEventNameAndSwallowsFailures) {
  RecordingSink sink;
  emit_optimization_progress(sink, {4, 1, 2, 50, no_profit, {}, "running"});
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].name, "optimization-progress");
  // With the sink failing, emit must not throw, so a lost event cannot end a run.
  sink.fail = true;
  EXPECT_NO_THROW(emit_optimization_progress(sink, {4, 1, 2, 50, no_profit, {}, "running"}));
}

TEST(GenerationProgress, QuotientFirstThenTruncation) {
  struct Case {
    std::int32_t k, max, percent;
  };
  // The order of operations shows at 29/100: the quotient is just under 0.29, times 100 gives
  // 28.99…, cut to 28, while multiplying first would give 29. Truncation goes towards zero, so
  // -1/3 gives -33, not -34. Results beyond int32 are clamped, including the infinity of 1/0, and
  // the NaN of 0/0 becomes 0.
  const Case cases[] = {{1, 3, 33},
                        {2, 3, 66},
                        {3, 3, 100},
                        {29, 100, 28},
                        {30, 100, 30},
                        {0, 5, 0},
                        {0, 0, 0},
                        {-1, 3, -33},
                        {std::numeric_limits<std::int32_t>::max(), 1, std::numeric_limits<std::int32_t>::max()},
                        {std::numeric_limits<std::int32_t>::min(), 1, std::numeric_limits<std::int32_t>::min()},
                        {1, 0, std::numeric_limits<std::int32_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(generation_progress(c.k, c.max), c.percent) << c.k << "/" << c.max;
}

TEST(ParametersJsonText, CompactObjectOfStrings) {
  EXPECT_EQ(parameters_json_text({}), "{}");
  EXPECT_EQ(parameters_json_text({{"Lots", "0.1"}, {"A", "q\""}}), R"({"A":"q\"","Lots":"0.1"})");
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::engine
