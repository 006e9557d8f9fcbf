/*
 * Wraps PCRE2 so that a pattern is compiled once and then searched through Regex::find. compile()
 * puts the compiled code under a shared owner, so copies of a Regex use the same code and the last
 * one frees it. find() makes its own match data and limits for each call and copies the group
 * offsets into the RegexMatch before PCRE2's data is freed. A RegexMatch only views the subject,
 * so the caller's text must outlive it.
 */
#include "common/regex.hpp"

// Must be defined before pcre2.h is included: it makes the unsuffixed PCRE2 names mean the
// byte-string library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

namespace quorvex {

namespace detail {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative length means PCRE2 has no text for this code or the buffer was too small, so the
  // bare number is reported.
  if (n < 0) return fmt::format("regular expression error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace detail

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::optional<std::string_view> RegexMatch::group(std::size_t index) const {
  // An index past the last group and a group that took no part give the same empty result.
  if (index >= m_spans.size() || m_spans[index].first == unset) return std::nullopt;
  // Spans hold start and end offsets, while substr wants a length: span (2, 4) of "ab12" gives
  // substr(2, 2), "12".
  return m_subject.substr(m_spans[index].first, m_spans[index].second - m_spans[index].first);
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) return std::unexpected(std::string("regular expression: out of memory"));
  // Replaces the newline convention PCRE2 was built with, so matching does not vary between
  // library builds.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &error,
                                   &offset, context.get());
  if (!code) {
    return std::unexpected(fmt::format("regex parse error at offset {}: {}", offset, detail::pcre2_message(error)));
  }
  auto owner = std::make_shared<Code>();
  owner->code = code;
  return Regex(std::move(owner));
}

std::expected<std::optional<RegexMatch>, std::string> Regex::find(std::string_view subject,
                                                                  const RegexLimits& limits) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(m_code->code, nullptr), &pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(pcre2_match_context_create(nullptr),
                                                                                    &pcre2_match_context_free);
  if (!data || !context) return std::unexpected(std::string("regular expression: out of memory"));
  pcre2_set_match_limit(context.get(), limits.match);
  pcre2_set_depth_limit(context.get(), limits.depth);
  pcre2_set_heap_limit(context.get(), limits.heap_kib);
  // An empty view may carry a null pointer; PCRE2 wants a valid address.
  static const char empty = '\0';
  const char* text = subject.empty() ? &empty : subject.data();
  int rc =
      pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(text), subject.size(), 0, 0, data.get(), context.get());
  // No match is itself a negative code, so it is taken out before the remaining negative codes
  // become errors.
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>();
  if (rc < 0) return std::unexpected(detail::pcre2_message(rc));
  std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  RegexMatch match;
  match.m_subject = subject;
  std::uint32_t groups = 0;
  pcre2_pattern_info(m_code->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  for (std::uint32_t i = 0; i <= groups && i < pairs; ++i) {
    PCRE2_SIZE a = ovector[2 * i], b = ovector[2 * i + 1];
    // rc is one more than the highest group that matched. For "(a)|(b)|(c)" on "b" rc is 3: group
    // 1 is unset inside that range, group 3 lies beyond it, and both get the marker so that group
    // numbers stay aligned with indexes.
    if (i >= static_cast<std::uint32_t>(rc) || a == PCRE2_UNSET) {
      match.m_spans.emplace_back(RegexMatch::unset, RegexMatch::unset);
    } else {
      match.m_spans.emplace_back(a, b);
    }
  }
  return match;
}

}  // namespace quorvex
