// Minimal multipart/form-data reader: enough for one uploaded file field.
#include "cloud/http/multipart.hpp"

#include <cctype>

namespace quorvex::cloud::http {

namespace {
// Changes bytes one for one, so an offset found in the lowered copy also fits the original text.
// The unsigned cast is needed because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Value of `name="..."` (or unquoted) inside a header line.
std::string header_param(std::string_view line, std::string_view name) {
  // The search runs on the lowered copy but the value is cut from `line`, which keeps its case:
  // boundaries and file names depend on it. `name` itself must be given in lower case.
  auto l = lower(line);
  std::size_t pos = 0;
  while ((pos = l.find(std::string(name) + "=", pos)) != std::string::npos) {
    // A match counts only at the start of a parameter. Looking for "name" in `filename="a";
    // name="f"`, the hit inside filename follows an 'e' and is passed over, and the second follows
    // a space.
    if (pos == 0 || l[pos - 1] == ' ' || l[pos - 1] == ';' || l[pos - 1] == '\t') break;
    pos += name.size();
  }
  if (pos == std::string::npos) return {};
  auto start = pos + name.size() + 1;
  if (start < line.size() && line[start] == '"') {
    auto end = line.find('"', start + 1);
    return std::string(
        line.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
  }
  auto end = line.find_first_of("; \t", start);
  return std::string(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}
}  // namespace

std::expected<FilePart, std::string> find_multipart_file(std::string_view content_type, std::string_view body,
                                                         std::string_view field) {
  if (!lower(content_type).starts_with("multipart/form-data"))
    return std::unexpected(std::string("the upload must be multipart/form-data"));
  auto boundary = header_param(content_type, "boundary");
  if (boundary.empty() || boundary.size() > 200)
    return std::unexpected(std::string("the multipart boundary is missing"));
  // In the body each boundary is written with two more dashes in front: boundary "abc" is searched
  // for as "--abc".
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    // Two dashes right after the delimiter mark the end of the last part.
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    auto headers = body.substr(pos, head_end - pos);
    auto content_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is left out of the
    // content. A part with no delimiter after it is cut short and ends the search, even if it is
    // the wanted field.
    auto next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) break;
    // Declared inside the loop so that a part without a disposition line does not inherit the
    // previous part's names.
    std::string name, file_name;
    std::size_t line_start = 0;
    while (line_start <= headers.size()) {
      auto line_end = headers.find("\r\n", line_start);
      auto line = headers.substr(line_start,
                                 line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
      if (lower(line).starts_with("content-disposition:")) {
        name = header_param(line, "name");
        file_name = header_param(line, "filename");
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    if (name == field) {
      // Both separators are cut at, whatever the client's system: "C:\tmp\a.png" and "/tmp/a.png"
      // both become "a.png".
      if (auto slash = file_name.find_last_of("/\\"); slash != std::string::npos)
        file_name = file_name.substr(slash + 1);
      if (file_name.empty()) return std::unexpected("the field '" + std::string(field) + "' carries no file name");
      return FilePart{file_name, body.substr(content_start, next - content_start)};
    }
    // Steps over the line break only, landing on the delimiter that the top of the loop then
    // skips.
    pos = next + 2;
  }
  return std::unexpected("the upload has no file field '" + std::string(field) + "'");
}

}  // namespace quorvex::cloud::http
