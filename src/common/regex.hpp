// Regular expressions through PCRE2 with UTF and Unicode properties: "\d" and "\s" are the
// Unicode classes, "." stops only at "\n", "$" matches only at the very end of the subject.
// Every search is bounded (see RegexLimits), so a pattern that backtracks badly on some text
// fails with an error instead of holding its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

// One match: group 0 is the whole match; a group that did not take part has no value.
class RegexMatch {
 public:
  std::optional<std::string_view> group(std::size_t index) const;
  std::size_t start() const { return m_spans.empty() ? 0 : m_spans[0].first; }
  std::size_t end() const { return m_spans.empty() ? 0 : m_spans[0].second; }

 private:
  friend class Regex;
  static constexpr std::size_t unset = static_cast<std::size_t>(-1);
  std::string_view m_subject;
  std::vector<std::pair<std::size_t, std::size_t>> m_spans;
};

// Bounds of one search: PCRE2's match limit (backtracking steps), depth limit (nested
// backtracking points) and heap limit (KiB of backtracking frames). A search that reaches
// one fails. The defaults are far above what a linear pattern needs on a line of text.
struct RegexLimits {
  std::uint32_t match = 1'000'000;
  std::uint32_t depth = 100'000;
  std::uint32_t heap_kib = 64u << 10;
};

class Regex {
 public:
  // The error is PCRE2's message with the offset of the fault in the pattern.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // The leftmost match in `subject`; none when there is none; an error (PCRE2's message, such
  // as "match limit exceeded") when the search reached a limit. Subjects that are not valid
  // UTF-8 are searched too (invalid bytes never match).
  std::expected<std::optional<RegexMatch>, std::string> find(std::string_view subject,
                                                             const RegexLimits& limits = {}) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<Code> code) : m_code(std::move(code)) {}
  std::shared_ptr<Code> m_code;
};

}  // namespace quorvex
