// Time as the long waits of the program see it: a monotonic "now" and sleeping. Code that waits
// is given a Clock, so its tests can move time themselves instead of sleeping through it
// (tests/support/manual_clock.hpp).
#pragma once

#include <chrono>

namespace quorvex {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(duration d) = 0;
  virtual void sleep_until(time_point t) = 0;
};

// The monotonic system clock; sleeping blocks the calling thread.
class SteadyClock final : public Clock {
 public:
  time_point now() const override;
  void sleep_for(duration d) override;
  void sleep_until(time_point t) override;
};

// The one real clock of the process.
Clock& steady_clock();

}  // namespace quorvex
