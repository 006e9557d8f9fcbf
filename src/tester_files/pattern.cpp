/*
 * Compiles regular expressions and runs them through PCRE2. A process-wide cache, guarded by a
 * mutex, hands out shared immutable patterns; matching takes no lock and writes its result into a
 * block owned by the calling thread, from which the spans are copied out.
 */
#include "tester_files/pattern.hpp"

// Must precede pcre2.h, which picks its 8-bit function names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <mutex>
#include <unordered_map>

namespace quorvex::tester_files {

namespace {

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

// Match data per thread and pattern size, so a match allocates nothing.
pcre2_match_data* match_data() {
  // Eight pairs hold the whole match and groups 1 to 7; every pattern on the thread overwrites the
  // same block.
  thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create(8, nullptr), &pcre2_match_data_free);
  return data.get();
}

}  // namespace

std::expected<std::shared_ptr<const Pattern>, std::string> Pattern::get(std::string_view text) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const Pattern>> cache;
  // Held across the compile, so two threads cannot compile the same text twice. A failed compile
  // is not cached.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(std::string(text)); it != cache.end()) return it->second;
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (!compiled) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    return std::unexpected(fmt::format("{} at offset {}", reinterpret_cast<const char*>(message), offset));
  }
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // without a JIT the interpreter runs it
  auto pattern = std::shared_ptr<const Pattern>(new Pattern(compiled));
  cache.emplace(std::string(text), pattern);
  return pattern;
}

Pattern::~Pattern() { pcre2_code_free(code_of(m_code)); }

std::optional<Pattern::Match> Pattern::find(std::string_view subject) const {
  pcre2_match_data* data = match_data();
  int rc =
      pcre2_match(code_of(m_code), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
  // No match and a matching error, such as a limit reached, both end here.
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* spans = pcre2_get_ovector_pointer(data);
  std::uint32_t pairs = pcre2_get_ovector_count(data);
  Match m;
  for (std::uint32_t g = 0; g < 3; ++g) {
    // With "(a)|(b)", subject "a" gives rc 2, so group 2 is past the end; subject "b" gives rc 3
    // with group 1 unset. An rc of 0 means more groups than pairs, with all pairs filled.
    if (g < pairs && (rc == 0 || static_cast<int>(g) < rc) && spans[2 * g] != PCRE2_UNSET)
      m.group[g] = {spans[2 * g], spans[2 * g + 1]};
    else
      m.group[g] = {std::string_view::npos, std::string_view::npos};
  }
  return m;
}

std::optional<std::string_view> Pattern::first_group(std::string_view subject) const {
  auto m = find(subject);
  if (!m || m->group[1].first == std::string_view::npos) return std::nullopt;
  // The view points into `subject`, which must outlive it.
  return subject.substr(m->group[1].first, m->group[1].second - m->group[1].first);
}

}  // namespace quorvex::tester_files
