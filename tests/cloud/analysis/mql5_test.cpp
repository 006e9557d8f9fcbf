// The generated MQL5 expert: the EA's inputs declared with their MQL5 types under their own
// names, OnInit/OnTick, the entry rule of each strategy kind, and source that is well formed.
// Also the settings read from the environment.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "cloud/analysis/analyzer.hpp"

namespace {
using quorvex::cloud::analysis::Analyzer;
using quorvex::cloud::analysis::Json;
using quorvex::cloud::analysis::Settings;

std::string code_for(const Json& body) {
  Analyzer analyzer{Settings{}};
  auto r = analyzer.generate_mql5(body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail);
  if (!r) return {};
  EXPECT_EQ((*r)["provider"], "rules");
  return (*r)["mql5_code"].get<std::string>();
}

// Braces, parentheses and brackets pair up outside strings and comments; no placeholder is left.
void expect_well_formed(const std::string& code) {
  std::vector<char> stack;
  bool in_string = false, in_line_comment = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (in_line_comment) {
      in_line_comment = c != '\n';
      continue;
    }
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
      in_line_comment = true;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '(' || c == '[') {
      stack.push_back(c);
    } else if (c == '}' || c == ')' || c == ']') {
      char open = c == '}' ? '{' : c == ')' ? '(' : '[';
      ASSERT_FALSE(stack.empty()) << "unbalanced " << c << " at " << i;
      ASSERT_EQ(stack.back(), open) << "mismatched " << c << " at " << i;
      stack.pop_back();
    }
  }
  EXPECT_TRUE(stack.empty());
  EXPECT_FALSE(in_string);
  EXPECT_EQ(code.find('@'), std::string::npos) << "a placeholder is left";
  for (const char* part :
       {"#include <Trade/Trade.mqh>", "int OnInit()", "void OnTick()", "void OnDeinit(const int reason)"}) {
    EXPECT_NE(code.find(part), std::string::npos) << part;
  }
}

// Every identifier declared as an input appears once.
std::map<std::string, std::string> declared_inputs(const std::string& code) {
  std::map<std::string, std::string> inputs;
  std::regex line(R"(^input (\w+) (\w+) = ([^;]+);)", std::regex::multiline);
  for (auto it = std::sregex_iterator(code.begin(), code.end(), line); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[2];
    EXPECT_FALSE(inputs.contains(name)) << "declared twice: " << name;
    inputs[name] = std::string((*it)[1]) + " = " + std::string((*it)[3]);
  }
  return inputs;
}

TEST(Mql5Generation, EachStrategyKindGetsItsEntryRule) {
  struct Case {
    const char* kind_text;  // as a service or the rules may name it
    std::vector<std::string> markers;
  };
  const std::vector<Case> cases{
      {"趋势跟踪", {"iMA(", "fast2 <= slow2 && fast1 > slow1"}},
      {"mean_reversion", {"iRSI(", "rsi2 < InpOversold"}},
      {"Breakout of the range", {"iHighest(", "iLowest("}},
      {"网格", {"QvWorstOpenPrice", "InpGridStep", "InpBasketProfit"}},
      {"martingale", {"OnTradeTransaction", "MathPow(InpMultiplier, g_step)"}},
      {"剥头皮", {"SYMBOL_SPREAD", "InpMaxSpread"}},
      {"hedging", {"QvOpen(ORDER_TYPE_BUY, QvLots());\n   QvOpen(ORDER_TYPE_SELL, QvLots());"}},
      {"something else entirely", {"iMA(", "not recognised"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind_text);
    Json body = {{"strategy_result", {{"strategy_type", c.kind_text}, {"confidence", 0.8}}}, {"ea_name", "Kind"}};
    std::string code = code_for(body);
    expect_well_formed(code);
    for (const auto& m : c.markers) EXPECT_NE(code.find(m), std::string::npos) << m << "\n" << code;
    auto inputs = declared_inputs(code);
    EXPECT_TRUE(inputs.contains("InpLots"));
    EXPECT_TRUE(inputs.contains("InpMagic"));
  }
}

TEST(Mql5Generation, OriginalInputsKeepTheirNamesAndTypes) {
  Analyzer analyzer{Settings{}};
  Json replicate = {{"ea_name", "Cross Over"},
                    {"parameters",
                     {{"FastMA", "8"},
                      {"SlowMA", "34"},
                      {"Lots", "0.25"},
                      {"StopLoss", "150"},
                      {"UseTrailing", "true"},
                      {"MagicNumber", "5150"},
                      {"TradeComment", "say \"hi\""},
                      {"Max Lots", "2.5"},
                      {"Period", "14"},
                      {"sl", "40"},
                      {"LineColor", "clrRed"},
                      {"Steps", "1||2||1||10||N"}}},
                    {"parameter_comments", {{"FastMA", "快速均线"}}},
                    {"workflow_mode", "comprehensive"}};
  auto result = analyzer.replicate(replicate);
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  Json body = {{"strategy_result", *result}, {"ea_name", "Cross Over"}};
  auto generated = analyzer.generate_mql5(body);
  ASSERT_TRUE(generated.has_value());
  EXPECT_EQ((*generated)["file_name"], "Cross Over.mq5");
  std::string code = (*generated)["mql5_code"];
  expect_well_formed(code);
  auto inputs = declared_inputs(code);
  std::map<std::string, std::string> expected{
      {"FastMA", "int = 8"},
      {"SlowMA", "int = 34"},
      {"Lots", "double = 0.25"},
      {"StopLoss", "int = 150"},
      {"UseTrailing", "bool = true"},
      {"MagicNumber", "long = 5150"},
      {"TradeComment", R"(string = "say \"hi\"")"},
      {"Max_Lots", "double = 2.5"},
      {"InpPeriod", "int = 14"},
      {"Inpsl", "int = 40"},
      {"LineColor", "color = clrRed"},
      {"Steps", "int = 1"},
  };
  for (const auto& [name, decl] : expected) {
    ASSERT_TRUE(inputs.contains(name)) << name << "\n" << code;
    EXPECT_EQ(inputs[name], decl) << name;
  }
  // The strategy reads the EA's own inputs where they exist, not added copies.
  EXPECT_NE(code.find("iMA(_Symbol, _Period, (int)FastMA"), std::string::npos);
  EXPECT_NE(code.find("iMA(_Symbol, _Period, (int)SlowMA"), std::string::npos);
  EXPECT_NE(code.find("SetExpertMagicNumber((ulong)MagicNumber)"), std::string::npos);
  EXPECT_NE(code.find("return(Lots);"), std::string::npos);
  EXPECT_FALSE(inputs.contains("InpFastPeriod"));
  EXPECT_FALSE(inputs.contains("InpStopLoss"));
  EXPECT_NE(code.find("// 快速均线"), std::string::npos);
  EXPECT_NE(code.find("(input \"Max Lots\")"), std::string::npos);
}

TEST(Mql5Generation, RiskPercentSizesFromTheStopLoss) {
  Json body = {{"strategy_result",
                {{"strategy_type", "trend_following"},
                 {"parameters", {{"RiskPercent", "1.5"}, {"StopLoss", "200"}, {"FastMA", "10"}, {"SlowMA", "30"}}}}}};
  std::string code = code_for(body);
  expect_well_formed(code);
  EXPECT_NE(code.find("AccountInfoDouble(ACCOUNT_BALANCE) * RiskPercent / 100.0"), std::string::npos) << code;
  EXPECT_NE(code.find("StopLoss * _Point / tick_size * tick_value"), std::string::npos);
}

TEST(AnalysisSettings, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> error;  // a part of the error text
  };
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{{"QUORVEX_CLOUD_AI_BASE_URL", "http://127.0.0.1:9/v1"}, {"QUORVEX_CLOUD_AI_MODEL", "m"}}, std::nullopt},
      {{{"QUORVEX_CLOUD_AI_BASE_URL", "http://127.0.0.1:9/v1"}}, "QUORVEX_CLOUD_AI_MODEL"},
      {{{"QUORVEX_CLOUD_AI_BASE_URL", "ftp://host"}, {"QUORVEX_CLOUD_AI_MODEL", "m"}}, "http"},
      {{{"QUORVEX_CLOUD_AI_TIMEOUT", "40"}}, "QUORVEX_CLOUD_AI_TIMEOUT"},
      {{{"QUORVEX_CLOUD_AI_TIMEOUT", "0"}}, "QUORVEX_CLOUD_AI_TIMEOUT"},
      {{{"QUORVEX_CLOUD_AI_TIMEOUT", "ten"}}, "QUORVEX_CLOUD_AI_TIMEOUT"},
      {{{"QUORVEX_CLOUD_AI_MAX_BODY", "100"}}, "QUORVEX_CLOUD_AI_MAX_BODY"},
      {{{"QUORVEX_CLOUD_AI_MAX_BODY", "1048576"}}, std::nullopt},  // the screenshot limit follows a smaller body limit
      {{{"QUORVEX_CLOUD_AI_KEY", "abc\r\nX-Injected: 1"}}, "control characters"},
      {{{"QUORVEX_CLOUD_AI_MAX_BODY", "1048576"}, {"QUORVEX_CLOUD_AI_MAX_IMAGE", "2097152"}},
       "QUORVEX_CLOUD_AI_MAX_IMAGE"},
  };
  for (const auto& c : cases) {
    auto settings = quorvex::cloud::analysis::settings_from_env([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.error) {
      ASSERT_FALSE(settings.has_value()) << *c.error;
      EXPECT_NE(settings.error().find(*c.error), std::string::npos) << settings.error();
    } else {
      ASSERT_TRUE(settings.has_value()) << settings.error();
      EXPECT_LE(settings->timeout, quorvex::cloud::analysis::max_timeout);
      EXPECT_LE(settings->max_image_bytes, settings->max_request_bytes);
    }
  }

  Settings s;
  s.base_url = "https://user:secret-pass@ai.example:8443/v1";
  s.model = "big-model";
  s.api_key = "sk-very-secret";
  std::string line = quorvex::cloud::analysis::describe(s);
  EXPECT_NE(line.find("ai.example:8443/v1"), std::string::npos) << line;
  EXPECT_NE(line.find("big-model"), std::string::npos);
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
