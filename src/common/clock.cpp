/*
 * Backs the program's real clock with the standard monotonic clock and thread sleeps.
 */
#include "common/clock.hpp"

#include <thread>

namespace quorvex {

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

void SteadyClock::sleep_for(duration d) { std::this_thread::sleep_for(d); }

// The wake function does the waiting, up to an absolute deadline.
bool SteadyClock::sleep_for(duration d, const Wake& wake) { return wake(now() + d); }

void SteadyClock::sleep_until(time_point t) { std::this_thread::sleep_until(t); }

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace quorvex
