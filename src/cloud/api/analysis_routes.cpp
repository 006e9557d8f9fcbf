// Routes of the analysis endpoints and the update endpoint, around the analysis and update
// libraries: status, envelope, usage counters and notifications live here.
#include <algorithm>

#include "cloud/api/app.hpp"
#include "cloud/http/multipart.hpp"

#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
#include "cloud/analysis/analyzer.hpp"
#endif
#ifdef QUORVEX_CLOUD_HAVE_UPDATES
#include "cloud/updates/updates.hpp"
#endif

namespace quorvex::cloud {

using http::ApiError;
using http::json;
using http::ok;

namespace {
// Shared by the 503 replies of the three analysis handlers. With analysis built in nothing refers
// to it, hence maybe_unused to keep the compiler quiet.
[[maybe_unused]] constexpr const char* analysis_unavailable = "the analysis service is not available in this build";
}

#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
namespace {
using Method = analysis::Result<json> (analysis::Analyzer::*)(const json&) const;
// Ties a request path to the analyzer method that serves it and to the wording of the notification
// sent afterwards.
struct AnalysisRoute {
  const char* path;
  // A pointer to a const member function, so every method in the table must take the parsed body
  // and return a json result.
  Method method;
  const char* notification;  // ai_analysis or ai_suggestion
  const char* what;
};
// Paths are compared whole and as written, so a row answers exactly one path and the order of rows
// does not matter.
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

}  // namespace
#endif

// Finds the row for the path, runs its method on the parsed body, then records usage and notifies
// the user. Steps that fail throw and end the request there. A build without the analysis library
// answers 503 whatever the body holds.
http::Response App::analysis_call(Context& ctx) {
#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
  auto route = std::find_if(std::begin(analysis_routes), std::end(analysis_routes),
                            [&](const AnalysisRoute& r) { return ctx.path == r.path; });
  if (route == std::end(analysis_routes)) throw ApiError{404, "no such endpoint: " + ctx.path};
  // Parsed with a bound on what is kept: these bodies are large by design (trade logs,
  // screenshots), so the general reader's full tree of an 8 MiB body is not built.
  auto parsed = analysis::parse_body(ctx.request.body);
  // The parser picks the status as well as the text, so different faults in a body can be answered
  // with different codes.
  if (!parsed) throw ApiError{parsed.error().status, parsed.error().detail};
  const json& body = *parsed;
  // m_analyzer is dereferenced before the member pointer is applied, and the outer parentheses
  // make the call apply to the selected method.
  auto result = ((*m_analyzer).*(route->method))(body);
  if (!result) throw ApiError{result.error().status, result.error().detail};
  json data = std::move(*result);
  // Without an integer "tokens" in the result the analysis counts as one call of 0 tokens.
  std::int64_t tokens =
      data.contains("tokens") && data["tokens"].is_number_integer() ? data["tokens"].get<std::int64_t>() : 0;
  // Insert and update are one statement, so two analyses finishing together for one user cannot
  // both find the row missing or overwrite each other's sums.
  query(
      "INSERT INTO ai_usage (user_id, calls, tokens) VALUES (?, 1, ?) "
      "ON CONFLICT (user_id) DO UPDATE SET calls = ai_usage.calls + 1, tokens = ai_usage.tokens + ?",
      {ctx.user_id, tokens, tokens});
  // Read before data is moved into the reply; a result that names no provider is shown as "rules".
  std::string provider = data.value("provider", std::string("rules"));
  // substr(7) removes "/api/v1", leaving for example "/ea/replicate".
  json note{{"provider", provider}, {"endpoint", ctx.path.substr(7)}};
  if (body.contains("task_id") && body["task_id"].is_number_integer()) note["task_id"] = body["task_id"];
  notify(ctx.user_id, route->notification, std::move(note), std::string(route->what) + " ready (" + provider + ")");
  return ok(std::move(data));
#else
  (void)ctx;
  throw ApiError{503, analysis_unavailable};
#endif
}

http::Response App::ai_models(Context&) {
#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
  auto result = m_analyzer->models();
  if (!result) throw ApiError{result.error().status, result.error().detail};
  return ok(std::move(*result));
#else
  throw ApiError{503, analysis_unavailable};
#endif
}

// Takes a multipart form rather than JSON, so it does not go through analysis_call and records
// neither usage nor a notification.
http::Response App::upload_ea(Context& ctx) {
#ifdef QUORVEX_CLOUD_HAVE_ANALYSIS
  auto part = http::find_multipart_file(ctx.request.header("content-type"), ctx.request.body, "file");
  if (!part) throw ApiError{400, part.error()};
  auto result = m_analyzer->upload(part->file_name, part->content);
  if (!result) throw ApiError{result.error().status, result.error().detail};
  return ok(std::move(*result), "uploaded");
#else
  (void)ctx;
  throw ApiError{503, analysis_unavailable};
#endif
}

// Has three outcomes: an error with the library's status, 204 when there is nothing to offer, or
// the manifest.
http::Response App::update_check(Context& ctx) {
#ifdef QUORVEX_CLOUD_HAVE_UPDATES
  // The configured public address comes first, with its trailing slashes cut. One made of slashes
  // alone ends up empty and is treated as not configured.
  std::string base = m_config.public_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    auto host = ctx.request.header("host");
    // The Host header is the client's own text, so it is used only if it has 1 to 255 characters
    // from this set; colon and brackets admit ports and IPv6 literals. Otherwise the listen
    // address and port are used.
    bool host_ok = !host.empty() && host.size() < 256 &&
                   host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
                       std::string::npos;
    base = "http://" + (host_ok ? host : m_config.listen.host + ":" + std::to_string(m_config.listen.port));
  }
  // Needs a route with three path parameters, passed on in the order the route declares them.
  auto r = updates::check(m_config.updates_dir, ctx.params[0], ctx.params[1], ctx.params[2], base);
  if (!r) throw ApiError{r.error().status, r.error().detail};
  // The outer result was checked above; this tests the optional inside it, which is empty when
  // there is no manifest to send.
  if (!*r) {
    http::Response none;
    none.status = 204;
    // A 204 reply has no body, so it must not announce a content type.
    none.content_type.clear();
    return none;
  }
  http::Response manifest;
  // The manifest is sent bare, not in the envelope that ok() puts around other replies.
  manifest.body = dump_json(**r);
  return manifest;
#else
  (void)ctx;
  // Without update support the answer is the same 204 as for no manifest, so a client asking for
  // updates sees no error.
  http::Response none;
  none.status = 204;
  none.content_type.clear();
  return none;
#endif
}

http::Response App::update_file(Context& ctx) {
#ifdef QUORVEX_CLOUD_HAVE_UPDATES
  // Checked before the library is asked, and worded like the reply of a build without update
  // support, so a client cannot tell the two apart.
  if (m_config.updates_dir.empty()) throw ApiError{404, "no release folder is configured"};
  auto f = updates::file_to_serve(m_config.updates_dir, ctx.params[0]);
  if (!f) throw ApiError{f.error().status, f.error().detail};
  http::Response r;
  r.content_type = f->content_type;
  // The reply names the file by its path; its content is not read into the body here.
  r.file = f->path;
  return r;
#else
  (void)ctx;
  throw ApiError{404, "no release folder is configured"};
#endif
}

}  // namespace quorvex::cloud
