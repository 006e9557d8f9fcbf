#include "tester_files/set_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <unordered_map>

#include "tester_files/numbers.hpp"
#include "tester_files/pattern.hpp"
#include "tester_files/text.hpp"

namespace quorvex::tester_files {

namespace detail {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace detail

std::optional<SetEntry> split_set_entry(std::string_view line) {
  static const auto line_pattern = Pattern::get("^([^=;]+)=(.*)$").value();
  static const auto comment_pattern = Pattern::get("//\\s*(.+)$").value();
  auto group = [](std::string_view s, const Pattern::Match& m, int g) {
    return m.group[g].first == std::string_view::npos
               ? std::string_view()
               : s.substr(m.group[g].first, m.group[g].second - m.group[g].first);
  };
  auto match = line_pattern->find(line);
  if (!match) return std::nullopt;
  SetEntry entry;
  entry.name = std::string(trim(group(line, *match, 1)));
  std::string_view rest = trim(group(line, *match, 2));
  if (auto c = rest.find("//") == std::string_view::npos ? std::nullopt : comment_pattern->find(rest);
      c && c->group[1].first != std::string_view::npos) {
    entry.comment = std::string(trim(group(rest, *c, 1)));
    entry.value = std::string(trim(rest.substr(0, c->group[0].first)));
  } else {
    entry.value = std::string(rest);
  }
  return entry;
}

// Group 1 of "^---+\s*(.+?)\s*---+$" on `line`, worked out in one pass: run by PCRE2 the lazy
// group between two optional blank runs backtracks cubically over long runs of blanks (an
// uploaded "---" and 20,000 blanks took 16 s). The candidates are tried in the engine's order:
// the leading dashes longest first (blanks after them only at the longest), then the
// shortest group whose end starts a suffix of blanks and three or more dashes.
std::optional<std::string_view> group_header(std::string_view line) {
  const std::size_t n = line.size();
  // "\s" as PCRE2 reads it: Unicode white space and U+180E.
  auto blank = [](char32_t cp) { return is_unicode_space(cp) || cp == 0x180E; };
  // Code point at `at`: its end, and whether "." matches it (not "\n", not an invalid byte).
  auto step = [&](std::size_t at, char32_t& cp) {
    std::size_t next = at;
    cp = next_code_point(line, next);
    return next;
  };
  auto dot = [&](std::size_t at, std::size_t end, char32_t cp) {
    return cp != U'\n' && !(cp == 0xFFFD && end == at + 1);
  };
  std::size_t lead = 0;
  while (lead < n && line[lead] == '-') ++lead;
  std::size_t trail = 0;
  while (trail < n && line[n - 1 - trail] == '-') ++trail;
  if (lead < 3 || trail < 3 || n < 7) return std::nullopt;
  // Ends of the group that leave a matching suffix: from the start of the blanks before the
  // last dash run (`first_end`) to three dashes before the end.
  std::size_t first_end = n - trail;
  while (first_end > 0) {
    std::size_t start = first_end - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80 && first_end - start < 4) --start;
    char32_t cp = 0;
    if (step(start, cp) != first_end || !blank(cp)) break;
    first_end = start;
  }
  const std::size_t last_end = n - 3;
  std::vector<std::size_t> starts;  // group starts after the longest dash run, most blanks first
  std::size_t blanks_end = lead;
  starts.push_back(lead);
  for (char32_t cp = 0;;) {
    std::size_t next = blanks_end < n ? step(blanks_end, cp) : blanks_end;
    if (next == blanks_end || !blank(cp)) break;
    blanks_end = next;
    starts.push_back(blanks_end);
  }
  // The first place "." cannot match (everything before `blanks_end` is dashes and blanks).
  std::size_t bad = blanks_end;
  for (char32_t cp = 0; bad < n;) {
    std::size_t next = step(bad, cp);
    if (!dot(bad, next, cp)) break;
    bad = next;
  }
  auto try_start = [&](std::size_t start) -> std::optional<std::string_view> {
    if (start >= n) return std::nullopt;
    char32_t cp = 0;
    std::size_t one = step(start, cp);
    if (!dot(start, one, cp)) return std::nullopt;
    std::size_t end = std::max(one, first_end);
    if (end > last_end || bad < end) return std::nullopt;
    return line.substr(start, end - start);
  };
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (auto g = try_start(*it)) return g;
  }
  for (std::size_t dashes = lead - 1; dashes >= 3; --dashes) {
    if (auto g = try_start(dashes)) return g;
  }
  return std::nullopt;
}

namespace detail {

// "Name,F" and the like: the input's name and the setting's letter.
std::optional<std::pair<std::string_view, char>> optimization_line(std::string_view name) {
  if (name.size() < 3 || name[name.size() - 2] != ',') return std::nullopt;
  char key = name.back();
  if (key != 'F' && key != '1' && key != '2' && key != '3') return std::nullopt;
  return std::pair{name.substr(0, name.size() - 2), key};
}

void apply_optimization_line(OptimizationRange& range, char key, const std::string& value) {
  switch (key) {
    case 'F':
      range.enabled = value != "0" && !value.empty();
      break;
    case '1':
      range.start = value;
      break;
    case '2':
      range.step = value;
      break;
    default:
      range.stop = value;
      break;
  }
}

// "value||start||step||stop||Y" (or N): the settings; none for any other value.
std::optional<OptimizationRange> inline_optimization(std::string_view value) {
  if (value.find("||") == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t bar = value.find("||", start);
    parts.push_back(value.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  if (parts.size() != 5 || (parts[4] != "Y" && parts[4] != "N")) return std::nullopt;
  return OptimizationRange{parts[4] == "Y", std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
}

}  // namespace detail

std::string infer_param_type(std::string_view name, std::string_view value) {
  std::string lower = to_lower(name);
  if ((value == "0" || value == "1" || value == "true" || value == "false") &&
      detail::contains_any(lower, {"enable", "use", "allow", "trail", "hedge", "martin"}))
    return "bool";
  if (parse_integer(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())
          .has_value()) {
    if (detail::contains_any(lower, {"period"})) return "int_period";
    if (detail::contains_any(lower, {"magic", "id", "number"})) return "int_id";
    return "int";
  }
  if (is_float_literal(value)) {
    if (detail::contains_any(lower, {"lot", "volume", "size"})) return "double_volume";
    if (detail::contains_any(lower, {"stop", "take", "distance", "step", "sl", "tp"})) return "double_distance";
    return "double";
  }
  if (value.find(',') != std::string_view::npos) return "enum";
  if (value.starts_with("clr")) return "color";
  return "string";
}

std::expected<ParsedSetFile, std::string> parse_set_file(std::string_view content) {
  if (content.size() > max_set_bytes) return std::unexpected(fmt::format("set文件过大(超过{}字节)", max_set_bytes));
  ParsedSetFile parsed;
  std::string group = "General";
  std::unordered_map<std::string, std::size_t> last_index;  // input name to its latest record
  for (std::string_view raw : split_lines(content)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';') continue;

    if (auto header = group_header(line)) {
      group = std::string(trim(*header));
      if (std::find(parsed.groups.begin(), parsed.groups.end(), group) == parsed.groups.end())
        parsed.groups.push_back(group);
      continue;
    }

    auto entry = split_set_entry(line);
    if (!entry) continue;
    auto& [name, value, comment] = *entry;

    if (auto opt = detail::optimization_line(name)) {
      if (auto it = last_index.find(std::string(opt->first)); it != last_index.end()) {
        auto& record = parsed.typed_parameters[it->second];
        if (!record.optimization) record.optimization.emplace();
        detail::apply_optimization_line(*record.optimization, opt->second, value);
        continue;
      }
    }

    if (to_lower(name).find("expert") != std::string::npos || name == "EA_Name") parsed.ea_name = value;

    std::string type = infer_param_type(name, value);
    parsed.parameters[name] = value;
    auto inline_range = detail::inline_optimization(value);
    last_index[name] = parsed.typed_parameters.size();
    parsed.typed_parameters.push_back(
        TypedParameter{name, value, std::move(type), std::move(comment), group, std::move(inline_range)});
  }
  parsed.total_count = parsed.typed_parameters.size();
  return parsed;
}

json to_json(const ParsedSetFile& parsed) {
  json j = json::object();
  j["ea_name"] = parsed.ea_name;
  j["parameters"] = json(parsed.parameters);
  json typed = json::array();
  for (const auto& p : parsed.typed_parameters) {
    json t = json::object();
    t["name"] = p.name;
    t["value"] = p.value;
    t["param_type"] = p.param_type;
    t["comment"] = json_optional(p.comment);
    t["group"] = p.group;
    if (p.optimization)
      t["optimization"] = json{{"enabled", p.optimization->enabled},
                               {"start", p.optimization->start},
                               {"step", p.optimization->step},
                               {"stop", p.optimization->stop}};
    typed.push_back(std::move(t));
  }
  j["typed_parameters"] = std::move(typed);
  j["total_count"] = parsed.total_count;
  j["groups"] = parsed.groups;
  return j;
}

}  // namespace quorvex::tester_files
