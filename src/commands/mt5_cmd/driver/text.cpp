/*
 * Checks, trims, lower-cases and splits UTF-8 text and parses numbers from it, independently of
 * the process locale. Trimming, lower-casing and the validity check all walk the text through one
 * strict decoder, and each decides for itself what an invalid byte means. Line splitting and
 * number parsing work on plain bytes. The float parser first tests the text against its own
 * grammar and only then hands it to the C library. The only shared state is two locale handles,
 * each created on first use and kept.
 */
#include "commands/mt5_cmd/driver/text.hpp"

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <cwctype>

namespace quorvex::commands::mt5_cmd::detail {

namespace {

// Decodes one UTF-8 sequence at `i`; returns false (and leaves `i`) for invalid bytes.
bool decode(std::string_view s, std::size_t& i, char32_t& cp) {
  // Plain char may be signed; without the cast a lead byte such as 0xC3 would compare as negative
  // and miss its range.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = 0;
  char32_t v = 0;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
  } else {
    return false;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below from
  // reading past the view.
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 130, then 8364, which
    // is U+20AC.
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above U+10FFFF: E0 80 80 yields 0 and ED A0 80
  // yields 0xD800, so both fail. Two-byte overlongs are already excluded by starting the lead
  // range at 0xC2.
  if ((len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)))
    return false;
  cp = v;
  i += len;
  return true;
}

// The inverse of decode, but without its checks, so the caller must pass a valid code point.
// U+00E9 becomes C3 A9.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The C library's wide lower-casing under a UTF-8 locale, independent of the process locale.
locale_t utf8_locale() {
  // Initialised once, even with several threads calling. If the host lacks C.UTF-8, the plain C
  // locale stands in.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// Returns a view into the caller's text, so that text must outlive the result. An invalid byte
// counts as content and stops the trimming on its side.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    char32_t cp = 0;
    if (!decode(text, i, cp) || !is_white_space(cp)) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The sequence must end exactly at `end`. In "a \x80" the step back lands on the space, which
    // decodes one byte short of the end; without that test the space and the stray byte would both
    // be cut.
    std::size_t i = start;
    char32_t cp = 0;
    if (!decode(text, i, cp) || i != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    // An invalid byte is copied unchanged and the walk resumes at the next one, so malformed text
    // is kept rather than refused.
    if (!decode(text, i, cp)) {
      out += text[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {
      // Capital I with dot above lower-cases to "i" and a combining dot.
      out += "i\xCC\x87";
    } else {
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale())), out);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (!decode(text, i, cp)) return false;
  }
  return true;
}

// The views point into `text`. A final line break adds no empty line, while an inner one does:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t end = nl;
    // The `end > pos` test keeps an empty line from looking at the byte before it. A last line
    // without "\n" keeps its "\r".
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return lines;
}

// Narrower than strtod, which would also take leading blanks, hexadecimal and a numeric prefix.
// "5.", ".5" and "-1e3" pass; ".", "1e" and "1 " do not.
bool is_float_literal(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  auto lower = [](std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return r;
  };
  std::string word = lower(t);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

std::expected<double, std::string> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  if (!is_float_literal(text)) return std::unexpected(std::string("invalid float literal"));
  // strtod_l needs a terminating null, which a view does not promise. A literal too large for a
  // double, such as "1e999", comes back as infinity and not as an error.
  std::string owned(text);
  return strtod_l(owned.c_str(), nullptr, c_locale());
}

std::expected<std::int64_t, std::string> parse_integer(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  // Digit by digit, so the first fault met decides the text, as the reader reports it.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    int d = c - '0';
    if (negative) {
      // Negative numbers are built downwards, so the lowest int64 is reachable. The bound is
      // tested before multiplying: with min -128 and value -12, digit 8 passes (-120 / 10 = -12),
      // while digit 9 fails because -12 < -119 / 10 = -11.
      if (value < (min + d) / 10 || value * 10 < min + d)
        return std::unexpected(std::string("number too small to fit in target type"));
      value = value * 10 - d;
    } else {
      // With max 127 and value 12, digit 7 passes and digit 8 fails, as 12 > 119 / 10 = 11. The
      // second test catches what the truncating division lets through, such as a first digit above
      // a one-digit max.
      if (value > (max - d) / 10 || value * 10 > max - d)
        return std::unexpected(std::string("number too large to fit in target type"));
      value = value * 10 + d;
    }
  }
  return value;
}

}  // namespace quorvex::commands::mt5_cmd::detail
