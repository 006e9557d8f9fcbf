#include "commands/mt5_cmd/driver/set_reader.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "commands/mt5_cmd/driver/text.hpp"
#include "common/regex.hpp"

namespace quorvex::commands::mt5_cmd {

namespace detail {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool is_ascii_integer(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return parse_integer(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())
      .has_value();
}

}  // namespace detail

std::string infer_param_type(std::string_view name, std::string_view value) {
  std::string lower = detail::to_lower(name);
  if ((value == "0" || value == "1" || value == "true" || value == "false") &&
      detail::contains_any(lower, {"enable", "use", "allow", "trail", "hedge", "martin"}))
    return "bool";
  if (detail::is_ascii_integer(value)) {
    if (detail::contains_any(lower, {"period"})) return "int_period";
    if (detail::contains_any(lower, {"magic", "id", "number"})) return "int_id";
    return "int";
  }
  if (detail::is_float_literal(value)) {
    if (detail::contains_any(lower, {"lot", "volume", "size"})) return "double_volume";
    if (detail::contains_any(lower, {"stop", "take", "distance", "step", "sl", "tp"})) return "double_distance";
    return "double";
  }
  if (value.find(',') != std::string_view::npos) return "enum";
  if (value.starts_with("clr")) return "color";
  return "string";
}

std::expected<ParsedSetFile, std::string> parse_set_file(std::string_view content) {
  auto line_pattern = Regex::compile("^([^=;]+)=(.*)$");
  if (!line_pattern) return std::unexpected(line_pattern.error());
  auto group_pattern = Regex::compile("^---+\\s*(.+?)\\s*---+$");
  if (!group_pattern) return std::unexpected(group_pattern.error());
  auto comment_pattern = Regex::compile("//\\s*(.+)$");
  if (!comment_pattern) return std::unexpected(comment_pattern.error());

  ParsedSetFile parsed;
  std::string group = "General";
  for (std::string_view raw : detail::split_lines(content)) {
    std::string_view line = detail::trim(raw);
    if (line.empty() || line.front() == ';') continue;

    if (auto header = group_pattern->find(line); header && header->group(1)) {
      group = std::string(detail::trim(*header->group(1)));
      if (std::find(parsed.groups.begin(), parsed.groups.end(), group) == parsed.groups.end())
        parsed.groups.push_back(group);
      continue;
    }

    auto match = line_pattern->find(line);
    if (!match) continue;
    std::string name(detail::trim(match->group(1).value_or("")));
    std::string_view rest = detail::trim(match->group(2).value_or(""));

    std::optional<std::string> comment;
    std::string value;
    if (auto c = comment_pattern->find(rest); c && c->group(1)) {
      comment = std::string(detail::trim(*c->group(1)));
      value = std::string(detail::trim(rest.substr(0, c->start())));
    } else {
      value = std::string(rest);
    }

    if (detail::to_lower(name).find("expert") != std::string::npos || name == "EA_Name") parsed.ea_name = value;

    std::string type = infer_param_type(name, value);
    parsed.parameters[name] = value;
    parsed.typed_parameters.push_back(TypedParameter{name, value, std::move(type), std::move(comment), group});
  }
  parsed.total_count = parsed.typed_parameters.size();
  return parsed;
}

json to_json(const ParsedSetFile& parsed) {
  json j = json::object();
  j["ea_name"] = parsed.ea_name;
  json params = json::object();
  for (const auto& [name, value] : parsed.parameters) params[name] = value;
  j["parameters"] = std::move(params);
  json typed = json::array();
  for (const auto& p : parsed.typed_parameters) {
    json t = json::object();
    t["name"] = p.name;
    t["value"] = p.value;
    t["param_type"] = p.param_type;
    t["comment"] = p.comment ? json(*p.comment) : json(nullptr);
    t["group"] = p.group ? json(*p.group) : json(nullptr);
    typed.push_back(std::move(t));
  }
  j["typed_parameters"] = std::move(typed);
  j["total_count"] = parsed.total_count;
  j["groups"] = parsed.groups;
  return j;
}

}  // namespace quorvex::commands::mt5_cmd
