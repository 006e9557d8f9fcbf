// Text helpers of the analysis.
#include "cloud/analysis/text.hpp"

#include <cmath>
#include <cstdint>

#include "common/number_format.hpp"
#include "tester_files/numbers.hpp"
#include "tester_files/text.hpp"

namespace quorvex::cloud::analysis::detail {
namespace {

// Brings text of unknown encoding to well-formed UTF-8 and converts between text, numbers and
// Markdown for the analysis. decode_text picks the encoding from the first bytes and hands over to
// from_utf16 or valid_utf8, which write their code points and replacement marks through
// append_utf8. That helper puts the top bits in a lead byte and six bits in each byte after it,
// and relies on its callers to have resolved surrogates. The Markdown functions and shorten run
// valid_utf8 first, so they work on whole characters. No state is kept between calls.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

constexpr std::uint32_t replacement = 0xfffd;

// Joins surrogate pairs into one code point: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 =
// 0x1f600. An odd last byte is dropped, since the loop needs two bytes for a unit.
std::string from_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](std::size_t i) -> std::uint32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    // A high surrogate is looked at as a pair only if a whole second unit follows; without the i +
    // 3 test, unit(i + 2) would read past the end.
    if (u >= 0xd800 && u <= 0xdbff && i + 3 < bytes.size()) {
      std::uint32_t low = unit(i + 2);
      if (low >= 0xdc00 && low <= 0xdfff) {
        append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, and the unit after it is still decoded on
    // its own.
    append_utf8(out, (u >= 0xd800 && u <= 0xdfff) ? replacement : u);
  }
  return out;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string escape_markdown(std::string_view text, bool table) {
  std::string out;
  for (char c : valid_utf8(text)) {
    switch (c) {
      case '\r':
        // Dropped so that "\r\n" yields one break, made by the '\n' alone.
        break;
      case '\n':
        // A raw line break would end a table row. Outside tables, two blanks before the newline
        // make a Markdown hard break.
        out += table ? " " : "  \n";
        break;
      case '|':
        out += table ? "\\|" : "|";
        break;
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '<':
      case '>':
      case '#':
      case '!':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  if (tester_files::is_valid_utf8(text)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the sequence length; 0 marks a continuation byte or a
    // byte that cannot start a character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len > 0 && i + len <= text.size() && tester_files::is_valid_utf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      append_utf8(out, replacement);
      // Moves on by one byte, not by the expected length, so a good character after a cut sequence
      // survives: e4 41 gives U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

std::string decode_text(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xff &&
      static_cast<unsigned char>(bytes[1]) == 0xfe) {
    return from_utf16(bytes.substr(2), true);
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xfe &&
      static_cast<unsigned char>(bytes[1]) == 0xff) {
    return from_utf16(bytes.substr(2), false);
  }
  if (bytes.starts_with("\xef\xbb\xbf")) bytes.remove_prefix(3);
  // UTF-16LE without a mark: ASCII text with every second byte zero.
  if (bytes.size() >= 4 && bytes[0] != '\0' && bytes[1] == '\0' && bytes[3] == '\0') return from_utf16(bytes, true);
  return valid_utf8(bytes);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> name_tokens(std::string_view name) {
  std::vector<std::string> tokens;
  std::string current;
  // Lower-cases a word when it is complete, because the boundary test below needs the original
  // case of the last character.
  auto flush = [&] {
    if (!current.empty()) tokens.push_back(lower_ascii(current));
    current.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (!current.empty() && static_cast<unsigned char>(current.back()) < 0x80) flush();
      current.push_back(c);
      continue;
    }
    if (!is_ascii_alnum(c)) {
      flush();
      continue;
    }
    if (!current.empty()) {
      char p = current.back();
      // Compares the last kept character with the new one. In "FastMAPeriod" the 'P' follows 'A'
      // and comes before a small 'e', so "ma" ends there; a plain run of capitals stays together.
      bool boundary = static_cast<unsigned char>(p) >= 0x80 || (is_lower(p) && is_upper(c)) ||
                      (is_digit(p) != is_digit(c)) ||
                      (is_upper(p) && is_upper(c) && i + 1 < name.size() && is_lower(name[i + 1]));
      if (boundary) flush();
    }
    current.push_back(c);
  }
  flush();
  return tokens;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void append_member(json& object, std::string name, json value) {
  // The ordered object derives from a vector of pairs, and the cast reaches that vector's own
  // emplace_back, which does not compare names. A name already present would end up in the object
  // twice.
  auto& members = static_cast<std::vector<std::pair<const std::string, json>>&>(object.get_ref<json::object_t&>());
  members.emplace_back(std::move(name), std::move(value));
}

std::optional<double> number_of_text(std::string_view text) {
  text = tester_files::trim(text);
  // Keeps the current value of an optimisation text: "0.5||0.1||1" is read as 0.5.
  if (auto bars = text.find("||"); bars != std::string_view::npos) text = tester_files::trim(text.substr(0, bars));
  if (text.empty()) return std::nullopt;
  std::string_view lowered = text;
  // The sign is taken off for the check of the first character; the parser still gets the signed
  // text.
  if (lowered.front() == '+' || lowered.front() == '-') lowered.remove_prefix(1);
  if (!lowered.empty() && !is_digit(lowered.front()) && lowered.front() != '.') return std::nullopt;  // no inf/nan
  auto value = tester_files::parse_float(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return *value;
}

std::optional<double> number_of(const json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (value.is_string()) return number_of_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::string> value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Comes before the general number case, which also matches integers: as a double, an integer
  // above 2^53 could lose digits.
  if (value.is_number_integer()) return value.dump();
  if (value.is_number()) return format_shortest(value.get<double>());
  return std::nullopt;
}

int decimals_of(double value) {
  std::string text = format_shortest(value);
  auto dot = text.find('.');
  if (dot == std::string::npos) return 0;
  // With the text "0.25" this is 4 - 1 - 1 = 2.
  return static_cast<int>(std::min<std::size_t>(text.size() - dot - 1, 8));
}

std::string format_number(double value, int decimals) {
  std::string text = format_fixed(value, decimals);
  // Zeros are cut only after a decimal point; without this test "100" would shrink to "1".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A small negative value can round to zero: -0.001 with two decimals gives "-0.00", is cut to
  // "-0" and ends as "0".
  if (text == "-0") text = "0";
  return text;
}

std::string percent_text(double fraction) { return format_number(std::round(fraction * 100.0), 0); }

std::string md_cell(std::string_view text) { return escape_markdown(text, true); }
std::string md_text(std::string_view text) { return escape_markdown(text, false); }

std::string shorten(std::string_view text, std::size_t max_chars) {
  std::string valid = valid_utf8(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so counting the others counts code points,
    // and a cut falls between characters.
    if ((static_cast<unsigned char>(valid[i]) & 0xc0) != 0x80) {
      // Reached when one more character starts after max_chars of them, so a text of exactly that
      // length comes back whole. The "…" is added on top of the kept characters.
      if (chars == max_chars) return valid.substr(0, i) + "…";
      ++chars;
    }
  }
  return valid;
}

}  // namespace quorvex::cloud::analysis::detail
