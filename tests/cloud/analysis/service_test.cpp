// The analysis endpoints against a stand-in chat completions service: good answers are used
// and named by the model, what they carry is checked into the reply fields, and garbage,
// errors, out-of-range values and a service that hangs past the timeout fall back to the rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "cloud/analysis/analyzer.hpp"
#include "cloud/analysis/fixtures.hpp"
#include "cloud/analysis/stand_in_service.hpp"
#include "common/log.hpp"
#include "support/hang_limit.hpp"

namespace {
using quorvex::cloud::analysis::Analyzer;
using quorvex::cloud::analysis::Json;
using quorvex::cloud::analysis::Settings;
using namespace quorvex::cloud::analysis::testing;

// Checks that Analyzer uses a model's answer when it holds up and otherwise still succeeds with
// its built-in rules. Most tests run a StandInService whose handler plays the model on another
// thread, and settings_for points an Analyzer at its port, so the service has to be constructed
// first. completion() wraps message text in the reply format, and the shared constants supply
// request bodies and a good answer. In an analysis reply the provider field tells who answered:
// the configured model's name or "rules". LogCapture takes over the log output while a fallback is
// provoked.
constexpr const char* key = "sk-stand-in-secret-key";

// A chat completions reply whose message text is `content`.
std::string completion(const std::string& content, int tokens = 321) {
  // The counts add up to `tokens`: the default 321 gives 300 prompt and 21 completion tokens, and
  // 321 is what the reply's tokens field is checked against.
  Json reply = {
      {"id", "c1"},
      {"object", "chat.completion"},
      {"choices",
       Json::array(
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", tokens - 21}, {"completion_tokens", 21}, {"total_tokens", tokens}}}};
  return reply.dump();
}

// Holds neither strategy_kind nor parameter_types, so finding those in a reply shows that the
// analyzer added them itself.
const Json analysis_answer = {{"strategy_type", "趋势跟踪"},
                              {"confidence", 0.9},
                              {"strategy_description", "双均线交叉的趋势策略"},
                              {"risk_characteristics", {"震荡行情假信号"}},
                              {"optimization_suggestions", {"优化均线周期"}}};

// Five seconds is ample for handlers that answer at once; the hang test passes 1 because it has to
// wait the whole time-out.
Settings settings_for(const StandInService& service, int timeout_seconds = 5) {
  Settings s;
  s.base_url = service.base_url();
  s.api_key = key;
  s.model = "stand-in-model";
  s.timeout = std::chrono::seconds(timeout_seconds);
  return s;
}

const Json set_body = {{"ea_name", "Cross"}, {"parameters", {{"FastMA", "12"}, {"SlowMA", "26"}, {"Lots", "0.1"}}}};
// Only FastMA has a range, 5 to 30: a suggested 14 is taken and 99 is refused. Lots has no range
// and is expected back with its current value.
const Json optimize_body = {
    {"current_parameters", {{"FastMA", "12"}, {"Lots", "0.1"}}},
    {"param_ranges", {{"FastMA", {{"min", 5}, {"max", 30}, {"step", 1}}}}},
    {"backtest_results", Json::array({{{"profit", 10}, {"drawdown", 5}, {"win_rate", 50}, {"total_trades", 40}}})},
    {"strategy_type", "Cross"}};

// Collects the log lines written meanwhile.
class LogCapture {
 public:
  // The writer keeps a pointer to this object, so the destructor must replace it before m_text
  // goes away. The level and style set here are not restored afterwards.
  LogCapture() {
    quorvex::log::configure("warn", quorvex::log::Style::never);
    quorvex::log::set_line_writer([this](std::string_view line) { m_text += std::string(line) + "\n"; });
  }
  ~LogCapture() { quorvex::log::set_line_writer({}); }
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

TEST(AnalysisService, GoodAnswersAreUsedAndNamedByTheModel) {
  // One handler serves all four endpoints and tells them apart by phrases in the system prompt.
  // Rewording a prompt in the analyzer sends its request to the last branch, which answers with an
  // analysis, so the phrases here must follow the prompts.
  StandInService service([](const StandInService::Request& req, StandInService&) {
    Json body = Json::parse(req.body);
    std::string system = body["messages"][0]["content"];
    Json content;
    if (system.find("Suggest better input values") != std::string::npos) {
      // FastMA is a number although inputs are texts, and NotAnInput is missing from the request;
      // both are put right in the optimize reply checked below.
      content = {{"suggested_parameters", {{"FastMA", 14}, {"NotAnInput", "3"}}},
                 {"analysis", "把快线调到14"},
                 {"confidence", 0.7}};
    } else if (system.find("Reverse-engineer") != std::string::npos) {
      content = {{"analysis_result", analysis_answer}, {"markdown_report", "# 报告\n\n正文"}};
    } else if (system.find("compilable MQL5") != std::string::npos) {
      std::string code =
          "//+--+\n#include <Trade/Trade.mqh>\ninput int FastMA = 12;\nint OnInit() { return(INIT_SUCCEEDED); }\n"
          "void OnTick() { /* model's own rule, long enough to count as a whole expert */ }\n";
      // The code is wrapped three times: in a Markdown fence, in the JSON object that is the
      // message text, and in the service's own JSON reply. The analyzer has to undo all three.
      return StandInService::Response{200, completion(Json{{"mql5_code", "```mql5\n" + code + "```"}}.dump())};
    } else {
      // Prose around the object, as some models write.
      return StandInService::Response{200, completion("Here is the analysis:\n" + analysis_answer.dump() + "\nDone.")};
    }
    return StandInService::Response{200, completion(content.dump())};
  });
  Analyzer analyzer{settings_for(service)};

  auto set = analyzer.analyze_set(set_body);
  ASSERT_TRUE(set.has_value()) << set.error().detail;
  // The rules also succeed, so has_value() alone would not show that the model's answer was used.
  EXPECT_EQ((*set)["provider"], "stand-in-model");
  EXPECT_EQ((*set)["tokens"], 321);
  EXPECT_EQ((*set)["strategy_type"], "趋势跟踪");
  // The model gave only the Chinese strategy_type; the kind is worked out from the answer by the
  // analyzer.
  EXPECT_EQ((*set)["strategy_kind"], "trend_following");
  EXPECT_EQ((*set)["confidence"], 0.9);
  EXPECT_EQ((*set)["parameter_types"]["FastMA"], "int");  // facts are added whoever answered

  auto opt = analyzer.optimize(optimize_body);
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ((*opt)["provider"], "stand-in-model");
  EXPECT_EQ((*opt)["suggested_parameters"], (Json{{"FastMA", "14"}, {"Lots", "0.1"}}));  // text, unknown name dropped
  EXPECT_EQ((*opt)["analysis"], "把快线调到14");

  // Works on a copy, since set_body is shared with the other tests.
  Json replicate_body = set_body;
  replicate_body["image_base64"] = png_data_url;
  replicate_body["workflow_mode"] = "visual";
  auto rep = analyzer.replicate(replicate_body);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ((*rep)["provider"], "stand-in-model");
  EXPECT_EQ((*rep)["markdown_report"], "# 报告\n\n正文");
  EXPECT_EQ((*rep)["analysis_result"]["strategy_type"], "趋势跟踪");
  EXPECT_EQ((*rep)["workflow_mode"], "visual");

  // Feeds the whole replicate reply back in as strategy_result, so the output of one endpoint is
  // shown to be accepted as input by the next.
  auto code = analyzer.generate_mql5(Json{{"strategy_result", *rep}, {"ea_name", "Cross"}});
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ((*code)["provider"], "stand-in-model");
  std::string text = (*code)["mql5_code"];
  EXPECT_TRUE(text.starts_with("//+--+")) << text;  // the fence is gone
  EXPECT_EQ(text.find("```"), std::string::npos);

  // What the service was sent.
  auto requests = service.requests();
  // One request per call, in call order: analyze_set, optimize, replicate, generate_mql5. It is an
  // ASSERT because the indexes 0 and 2 are used below.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    // The headers are kept as raw text, so this match depends on the spelling and case the client
    // sends.
    EXPECT_NE(r.headers.find(std::string("Authorization: Bearer ") + key), std::string::npos);
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["model"], "stand-in-model");
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    EXPECT_EQ(body["messages"][0]["role"], "system");
  }
  // Only replicate was given an image, so its user message is a list of parts with the picture
  // second; the analyze_set message stays a plain string.
  Json with_image = Json::parse(requests[2].body)["messages"][1]["content"];
  ASSERT_TRUE(with_image.is_array());
  EXPECT_EQ(with_image[1]["type"], "image_url");
  EXPECT_EQ(with_image[1]["image_url"]["url"], png_data_url);
  EXPECT_TRUE(Json::parse(requests[0].body)["messages"][1]["content"].is_string());
}

TEST(AnalysisService, UnusableAnswersFallBackToTheRules) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* endpoint;
  };
  Json bad_confidence = analysis_answer;
  // Everything else in the answer stays good, so the confidence alone must be enough to reject it.
  bad_confidence["confidence"] = 7;
  Json numbers_as_risks = analysis_answer;
  numbers_as_risks["risk_characteristics"] = {1, 2};
  // Each body has a single defect. "No analysis text" suggests 10, which lies within 5 to 30, so
  // only the missing text can spoil it; the last case pads its code with 300 slashes so that
  // shortness is not what rejects it.
  const std::vector<Case> cases{
      {"server error", 500, R"({"error":{"message":"overloaded"}})", "analyze_set"},
      {"not JSON", 200, "<html>gateway</html>", "analyze_set"},
      {"no choices", 200, R"({"object":"chat.completion","choices":[]})", "analyze_set"},
      {"content without JSON", 200, completion("I cannot help with that."), "analyze_set"},
      {"confidence outside 0-1", 200, completion(bad_confidence.dump()), "analyze_set"},
      {"risks that are not texts", 200, completion(numbers_as_risks.dump()), "analyze_set"},
      {"value outside the range", 200,
       completion(Json{{"suggested_parameters", {{"FastMA", "99"}}}, {"analysis", "x"}}.dump()), "optimize"},
      {"value that is an object", 200,
       completion(Json{{"suggested_parameters", {{"FastMA", {{"v", 1}}}}}, {"analysis", "x"}}.dump()), "optimize"},
      {"no analysis text", 200, completion(Json{{"suggested_parameters", {{"FastMA", "10"}}}}.dump()), "optimize"},
      {"code without OnTick", 200,
       completion(Json{{"mql5_code", std::string(300, '/') + "\nint OnInit(){return 0;}"}}.dump()), "generate_mql5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Capturing the case by reference works because the service is destroyed, and its thread
    // joined, before the loop moves on.
    StandInService service([&](const StandInService::Request&, StandInService&) {
      return StandInService::Response{c.status, c.body};
    });
    Analyzer analyzer{settings_for(service)};
    LogCapture log;
    std::string e = c.endpoint;
    auto r = e == "analyze_set" ? analyzer.analyze_set(set_body)
             : e == "optimize"  ? analyzer.optimize(optimize_body)
                                : analyzer.generate_mql5(Json{{"strategy_result", analysis_answer}});
    ASSERT_TRUE(r.has_value()) << r.error().detail;
    EXPECT_EQ((*r)["provider"], "rules");
    EXPECT_EQ((*r)["tokens"], 0);
    // Exactly one request shows that the service really was asked and that a bad answer is not
    // retried.
    EXPECT_EQ(service.requests().size(), 1u);
    if (e == "analyze_set") {
      EXPECT_EQ((*r)["strategy_kind"], "trend_following");  // the rules' own reading
    } else if (e == "optimize") {
      // The rules leave FastMA at its current 12, so neither the 99 nor the 10 from the model
      // leaked into the reply.
      EXPECT_EQ((*r)["suggested_parameters"]["FastMA"], "12");
    } else {
      EXPECT_NE((*r)["mql5_code"].get<std::string>().find("void OnTick()"), std::string::npos);
    }
    // A fallback must not be silent: the log has to say that the rules stepped in, without showing
    // the API key.
    EXPECT_NE(log.text().find("the rules answered"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(key), std::string::npos) << "the key reached the log";
  }
}

// The service answers only when the stand-in stops (or after a hang's length): the rules'
// answer came while it still had not, after the one-second time-out was waited out.
TEST(AnalysisService, AServiceThatHangsIsCutOffAtTheTimeout) {
  // Written on the service's thread and read here, hence atomic. Declared before the service so
  // that it outlives that thread.
  std::atomic<bool> service_answered{false};
  StandInService service([&](const StandInService::Request&, StandInService& self) {
    self.hang(quorvex::testing::hang_limit);
    service_answered = true;
    return StandInService::Response{200, completion(analysis_answer.dump())};
  });
  Analyzer analyzer{settings_for(service, 1)};
  LogCapture log;
  auto started = std::chrono::steady_clock::now();
  auto r = analyzer.analyze_set(set_body);
  auto took = std::chrono::steady_clock::now() - started;
  // Must be read while the service is still alive: its destructor ends the hang, after which the
  // handler sets the flag.
  EXPECT_FALSE(service_answered) << "the analysis waited for the service to answer";
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["provider"], "rules");
  // Slightly under the one-second time-out to allow for timer differences; a much quicker reply
  // would mean the time-out was never waited out.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // Leaves out the first letter to match both "Timeout" and "timeout".
  EXPECT_NE(log.text().find("imeout"), std::string::npos) << log.text();
}

TEST(AnalysisService, AnUnreachableServiceAnswersWithTheRules) {
  int port;
  {
    StandInService closed([](const StandInService::Request&, StandInService&) { return StandInService::Response{}; });
    port = std::stoi(closed.base_url().substr(17));
  }  // nothing listens there any more
  Settings s;
  s.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  s.model = "m";
  s.timeout = std::chrono::seconds(3);
  Analyzer analyzer{s};
  auto r = analyzer.replicate(Json{{"parameters", {{"RSIPeriod", "14"}}}, {"workflow_mode", "comprehensive"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["provider"], "rules");
  EXPECT_FALSE((*r)["markdown_report"].get<std::string>().empty());
  // Listing the models does not need the service: it still succeeds here and names the configured
  // model as provider.
  auto models = analyzer.models();
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ((*models)["models"].size(), 2u);
  EXPECT_EQ((*models)["provider"], "m");
}

}  // namespace
