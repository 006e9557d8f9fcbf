/*
 * Writes JSON trees as compact text and reads JSON text into trees, keeping integers too large for
 * 64 bits exact both ways. Reading runs the library's parser over CommandSax, which passes events
 * on to the library's tree builder but turns an oversized integer literal into a tagged binary
 * value. Writing goes through write_value, which recurses over the tree and appends to the
 * caller's string; there the tag makes the digits come out again as a bare number.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/number_format.hpp"

namespace quorvex {
namespace {

// Length of the well-formed UTF-8 sequence at `p` (before `end`), or 0 when it is not one:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  // The lead byte fixes the length and the range allowed for the second byte, and that range does
  // the excluding: E0 80 80 fails because the second byte must be at least A0, and ED A0 80
  // (U+D800) because it may not pass 9F.
  unsigned char c = p[0];
  // The bounds test comes first, so a sequence cut off by the end of the text gives 0 and nothing
  // past `end` is read.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Bytes that a JSON string cannot carry as they are: controls, the quote, the backslash, and
// the start of a multi-byte sequence (checked for well-formedness).
constexpr bool needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Appends the quoted text, copying each run of plain bytes in one go and stopping only at bytes
// that need_care picks out.
void write_string(std::string& out, const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Remembered so that a half-written string, opening quote included, can be cut off again if a
  // bad byte turns up later.
  const std::size_t start = out.size();
  out += '"';
  while (p < end) {
    const auto* run = p;
    while (p < end && !needs_care(*p)) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(p, end);
      if (n == 0) {
        // Invalid UTF-8 is rare: the library's own writer decides how it is replaced, and the
        // text so mended is written here.
        out.resize(start);
        // The nested call gets only well-formed text, so it cannot come back to this branch. It
        // writes both quotes itself, hence the return straight after.
        write_string(
            out,
            json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get_ref<const std::string&>());
        return;
      }
      // Line and paragraph separators and NEL are valid in JSON, but a reader that splits lines
      // by Unicode's rules would break an output line at them.
      if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      } else if (n == 2 && p[0] == 0xC2 && p[1] == 0x85) {
        out += "\\u0085";
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
      }
      p += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        constexpr char hex[] = "0123456789abcdef";
        char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escaped, 6);
      }
    }
    ++p;
  }
  out += '"';
}

template <class Int>
void write_integer(std::string& out, Int value) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room and its error code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Uses one level of call stack for each level of nesting; nested_deeper_than can measure a tree
// beforehand without that cost.
void write_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_value(out, item);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_value(out, item);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case json::value_t::number_integer:
      write_integer(out, value.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      write_integer(out, value.get<std::uint64_t>());
      break;
    case json::value_t::number_float:
      write_json_float(out, value.get<double>());
      break;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      break;
    case json::value_t::binary:
      // Written without quotes, so an oversized integer leaves as the same digits it came in with.
      // Other binary values take the library's own form.
      if (is_big_integer(value)) {
        out += big_integer_text(value);
      } else {
        out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      }
      break;
  }
}

// The library's tree builder, except that integer literals beyond 64 bits stay integers.
class CommandSax {
 public:
  // The false turns off exceptions in the tree builder, so malformed text ends the parse with a
  // false result instead of a throw.
  explicit CommandSax(json& root) : m_dom(root, false) {}
  bool null() { return m_dom.null(); }
  bool boolean(bool v) { return m_dom.boolean(v); }
  bool number_integer(json::number_integer_t v) { return m_dom.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return m_dom.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& literal) {
    // The parser also reports integers beyond 64 bits through this callback, and only the literal
    // tells them apart: 1e3 stays a float, while 18446744073709551616 has no point or exponent and
    // is kept as digits.
    if (literal.find_first_of(".eE") != std::string::npos) return m_dom.number_float(v, literal);
    json::binary_t digits(std::vector<std::uint8_t>(literal.begin(), literal.end()), big_integer_subtype);
    return m_dom.binary(digits);
  }
  bool string(std::string& v) { return m_dom.string(v); }
  bool binary(json::binary_t& v) { return m_dom.binary(v); }
  bool start_object(std::size_t n) { return m_dom.start_object(n); }
  bool key(std::string& v) { return m_dom.key(v); }
  bool end_object() { return m_dom.end_object(); }
  bool start_array(std::size_t n) { return m_dom.start_array(n); }
  bool end_array() { return m_dom.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    // Kept here because the tree builder, with exceptions off, only returns false and drops the
    // message.
    m_error = e.what();
    return m_dom.parse_error(position, token, e);
  }
  const std::string& error() const { return m_error; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> m_dom;
  std::string m_error;
};

}  // namespace

std::expected<json, std::string> parse_json(std::string_view text) {
  json root;
  CommandSax sax(root);
  // The last two arguments require the whole text to be one JSON value, so `1 2` is an error, and
  // reject comments.
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || root.is_discarded()) return std::unexpected(sax.error().empty() ? "not a JSON text" : sax.error());
  return root;
}

bool is_big_integer(const json& value) {
  // The order matters: get_binary throws on a value that is not binary.
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == big_integer_subtype;
}

// Call only when is_big_integer holds; a value that is not binary makes get_binary throw.
std::string big_integer_text(const json& value) {
  const auto& digits = value.get_binary();
  return std::string(digits.begin(), digits.end());
}

void write_json_float(std::string& out, double value) {
  // JSON has no literal for infinity or not-a-number.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[shortest_json_max];
  // The length argument is evaluated before append starts reading, so the buffer is already filled
  // by then.
  out.append(buf, write_shortest_json(buf, value));
}

void write_json_string(std::string& out, const std::string& text) { write_string(out, text); }

void append_json(std::string& out, const json& value) { write_value(out, value); }

std::string dump_json(const json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

bool nested_deeper_than(const json& value, std::size_t limit) {
  // Walks without recursion, so any depth can be measured.
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
  // Each entry pairs a value with the level it would have as a container. With limit 1, `[[]]`
  // gives true because the inner array is at level 2, while `[1]` gives false because the scalar
  // is skipped before the depth test.
  while (!pending.empty()) {
    auto [item, depth] = pending.back();
    pending.pop_back();
    if (!item->is_structured()) continue;
    if (depth > limit) return true;
    if (item->is_object()) {
      for (const auto& [key, child] : item->get_ref<const json::object_t&>()) pending.emplace_back(&child, depth + 1);
    } else {
      for (const auto& child : item->get_ref<const json::array_t&>()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace quorvex
