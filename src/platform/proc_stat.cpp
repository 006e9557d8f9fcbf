/*
 * Finds the end of the name, then counts tokens split at blanks or newlines from field 3 to 22,
 * converting only the four it keeps.
 */
#include "platform/proc_stat.hpp"

#include <charconv>

namespace quorvex::platform {

namespace {

template <typename T>
bool parse_number(std::string_view token, T& out) {
  // from_chars stops at the first foreign character, so the end check rejects "12x", which would
  // otherwise pass as 12.
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  return ec == std::errc() && end == token.data() + token.size();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcStat stat;
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    std::size_t end = text.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = text.size();
    // Text that ends early leaves at == end == text.size(), so a line cut before field 22 gives
    // none.
    if (at >= end) return std::nullopt;
    std::string_view token = text.substr(at, end - at);
    if (field == 3) {
      if (token.size() != 1) return std::nullopt;
      stat.state = token[0];
    }
    if (field == 5 && !parse_number(token, stat.group)) return std::nullopt;
    if (field == 9 && !parse_number(token, stat.flags)) return std::nullopt;
    if (field == 22 && !parse_number(token, stat.start)) return std::nullopt;
    at = end;
  }
  return stat;
}

}  // namespace quorvex::platform
