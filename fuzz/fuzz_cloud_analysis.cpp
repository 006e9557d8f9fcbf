// Fuzzes the cloud analysis parsers of user text: uploaded source and .set files, trade logs
// (CSV, HTML, JSON), request bodies through the bounded reader, and every analysis endpoint on
// the body it yields, with no chat service configured. The first byte picks the reader; the
// rest is its text. Every answer must be a reply or an error with a 4xx status, and a reply
// must serialise as JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/analysis/analyzer.hpp"
#include "common/json.hpp"

using namespace quorvex::cloud::analysis;

namespace {

void check(const Result<Json>& r) {
  if (!r) {
    if (r.error().status < 400 || r.error().status > 499 || r.error().detail.empty()) std::abort();
    return;
  }
  if (!r->is_object() || !r->contains("provider")) std::abort();
  (void)quorvex::dump_json(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Analyzer analyzer{Settings{}};
  if (size == 0) return 0;
  const unsigned pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick % 5) {
    case 0:
      check(analyzer.upload(pick & 0x80 ? "EA.mq4" : "EA.mq5", text));
      break;
    case 1:
      check(analyzer.upload("EA.set", text));
      break;
    case 2:
      check(analyzer.analyze_trades(Json{{"trade_log", std::string(text)}, {"ea_name", "E"}}));
      break;
    case 3: {
      // A body as the routes read it, then every endpoint on it.
      auto body = parse_body(text);
      if (!body) {
        if (body.error().status != 400 && body.error().status != 413) std::abort();
        break;
      }
      if (!body->is_object()) std::abort();
      check(analyzer.optimize(*body));
      check(analyzer.analyze(*body));
      check(analyzer.analyze_backtest(*body));
      check(analyzer.analyze_set(*body));
      check(analyzer.analyze_trades(*body));
      check(analyzer.analyze_strategy(*body));
      check(analyzer.replicate(*body));
      check(analyzer.analyze_image(*body));
      check(analyzer.generate_mql5(*body));
      break;
    }
    default: {
      // The bounded reader against the general one: within the bounds both give the same tree.
      auto bounded = parse_json_bounded(text, JsonLimits{.max_values = 10000, .max_members = 1000, .max_depth = 64});
      Json general = Json::parse(text, nullptr, false);
      auto text_of = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
      if (bounded && (general.is_discarded() || text_of(*bounded) != text_of(general))) std::abort();
      if (!bounded && bounded.error().status == 400 && bounded.error().detail == "not valid JSON" &&
          !general.is_discarded())
        std::abort();
      break;
    }
  }
  return 0;
}
