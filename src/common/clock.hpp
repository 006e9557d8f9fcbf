// Time as the long waits of the program see it: a monotonic "now" and sleeping. Code that waits
// is given a Clock, so its tests can move time themselves instead of sleeping through it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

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

// A clock that only moves when told: a sleep returns at once after moving "now" by its length
// and then calls the sleep hook (outside the clock's lock), where a test acts at that moment
// of the waiting code (clears a flag, lets a child finish, ...). Safe to use from any thread.
class ManualClock final : public Clock {
 public:
  // Called after each sleep with the sleep's length and the new "now".
  using SleepHook = std::function<void(duration slept, time_point now)>;

  ManualClock() = default;
  explicit ManualClock(SleepHook hook) : m_hook(std::move(hook)) {}

  time_point now() const override;
  void sleep_for(duration d) override;
  void sleep_until(time_point t) override;

  // Moves "now" forward without a sleep.
  void advance(duration d);
  // The total slept so far.
  duration slept() const;

 private:
  mutable std::mutex m_mutex;
  time_point m_now{};
  duration m_slept{};
  SleepHook m_hook;
};

}  // namespace quorvex
