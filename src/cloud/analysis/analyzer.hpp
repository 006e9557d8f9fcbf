// Strategy analysis behind the server's /ai/*, /ea/* and /backtests/analyze endpoints: asks a
// configured OpenAI-compatible chat completions service and checks its answer, or falls back
// to a deterministic analysis of its own (parameter suggestions, strategy classification,
// Markdown report, MQL5 expert).
//
// Settings (each option also read from its environment variable):
//   --ai-base-url URL     QUORVEX_CLOUD_AI_BASE_URL   service root; requests go to URL/chat/completions.
//                                                     Empty (default): the rules analysis only.
//   --ai-key KEY          QUORVEX_CLOUD_AI_KEY        bearer key of the service; optional for local
//                                                     services. Prefer the variable: a command line
//                                                     is visible to other users. Never logged.
//   --ai-model NAME       QUORVEX_CLOUD_AI_MODEL      model to ask; required with a base URL. Replies
//                                                     name it in data.provider.
//   --ai-timeout SECONDS  QUORVEX_CLOUD_AI_TIMEOUT    whole-request limit of one service call, 1-25
//                                                     (default 20), so a reply stays inside the
//                                                     pages' 30 s.
//   --ai-max-body BYTES   QUORVEX_CLOUD_AI_MAX_BODY   request body limit of the analysis endpoints
//                                                     (default 8 MiB; the HTTP layer enforces it).
//   --ai-max-image BYTES  QUORVEX_CLOUD_AI_MAX_IMAGE  longest screenshot data URL (default 6 MiB,
//                                                     at most the body limit); longer answers 413.
//
// Every method is blocking (up to the timeout when a service is configured) and thread-safe:
// run it off the network event loop. On success it returns the envelope's `data`, which always
// carries `provider` ("rules", or the model's name when the service's answer was used) and
// `tokens` (the service's token count for this request, 0 for the rules), for the usage
// counters. An Error carries the HTTP status and the envelope's `detail`.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/regex.hpp"

namespace quorvex::cloud::analysis {

using Json = quorvex::json;

struct Settings {
  std::string base_url;  // empty: no service, rules only
  std::string api_key;   // secret: never logged or shown
  std::string model;
  std::chrono::seconds timeout{20};
  std::size_t max_request_bytes = 8u << 20;
  std::size_t max_image_bytes = 6u << 20;
  // Bounds of every pattern search in uploaded text; a search that reaches them answers 422.
  RegexLimits pattern_limits;

  bool service_configured() const { return !base_url.empty(); }
};

inline constexpr std::chrono::seconds max_timeout{25};

// Reads the variables named above; unset or empty ones keep the defaults. Errors name the
// variable (never its value when it is the key): a bad number, a timeout outside 1-25, a base
// URL that is not http(s), a base URL without a model.
std::expected<Settings, std::string> settings_from_env(
    const std::function<const char*(const char*)>& get_env = nullptr);

// The same checks for settings assembled from command-line options.
std::expected<void, std::string> validate(const Settings& settings);

// One line for the start-up log: service address and model, or "rules only"; no key.
std::string describe(const Settings& settings);

struct Error {
  int status = 400;    // 400 bad body, 413 too large, 422 text past the reading limits
  std::string detail;  // the envelope's detail
};

template <class T>
using Result = std::expected<T, Error>;

// What a JSON text read by the analysis may keep. Past a bound the parse stops (nothing more
// is built) and the request is answered 413; deeper nesting 400.
struct JsonLimits {
  std::size_t max_values = 200'000;  // every value, objects and arrays included
  std::size_t max_members = 10'000;  // members of one object
  std::size_t max_depth = 64;
};

// Any JSON text within the limits; Error 400 ("not valid JSON", too deep) or 413.
Result<Json> parse_json_bounded(std::string_view text, const JsonLimits& limits = {});

// A request body of the analysis endpoints: a JSON object, white space alone counting as {}.
// Errors with the general body reader's texts ("request body is not valid JSON", "request body
// is nested too deeply", "request body must be a JSON object"), 413 "request body: ...".
Result<Json> parse_body(std::string_view text, const JsonLimits& limits = {});

namespace detail {
class Service;
}

class Analyzer {
 public:
  explicit Analyzer(Settings settings);
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  const Settings& settings() const { return m_settings; }

  // POST /ai/optimize. Body: current_parameters {name: value}, param_ranges {name: {min, max,
  // step} or [values]}, backtest_results [{profit, drawdown, win_rate, total_trades}],
  // strategy_type (text, the EA name). Data: suggested_parameters {name: text inside its
  // range; every current parameter included}, analysis (text), confidence (0-1), and from the
  // rules changes [{name, from, to, reason}]; provider, tokens.
  Result<Json> optimize(const Json& body) const;

  // POST /ai/analyze. Body: backtest_results (as above, optional), parameters, param_ranges,
  // strategy_type, question (text, optional). Data: analysis (text), summary {count, best_profit,
  // mean_profit, mean_drawdown, mean_win_rate, profitable_share}, suggestions [text], provider, tokens.
  Result<Json> analyze(const Json& body) const;

  // POST /backtests/analyze. Body: one result {profit, max_drawdown|drawdown, win_rate,
  // total_trades, profit_factor, sharpe_ratio, ...} or results [...]. Data: rating
  // ("excellent"|"good"|"fair"|"poor"), score (0-100), strengths [text], weaknesses [text],
  // analysis (text), provider, tokens.
  Result<Json> analyze_backtest(const Json& body) const;

  // GET /ai/models. Data: models [{name, provider: "rules"|"service", default: bool}], provider, tokens.
  Result<Json> models() const;

  // POST /ea/upload (multipart field `file`). A .set file or MQL source (.mq5/.mq4) yields its
  // inputs; a compiled file (.ex5/.ex4) is recognised but has none to read. Data: file_name,
  // kind ("set"|"source"|"compiled"), ea_name, parameters {name: text}, typed_parameters
  // [{name, value, param_type, comment, group}], total_count, provider, tokens. 422 when a
  // line of source is past the pattern limits; 413 for a .set file of more than 100000 lines
  // or 5000 inputs.
  Result<Json> upload(std::string_view file_name, std::string_view content) const;

  // POST /ea/analyze-set. Body: ea_name, parameters {name: text}, parameter_comments {name: text}
  // (optional). Data: the strategy analysis: strategy_type (a label such as "趋势跟踪"),
  // strategy_kind ("trend_following", "mean_reversion", "breakout", "grid", "martingale",
  // "scalping", "hedging", "unclassified"), confidence (0-1), strategy_description,
  // risk_characteristics [text], optimization_suggestions [text]; from the rules also
  // suggested_ranges {name: {min, max, step}} and evidence [text]; always parameter_types
  // {name: param_type}, typed_parameters, ea_name, provider, tokens.
  Result<Json> analyze_set(const Json& body) const;

  // POST /ea/analyze-trades. Body: trade_log (CSV, HTML or JSON text), ea_name (optional).
  // Data: the strategy analysis fields, trade_statistics {trades, wins, losses, win_rate,
  // net_profit, profit_factor, average_win, average_loss, average_holding_minutes, symbols,
  // buy_share, max_open_together} (null when no trade could be read), provider, tokens.
  Result<Json> analyze_trades(const Json& body) const;

  // POST /ea/analyze-strategy: every source of the replication page together (the
  // /ea/replicate body without workflow_mode). Data: the strategy analysis fields, sources,
  // trade_statistics and image when given, provider, tokens.
  Result<Json> analyze_strategy(const Json& body) const;

  // POST /ea/replicate. Body: ea_name, parameters (optional), parameter_comments (optional),
  // trade_log (optional), image_base64 (data URL, optional), workflow_mode ("optimize",
  // "reverse", "visual", "comprehensive"; default "comprehensive"). Data: analysis_result
  // (the strategy analysis), markdown_report (Markdown), workflow_mode, sources ["parameters",
  // "trade_log", "image"], ea_name, parameters, typed_parameters (so generate_mql5 can declare
  // the EA's inputs), trade_statistics and image when given, provider, tokens. 400 when no
  // source is given; 413 for a screenshot over the limit.
  Result<Json> replicate(const Json& body) const;

  // POST /ea/analyze-image. Body: image_base64 (data URL), ea_name (optional). Data: the
  // strategy analysis fields, image {media_type, bytes, width, height (when readable)}, provider, tokens.
  Result<Json> analyze_image(const Json& body) const;

  // POST /ea/generate-mql5. Body: strategy_result (a replicate reply's data or a strategy
  // analysis), ea_name (optional, default "ReplicatedEA"). Data: mql5_code (MQL5 source),
  // file_name (ea_name + ".mq5"), strategy_kind (the kind the rules code was built for),
  // provider, tokens.
  Result<Json> generate_mql5(const Json& body) const;

 private:
  Settings m_settings;
  std::unique_ptr<detail::Service> m_service;  // null without a base URL
};

}  // namespace quorvex::cloud::analysis
