// Regular expressions through PCRE2 with UTF and Unicode properties: "\d" and "\s" are the
// Unicode classes, "." stops only at "\n", "$" matches only at the very end of the subject.
#pragma once

#include <cstddef>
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

class Regex {
 public:
  // The error is PCRE2's message with the offset of the fault in the pattern.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // The leftmost match in `subject`; none when there is none. Subjects that are not valid
  // UTF-8 are searched too (invalid bytes never match).
  std::optional<RegexMatch> find(std::string_view subject) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<Code> code) : m_code(std::move(code)) {}
  std::shared_ptr<Code> m_code;
};

}  // namespace quorvex
