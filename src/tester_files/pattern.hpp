// Regular expressions of the driver compiled once per distinct pattern, with PCRE2's JIT where
// the library has one: PCRE2's default settings plus UTF and Unicode classes ("\\d", "\\s"),
// as the report and .set patterns are written for.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvex::tester_files {

class Pattern {
 public:
  // The compiled pattern, shared; the error is PCRE2's message with the fault's offset.
  static std::expected<std::shared_ptr<const Pattern>, std::string> get(std::string_view text);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Group 1 of the first match, or none.
  std::optional<std::string_view> first_group(std::string_view subject) const;

  // The spans of groups 0..2 of the first match (a group that took no part is npos, npos).
  struct Match {
    std::pair<std::size_t, std::size_t> group[3];
  };
  std::optional<Match> find(std::string_view subject) const;

 private:
  explicit Pattern(void* code) : m_code(code) {}
  void* m_code;
};

}  // namespace quorvex::tester_files
