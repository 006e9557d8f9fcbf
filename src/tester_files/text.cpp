/*
 * Turns terminal files of several encodings into UTF-8 and offers the Unicode-aware helpers that
 * work on the result. Raw bytes are first classified, then converted by the matching branch;
 * trimming, lower-casing and validation all rest on one strict UTF-8 decoder, so they agree on
 * what counts as an invalid byte. The functions that return views point into the caller's text,
 * which must stay alive. The only shared state is a locale object created on first use.
 */
#include "tester_files/text.hpp"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cwctype>

namespace quorvex::tester_files {

namespace {

// Decodes one UTF-8 sequence at `i`; returns false (and leaves `i`) for invalid bytes.
bool decode(std::string_view s, std::size_t& i, char32_t& cp) {
  // The caller guarantees i < s.size(), as the lead byte is read unchecked.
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
  // A sequence cut off by the end of the text is invalid, and the check keeps the loop below
  // within bounds.
  if (i + len > s.size()) return false;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Rejects values that a shorter sequence could hold, UTF-16 surrogates and anything above
  // U+10FFFF.
  if ((len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)))
    return false;
  cp = v;
  i += len;
  return true;
}

// Appends without checking, so callers replace surrogates beforehand. U+00E9 becomes C3 (0xC0 | 3)
// and A9 (0x80 | 0x29).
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
  // Built once, under the language's guard for static initialisation, and kept for the life of the
  // process. The "C" locale stands in when the system has no "C.UTF-8".
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// Windows-1252 bytes 0x80..0x9F; the rest of the upper half is Latin-1.
constexpr char16_t cp1252_high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                      0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() / 2 + bytes.size() / 8);
  auto unit = [&](std::size_t k) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[k]), b = static_cast<unsigned char>(bytes[k + 1]);
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  // Rounds down to whole units; an odd last byte is answered for after the loop.
  std::size_t n = bytes.size() & ~std::size_t{1};
  for (std::size_t k = 0; k < n; k += 2) {
    char32_t u = unit(k);
    // The low half occupies bytes k+2 and k+3, so both must lie below n.
    if (u >= 0xD800 && u <= 0xDBFF && k + 3 < n) {
      char32_t low = unit(k + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        encode(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
        // Skips the low half; the loop's own step skips the high one.
        k += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, since UTF-8 cannot carry it.
    encode(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u, out);
  }
  if (bytes.size() % 2) encode(0xFFFD, out);
  return out;
}

}  // namespace

// The order matters: a zero byte is valid UTF-8, so unmarked UTF-16 holding only ASCII would pass
// the UTF-8 check if that came first. Windows-1252 comes last, as what remains. Empty input is
// UTF-8.
TextEncoding text_encoding(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return TextEncoding::utf16le;
  if (bytes.starts_with("\xFE\xFF")) return TextEncoding::utf16be;
  // Zero bytes in one half of the units (the first kilobyte is enough to tell).
  std::size_t units = std::min<std::size_t>(bytes.size(), 1024) / 2, even_zeros = 0, odd_zeros = 0;
  for (std::size_t k = 0; k < units; ++k) {
    even_zeros += bytes[2 * k] == '\0';
    odd_zeros += bytes[2 * k + 1] == '\0';
  }
  // An ASCII character has its zero in the second byte in little-endian order. At least a quarter
  // of the units must show it, with at most a quarter as many zeros on the other side: "EURUSD"
  // counts 6 odd and 0 even. Zeros spread evenly over both halves satisfy neither test.
  if (units > 0 && odd_zeros * 4 >= units && even_zeros * 4 <= odd_zeros) return TextEncoding::utf16le;
  if (units > 0 && even_zeros * 4 >= units && odd_zeros * 4 <= even_zeros) return TextEncoding::utf16be;
  std::string_view rest = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
  return is_valid_utf8(rest) ? TextEncoding::utf8 : TextEncoding::windows_1252;
}

std::string decode_terminal_text(std::string_view bytes) {
  switch (text_encoding(bytes)) {
    case TextEncoding::utf16le:
      // The mark may be absent when the zero bytes decided, so it is tested again before being
      // cut.
      return decode_utf16(bytes.starts_with("\xFF\xFE") ? bytes.substr(2) : bytes, false);
    case TextEncoding::utf16be:
      return decode_utf16(bytes.starts_with("\xFE\xFF") ? bytes.substr(2) : bytes, true);
    case TextEncoding::utf8:
      if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
      return std::string(bytes);
    case TextEncoding::windows_1252:
      break;
  }
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // From 0xA0 up the byte equals its code point, so 0xE9 is U+00E9; 0x80 takes table entry 0,
    // U+20AC.
    encode(b < 0x80 ? b : b < 0xA0 ? cp1252_high[b - 0x80] : b, out);
  }
  return out;
}

std::string utf16le_with_mark(std::string_view text) {
  std::string out = "\xFF\xFE";
  // Enough for any input: no UTF-8 sequence yields more UTF-16 units than it has bytes.
  out.reserve(2 + text.size() * 2);
  auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      // A surrogate pair carries 20 bits: U+1F600 leaves 0xF600, whose upper ten bits give D83D
      // and lower ten DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// Moves forward at least one byte, so loops over a text end, but `i` must be below its size. A
// genuine U+FFFD advances three bytes, which lets a caller tell it from an invalid byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  char32_t cp = 0;
  if (decode(text, i, cp)) return cp;
  ++i;
  return 0xFFFD;
}

bool is_unicode_space(char32_t cp) { return is_white_space(cp); }

bool is_unicode_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  // The decimal-digit blocks of Unicode 15 (each a run of ten from a zero).
  static constexpr char32_t zeros[] = {
      0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,  0x0D66,
      0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,
      0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,
      0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730,
      0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
      0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0};
  for (char32_t z : zeros)
    if (cp >= z && cp < z + 10) return true;
  return false;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  // Stops at an invalid byte as well as at a visible character, so undecodable bytes are kept.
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
    // The sequence must end exactly at `end`. After "a" and a stray 0x80 the step back reaches
    // "a", whose decode stops one byte short, so nothing is trimmed; E3 80 80 (U+3000) fills the
    // range and goes.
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
    if (!decode(text, i, cp)) {
      // Copied unchanged, one byte at a time, so decoding resumes at the next byte.
      out += text[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {
      // Capital I with dot above lower-cases to "i" and a combining dot.
      out += "i\xCC\x87";
    } else {
      // This call maps one code point to one, which is why U+0130 is handled apart. The lower-case
      // form may differ in byte length, so offsets into the input do not carry over.
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale())), out);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // ASCII runs without a decode
      ++i;
      continue;
    }
    char32_t cp = 0;
    if (!decode(text, i, cp)) return false;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // Ending once `pos` reaches the size is what keeps a final line end from adding an empty line;
  // blank lines in between do yield empty views.
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    // "\r\n" is consumed as one end: "a\r\n\nb" gives "a", "" and "b".
    pos = end + (text.substr(end).starts_with("\r\n") ? 2 : 1);
  }
  return lines;
}

}  // namespace quorvex::tester_files
