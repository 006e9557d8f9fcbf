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
  static const auto group_pattern = Pattern::get("^---+\\s*(.+?)\\s*---+$").value();

  if (content.size() > max_set_bytes) return std::unexpected(fmt::format("set文件过大(超过{}字节)", max_set_bytes));
  ParsedSetFile parsed;
  std::string group = "General";
  std::unordered_map<std::string, std::size_t> last_index;  // input name to its latest record
  for (std::string_view raw : split_lines(content)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';') continue;

    if (auto header = line.starts_with("---") ? group_pattern->find(line) : std::nullopt;
        header && header->group[1].first != std::string_view::npos) {
      group = std::string(trim(line.substr(header->group[1].first, header->group[1].second - header->group[1].first)));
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
