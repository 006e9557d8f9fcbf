// Envelope, percent-decoding and bounded JSON body decoding of the cloud API.
#include "cloud/http/message.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace quorvex::cloud::http {

// The lookup is exact, so `name` must be in lower case like the stored keys. A missing header and
// an empty one both come back as "".
std::string Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

Response ok(json data, std::string_view message) {
  json body = {{"code", 200}, {"message", message}, {"detail", nullptr}, {"data", std::move(data)}};
  Response r;
  r.body = dump_json(body);
  return r;
}

// Builds the envelope by appending text, which spares parsing and dumping `data` again. `data`
// goes in unchecked, so it must be one complete JSON value; only the message is escaped here.
Response ok_text(std::string_view data, std::string_view message) {
  Response r;
  r.body = R"({"code":200,"message":)";
  write_json_string(r.body, std::string(message));
  r.body += R"(,"detail":null,"data":)";
  r.body += data;
  r.body += '}';
  return r;
}

Response error(int status, std::string_view detail, int code) {
  // The HTTP status and the envelope code can differ: status 401 with code 1001 sends 401 and
  // "code":1001, while status 404 with code 0 sends 404 in both.
  json body = {{"code", code ? code : status}, {"message", detail}, {"detail", detail}, {"data", nullptr}};
  Response r;
  r.status = status;
  r.body = dump_json(body);
  return r;
}

namespace {
// Gives -1 for a character that is not a hex digit, which percent_decode tests before combining
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3, so 0 + 2 passes and gives 4 * 16 +
      // 1 = 65, 'A', while "%4" fails the whole decode.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> decode_path(std::string_view target) {
  // The cut comes before decoding, so an encoded question mark stays in the path: "/a%3Fb?x=1"
  // gives "/a?b".
  auto q = target.find_first_of("?#");
  auto path = target.substr(0, q);
  if (path.empty() || path.front() != '/') return std::nullopt;
  return percent_decode(path, false);
}

std::map<std::string, std::string> decode_query(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  auto query = target.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  // Pairs are split while still encoded, so %26 and %3D can stand inside a key or value.
  // "a=1&&b&a=2" gives a = "2" and b = "": the empty part is skipped and the later a overwrites
  // the first.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = percent_decode(part.substr(0, eq), true);
    auto value =
        eq == std::string_view::npos ? std::optional<std::string>("") : percent_decode(part.substr(eq + 1), true);
    // A pair with bad encoding is dropped alone; the other parameters are kept.
    if (key && value) out[*key] = *value;
  }
  return out;
}

json parse_object_body(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && std::isspace(static_cast<unsigned char>(body[start]))) ++start;
  // A body of nothing but whitespace counts as empty too.
  if (start == body.size()) return json::object();
  // Depth scan first, so a deeply nested body never reaches the recursive parser.
  int depth = 0;
  // Brackets inside strings are text and must not count towards the depth. A backslash skips the
  // next character, so an escaped quote does not end the string.
  bool in_string = false;
  for (std::size_t i = start; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[') {
      // The 64th open bracket still passes and the 65th throws.
      if (++depth > max_json_depth) throw ApiError{400, "request body is nested too deeply"};
    } else if (c == '}' || c == ']')
      --depth;
  }
  // Object members are kept in insertion order and each new key is looked up among those before
  // it: members past the bound are dropped while parsing (so the parse stays linear) and refused.
  std::vector<std::size_t> members;
  bool too_many = false;
  auto bound = [&](int, json::parse_event_t event, json&) {
    switch (event) {
      case json::parse_event_t::object_start:
        members.push_back(0);
        break;
      case json::parse_event_t::object_end:
        if (!members.empty()) members.pop_back();
        break;
      case json::parse_event_t::key:
        // Repeated keys count each time. Key 2000 is kept; key 2001 sets the flag, and returning
        // false makes the parser discard that member.
        if (!members.empty() && ++members.back() > max_object_members) {
          too_many = true;
          return false;
        }
        break;
      default:
        break;
    }
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value, which is tested first: a body
  // both malformed and over the member bound gets 400, not 413.
  json value = json::parse(body, bound, false);
  if (value.is_discarded()) throw ApiError{400, "request body is not valid JSON"};
  if (too_many)
    throw ApiError{413, "request body: an object has more than " + std::to_string(max_object_members) + " members"};
  if (!value.is_object()) throw ApiError{400, "request body must be a JSON object"};
  return value;
}

}  // namespace quorvex::cloud::http
