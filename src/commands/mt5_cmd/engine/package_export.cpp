/*
 * Writes an optimisation run out as up to three files that share one name stem. The export checks
 * the names, creates the folder, writes the parameter set, then parses the backtest JSON once and
 * feeds the resulting list to both the summary and the CSV. Parsing is all or nothing: one bad
 * element empties the list, which drops the statistics and the CSV but does not fail the export. A
 * failed write ends the export at once, and files written before it stay in place.
 */
#include "commands/mt5_cmd/engine/package_export.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "commands/mt5_cmd/driver/run_files.hpp"
#include "commands/mt5_cmd/driver/set_writer.hpp"
#include "common/json.hpp"
#include "common/number_format.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace detail {

namespace fs = std::filesystem;

// The column order must match the format arguments in build_results_csv; nothing ties the two
// together at compile time.
constexpr std::string_view csv_header =
    "iteration,profit,total_trades,win_rate,max_drawdown,sharpe_ratio,profit_factor,parameters\n";

// A JSON integer (no fraction, no exponent) within the signed 32-bit range.
std::optional<std::int32_t> read_int32(const json& v) {
  // The parser stores non-negative integers as unsigned. They are range-checked in that type
  // first, because reading 18446744073709551615 as a signed 64-bit value would turn it into -1 and
  // let it pass.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return std::in_range<std::int32_t>(u) ? std::optional(static_cast<std::int32_t>(u)) : std::nullopt;
  }
  // A number written with a fraction is a float to the parser, so 1.0 is refused here even though
  // its value is whole.
  if (!v.is_number_integer()) return std::nullopt;
  auto i = v.get<std::int64_t>();
  return std::in_range<std::int32_t>(i) ? std::optional(static_cast<std::int32_t>(i)) : std::nullopt;
}

// Integers are accepted too, so a profit written as 100 reads as 100.0. A number inside a string
// is refused.
std::optional<double> read_double(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Fields in declared order; the record form is the same list by name.
constexpr std::string_view field_names[8] = {"iteration",    "profit",       "total_trades",  "win_rate",
                                             "max_drawdown", "sharpe_ratio", "profit_factor", "parameters"};

// Fills a result from its eight field values (null pointer: the field is missing).
std::optional<BacktestResultForExport> from_fields(const json* const (&fields)[8]) {
  BacktestResultForExport r;
  auto required = [&](int i) { return fields[i] != nullptr; };
  // Indexes follow field_names. Only 5 and 6, the two ratios, may be missing; the pointers of the
  // others are dereferenced below, so this check has to come first.
  for (int i : {0, 1, 2, 3, 4, 7}) {
    if (!required(i)) return std::nullopt;
  }
  auto iteration = read_int32(*fields[0]);
  auto profit = read_double(*fields[1]);
  auto trades = read_int32(*fields[2]);
  auto win_rate = read_double(*fields[3]);
  auto drawdown = read_double(*fields[4]);
  if (!iteration || !profit || !trades || !win_rate || !drawdown || !fields[7]->is_string()) return std::nullopt;
  r.iteration = *iteration;
  r.profit = *profit;
  r.total_trades = *trades;
  r.win_rate = *win_rate;
  r.max_drawdown = *drawdown;
  // A missing or null ratio becomes an empty optional, but one of another type, such as "1.5" in
  // quotes, rejects the whole element.
  for (int i : {5, 6}) {
    std::optional<double> value;
    if (fields[i] != nullptr && !fields[i]->is_null()) {
      value = read_double(*fields[i]);
      if (!value) return std::nullopt;
    }
    (i == 5 ? r.sharpe_ratio : r.profit_factor) = value;
  }
  r.parameters = fields[7]->get<std::string>();
  return r;
}

// Brings both element forms to the same eight pointers, so from_fields holds the only type rules.
// The pointers refer into `element`, and from_fields copies the values out before returning.
std::optional<BacktestResultForExport> read_element(const json& element) {
  const json* fields[8] = {};
  if (element.is_array()) {
    if (element.size() != 8) return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) fields[i] = &element[i];
    // The array form carries the optional fields too, if only as null.
    return from_fields(fields);
  }
  if (!element.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i) {
    auto it = element.find(std::string(field_names[i]));
    // A name that is not found leaves its pointer null, which from_fields reads as missing.
    if (it != element.end()) fields[i] = &*it;
  }
  return from_fields(fields);
}

// The parsed text, or none when it is not JSON or an element object names a field twice (the
// parser would otherwise keep one of the two silently).
std::optional<json> parse_results_text(std::string_view text) {
  struct Level {
    bool is_object;
    std::set<std::string> keys;
  };
  // Mirrors the containers open at the current point of the parse, outermost first. Each level has
  // its own key set, so the same name in two different elements is no repetition.
  std::vector<Level> stack;
  bool repeated = false;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        stack.push_back({true, {}});
        break;
      case json::parse_event_t::array_start:
        stack.push_back({false, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // Object and array ends share this step because each start event pushed exactly one level.
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        // Element objects sit directly inside the top-level array.
        if (stack.size() == 2 && !stack[0].is_object && stack[1].is_object && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          bool is_field = false;
          for (auto name : field_names) is_field = is_field || key == name;
          // Only the eight known names are tracked; an unknown key may repeat without effect. For
          // {"profit":1,"profit":2} the second insert fails and sets the flag.
          if (is_field && !stack[1].keys.insert(key).second) repeated = true;
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    // Returning true keeps every value: the callback only observes, and a repetition is judged
    // after the parse.
    return true;
  };
  // The last argument turns exceptions off, so malformed text yields a discarded value, which is
  // tested next.
  json value = json::parse(text, watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

}  // namespace detail

std::vector<BacktestResultForExport> read_export_results(std::string_view text) {
  auto value = detail::parse_results_text(text);
  if (!value || !value->is_array()) return {};
  std::vector<BacktestResultForExport> results;
  results.reserve(value->size());
  for (const auto& element : *value) {
    auto r = detail::read_element(element);
    // Results read so far are dropped as well, so the average and the extremes are never computed
    // from part of a list.
    if (!r) return {};
    results.push_back(std::move(*r));
  }
  return results;
}

// Best profit and best parameters come from the request, while the statistics at the end come from
// `results`; the two are not compared.
std::string build_summary_text(const PackageRequest& request, std::string_view export_time,
                               const std::vector<BacktestResultForExport>& results) {
  std::string out;
  out += "Quorvex - Optimization Report\n";
  out += std::string(34, '=') + "\n";
  out += "\n";
  out += fmt::format("Export Time: {}\n", export_time);
  out += fmt::format("EA Name: {}\n", request.ea_name);
  out += fmt::format("Symbol: {}\n", request.symbol);
  out += fmt::format("Timeframe: {}\n", request.timeframe);
  out += fmt::format("Algorithm: {}\n", request.algorithm);
  out += fmt::format("Best Profit: {}\n", format_fixed(request.best_profit, 2));
  out += "\n";
  out += "Best Parameters:\n";
  out += std::string(17, '-') + "\n";
  for (const auto& [name, value] : request.best_parameters) out += fmt::format("  {} = {}\n", name, value);
  // Leaving here keeps the average below from dividing by zero and the starting extremes from
  // being printed as profits.
  if (results.empty()) return out;

  double sum = 0.0;
  // lowest() is the most negative double, whereas min() would be the smallest positive one and
  // would win over a list made up of losses. Profits -5 and -2 give a maximum of -2.
  double max_profit = std::numeric_limits<double>::lowest();
  double min_profit = std::numeric_limits<double>::max();
  for (const auto& r : results) {
    sum += r.profit;
    if (r.profit > max_profit) max_profit = r.profit;
    if (r.profit < min_profit) min_profit = r.profit;
  }
  out += "\n\n";
  out += "Backtest Results Summary:\n";
  out += std::string(24, '-') + "\n";
  out += fmt::format("Total Iterations: {}\n", results.size());
  out += fmt::format("Avg Profit: {}\n", format_fixed(sum / static_cast<double>(results.size()), 2));
  out += fmt::format("Max Profit: {}\n", format_fixed(max_profit, 2));
  out += fmt::format("Min Profit: {}\n", format_fixed(min_profit, 2));
  return out;
}

std::string build_results_csv(const std::vector<BacktestResultForExport>& results) {
  std::string out(detail::csv_header);
  for (const auto& r : results) {
    // Profit keeps its full precision, while the rates and ratios are rounded to 2 and 4 decimals.
    // The parameters are JSON text with commas and quotes of its own, so they must be quoted to
    // stay in one column.
    out += fmt::format("{},{},{},{},{},{},{},{}\n", r.iteration, format_shortest(r.profit), r.total_trades,
                       format_fixed(r.win_rate, 2), format_fixed(r.max_drawdown, 2), format_fixed(r.sharpe_ratio, 4),
                       format_fixed(r.profit_factor, 4), csv_quoted(r.parameters));
  }
  return out;
}

std::expected<std::string, std::string> export_optimization_package(const PackageRequest& request) {
  namespace fs = std::filesystem;
  // Both names become part of the file names below, so they are checked before anything is created
  // on disk.
  if (!driver::stays_inside_folder(request.ea_name) || !driver::stays_inside_folder(request.symbol)) {
    return std::unexpected(std::string("EA名称或品种包含非法路径"));
  }
  fs::path folder{request.output_dir};
  std::error_code ec;
  // A folder that already exists is not an error; missing parent folders are created along with
  // it.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败: {}", platform::os_error_text(ec)));

  // Built before the first write, so a set that cannot be expressed leaves no file behind.
  auto set_text = driver::build_set_text(request.best_parameters, std::nullopt);
  if (!set_text) return std::unexpected(set_text.error());
  std::string stem = fmt::format("{}_{}", request.ea_name, request.symbol);
  // The suffix is appended to the stem as text, so a dot in the symbol survives: "EA1" and
  // "EURUSD.m" give "EA1_EURUSD.m_optimized.set".
  if (auto w = platform::replace_text_file(folder / (stem + "_optimized.set"), *set_text); !w) {
    return std::unexpected(fmt::format("写入SET文件失败: {}", w.error()));
  }

  std::string export_time = platform::local_time_text("%Y-%m-%d %H:%M:%S");
  // Unreadable results are not reported to the caller; they look the same as an empty list.
  auto results = read_export_results(request.backtest_results);
  std::string summary = build_summary_text(request, export_time, results);
  if (auto w = platform::replace_text_file(folder / (stem + "_summary.txt"), summary); !w) {
    return std::unexpected(fmt::format("写入摘要文件失败: {}", w.error()));
  }

  if (!results.empty()) {
    if (auto w = platform::replace_text_file(folder / (stem + "_backtest_results.csv"), build_results_csv(results));
        !w) {
      return std::unexpected(fmt::format("写入CSV文件失败: {}", w.error()));
    }
  }
  return request.output_dir;
}

}  // namespace quorvex::commands::mt5_cmd::engine
