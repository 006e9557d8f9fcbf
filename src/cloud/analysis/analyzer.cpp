// The analysis endpoints: request bodies checked, the service asked when one is configured and
// its answer checked into the reply fields, the rules analysis otherwise.
#include "cloud/analysis/analyzer.hpp"

#include <algorithm>
#include <cmath>

#include "cloud/analysis/rules.hpp"
#include "cloud/analysis/service.hpp"
#include "cloud/analysis/text.hpp"
#include "common/log.hpp"
#include "tester_files/set_reader.hpp"
#include "tester_files/text.hpp"

namespace quorvex::cloud::analysis {
namespace {

using namespace detail;

constexpr std::string_view log_target = "quorvex::cloud::analysis";
// Bounds request parameters, ranges and the inputs of an uploaded .set file. The messages of
// opt_parameters and opt_ranges spell out 5000 themselves, so a new value must be put there too.
constexpr std::size_t max_parameters = 5000;
// Compared with the number of newline characters, so a text with exactly 100,000 of them still
// passes.
constexpr std::size_t max_set_lines = 100000;
// The message in opt_results repeats this number as text; change both together.
constexpr std::size_t max_results = 1000;
// Length of one list item in a service answer. A longer item is shortened, not refused.
constexpr std::size_t max_text_chars = 500;

// For faults in the request itself. Size limits (413) and unreadable source files (422) build
// their Error in place.
Error bad(std::string detail) { return Error{400, std::move(detail)}; }

// Called before any member is read: the readers below index the body by name, which needs an
// object.
std::expected<void, Error> require_object(const Json& body) {
  if (!body.is_object()) return std::unexpected(bad("the request body must be a JSON object"));
  return {};
}

// A member sent as null counts as not sent. The check also guards the body[key] reads that follow
// it, since indexing a const object by a missing name is undefined.
bool absent(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null();
}

// A text member as a view into the body (large texts such as trade logs are not copied).
std::expected<std::optional<std::string_view>, Error> opt_text_view(const Json& body, const char* key,
                                                                    std::size_t max_bytes) {
  // Three outcomes to tell apart: an error for a wrong type or size, an empty optional for a
  // missing member, and a view, which may be of an empty text.
  if (absent(body, key)) return std::optional<std::string_view>{};
  const Json& v = body[key];
  if (!v.is_string()) return std::unexpected(bad(std::string(key) + " must be a text"));
  // The limit counts bytes, not characters: a Chinese character usually takes three in UTF-8, so
  // 1000 bytes hold about 333 of them.
  if (v.get_ref<const std::string&>().size() > max_bytes) {
    return std::unexpected(bad(std::string(key) + " is longer than " + std::to_string(max_bytes) + " bytes"));
  }
  // The view points into the body's own string and is valid only while the body lives unchanged.
  return std::optional<std::string_view>(v.get_ref<const std::string&>());
}

// The same checks as opt_text_view, but the result owns its text and may outlive the body. Meant
// for short members such as names; a trade log goes through the view.
std::expected<std::optional<std::string>, Error> opt_text(const Json& body, const char* key, std::size_t max_bytes) {
  auto view = opt_text_view(body, key, max_bytes);
  if (!view) return std::unexpected(view.error());
  if (!*view) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(**view));
}

// {name: text|number|boolean}; null members are dropped.
std::expected<Json, Error> opt_parameters(const Json& body, const char* key) {
  Json out = Json::object();
  if (absent(body, key)) return out;
  const Json& v = body[key];
  if (!v.is_object()) return std::unexpected(bad(std::string(key) + " must be an object of name to value"));
  if (v.size() > max_parameters) return std::unexpected(bad(std::string(key) + " has more than 5000 members"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) continue;
    // Nested lists and objects are refused here, so the code behind it can turn a value into a
    // single text.
    if (!it->is_string() && !it->is_number() && !it->is_boolean()) {
      return std::unexpected(bad(std::string(key) + "." + it.key() + " must be a text, number or boolean"));
    }
    append_member(out, it.key(), *it);  // names of an object are distinct
  }
  return out;
}

// Like opt_parameters, but a comment must be a text: a number or boolean is an error, and null is
// dropped.
std::expected<Json, Error> opt_comments(const Json& body, const char* key) {
  Json out = Json::object();
  if (absent(body, key)) return out;
  const Json& v = body[key];
  if (!v.is_object()) return std::unexpected(bad(std::string(key) + " must be an object of name to comment"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(bad(std::string(key) + "." + it.key() + " must be a text"));
    append_member(out, it.key(), *it);  // names of an object are distinct
  }
  return out;
}

// A missing member gives an empty list, so callers handle "no results" and "not sent" alike. The
// list is returned as received, with members other than the checked figures left in it.
std::expected<Json, Error> opt_results(const Json& body, const char* key) {
  if (absent(body, key)) return Json::array();
  const Json& v = body[key];
  if (!v.is_array()) return std::unexpected(bad(std::string(key) + " must be a list of results"));
  if (v.size() > max_results) return std::unexpected(bad(std::string(key) + " has more than 1000 results"));
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_object())
      return std::unexpected(bad(std::string(key) + "[" + std::to_string(i) + "] must be an object"));
    // These figures may be missing or null, but not texts: "profit": "12.5" in the fourth entry is
    // refused with a message naming backtest_results[3].profit.
    for (const char* f : {"profit", "drawdown", "max_drawdown", "drawdown_percent", "win_rate", "total_trades",
                          "profit_factor", "sharpe_ratio"}) {
      auto it = v[i].find(f);
      if (it != v[i].end() && !it->is_null() && !it->is_number()) {
        return std::unexpected(bad(std::string(key) + "[" + std::to_string(i) + "]." + f + " must be a number"));
      }
    }
  }
  return v;
}

// A range has one of two forms, a list of allowed values or an object of bounds, and
// value_in_range tells them apart by that type. The checks here let it read either form without
// testing for others.
std::expected<Json, Error> opt_ranges(const Json& body, const char* key) {
  if (absent(body, key)) return Json::object();
  const Json& v = body[key];
  if (!v.is_object()) return std::unexpected(bad(std::string(key) + " must be an object of name to range"));
  if (v.size() > max_parameters) return std::unexpected(bad(std::string(key) + " has more than 5000 members"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string where = std::string(key) + "." + it.key();
    if (it->is_array()) {
      if (it->size() > 10000) return std::unexpected(bad(where + " has more than 10000 values"));
      for (const auto& x : *it) {
        if (!x.is_string() && !x.is_number() && !x.is_boolean()) {
          return std::unexpected(bad(where + " must list texts, numbers or booleans"));
        }
      }
    } else if (it->is_object()) {
      // Each bound may be left out or null; value_in_range then puts in its own default. The order
      // of min and max isn't checked here because that function swaps them when needed.
      for (const char* f : {"min", "max", "step"}) {
        auto m = it->find(f);
        if (m != it->end() && !m->is_null() && !m->is_number())
          return std::unexpected(bad(where + "." + f + " must be a number"));
      }
    } else {
      return std::unexpected(bad(where + " must be an object {min, max, step} or a list of values"));
    }
  }
  return v;
}

// A name of blanks only counts as not given, and "  MyEA " becomes "MyEA". With an empty fallback,
// as generate_mql5 uses it, an empty result means that no name was found.
std::string ea_name_of(const std::optional<std::string>& given, std::string_view fallback) {
  if (!given) return std::string(fallback);
  std::string name(tester_files::trim(*given));
  return name.empty() ? std::string(fallback) : valid_utf8(name);
}

// The first lines of a trade log for the service (the statistics carry the whole log).
std::string excerpt(std::string_view text) {
  // Cut before decoding, so the cost stays the same for a log of many megabytes.
  std::string decoded = decode_text(text.substr(0, 64 * 1024));
  std::size_t lines = 0, at = 0;
  // After each round `at` stands just behind the last newline taken. It ends as npos when the text
  // runs out of newlines before 150 lines without ending in one.
  while (at < decoded.size() && lines < 150) {
    at = decoded.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
    ++lines;
  }
  // With no newline left, or with 150 lines longer than 16 KiB, the cut falls at 16 KiB or at the
  // end of the text, whichever comes first. 150 lines of 80 bytes make 12,000 bytes and are kept
  // whole.
  if (at == std::string::npos || at > 16 * 1024) at = std::min<std::size_t>(decoded.size(), 16 * 1024);
  return shorten(decoded.substr(0, at), 16 * 1024);
}

// --- checks of what the service answered ---------------------------------------------------

std::optional<std::string> clean_text(const Json& v, std::size_t max_chars) {
  // None stands for a wrong type as well as for a text of blanks only, and callers treat both as a
  // missing answer. A text over max_chars is shortened and still accepted.
  if (!v.is_string()) return std::nullopt;
  std::string t(tester_files::trim(v.get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return shorten(valid_utf8(t), max_chars);
}

std::optional<Json> clean_text_list(const Json& v, std::size_t max_items) {
  // Callers read the member with a null default, so a list the service left out arrives here as
  // null and becomes an empty one.
  if (v.is_null()) return Json::array();
  if (!v.is_array()) return std::nullopt;
  Json out = Json::array();
  for (const auto& item : v) {
    auto t = clean_text(item, max_text_chars);
    // One unusable item refuses the whole list, even an item behind max_items; good items beyond
    // that number are just dropped.
    if (!t) return std::nullopt;
    if (out.size() < max_items) out.push_back(*t);
  }
  return out;
}

// Accepts 0 and 1 themselves. A confidence given as a percentage, such as 85, is refused and not
// rescaled.
std::optional<double> fraction(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double x = v.get<double>();
  // The finite test is needed because NaN fails both comparisons and would otherwise pass as
  // inside the range.
  if (!std::isfinite(x) || x < 0 || x > 1) return std::nullopt;
  return x;
}

// Turns a service answer into the reply fields, or none if a needed one is unusable, which makes
// the Asker fall back to the rules. Only the fields named here are copied, so extra members of the
// answer never reach the client.
std::optional<Json> checked_analysis(const Json& a) {
  if (!a.is_object()) return std::nullopt;
  // The null default makes a missing member and one of the wrong type take the same path:
  // clean_text gives none for both.
  auto type = clean_text(a.value("strategy_type", Json()), 100);
  auto confidence = fraction(a.value("confidence", Json()));
  auto description = clean_text(a.value("strategy_description", Json()), 8000);
  auto risks = clean_text_list(a.value("risk_characteristics", Json()), 20);
  auto suggestions = clean_text_list(a.value("optimization_suggestions", Json()), 20);
  if (!type || !confidence || !description || !risks || !suggestions) return std::nullopt;
  Json out = Json::object();
  out["strategy_type"] = *type;
  // The service's own wording stays in strategy_type. strategy_kind is added only when that
  // wording is recognised, so readers must expect it to be missing.
  if (auto kind = kind_from_text(*type)) out["strategy_kind"] = kind_id(*kind);
  out["confidence"] = *confidence;
  out["strategy_description"] = *description;
  out["risk_characteristics"] = *risks;
  out["optimization_suggestions"] = *suggestions;
  return out;
}

// A suggested value inside its range: a listed value, or a number between min and max (put
// on the step grid). None when it lies outside.
std::optional<std::string> value_in_range(const std::string& value, const Json& range) {
  if (range.is_array()) {
    // Parsed once for the whole list. A value matches an option by its exact text or, for options
    // that are numbers, by amount: "0.10" matches 0.1 and comes back in the option's own text
    // form.
    auto number = number_of_text(value);
    for (const auto& option : range) {
      auto text = value_text(option);
      if (!text) continue;
      if (*text == value) return *text;
      if (number && option.is_number() && std::fabs(option.get<double>() - *number) < 1e-9) return *text;
    }
    return std::nullopt;
  }
  // Between bounds only a number makes sense, so a text such as "true" has no place in the range.
  auto number = number_of_text(value);
  if (!number) return std::nullopt;
  auto num = [&](const char* k, double fallback) {
    auto it = range.find(k);
    return it != range.end() && it->is_number() ? it->get<double>() : fallback;
  };
  // Defaults for missing bounds: 1 to 100 in steps of 1. A range sent the wrong way round is
  // turned, so clamp below gets its lower bound first, as it requires.
  double lo = num("min", 1), hi = num("max", 100), step = num("step", 1);
  if (lo > hi) std::swap(lo, hi);
  // Lets rounding noise at the edges through. It grows with the upper bound: 1e-7 for 100, 0.001
  // for 1,000,000, and never less than 1e-9.
  double tolerance = 1e-9 * std::max(1.0, std::fabs(hi));
  if (*number < lo - tolerance || *number > hi + tolerance) return std::nullopt;
  double v = std::clamp(*number, lo, hi);
  int decimals = std::max({decimals_of(lo), decimals_of(hi)});
  if (step > 0) {
    // Steps are counted from the lower bound, not from zero. With min 0.1 and step 0.2, a value of
    // 0.44 is 1.7 steps up, rounds to 2 and becomes 0.5.
    double k = std::round((v - lo) / step);
    // The upper bound wins over the grid: with 1 to 10 in steps of 6, the value 10 rounds to two
    // steps, which is 13, and is brought back to 10.
    v = std::min(hi, lo + k * step);
    // The text needs as many decimals as the finest of the bounds and the step. With min 0.1 and
    // step 0.05, one decimal would not show 0.15.
    decimals = std::max(decimals, decimals_of(step));
  } else {
    // Without a usable step the value stays where it is, so its own decimals must be kept as well.
    decimals = std::max(decimals, decimals_of(v));
  }
  return format_number(v, decimals);
}

// Accepts a suggestion only as a whole: one value that can't be read or lies outside its range
// refuses the answer, and the rules suggest instead. The result holds every ranged input, and all
// values in it are texts.
std::optional<Json> checked_suggestion(const Json& a, const Json& current, const Json& ranges) {
  if (!a.is_object() || !a.contains("suggested_parameters") || !a["suggested_parameters"].is_object())
    return std::nullopt;
  auto analysis = clean_text(a.value("analysis", Json()), 8000);
  if (!analysis) return std::nullopt;
  Json suggested = Json::object();
  // Counts the accepted names only. An answer that names nothing but unknown inputs would
  // otherwise come back as the current values, presented as a suggestion.
  std::size_t answered = 0;
  const Json& given = a["suggested_parameters"];
  for (auto it = given.begin(); it != given.end(); ++it) {
    bool known = ranges.contains(it.key()) || current.contains(it.key());
    if (!known) continue;  // a name the EA does not have
    auto text = value_text(*it);
    if (!text) return std::nullopt;
    if (ranges.contains(it.key())) {
      auto inside = value_in_range(*text, ranges[it.key()]);
      if (!inside) return std::nullopt;
      // Replaces the service's text with the one put on the grid or taken from the list.
      text = inside;
    }
    suggested[it.key()] = *text;
    ++answered;
  }
  if (answered == 0) return std::nullopt;
  // Inputs the service didn't mention keep their current value. This must come before the check of
  // the ranges below, which would otherwise refuse a suggestion that changes only some of the
  // ranged inputs.
  for (auto it = current.begin(); it != current.end(); ++it) {
    if (!suggested.contains(it.key())) {
      if (auto t = value_text(*it)) suggested[it.key()] = *t;
    }
  }
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    if (!suggested.contains(it.key())) return std::nullopt;  // a ranged input left without a value
  }
  Json out = Json::object();
  out["suggested_parameters"] = suggested;
  out["analysis"] = *analysis;
  // Confidence is optional here, unlike in checked_analysis: a missing or unusable one is left out
  // and the suggestion still counts.
  if (auto c = fraction(a.value("confidence", Json()))) out["confidence"] = *c;
  return out;
}

// Takes the source text out of the answer and applies plain plausibility checks. They look at the
// size and at two handler names; nothing is compiled.
std::optional<std::string> checked_code(const Json& a) {
  if (!a.is_object()) return std::nullopt;
  auto it = a.find("mql5_code");
  if (it == a.end() || !it->is_string()) return std::nullopt;
  std::string code = it->get<std::string>();
  // A Markdown fence around the code is removed: the text starts behind the line of the opening
  // fence, which may carry a language name, and ends before the next fence.
  if (auto fence = code.find("```"); fence != std::string::npos) {
    auto start = code.find('\n', fence);
    // Passes a missing newline on as a missing end, so an opening fence without a line break or a
    // closing fence leaves the text as it was.
    auto end = start == std::string::npos ? start : code.find("```", start);
    if (end != std::string::npos) code = code.substr(start + 1, end - start - 1);
  }
  // Measured after the fence is removed, so the bounds of 100 bytes and 512 KiB apply to the code
  // alone.
  if (code.size() < 100 || code.size() > (512u << 10)) return std::nullopt;
  if (!contains(code, "OnInit") || !contains(code, "OnTick")) return std::nullopt;
  return valid_utf8(code);
}

// --- prompts ------------------------------------------------------------------------------------

constexpr std::string_view preamble =
    "You are a quantitative analyst for MetaTrader 5 expert advisors (EAs). Answer with exactly one JSON "
    "object and nothing else. Write every text for the user in Simplified Chinese. ";

// Names the five fields that checked_analysis reads, so the two must be changed together.
// replicate nests the same form inside its own as analysis_result.
constexpr std::string_view analysis_schema =
    "{\"strategy_type\": short name of the strategy type (for example 趋势跟踪, 均值回归, 突破, 网格, 马丁格尔, "
    "剥头皮, 对冲), \"confidence\": number from 0 to 1, \"strategy_description\": text, "
    "\"risk_characteristics\": [text], \"optimization_suggestions\": [text]}";

std::string prompt(std::string_view task, std::string_view schema) {
  return std::string(preamble) + std::string(task) + " The JSON object has this form: " + std::string(schema);
}

// A short form of the rules' findings, sent along with the question so the service can build on
// them. The full form for replies is to_json.
Json rules_context(const StrategyAnalysis& a) {
  Json j = Json::object();
  j["strategy_type"] = kind_label(a.kind);
  j["confidence"] = a.confidence;
  j["evidence"] = a.evidence;
  return j;
}

// Keeps the first members in the object's own iteration order. It is applied to what goes to the
// service; replies and the rules work with the full set.
Json limited(const Json& object, std::size_t max_members) {
  if (!object.is_object() || object.size() <= max_members) return object;
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end() && out.size() < max_members; ++it) out[it.key()] = *it;
  return out;
}

// Takes the data by value so callers can move it in. `provider` holds the model name when the
// service answered and "rules" otherwise, in which case no tokens were used.
Json with_provider(Json data, std::string_view provider, std::int64_t tokens) {
  data["provider"] = provider;
  data["tokens"] = tokens;
  return data;
}

}  // namespace

namespace detail {
// Asks the service and checks the answer; none (after a warning) when either fails.
struct Asker {
  // Null when no service is configured. A call then returns none at once and without a warning,
  // and the caller uses its rules result.
  const Service* service;
  template <class Check>
  auto operator()(std::string_view what, const std::string& system, const Json& question,
                  std::optional<std::string_view> image, int max_tokens, Check check) const
      -> std::optional<std::pair<typename std::decay_t<decltype(check(Json()))>::value_type, std::int64_t>> {
    if (!service) return std::nullopt;
    // A failed call is logged and turned into none, so an outage of the service never becomes an
    // error for the client.
    auto answer = service->ask(system, question, image, max_tokens);
    if (!answer) {
      log::warn(log_target, "analysis service failed for {} ({}); the rules answered", what, answer.error());
      return std::nullopt;
    }
    // `check` returns an optional, and its value type becomes the first half of the returned pair.
    // A refused answer is treated like a failed call, though its tokens are then not reported.
    auto checked = check(answer->content);
    if (!checked) {
      log::warn(log_target, "analysis service gave an unusable answer for {}; the rules answered", what);
      return std::nullopt;
    }
    // The token count travels apart from the data, so a caller can move the first half out and
    // still read the second.
    return std::pair{std::move(*checked), answer->tokens};
  }
};
}  // namespace detail

// Reads m_settings, not the parameter, which has been moved from by then.
Analyzer::Analyzer(Settings settings) : m_settings(std::move(settings)) {
  if (m_settings.service_configured()) m_service = std::make_unique<detail::Service>(m_settings);
}

// Defined here, where service.hpp makes the Service type complete, as the unique_ptr needs in
// order to delete it.
Analyzer::~Analyzer() = default;

// The pattern the other service-backed endpoints follow too: check all members first, so a bad
// request costs no call, then ask the service, and use the rules when it gives nothing usable.
Result<Json> Analyzer::optimize(const Json& body) const {
  if (auto ok = require_object(body); !ok) return std::unexpected(ok.error());
  auto current = opt_parameters(body, "current_parameters");
  if (!current) return std::unexpected(current.error());
  auto ranges = opt_ranges(body, "param_ranges");
  if (!ranges) return std::unexpected(ranges.error());
  auto results = opt_results(body, "backtest_results");
  if (!results) return std::unexpected(results.error());
  auto strategy = opt_text(body, "strategy_type", 1000);
  if (!strategy) return std::unexpected(strategy.error());

  Json question = Json::object();
  question["strategy_type"] = strategy->value_or("");
  question["current_parameters"] = *current;
  question["param_ranges"] = *ranges;
  question["backtest_results"] = *results;
  // The check sees the same current values and ranges as the question, and enforces in code what
  // the prompt only asks for.
  auto answered = detail::Asker{m_service.get()}(
      "/ai/optimize",
      prompt("Suggest better input values for the EA from its recent backtest results (profit, drawdown in %, "
             "win_rate in %, total_trades). Every suggested value must be a text and lie inside param_ranges: a "
             "number between min and max on the step grid, or one of the listed values. Keep inputs without a "
             "range unchanged.",
             "{\"suggested_parameters\": {name: value text}, \"analysis\": text explaining the changes, "
             "\"confidence\": number from 0 to 1}"),
      question, std::nullopt, 2000, [&](const Json& a) { return checked_suggestion(a, *current, *ranges); });
  if (answered) return with_provider(std::move(answered->first), m_settings.model, answered->second);
  // The rules run only when needed here, because unlike in analyze no part of their result goes
  // into the question or the service's reply.
  return with_provider(suggest_parameters(*current, *ranges, *results, strategy->value_or("")), "rules", 0);
}

Result<Json> Analyzer::analyze(const Json& body) const {
  if (auto ok = require_object(body); !ok) return std::unexpected(ok.error());
  auto results = opt_results(body, "backtest_results");
  if (!results) return std::unexpected(results.error());
  auto parameters = opt_parameters(body, "parameters");
  if (!parameters) return std::unexpected(parameters.error());
  auto ranges = opt_ranges(body, "param_ranges");
  if (!ranges) return std::unexpected(ranges.error());
  auto strategy = opt_text(body, "strategy_type", 1000);
  if (!strategy) return std::unexpected(strategy.error());
  auto question_text = opt_text(body, "question", 4000);
  if (!question_text) return std::unexpected(question_text.error());

  // Computed even when the service will answer: its summary goes into the question and then into
  // the reply, whoever wrote the analysis.
  Json rules = analyze_results(*results, *parameters, strategy->value_or(""));
  Json question = Json::object();
  question["strategy_type"] = strategy->value_or("");
  // A request may hold 5000 parameters, but 300 are enough for the question; the rules above have
  // read them all.
  question["parameters"] = limited(*parameters, 300);
  question["param_ranges"] = limited(*ranges, 300);
  question["backtest_results"] = *results;
  question["summary"] = rules["summary"];
  // Left out when the user asked nothing. The rules don't take the question, so their reply is the
  // general analysis either way.
  if (*question_text) question["question"] = **question_text;
  auto answered = detail::Asker{m_service.get()}(
      "/ai/analyze",
      prompt("Analyse the EA's backtest results and answer the user's question when one is given.",
             "{\"analysis\": text, \"suggestions\": [text]}"),
      question, std::nullopt, 1500, [](const Json& a) -> std::optional<Json> {
        if (!a.is_object()) return std::nullopt;
        auto analysis = clean_text(a.value("analysis", Json()), 8000);
        auto suggestions = clean_text_list(a.value("suggestions", Json()), 20);
        if (!analysis || !suggestions) return std::nullopt;
        Json out = Json::object();
        out["analysis"] = *analysis;
        out["suggestions"] = *suggestions;
        return out;
      });
  if (answered) {
    Json data = std::move(answered->first);
    data["summary"] = rules["summary"];  // computed figures, not the model's
    return with_provider(std::move(data), m_settings.model, answered->second);
  }
  return with_provider(std::move(rules), "rules", 0);
}

// Accepts three shapes of body: a list under `results`, a single object under `result`, or the
// figures directly in the body. The first one present counts, and each ends as a list checked by
// opt_results.
Result<Json> Analyzer::analyze_backtest(const Json& body) const {
  if (auto ok = require_object(body); !ok) return std::unexpected(ok.error());
  Json results;
  if (!absent(body, "results")) {
    auto list = opt_results(body, "results");
    if (!list) return std::unexpected(list.error());
    results = *list;
  } else if (!absent(body, "result")) {
    Json wrapped = Json::object();
    // Wrapped in a list of one so the single form passes the same checks; its errors therefore
    // read results[0].
    wrapped["results"] = Json::array({body["result"]});
    auto list = opt_results(wrapped, "results");
    if (!list) return std::unexpected(list.error());
    results = *list;
  } else {
    Json wrapped = Json::object();
    // The body itself becomes the only entry, under a name that makes errors read
    // result[0].profit. An empty object passes as well and is rated as one result without figures.
    wrapped["result"] = Json::array({body});
    auto list = opt_results(wrapped, "result");
    if (!list) return std::unexpected(list.error());
    results = *list;
  }
  Json rules = rate_backtests(results);
  Json question = Json::object();
  question["results"] = results;
  auto answered = detail::Asker{m_service.get()}(
      "/backtests/analyze",
      prompt("Rate the backtest result (or the best of several results).",
             "{\"rating\": \"excellent\" | \"good\" | \"fair\" | \"poor\", \"score\": whole number from 0 to 100, "
             "\"strengths\": [text], \"weaknesses\": [text], \"analysis\": text}"),
      question, std::nullopt, 1000, [](const Json& a) -> std::optional<Json> {
        if (!a.is_object()) return std::nullopt;
        auto rating = a.value("rating", Json());
        static const std::vector<std::string> ratings{"excellent", "good", "fair", "poor"};
        // The rating must match one of the four words exactly, so "Good" is refused; clients can
        // compare it as it is.
        if (!rating.is_string() ||
            std::find(ratings.begin(), ratings.end(), rating.get<std::string>()) == ratings.end()) {
          return std::nullopt;
        }
        auto score = a.value("score", Json());
        if (!score.is_number() || score.get<double>() < 0 || score.get<double>() > 100) return std::nullopt;
        auto strengths = clean_text_list(a.value("strengths", Json()), 20);
        auto weaknesses = clean_text_list(a.value("weaknesses", Json()), 20);
        auto analysis = clean_text(a.value("analysis", Json()), 8000);
        if (!strengths || !weaknesses || !analysis) return std::nullopt;
        Json out = Json::object();
        out["rating"] = rating;
        // The prompt asks for a whole number, but a fraction is accepted and rounded: 87.5 becomes
        // 88. The bounds were checked before, so the result stays within 0 to 100.
        out["score"] = static_cast<int>(std::lround(score.get<double>()));
        out["strengths"] = *strengths;
        out["weaknesses"] = *weaknesses;
        out["analysis"] = *analysis;
        return out;
      });
  if (answered) {
    // The order of several results comes from the rules even when the service wrote the rating.
    if (rules.contains("ranking")) answered->first["ranking"] = rules["ranking"];
    return with_provider(std::move(answered->first), m_settings.model, answered->second);
  }
  return with_provider(std::move(rules), "rules", 0);
}

// The rules are listed in every case, since they also stand in for a failing service. They are the
// default only when no service is configured, so exactly one entry is marked.
Result<Json> Analyzer::models() const {
  Json list = Json::array();
  Json rules = Json::object();
  rules["name"] = "rules";
  rules["provider"] = "rules";
  rules["default"] = !m_settings.service_configured();
  list.push_back(rules);
  if (m_settings.service_configured()) {
    Json model = Json::object();
    model["name"] = m_settings.model;
    model["provider"] = "service";
    model["default"] = true;
    list.push_back(model);
  }
  Json data = Json::object();
  data["models"] = list;
  return with_provider(std::move(data), m_settings.service_configured() ? m_settings.model : "rules", 0);
}

Result<Json> Analyzer::upload(std::string_view file_name, std::string_view content) const {
  // Drops any folder part with either kind of separator: "C:\EAs\Foo.mq5" becomes "Foo.mq5". A
  // name that ends in a separator becomes empty and is refused below.
  std::string name(file_name.substr(
      file_name.find_last_of("/\\") == std::string_view::npos ? 0 : file_name.find_last_of("/\\") + 1));
  name = valid_utf8(name);
  if (name.empty()) return std::unexpected(bad("the upload has no file name"));
  if (content.empty()) return std::unexpected(bad("the file " + name + " is empty"));
  // Checked on the raw bytes, before any decoding makes a second copy of the content.
  if (content.size() > m_settings.max_request_bytes) {
    return std::unexpected(
        Error{413, "the file is larger than " + std::to_string(m_settings.max_request_bytes) + " bytes"});
  }
  // Only the extension is compared in lower case; the stem is cut from the name as sent.
  // "Foo.V2.MQ5" gives the extension ".mq5" and the stem "Foo.V2".
  std::string lowered = lower_ascii(name);
  auto dot = lowered.rfind('.');
  std::string ext = dot == std::string::npos ? "" : lowered.substr(dot);
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  Json data = Json::object();
  data["file_name"] = name;
  if (ext == ".set") {
    // Each line becomes a record and each record a reply object: millions of one-line inputs
    // held a worker for seconds and hundreds of MiB. The bound is that of analyze-set.
    std::string text = decode_text(content);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) > max_set_lines) {
      return std::unexpected(Error{413, "the .set file has more than " + std::to_string(max_set_lines) + " lines"});
    }
    auto parsed = tester_files::parse_set_file(text);
    if (!parsed) return std::unexpected(bad("the .set file cannot be read: " + parsed.error()));
    // A second bound besides the lines: a file well below the line limit may still hold more
    // inputs than the other endpoints accept as parameters.
    if (parsed->typed_parameters.size() > max_parameters) {
      return std::unexpected(Error{413, "the .set file has more than " + std::to_string(max_parameters) + " inputs"});
    }
    Json j = tester_files::to_json(*parsed);
    data["kind"] = "set";
    // The reader gives "Unknown" when it finds no name in the content; the file's own name is the
    // better guess then.
    data["ea_name"] = parsed->ea_name == "Unknown" ? stem : parsed->ea_name;
    // The same four members are copied for .set and source files, so clients read one shape for
    // both.
    for (const char* k : {"parameters", "typed_parameters", "total_count", "groups"}) data[k] = j[k];
  } else if (ext == ".mq5" || ext == ".mq4" || ext == ".mqh") {
    std::string text = decode_text(content);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) > max_set_lines) {
      return std::unexpected(Error{413, "the source file has more than " + std::to_string(max_set_lines) + " lines"});
    }
    // pattern_limits from the settings are handed to the reader, and its error is passed on with
    // 422: the type of the file is supported, but its content could not be processed.
    auto read = source_inputs(text, m_settings.pattern_limits);
    if (!read) return std::unexpected(Error{422, "the file " + name + " cannot be read: " + read.error()});
    Json& j = *read;
    data["kind"] = "source";
    data["ea_name"] = stem;
    for (const char* k : {"parameters", "typed_parameters", "total_count", "groups"}) data[k] = j[k];
  } else if (ext == ".ex5" || ext == ".ex4") {
    // The content isn't read at all. The reply carries the same members as for readable files,
    // only empty, and a message that sends the user to the program's own extraction through MT5.
    data["kind"] = "compiled";
    data["ea_name"] = stem;
    data["parameters"] = Json::object();
    data["typed_parameters"] = Json::array();
    data["total_count"] = 0;
    data["groups"] = Json::array();
    data["message"] = "编译后的文件不含可读取的参数，请在程序中通过MT5提取参数";
  } else {
    return std::unexpected(bad("unsupported file type: expected .set, .mq5, .mq4, .mqh, .ex5 or .ex4"));
  }
  // An upload is never sent to the service, so the provider is always the rules.
  return with_provider(std::move(data), "rules", 0);
}

Result<Json> Analyzer::analyze_set(const Json& body) const {
  if (auto ok = require_object(body); !ok) return std::unexpected(ok.error());
  auto name = opt_text(body, "ea_name", 1000);
  if (!name) return std::unexpected(name.error());
  auto parameters = opt_parameters(body, "parameters");
  if (!parameters) return std::unexpected(parameters.error());
  auto comments = opt_comments(body, "parameter_comments");
  if (!comments) return std::unexpected(comments.error());

  Sources src;
  src.ea_name = ea_name_of(*name, "Unknown EA");
  // The rules get the full set of inputs; the question below carries at most 300 of them.
  src.inputs = inputs_from_parameters(*parameters, *comments);
  StrategyAnalysis rules = infer_strategy(src);

  Json facts = Json::object();  // what the reply carries whoever analysed
  Json types = Json::object();
  for (const auto& in : src.inputs) types[in.name] = in.param_type;
  facts["parameter_types"] = types;
  facts["ea_name"] = src.ea_name;
  facts["typed_parameters"] = inputs_json(src.inputs);

  Json question = Json::object();
  question["ea_name"] = src.ea_name;
  question["parameters"] = limited(*parameters, 300);
  question["parameter_comments"] = limited(*comments, 300);
  question["rules_analysis"] = rules_context(rules);
  auto answered = detail::Asker{m_service.get()}(
      "/ea/analyze-set",
      prompt("Identify the trading strategy of an EA from its input names, values and comments.", analysis_schema),
      question, std::nullopt, 1500, checked_analysis);
  // Both branches give the same kind of analysis object, so the steps after it needn't know who
  // answered. The move takes only the first half of the pair; the token count is read from the
  // second further down.
  Json data = answered ? std::move(answered->first) : to_json(rules);
  // Laid over the analysis last, so a fact replaces a member of the same name.
  for (auto it = facts.begin(); it != facts.end(); ++it) data[it.key()] = *it;
  if (answered) return with_provider(std::move(data), m_settings.model, answered->second);
  return with_provider(std::move(data), "rules", 0);
}

Result<Json> Analyzer::analyze_trades(const Json& body) const {
  if (auto ok = require_object(body); !ok) return std::unexpected(ok.error());
  // Read as a view: the log may be as large as the whole request, and the body outlives this call.
  auto log = opt_text_view(body, "trade_log", m_settings.max_request_bytes);
  if (!log) return std::unexpected(log.error());
  // Missing, null and empty all get the same answer, since this endpoint has nothing else to work
  // on.
  if (!*log || (*log)->empty()) return std::unexpected(bad("trade_log is required"));
  auto name = opt_text(body, "ea_name", 1000);
  if (!name) return std::unexpected(name.error());

  Sources src;
  src.ea_name = ea_name_of(*name, "Unknown EA");
  auto trades = read_trade_log(**log);
  if (!trades) return std::unexpected(Error{413, "trade_log: " + trades.error()});
  src.trades = std::move(*trades);
  // Kept apart from the trades themselves: a log in which no trades were recognised still counts
  // as given, and its statistics are null.
  src.trade_log_given = true;
  StrategyAnalysis rules = infer_strategy(src);
  Json stats = src.trades ? to_json(*src.trades) : Json(nullptr);

  Json question = Json::object();
  question["ea_name"] = src.ea_name;
  question["trade_statistics"] = stats;
  // The statistics describe the whole log, while the excerpt shows its beginning, so the question
  // stays small for a long log.
  question["trade_log_excerpt"] = excerpt(**log);
  question["rules_analysis"] = rules_context(rules);
  auto answered = detail::Asker{m_service.get()}(
      "/ea/analyze-trades",
      prompt("Infer the trading strategy behind a trade log (statistics of the whole log and its first lines).",
             analysis_schema),
      question, std::nullopt, 1500, checked_analysis);
  Json data = answered ? std::move(answered->first) : to_json(rules);
  // Written after the analysis, so the figures in the reply are the computed ones.
  data["trade_statistics"] = stats;
  if (answered) return with_provider(std::move(data), m_settings.model, answered->second);
  return with_provider(std::move(data), "rules", 0);
}

namespace {

// The checked content of a body with several sources. `sources` feeds the rules; the other members
// keep what the question and the reply need in the form it was sent.
struct Gathered {
  Sources sources;
  // The data URL as received, for the service. What was read out of it is in sources.image, and
  // gather sets both or neither.
  std::optional<std::string> image_url;
  std::string mode;
  Json parameters = Json::object();
  Json comments = Json::object();
  std::string_view trade_log;  // into the body, which outlives this
};

// Shared by analyze_strategy, replicate and analyze_image. It checks the whole body, reads the log
// and the image, and fails unless at least one source is there. with_mode decides whether
// workflow_mode is read; without it the member is ignored, even a wrong one.
std::expected<Gathered, Error> gather(const Json& body, const Settings& settings, bool with_mode) {
  if (auto ok = require_object(body); !ok) return std::unexpected(ok.error());
  Gathered g;
  auto name = opt_text(body, "ea_name", 1000);
  if (!name) return std::unexpected(name.error());
  auto parameters = opt_parameters(body, "parameters");
  if (!parameters) return std::unexpected(parameters.error());
  auto comments = opt_comments(body, "parameter_comments");
  if (!comments) return std::unexpected(comments.error());
  auto log = opt_text_view(body, "trade_log", settings.max_request_bytes);
  if (!log) return std::unexpected(log.error());
  if (!absent(body, "image_base64")) {
    if (!body["image_base64"].is_string()) return std::unexpected(bad("image_base64 must be a text (a data URL)"));
    const auto& url = body["image_base64"].get_ref<const std::string&>();
    // Measures the text of the data URL. Base64 takes four characters for three bytes, so the
    // picture itself may be about three quarters of the limit.
    if (url.size() > settings.max_image_bytes) {
      return std::unexpected(Error{
          413, "image_base64 is larger than the limit of " + std::to_string(settings.max_image_bytes) + " bytes"});
    }
    std::string error;
    auto image = read_data_url(url, error);
    if (!image) return std::unexpected(bad(error));
    g.sources.image = *image;
    g.image_url = url;
  }
  if (with_mode) {
    auto mode = opt_text(body, "workflow_mode", 100);
    if (!mode) return std::unexpected(mode.error());
    g.mode = mode->value_or("comprehensive");
    static const std::vector<std::string> modes{"optimize", "reverse", "visual", "comprehensive"};
    // Modes are compared exactly, in lower case; a missing or null mode has become "comprehensive"
    // by then.
    if (std::find(modes.begin(), modes.end(), g.mode) == modes.end()) {
      return std::unexpected(bad("workflow_mode must be optimize, reverse, visual or comprehensive"));
    }
  } else {
    g.mode = "comprehensive";
  }
  g.sources.ea_name = ea_name_of(*name, "Unknown EA");
  g.sources.inputs = inputs_from_parameters(*parameters, *comments);
  g.parameters = *parameters;
  g.comments = *comments;
  // An empty log counts as not sent here, because other sources may be present; analyze_trades
  // refuses it.
  if (*log && !(*log)->empty()) {
    g.trade_log = **log;
    g.sources.trade_log_given = true;
    auto trades = read_trade_log(g.trade_log);
    if (!trades) return std::unexpected(Error{413, "trade_log: " + trades.error()});
    g.sources.trades = std::move(*trades);
  }
  // An ea_name alone is no source. A log without recognised trades is enough to pass, because the
  // flag is tested and not the trades.
  if (g.sources.inputs.empty() && !g.sources.trade_log_given && !g.sources.image) {
    return std::unexpected(bad("nothing to analyse: send parameters, trade_log or image_base64"));
  }
  return g;
}

// Tells the client what the analysis rests on. A log is listed whenever one was sent, even if no
// trades were found in it.
Json sources_list(const Gathered& g) {
  Json list = Json::array();
  if (!g.sources.inputs.empty()) list.push_back("parameters");
  if (g.sources.trade_log_given) list.push_back("trade_log");
  if (g.sources.image) list.push_back("image");
  return list;
}

// The question of analyze_strategy and replicate. Members appear only for sources that were sent,
// so the service isn't led to reason about empty ones.
Json replication_question(const Gathered& g, const StrategyAnalysis& rules) {
  Json q = Json::object();
  q["ea_name"] = g.sources.ea_name;
  q["workflow_mode"] = g.mode;
  if (!g.parameters.empty()) q["parameters"] = limited(g.parameters, 300);
  if (!g.comments.empty()) q["parameter_comments"] = limited(g.comments, 300);
  if (g.sources.trade_log_given) {
    q["trade_statistics"] = g.sources.trades ? to_json(*g.sources.trades) : Json(nullptr);
    q["trade_log_excerpt"] = excerpt(g.trade_log);
  }
  // Only a note that there is a picture; the picture goes to the service as a separate argument,
  // from image_url.
  if (g.sources.image) q["image"] = "attached chart screenshot";
  q["rules_analysis"] = rules_context(rules);
  return q;
}

}  // namespace

Result<Json> Analyzer::analyze_strategy(const Json& body) const {
  auto g = gather(body, m_settings, false);
  if (!g) return std::unexpected(g.error());
  StrategyAnalysis rules = infer_strategy(g->sources);
  auto answered = detail::Asker{m_service.get()}(
      "/ea/analyze-strategy",
      prompt("Identify the trading strategy from every source given: the EA's inputs, trade statistics and a chart "
             "screenshot.",
             analysis_schema),
      replication_question(*g, rules), g->image_url, 1500, checked_analysis);
  Json data = answered ? std::move(answered->first) : to_json(rules);
  // From here on the reply gets what was gathered and computed, whether the service or the rules
  // gave the analysis.
  data["sources"] = sources_list(*g);
  if (g->sources.trade_log_given)
    data["trade_statistics"] = g->sources.trades ? to_json(*g->sources.trades) : Json(nullptr);
  if (g->sources.image) data["image"] = to_json(*g->sources.image);
  if (answered) return with_provider(std::move(data), m_settings.model, answered->second);
  return with_provider(std::move(data), "rules", 0);
}

// Like analyze_strategy, with a Markdown report and the inputs added, so that the reply can be
// handed to generate_mql5 as its strategy_result.
Result<Json> Analyzer::replicate(const Json& body) const {
  auto g = gather(body, m_settings, true);
  if (!g) return std::unexpected(g.error());
  StrategyAnalysis rules = infer_strategy(g->sources);

  auto answered = detail::Asker{m_service.get()}(
      "/ea/replicate",
      prompt("Reverse-engineer the trading strategy from every source given (the EA's inputs, trade statistics, a "
             "chart screenshot) so that it can be rebuilt, and write a full Markdown report: strategy, entry and exit "
             "rules, money management, key inputs, risks and optimisation advice.",
             "{\"analysis_result\": " + std::string(analysis_schema) + ", \"markdown_report\": Markdown text}"),
      replication_question(*g, rules), g->image_url, 3000, [](const Json& a) -> std::optional<Json> {
        if (!a.is_object()) return std::nullopt;
        // The nested analysis goes through the same check as in the other endpoints. Both parts
        // must be usable: a good analysis without a report is dropped in favour of the rules.
        auto analysis = checked_analysis(a.value("analysis_result", Json()));
        auto report = clean_text(a.value("markdown_report", Json()), 100000);
        if (!analysis || !report) return std::nullopt;
        Json out = Json::object();
        out["analysis_result"] = *analysis;
        out["markdown_report"] = *report;
        return out;
      });
  Json data = Json::object();
  if (answered) {
    data = std::move(answered->first);
  } else {
    // The rules fill the same two members as the service would, so the shape of the reply doesn't
    // depend on who answered.
    data["analysis_result"] = to_json(rules);
    data["markdown_report"] = markdown_report(g->sources, rules, g->mode);
  }
  data["workflow_mode"] = g->mode;
  data["sources"] = sources_list(*g);
  data["ea_name"] = g->sources.ea_name;
  data["parameters"] = g->parameters;
  data["typed_parameters"] = inputs_json(g->sources.inputs);
  if (g->sources.trade_log_given)
    data["trade_statistics"] = g->sources.trades ? to_json(*g->sources.trades) : Json(nullptr);
  if (g->sources.image) data["image"] = to_json(*g->sources.image);
  if (answered) return with_provider(std::move(data), m_settings.model, answered->second);
  return with_provider(std::move(data), "rules", 0);
}

Result<Json> Analyzer::analyze_image(const Json& body) const {
  if (auto ok = require_object(body); !ok) return std::unexpected(ok.error());
  if (absent(body, "image_base64")) return std::unexpected(bad("image_base64 is required"));
  // A body with just the image and the name, so gather neither checks nor uses parameters or a
  // trade log that were sent along.
  Json only = Json::object();
  only["image_base64"] = body["image_base64"];
  if (body.contains("ea_name")) only["ea_name"] = body["ea_name"];
  auto g = gather(only, m_settings, false);
  if (!g) return std::unexpected(g.error());
  StrategyAnalysis rules = infer_strategy(g->sources);
  Json question = Json::object();
  question["ea_name"] = g->sources.ea_name;
  question["image"] = "attached chart screenshot";
  auto answered = detail::Asker{m_service.get()}(
      "/ea/analyze-image",
      prompt("Identify the trading strategy shown on the chart screenshot (indicators, entries and exits drawn).",
             analysis_schema),
      question, g->image_url, 1500, checked_analysis);
  Json data = answered ? std::move(answered->first) : to_json(rules);
  // The image is certain to be set: a missing one was refused at the start, and gather fails on
  // one it can't read.
  data["image"] = to_json(*g->sources.image);
  if (answered) return with_provider(std::move(data), m_settings.model, answered->second);
  return with_provider(std::move(data), "rules", 0);
}

Result<Json> Analyzer::generate_mql5(const Json& body) const {
  if (auto ok = require_object(body); !ok) return std::unexpected(ok.error());
  if (absent(body, "strategy_result")) return std::unexpected(bad("strategy_result is required"));
  const Json& result = body["strategy_result"];
  if (!result.is_object()) return std::unexpected(bad("strategy_result must be an object"));
  auto name = opt_text(body, "ea_name", 1000);
  if (!name) return std::unexpected(name.error());

  // Takes the reply of replicate, with the analysis nested, or that of the other endpoints, where
  // the fields lie directly in the object. It refers into the body without a copy.
  const Json& analysis =
      result.contains("analysis_result") && result["analysis_result"].is_object() ? result["analysis_result"] : result;
  auto text_of = [&](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::optional<Kind> kind;
  // The first member that names a known kind decides, from the plain id to the free description.
  // With "strategy_kind" missing, the type text is tried next.
  for (const char* k : {"strategy_kind", "strategy_type", "strategy_description"}) {
    if (!kind) kind = kind_from_text(text_of(analysis, k));
  }
  double confidence = 0;
  if (auto it = analysis.find("confidence"); it != analysis.end() && it->is_number()) {
    // Out-of-range numbers are pulled in, so 85 becomes 1. NaN passes through clamp unchanged,
    // hence the test after it.
    confidence = std::clamp(it->get<double>(), 0.0, 1.0);
    if (!std::isfinite(confidence)) confidence = 0;
  }
  std::vector<Input> inputs;
  // The typed list is preferred because it carries the types of the inputs. Only when it yields
  // nothing are they derived from the plain names, values and comments.
  if (result.contains("typed_parameters") && result["typed_parameters"].is_array()) {
    inputs = inputs_from_typed(result["typed_parameters"]);
  }
  if (inputs.empty() && result.contains("parameters") && result["parameters"].is_object()) {
    Json comments = result.contains("parameter_comments") ? result["parameter_comments"] : Json::object();
    inputs = inputs_from_parameters(result["parameters"], comments);
  }
  // The request's own name comes first, then the one in the strategy result, then a fixed one. The
  // empty fallback is what shows that the first was missing or blank.
  std::string ea = ea_name_of(*name, "");
  if (ea.empty())
    ea = ea_name_of(text_of(result, "ea_name").empty() ? std::nullopt : std::optional(text_of(result, "ea_name")),
                    "ReplicatedEA");
  // The other endpoints put "Unknown EA" in place of a missing name. When their reply is sent
  // here, that placeholder must not become the name of the program and its file.
  if (ea == "Unknown EA" || ea == "Unknown") ea = "ReplicatedEA";

  // Built before the service is asked, since it serves twice: as the reference in the question and
  // as the answer if the service fails. The qualifier is needed because the plain name would find
  // this method.
  std::string code = detail::generate_mql5(ea, kind.value_or(Kind::unclassified), inputs,
                                           text_of(analysis, "strategy_description"), confidence);
  Json question = Json::object();
  question["ea_name"] = ea;
  Json strategy = Json::object();
  for (const char* k :
       {"strategy_type", "confidence", "strategy_description", "risk_characteristics", "optimization_suggestions"}) {
    // Copies only the fields of an analysis; a report, statistics or image data in the strategy
    // result stay out of the question.
    if (analysis.contains(k)) strategy[k] = analysis[k];
  }
  question["strategy"] = strategy;
  question["inputs"] = inputs_json(inputs);
  question["reference_code"] = code;
  auto answered = detail::Asker{m_service.get()}(
      "/ea/generate-mql5",
      prompt("Write a complete, compilable MQL5 expert advisor that replicates the strategy. Declare the EA's inputs "
             "with the same names and MQL5 types so its .set files still apply, and implement OnInit, OnDeinit and "
             "OnTick with CTrade. reference_code is a working baseline you may improve.",
             "{\"mql5_code\": the whole .mq5 source text}"),
      question, std::nullopt, 6000, checked_code);
  Json data = Json::object();
  data["mql5_code"] = answered ? answered->first : code;
  data["file_name"] = ea + ".mq5";
  // Taken from the request's analysis, also when the service wrote the code. An unrecognised
  // strategy is reported as unclassified.
  data["strategy_kind"] = kind_id(kind.value_or(Kind::unclassified));
  if (answered) return with_provider(std::move(data), m_settings.model, answered->second);
  return with_provider(std::move(data), "rules", 0);
}

}  // namespace quorvex::cloud::analysis
