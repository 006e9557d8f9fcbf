// Time as the long waits of the program see it: a monotonic "now" and sleeping. Code that waits
// is given a Clock, so its tests can move time themselves instead of sleeping through it
// (tests/support/manual_clock.hpp).
#pragma once

#include <chrono>
#include <functional>

namespace quorvex {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  // What may end a sleep early: given a deadline on the system's monotonic clock (whatever the
  // clock in use), waits until its event has happened (true) or the deadline has passed (false).
  using Wake = std::function<bool(time_point real_deadline)>;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(duration d) = 0;
  // Sleeps `d` or until the event of `wake` has happened, whichever comes first; true when the
  // event ended the sleep.
  virtual bool sleep_for(duration d, const Wake& wake) = 0;
  virtual void sleep_until(time_point t) = 0;
};

// The monotonic system clock; sleeping blocks the calling thread.
class SteadyClock final : public Clock {
 public:
  time_point now() const override;
  void sleep_for(duration d) override;
  bool sleep_for(duration d, const Wake& wake) override;
  void sleep_until(time_point t) override;
};

// The one real clock of the process.
Clock& steady_clock();

}  // namespace quorvex
