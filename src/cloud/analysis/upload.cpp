// The inputs declared in uploaded MQL source files.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "cloud/analysis/rules.hpp"
#include "cloud/analysis/text.hpp"
#include "common/regex.hpp"
#include "tester_files/set_reader.hpp"
#include "tester_files/text.hpp"

namespace quorvex::cloud::analysis::detail {

// Declared inputs of MQL4/MQL5 source: `input|sinput|extern [const] TYPE NAME [= VALUE]; // comment`
// and `input group "Name"` lines. Every quantifier is possessive, so a line is read in one
// pass whatever it holds (a lazy value followed by optional blanks backtracked over long runs
// of white space); values and comments are trimmed afterwards.
std::expected<json, std::string> source_inputs(std::string_view source, const RegexLimits& limits) {
  // Compiled once, on the first call, and shared by later ones. Group 1 is the type, 2 the name, 3
  // the value and 4 the trailing comment; array brackets after the name are matched but not
  // captured.
  static const auto input_line = Regex::compile(
      R"re(^(?:input|sinput|extern)\s++(?:const\s++)?([A-Za-z_][A-Za-z0-9_]*+)\s++([A-Za-z_][A-Za-z0-9_]*+)\s*+(?:\[[^\]]*+\])?\s*+(?:=\s*+([^;]*+))?;\s*+(?://\s*+(.*+))?$)re");
  static const auto group_line = Regex::compile(R"re(^input\s++group\s++"([^"]*+)")re");
  // The statics keep the result of the compile, so a pattern that failed once is reported on every
  // call.
  if (!input_line) return std::unexpected(input_line.error());
  if (!group_line) return std::unexpected(group_line.error());
  json typed = json::array();
  json parameters = json::object();
  json groups = json::array();
  std::unordered_set<std::string> seen_groups;  // a search of `groups` per line was quadratic
  // Carries over from line to line: an input belongs to the nearest group header above it, and to
  // "General" before the first header.
  std::string group = "General";
  std::size_t line_number = 0;
  for (auto raw : tester_files::split_lines(source)) {
    ++line_number;
    std::string_view line = tester_files::trim(raw);
    // Reading stops quietly once 2000 inputs are held. What was collected is still returned, and
    // group headers further down are not listed.
    if (typed.size() >= 2000) break;
    auto failed = [&](const std::string& why) { return "line " + std::to_string(line_number) + ": " + why; };
    // The result has two layers: the outer one fails when matching itself failed, the inner one is
    // empty when the line is simply not a group header.
    auto header = group_line->find(line, limits);
    if (!header) return std::unexpected(failed(header.error()));
    if (auto& m = *header) {
      group = std::string(tester_files::trim(*m->group(1)));
      if (group.empty()) group = "General";
      // "General" is never listed in `groups`, and a header that comes up again is listed once, at
      // its first place, though it still becomes the current group.
      if (group != "General" && seen_groups.insert(group).second) groups.push_back(group);
      continue;
    }
    auto found = input_line->find(line, limits);
    if (!found) return std::unexpected(failed(found.error()));
    auto& m = *found;
    // Ordinary code, blank lines and the like are passed over without an error.
    if (!m) continue;
    std::string type(*m->group(1)), name(*m->group(2));
    std::string value = m->group(3) ? std::string(tester_files::trim(*m->group(3))) : std::string();
    std::string comment = m->group(4) ? std::string(tester_files::trim(*m->group(4))) : std::string();
    // The size check keeps a lone quote, which is both first and last character, from being cut as
    // a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string t = lower_ascii(type);
    std::string param_type;
    if (t == "bool") {
      param_type = "bool";
    } else if (t == "int" || t == "long" || t == "short" || t == "char" || t == "uint" || t == "ulong" ||
               t == "ushort" || t == "uchar") {
      // The declared type wins: an inferred type is kept only if it starts with "int". A missing
      // value is inferred as "0".
      param_type = tester_files::infer_param_type(name, value.empty() ? "0" : value);
      if (!param_type.starts_with("int")) param_type = "int";
    } else if (t == "double" || t == "float") {
      // Only the text used for inference is normalised: a whole number gets ".0" appended, and a
      // value that is no number counts as "0.0". The reported value stays as written in the
      // source.
      auto number = number_of_text(value);
      param_type = tester_files::infer_param_type(
          name, number ? format_number(*number, 8) + (std::floor(*number) == *number ? ".0" : "") : "0.0");
      if (!param_type.starts_with("double")) param_type = "double";
    } else if (t == "color") {
      param_type = "color";
    } else if (t == "datetime") {
      param_type = "datetime";
      // Drops the leading D' and the closing quote: D'2024.01.01' has 13 characters, so 10 are
      // kept from position 2, giving 2024.01.01.
      if (value.starts_with("D'") && value.ends_with("'")) value = value.substr(2, value.size() - 3);
    } else if (t == "string") {
      param_type = "string";
    } else {
      // Type names not listed above are taken for enums, which MQL sources declare under names of
      // their own.
      param_type = "enum";
    }
    json p = json::object();
    p["name"] = name;
    p["value"] = valid_utf8(value);
    p["param_type"] = param_type;
    p["comment"] = comment.empty() ? json(nullptr) : json(valid_utf8(comment));
    p["group"] = valid_utf8(group);
    // A name declared twice keeps its last value here but has two entries in `typed`, so
    // total_count can exceed the size of `parameters`.
    parameters[name] = valid_utf8(value);
    typed.push_back(std::move(p));
  }
  json out = json::object();
  out["parameters"] = parameters;
  out["typed_parameters"] = typed;
  out["total_count"] = typed.size();
  out["groups"] = groups;
  return out;
}

}  // namespace quorvex::cloud::analysis::detail
