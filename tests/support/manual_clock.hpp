// A clock that only moves when told, for tests of code that waits: a sleep returns at once
// after moving "now" by its length and then calls the sleep hook (outside the clock's lock),
// where a test acts at that moment of the waiting code (clears a flag, lets a child finish,
// ...). Safe to use from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "common/clock.hpp"

namespace quorvex::testing {

class ManualClock final : public Clock {
 public:
  // Called after each sleep with the sleep's length and the new "now".
  using SleepHook = std::function<void(duration slept, time_point now)>;

  ManualClock() = default;
  explicit ManualClock(SleepHook hook) : m_hook(std::move(hook)) {}

  time_point now() const override {
    std::lock_guard lock(m_mutex);
    return m_now;
  }

  void sleep_for(duration d) override {
    if (d < duration::zero()) d = duration::zero();
    time_point after;
    {
      std::lock_guard lock(m_mutex);
      m_now += d;
      m_slept += d;
      after = m_now;
    }
    if (m_hook) m_hook(d, after);
  }

  void sleep_until(time_point t) override { sleep_for(t - now()); }

  // Moves "now" forward without a sleep.
  void advance(duration d) {
    std::lock_guard lock(m_mutex);
    m_now += d;
  }

  // The total slept so far.
  duration slept() const {
    std::lock_guard lock(m_mutex);
    return m_slept;
  }

 private:
  mutable std::mutex m_mutex;
  time_point m_now{};
  duration m_slept{};
  SleepHook m_hook;
};

}  // namespace quorvex::testing
