#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace quorvex {
namespace {

TEST(DumpJson, KeepsKeyOrderAndWritesFloatsShortest) {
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
  json value = std::string("a\xff" "b");
  EXPECT_NO_THROW(dump_json(value));
}

}  // namespace
}  // namespace quorvex
