/*
 * Turns the text of a .set file into inputs with a guessed type, a comment and a group, and the
 * result into JSON. parse_set_file walks the lines once and in order, because a header sets the
 * group of the inputs below it; split_set_entry cuts each input line apart and infer_param_type
 * judges the name and value it yields. Lines that fit neither form are dropped without an error.
 */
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

// The name ends at the first "=" and may hold no ";". The first "//" with text after it starts the
// comment: "Lots=0.1 // size" gives "Lots", "0.1" and "size".
std::optional<SetEntry> split_set_entry(std::string_view line) {
  static const Regex line_pattern = Regex::compile("^([^=;]+)=(.*)$").value();
  static const Regex comment_pattern = Regex::compile("//\\s*(.+)$").value();
  auto match = line_pattern.find(line);
  if (!match) return std::nullopt;
  SetEntry entry;
  entry.name = std::string(trim(match->group(1).value_or("")));
  std::string_view rest = trim(match->group(2).value_or(""));
  if (auto c = comment_pattern.find(rest); c && c->group(1)) {
    entry.comment = std::string(trim(*c->group(1)));
    entry.value = std::string(trim(rest.substr(0, c->start())));
  } else {
    entry.value = std::string(rest);
  }
  return entry;
}

}  // namespace detail

// The first match wins, and words match anywhere in the lowered name. "UseTrail" with "1" is a
// bool because that test comes before the integer one; "StopLoss" with "50" is a plain int, with
// "50.5" a double_distance.
std::string infer_param_type(std::string_view name, std::string_view value) {
  std::string lower = detail::to_lower(name);
  if ((value == "0" || value == "1" || value == "true" || value == "false") &&
      detail::contains_any(lower, {"enable", "use", "allow", "trail", "hedge", "martin"}))
    return "bool";
  if (detail::parse_integer(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())
          .has_value()) {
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
  static const Regex group_pattern = Regex::compile("^---+\\s*(.+?)\\s*---+$").value();

  ParsedSetFile parsed;
  std::string group = "General";
  for (std::string_view raw : detail::split_lines(content)) {
    std::string_view line = detail::trim(raw);
    if (line.empty() || line.front() == ';') continue;

    // Tested before the input form, so "--- A=1 ---" opens the group "A=1" instead of setting an
    // input.
    if (auto header = group_pattern.find(line); header && header->group(1)) {
      group = std::string(detail::trim(*header->group(1)));
      // A repeated header adds no second group. The starting "General" is listed only when a
      // header names it.
      if (std::find(parsed.groups.begin(), parsed.groups.end(), group) == parsed.groups.end())
        parsed.groups.push_back(group);
      continue;
    }

    auto entry = detail::split_set_entry(line);
    if (!entry) continue;
    auto& [name, value, comment] = *entry;

    // With several matching names the last one gives the EA name.
    if (detail::to_lower(name).find("expert") != std::string::npos || name == "EA_Name") parsed.ea_name = value;

    std::string type = infer_param_type(name, value);
    // A repeated name overwrites its value here but adds another typed entry below, so total_count
    // can exceed the size of this set.
    parsed.parameters[name] = value;
    parsed.typed_parameters.push_back(TypedParameter{name, value, std::move(type), std::move(comment), group});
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
    typed.push_back(std::move(t));
  }
  j["typed_parameters"] = std::move(typed);
  j["total_count"] = parsed.total_count;
  j["groups"] = parsed.groups;
  return j;
}

}  // namespace quorvex::commands::mt5_cmd
