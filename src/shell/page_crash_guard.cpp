/*
 * Keeps crash times oldest first; at the default limit of 3, the third within the span clears the
 * history.
 */
#include "shell/page_crash_guard.hpp"

namespace quorvex::shell {

PageCrashGuard::Action PageCrashGuard::on_crash(Clock::time_point now) {
  while (!m_recent.empty() && now - m_recent.front() >= m_span) m_recent.pop_front();
  m_recent.push_back(now);
  if (m_recent.size() < m_limit) return Action::reload;
  m_recent.clear();
  return Action::tell_user;
}

}  // namespace quorvex::shell
