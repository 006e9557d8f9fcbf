// The analysis endpoints around the analysis library: status, envelope, usage counters and
// notifications live here.
#include <algorithm>

#include "cloud/analysis/analyzer.hpp"
#include "cloud/api/services.hpp"
#include "cloud/http/multipart.hpp"

namespace quorvex::cloud {

using http::ApiError;
using http::json;
using http::ok;

namespace {
using Method = analysis::Result<json> (analysis::Analyzer::*)(const json&) const;
// One row per endpoint. The path serves both to register the route and to find the row again when
// a request arrives, so a new analysis with the same signature needs only a new row.
struct AnalysisRoute {
  const char* path;
  Method method;
  const char* notification;  // ai_analysis or ai_suggestion
  const char* what;
};
const AnalysisRoute analysis_routes[] = {
    {"/api/v1/ai/optimize", &analysis::Analyzer::optimize, "ai_suggestion", "parameter suggestions"},
    {"/api/v1/ai/analyze", &analysis::Analyzer::analyze, "ai_analysis", "analysis"},
    {"/api/v1/backtests/analyze", &analysis::Analyzer::analyze_backtest, "ai_analysis", "backtest analysis"},
    {"/api/v1/ea/analyze-set", &analysis::Analyzer::analyze_set, "ai_analysis", "parameter file analysis"},
    {"/api/v1/ea/analyze-trades", &analysis::Analyzer::analyze_trades, "ai_analysis", "trade log analysis"},
    {"/api/v1/ea/analyze-strategy", &analysis::Analyzer::analyze_strategy, "ai_analysis", "strategy analysis"},
    {"/api/v1/ea/replicate", &analysis::Analyzer::replicate, "ai_analysis", "replication"},
    {"/api/v1/ea/analyze-image", &analysis::Analyzer::analyze_image, "ai_analysis", "screenshot analysis"},
    {"/api/v1/ea/generate-mql5", &analysis::Analyzer::generate_mql5, "ai_analysis", "MQL5 generation"},
};

// Shared by every row of the table. A failure in the lookup, the parsing or the analysis throws
// before the usage query, so only analyses that succeeded are counted and notified.
http::Response analysis_call(Services& s, Context& ctx) {
  auto route = std::find_if(std::begin(analysis_routes), std::end(analysis_routes),
                            [&](const AnalysisRoute& r) { return ctx.path == r.path; });
  // Must come before the row is used, since the end iterator points at no row.
  if (route == std::end(analysis_routes)) throw ApiError{404, "no such endpoint: " + ctx.path};
  // Parsed with a bound on what is kept: these bodies are large by design (trade logs,
  // screenshots), so the general reader's full tree of an 8 MiB body is not built.
  auto parsed = analysis::parse_body(ctx.request.body);
  if (!parsed) throw ApiError{parsed.error().status, parsed.error().detail};
  const json& body = *parsed;
  // The inner parentheses are needed because a call binds tighter than `.*`.
  auto result = (s.analyzer().*(route->method))(body);
  if (!result) throw ApiError{result.error().status, result.error().detail};
  json data = std::move(*result);
  // A missing or non-integer count becomes 0, and the call itself is still counted. `contains` is
  // asked first because operator[] on a non-const json object would add the missing key to the
  // reply.
  std::int64_t tokens =
      data.contains("tokens") && data["tokens"].is_number_integer() ? data["tokens"].get<std::int64_t>() : 0;
  // The first call inserts the user's row and later ones add to it, which is why tokens is bound
  // twice. Calls of 300 and then 200 tokens leave calls = 2 and tokens = 500.
  s.query(
      "INSERT INTO ai_usage (user_id, calls, tokens) VALUES (?, 1, ?) "
      "ON CONFLICT (user_id) DO UPDATE SET calls = ai_usage.calls + 1, tokens = ai_usage.tokens + ?",
      {ctx.user_id, tokens, tokens});
  std::string provider = data.value("provider", std::string("rules"));
  // Cuts the 7 characters of "/api/v1", so "/api/v1/ai/optimize" is reported as "/ai/optimize".
  // Paths in the table must therefore keep that prefix.
  json note{{"provider", provider}, {"endpoint", ctx.path.substr(7)}};
  // A task_id that is not an integer is left out of the note rather than refused.
  if (body.contains("task_id") && body["task_id"].is_number_integer()) note["task_id"] = body["task_id"];
  s.notify(ctx.user_id, route->notification, std::move(note), std::string(route->what) + " ready (" + provider + ")");
  // Moved only now, as the token count and the provider are read from data above.
  return ok(std::move(data));
}

// Listing the models adds nothing to ai_usage and sends no notification.
http::Response ai_models(Services& s, Context&) {
  auto result = s.analyzer().models();
  if (!result) throw ApiError{result.error().status, result.error().detail};
  return ok(std::move(*result));
}

http::Response upload_ea(Services& s, Context& ctx) {
  // The content-type header goes along because it carries the multipart boundary. The upload must
  // be in the form field named "file"; if the part cannot be found, the finder's own text is
  // returned with status 400.
  auto part = http::find_multipart_file(ctx.request.header("content-type"), ctx.request.body, "file");
  if (!part) throw ApiError{400, part.error()};
  auto result = s.analyzer().upload(part->file_name, part->content);
  if (!result) throw ApiError{result.error().status, result.error().detail};
  return ok(std::move(*result), "uploaded");
}

}  // namespace

void add_analysis_routes(Router& r, Services& s) {
  // Used for the POST routes, whose bodies may reach the configured analysis bound. The models
  // route takes the default options instead.
  const http::RouteOptions long_work{.body_limit = s.config.analysis.max_request_bytes, .analysis = true};
  for (const auto& a : analysis_routes) r.add("POST", a.path, route(s, analysis_call), long_work);
  r.add("POST", "/api/v1/ea/upload", route(s, upload_ea), long_work);
  r.add("GET", "/api/v1/ai/models", route(s, ai_models));
}

}  // namespace quorvex::cloud
