// What the window does when its page process ends unexpectedly: load the page again, unless it
// has ended `limit` times within `span`, when the user is told instead of a reload loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace quorvex::shell {

class PageCrashGuard {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { reload, tell_user };

  explicit PageCrashGuard(std::size_t limit = 3, Clock::duration span = std::chrono::seconds(60))
      : m_limit(limit), m_span(span) {}

  // One end of the page process at `now`.
  Action on_crash(Clock::time_point now);
  // The user chose to try again: earlier ends no longer count.
  void reset() { m_recent.clear(); }

 private:
  std::size_t m_limit;
  Clock::duration m_span;
  std::deque<Clock::time_point> m_recent;
};

}  // namespace quorvex::shell
