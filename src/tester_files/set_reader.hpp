// Reading .set text into typed inputs with their groups: the parse_set_file command, the EA
// input extraction and the cloud's analysis of uploaded presets.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/types.hpp"

namespace quorvex::tester_files {

// An input's optimisation settings as the terminal saves them: MetaTrader 5 on the input's
// own line ("value||start||step||stop||Y"), MetaTrader 4 on the lines "Name,F=", "Name,1=",
// "Name,2=", "Name,3=" (optimise flag, start, step, stop).
struct OptimizationRange {
  bool enabled = false;
  std::string start;
  std::string step;
  std::string stop;
};

struct TypedParameter {
  std::string name;
  std::string value;
  std::string param_type;  // "bool", "int", "int_period", "int_id", "double", ...
  std::optional<std::string> comment;
  std::string group;                              // "General" before the first header
  std::optional<OptimizationRange> optimization;  // in JSON only when present
};

struct ParsedSetFile {
  std::string ea_name = "Unknown";
  ParameterSet parameters;
  std::vector<TypedParameter> typed_parameters;
  std::uint64_t total_count = 0;
  std::vector<std::string> groups;
};

// Largest .set text read; a bigger one is refused before it is read.
inline constexpr std::uintmax_t max_set_bytes = 8u << 20;

// One "name=value // comment" line of a .set file, name, value and comment trimmed.
struct SetEntry {
  std::string name;
  std::string value;
  std::optional<std::string> comment;
};

// Splits a trimmed line at its first "=" (the name holds no "=" nor ";") and the value at a
// "//" comment; none when the line is no entry.
std::optional<SetEntry> split_set_entry(std::string_view line);

// The group name of a header line such as "--- Risk ---" (untrimmed), exactly as the pattern
// "^---+\s*(.+?)\s*---+$" captures it, in linear time; none when the line is no header.
std::optional<std::string_view> group_header(std::string_view line);

// The guessed type of one input from its name and value.
std::string infer_param_type(std::string_view name, std::string_view value);

// Command body of parse_set_file; also used by auto_extract_set_from_ea. A content larger
// than max_set_bytes is refused ("set文件过大(超过{}字节)").
std::expected<ParsedSetFile, std::string> parse_set_file(std::string_view content);

// The reply object (keys in declared order; "comment" null when absent).
json to_json(const ParsedSetFile& parsed);

}  // namespace quorvex::tester_files
