// Commands of the trading-terminal driver: argument decoding and replies around its bodies.
#include "commands/mt5_cmd/driver/extraction.hpp"
#include "commands/mt5_cmd/driver/models.hpp"
#include "commands/mt5_cmd/driver/report.hpp"
#include "commands/mt5_cmd/driver/run_files.hpp"
#include "commands/mt5_cmd/driver/set_writer.hpp"
#include "commands/mt5_cmd/driver/terminal.hpp"
#include "main/backtest_config_arg.hpp"
#include "main/commands.hpp"
#include "tester_files/set_reader.hpp"

namespace quorvex {
namespace {

// The record's names and paths are refused with a NUL, as every name or path argument is.
std::expected<commands::mt5_cmd::driver::Mt5BacktestConfig, std::string> decode_config(const json& value) {
  auto config = decode_backtest_config(value);
  // An error in the record's shape or types goes out first; the text checks below need a fully
  // decoded record.
  if (!config) return config;
  // Pointers let the loop check the strings in place without copying them. The first one refused,
  // in this order, gives the error.
  for (const std::string* text : {&config->mt5_path, &config->ea_name, &config->symbol}) {
    if (auto r = dispatch::check_name_or_path(*text); !r) return std::unexpected(r.error());
  }
  // The path is checked only when one was given; an absent one is valid.
  if (config->set_file_path) {
    if (auto r = dispatch::check_name_or_path(*config->set_file_path); !r) return std::unexpected(r.error());
  }
  return config;
}

}  // namespace

// Each handler decodes its arguments before it calls the driver, so a request with a bad argument
// starts no driver work. Driver errors go out unchanged, since these handlers use the form of
// answer without a prefix.
void register_driver_commands(dispatch::Dispatcher& dispatcher) {
  namespace mt5 = commands::mt5_cmd::driver;

  dispatcher.add("check_mt5_connection", [](const dispatch::Args& args) -> dispatch::Answer {
    auto mt5_path = args.required<std::string>("mt5Path");
    // to_json is overloaded, and an overloaded name cannot be deduced as a template argument, so
    // the call is wrapped in a lambda here and in the handlers below.
    return detail::answer(mt5::check_mt5_connection(mt5_path), [](const auto& s) { return mt5::to_json(s); });
  });

  dispatcher.add("get_mt5_ea_list", [](const dispatch::Args& args) -> dispatch::Answer {
    auto mt5_path = args.required<std::string>("mt5Path");
    return detail::answer(mt5::get_mt5_ea_list(mt5_path), [](const auto& files) {
      // Starting from an explicit array makes an empty result answer [] instead of null.
      json list = json::array();
      for (const auto& f : files) list.push_back(mt5::to_json(f));
      return list;
    });
  });

  dispatcher.add("start_mt5_backtest", [](const dispatch::Args& args) -> dispatch::Answer {
    // Passes decode_config and not decode_backtest_config, so that the NUL checks run as part of
    // decoding and a refusal is reported as an argument error.
    auto config = args.required_with("config", &decode_config);
    return detail::answer(mt5::start_mt5_backtest(config), detail::plain_json);
  });

  dispatcher.add("generate_set_file", [](const dispatch::Args& args) -> dispatch::Answer {
    auto parameters = args.required<ParameterSet>("parameters");
    // The optional is handed on as it is, which keeps absent content distinct from content that is
    // present but empty.
    auto original = args.optional<std::string>("originalContent");
    auto output_path = args.required<std::string>("outputPath");
    return detail::answer(mt5::generate_set_file(parameters, original, output_path), detail::plain_json);
  });

  // Takes the same inputs as generate_set_file but no output path; the value of build_set_text is
  // itself the reply.
  dispatcher.add("generate_set_file_content", [](const dispatch::Args& args) -> dispatch::Answer {
    auto parameters = args.required<ParameterSet>("parameters");
    auto original = args.optional<std::string>("originalContent");
    return detail::answer(mt5::build_set_text(parameters, original), detail::plain_json);
  });

  dispatcher.add("parse_set_file", [](const dispatch::Args& args) -> dispatch::Answer {
    // The argument is the text of the file, not a path to it.
    auto content = args.required<std::string>("content");
    return detail::answer(tester_files::parse_set_file(content),
                          [](const auto& p) { return tester_files::to_json(p); });
  });

  dispatcher.add("parse_backtest_report", [](const dispatch::Args& args) -> dispatch::Answer {
    auto mt5_path = args.required<std::string>("mt5Path");
    auto ea_name = args.required<std::string>("eaName");
    auto symbol = args.required<std::string>("symbol");
    return detail::answer(mt5::parse_backtest_report(mt5_path, ea_name, symbol),
                          [](const auto& m) { return mt5::to_json(m); });
  });

  dispatcher.add("get_backtest_models", [](const dispatch::Args& args) -> dispatch::Answer {
    auto terminal_type = args.optional<std::string>("terminalType");
    // There is no error branch: once the argument is decoded, the models are converted directly.
    // An absent terminal type is passed as an empty string, so the two cases give the same reply.
    return mt5::to_json(mt5::backtest_models(terminal_type.value_or("")));
  });

  dispatcher.add("auto_extract_set_from_ea", [](const dispatch::Args& args) -> dispatch::Answer {
    auto mt5_path = args.required<std::string>("mt5Path");
    auto ea_name = args.required<std::string>("eaName");
    // The reply is converted by tester_files::to_json, as in parse_set_file, and not by the
    // driver's own to_json.
    return detail::answer(mt5::auto_extract_set_from_ea(mt5_path, ea_name),
                          [](const auto& p) { return tester_files::to_json(p); });
  });
}

}  // namespace quorvex
