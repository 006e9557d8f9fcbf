#include "common/clock.hpp"

#include <thread>

namespace quorvex {

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

void SteadyClock::sleep_for(duration d) { std::this_thread::sleep_for(d); }

void SteadyClock::sleep_until(time_point t) { std::this_thread::sleep_until(t); }

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(m_mutex);
  return m_now;
}

void ManualClock::sleep_for(duration d) {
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

void ManualClock::sleep_until(time_point t) { sleep_for(t - now()); }

void ManualClock::advance(duration d) {
  std::lock_guard lock(m_mutex);
  m_now += d;
}

Clock::duration ManualClock::slept() const {
  std::lock_guard lock(m_mutex);
  return m_slept;
}

}  // namespace quorvex
