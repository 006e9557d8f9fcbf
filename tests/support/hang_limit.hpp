// How long a test waits for something that must happen. Only a hang takes this long: a
// sanitizer build runs several times slower than an optimised one and a busy machine slower
// still, so a wait sized to the expected time fails for the machine, not for the code. A test
// that is about speed is a benchmark (bench/); a test of a waiting program's own timers drives a
// test clock.
#pragma once

#include <chrono>

namespace quorvex::testing {

inline constexpr std::chrono::seconds hang_limit{120};

}  // namespace quorvex::testing
