// A clock that only moves when told, for tests of code that waits: a sleep returns at once
// after moving "now" by its length and then calls the sleep hook (outside the clock's lock),
// where a test acts at that moment of the waiting code (clears a flag, lets a child finish,
// ...). A sleep that an event may end (sleep_for with a wake) looks at the event first: when it
// has happened, or happens within the clock's allowance of real time (none unless
// wake_within() gave one), the sleep ends without moving "now" and without the hook; otherwise
// it is an ordinary sleep. Safe to use from any thread.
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

  bool sleep_for(duration d, const Wake& wake) override {
    std::function<void()> at_start;
    duration allowance;
    {
      std::lock_guard lock(m_mutex);
      at_start = m_at_wake_start;
      allowance = m_allowance;
    }
    if (at_start) at_start();
    if (wake(std::chrono::steady_clock::now() + allowance)) {
      std::lock_guard lock(m_mutex);
      ++m_woken;
      return true;
    }
    sleep_for(d);
    return false;
  }

  void sleep_until(time_point t) override { sleep_for(t - now()); }

  // From now on a sleep that an event may end gives the event up to `allowance` of real time,
  // after running `at_start` (where a test lets the event happen: opens a terminal's gate, ...).
  // Only for events that do come: one that never does costs the allowance at every such sleep.
  void wake_within(duration allowance, std::function<void()> at_start = {}) {
    std::lock_guard lock(m_mutex);
    m_allowance = allowance;
    m_at_wake_start = std::move(at_start);
  }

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

  // How many sleeps their event has ended so far.
  int woken() const {
    std::lock_guard lock(m_mutex);
    return m_woken;
  }

 private:
  mutable std::mutex m_mutex;
  time_point m_now{};
  duration m_slept{};
  duration m_allowance{};
  int m_woken = 0;
  SleepHook m_hook;
  std::function<void()> m_at_wake_start;
};

}  // namespace quorvex::testing
