// The analysis endpoints with no service configured: what the rules infer from typical EA
// inputs, suggestions that stay inside the ranges, reports, trade logs, uploads, MQL5 code,
// and the errors for bad bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "cloud/analysis/analyzer.hpp"
#include "cloud/analysis/fixtures.hpp"

namespace {
using quorvex::cloud::analysis::Analyzer;
using quorvex::cloud::analysis::Json;
using quorvex::cloud::analysis::Settings;
using namespace quorvex::cloud::analysis::testing;

Json parse(const char* text) { return Json::parse(text); }

Json ok(const quorvex::cloud::analysis::Result<Json>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().detail);
  return r ? *r : Json::object();
}

std::string all_text(const Json& list) {
  std::string out;
  for (const auto& t : list) out += t.get<std::string>() + "\n";
  return out;
}

void expect_strategy_fields(const Json& a) {
  ASSERT_TRUE(a.is_object());
  EXPECT_TRUE(a["strategy_type"].is_string());
  EXPECT_FALSE(a["strategy_type"].get<std::string>().empty());
  ASSERT_TRUE(a["confidence"].is_number());
  EXPECT_GE(a["confidence"].get<double>(), 0.0);
  EXPECT_LE(a["confidence"].get<double>(), 1.0);
  EXPECT_FALSE(a["strategy_description"].get<std::string>().empty());
  ASSERT_TRUE(a["risk_characteristics"].is_array());
  EXPECT_FALSE(a["risk_characteristics"].empty());
  ASSERT_TRUE(a["optimization_suggestions"].is_array());
  EXPECT_FALSE(a["optimization_suggestions"].empty());
  for (const auto& r : a["risk_characteristics"]) EXPECT_TRUE(r.is_string());
  for (const auto& s : a["optimization_suggestions"]) EXPECT_TRUE(s.is_string());
}

TEST(RulesAnalysis, StrategyKindFromInputNamesAndComments) {
  struct Case {
    const char* what;
    const char* body;
    const char* kind;
    double min_confidence;
  };
  const std::vector<Case> cases{
      {"moving-average crossover",
       R"({"ea_name":"MA Cross","parameters":{"FastMAPeriod":"12","SlowMAPeriod":"26","Lots":"0.1","StopLoss":"300","TakeProfit":"600"}})",
       "trend_following", 0.5},
      {"RSI reversal",
       R"({"ea_name":"Alpha","parameters":{"RSIPeriod":"14","OversoldLevel":"30","OverboughtLevel":"70","Lots":"0.1","SL":"200"}})",
       "mean_reversion", 0.5},
      {"Bollinger reversal", R"({"parameters":{"BBPeriod":"20","BBDeviation":"2.0","StopLoss":"250"}})",
       "mean_reversion", 0.4},
      {"grid", R"({"ea_name":"Basket","parameters":{"GridStep":"200","MaxOrders":"10","Lots":"0.01"}})", "grid", 0.5},
      {"martingale",
       R"({"parameters":{"LotMultiplier":"2.0","MaxTrades":"8","StartLots":"0.01","StopLoss":"0","TakeProfit":"150"}})",
       "martingale", 0.5},
      {"channel breakout", R"({"ea_name":"Donchian Breakout","parameters":{"ChannelPeriod":"20","StopLoss":"400"}})",
       "breakout", 0.5},
      {"scalper by name",
       R"({"ea_name":"SuperScalper","parameters":{"MaxSpread":"15","TakeProfit":"40","StopLoss":"60"}})", "scalping",
       0.4},
      {"Chinese comments only",
       R"({"parameters":{"P1":"10","P2":"50","P3":"300"},"parameter_comments":{"P1":"快速均线周期","P2":"慢速均线周期","P3":"止损点数"}})",
       "trend_following", 0.5},
      {"nothing recognisable", R"({"ea_name":"X","parameters":{"Alpha":"1","Beta":"abc"}})", "unclassified", 0.0},
      {"switched-off martingale is no evidence",
       R"({"parameters":{"UseMartingale":"false","FastMA":"8","SlowMA":"21","StopLoss":"100"}})", "trend_following",
       0.4},
  };
  Analyzer analyzer{Settings{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json data = ok(analyzer.analyze_set(Json::parse(c.body)));
    expect_strategy_fields(data);
    EXPECT_EQ(data["strategy_kind"], c.kind) << data.dump(2);
    EXPECT_GE(data["confidence"].get<double>(), c.min_confidence);
    EXPECT_EQ(data["provider"], "rules");
    EXPECT_EQ(data["tokens"], 0);
    if (std::string(c.kind) == "unclassified") {
      EXPECT_LE(data["confidence"].get<double>(), 0.3);
    }
  }
}

TEST(RulesAnalysis, RisksAndAdviceFollowTheInputs) {
  Analyzer analyzer{Settings{}};
  Json martingale = ok(analyzer.analyze_set(parse(
      R"({"parameters":{"LotMultiplier":"2.0","MaxTrades":"8","Lots":"0.01","StopLoss":"0","TakeProfit":"150"}})")));
  std::string risks = all_text(martingale["risk_characteristics"]);
  EXPECT_NE(risks.find("加仓"), std::string::npos) << risks;
  EXPECT_NE(risks.find("StopLoss"), std::string::npos) << risks;  // the stop loss of 0 is named
  EXPECT_NE(risks.find("LotMultiplier"), std::string::npos) << risks;
  std::string advice = all_text(martingale["optimization_suggestions"]);
  EXPECT_NE(advice.find("Lots"), std::string::npos) << advice;  // volume kept out of the optimisation
  EXPECT_NE(advice.find("止损"), std::string::npos) << advice;

  // Suggested ranges contain the current value and only inputs worth optimising.
  Json trend = ok(analyzer.analyze_set(
      parse(R"({"parameters":{"FastMA":"12","SlowMA":"26","Lots":"0.1","MagicNumber":"777","StopLoss":"300"}})")));
  const Json& ranges = trend["suggested_ranges"];
  for (const char* name : {"FastMA", "SlowMA", "StopLoss"}) {
    ASSERT_TRUE(ranges.contains(name)) << ranges.dump();
    EXPECT_LT(ranges[name]["min"].get<double>(), ranges[name]["max"].get<double>());
    EXPECT_GT(ranges[name]["step"].get<double>(), 0);
  }
  EXPECT_LE(ranges["FastMA"]["min"].get<double>(), 12);
  EXPECT_GE(ranges["FastMA"]["max"].get<double>(), 12);
  EXPECT_FALSE(ranges.contains("Lots"));
  EXPECT_FALSE(ranges.contains("MagicNumber"));
  EXPECT_EQ(trend["parameter_types"]["FastMA"], "int");
  EXPECT_EQ(trend["parameter_types"]["MagicNumber"], "int_id");
}

TEST(RulesAnalysis, BadBodiesAreRefusedWithTheFieldNamed) {
  Analyzer analyzer{Settings{}};
  struct Case {
    const char* endpoint;
    const char* body;
    const char* field;
  };
  const std::vector<Case> cases{
      {"analyze_set", R"([1,2])", "body"},
      {"analyze_set", R"({"parameters":[1,2]})", "parameters"},
      {"analyze_set", R"({"parameters":{"A":{"x":1}}})", "parameters.A"},
      {"analyze_set", R"({"parameters":{"A":"1"},"parameter_comments":{"A":5}})", "parameter_comments.A"},
      {"analyze_set", R"({"ea_name":42})", "ea_name"},
      {"optimize", R"({"param_ranges":{"X":{"min":"a","max":5}}})", "param_ranges.X.min"},
      {"optimize", R"({"param_ranges":{"X":7}})", "param_ranges.X"},
      {"optimize", R"({"backtest_results":[{"profit":"lots"}]})", "backtest_results[0].profit"},
      {"optimize", R"({"backtest_results":{"profit":1}})", "backtest_results"},
      {"optimize", R"({"current_parameters":{"A":[1]}})", "current_parameters.A"},
      {"replicate", R"({"ea_name":"x"})", "nothing to analyse"},
      {"replicate", R"({"parameters":{"A":"1"},"workflow_mode":"guess"})", "workflow_mode"},
      {"replicate", R"({"image_base64":"http://example.com/a.png"})", "image_base64"},
      {"replicate", R"({"image_base64":"data:image/png;base64,bm90IGFuIGltYWdl"})", "image_base64"},
      {"replicate", R"({"image_base64":"data:text/plain;base64,aGVsbG8="})", "image_base64"},
      {"replicate", R"({"trade_log":17})", "trade_log"},
      {"generate_mql5", R"({"ea_name":"x"})", "strategy_result"},
      {"generate_mql5", R"({"strategy_result":"trend"})", "strategy_result"},
      {"analyze_trades", R"({"trade_log":""})", "trade_log"},
      {"analyze_image", R"({})", "image_base64"},
      {"analyze_backtest", R"({"results":[{"max_drawdown":"high"}]})", "results[0].max_drawdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " " + c.body);
    Json body = Json::parse(c.body);
    std::string e = c.endpoint;
    auto r = e == "analyze_set"      ? analyzer.analyze_set(body)
             : e == "optimize"       ? analyzer.optimize(body)
             : e == "replicate"      ? analyzer.replicate(body)
             : e == "generate_mql5"  ? analyzer.generate_mql5(body)
             : e == "analyze_trades" ? analyzer.analyze_trades(body)
             : e == "analyze_image"  ? analyzer.analyze_image(body)
                                     : analyzer.analyze_backtest(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 400);
    EXPECT_NE(r.error().detail.find(c.field), std::string::npos) << r.error().detail;
  }
}

TEST(RulesAnalysis, ScreenshotLargerThanTheLimitIs413) {
  Settings settings;
  settings.max_image_bytes = 64;
  Analyzer analyzer{settings};
  Json body = Json::object();
  body["image_base64"] = png_data_url + std::string(100, 'A');
  auto r = analyzer.replicate(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 413);
  body["image_base64"] = png_data_url.substr(0, 60);
  auto cut = analyzer.replicate(body);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().status, 400);  // within the limit but not a whole image
}

// Every ranged value is a text inside its range and on its step grid.
void expect_inside(const Json& suggested, const Json& ranges) {
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    ASSERT_TRUE(suggested.contains(it.key())) << it.key();
    ASSERT_TRUE(suggested[it.key()].is_string()) << it.key();
    std::string text = suggested[it.key()].get<std::string>();
    if (it->is_array()) {
      bool listed = false;
      for (const auto& v : *it) listed = listed || (v.is_string() ? v.get<std::string>() : v.dump()) == text;
      EXPECT_TRUE(listed) << it.key() << " = " << text;
      continue;
    }
    double v = std::stod(text);
    double lo = (*it)["min"], hi = (*it)["max"], step = (*it)["step"];
    EXPECT_GE(v, lo - 1e-9) << it.key();
    EXPECT_LE(v, hi + 1e-9) << it.key();
    double k = (v - lo) / step;
    EXPECT_NEAR(k, std::round(k), 1e-6) << it.key() << " = " << text;
    EXPECT_EQ(text.find("0000000"), std::string::npos) << "float noise in " << text;
  }
}

TEST(RulesOptimize, SuggestionsAreTextsInsideTheRanges) {
  struct Case {
    const char* what;
    const char* body;
    std::map<std::string, std::string> expected;  // exact values where the rule is clear
  };
  const std::vector<Case> cases{
      {"high drawdown tightens the stop",
       R"({"current_parameters":{"StopLoss":300,"FastPeriod":12,"Comment":"x","UseTrailing":true},
           "param_ranges":{"StopLoss":{"min":100,"max":500,"step":50},"FastPeriod":{"min":5,"max":30,"step":1}},
           "backtest_results":[{"profit":100,"drawdown":40,"win_rate":55,"total_trades":120},
                               {"profit":-50,"drawdown":35,"win_rate":50,"total_trades":110}],
           "strategy_type":"MyEA"})",
       {{"StopLoss", "250"}, {"Comment", "x"}, {"UseTrailing", "true"}}},
      {"few trades shorten the period",
       R"({"current_parameters":{"RsiPeriod":"20"},"param_ranges":{"RsiPeriod":{"min":5,"max":45,"step":1}},
           "backtest_results":[{"profit":10,"drawdown":5,"win_rate":60,"total_trades":8}]})",
       {{"RsiPeriod", "16"}}},
      {"no results: the current value or the midpoint",
       R"({"current_parameters":{"A":"7"},"param_ranges":{"A":{"min":1,"max":10,"step":1},"B":{"min":0,"max":1,"step":0.1}},
           "backtest_results":[]})",
       {{"A", "7"}, {"B", "0.5"}}},
      {"decimal steps without float noise",
       R"({"current_parameters":{"Dev":"0.3"},"param_ranges":{"Dev":{"min":0.1,"max":0.9,"step":0.1}},
           "backtest_results":[{"profit":-10,"drawdown":5,"win_rate":30,"total_trades":100}]})",
       {}},
      {"list ranges pick a listed value",
       R"({"current_parameters":{"Mode":"2"},"param_ranges":{"Mode":[1,2,3],"Tf":["H1","H4"]},
           "backtest_results":[{"profit":5,"drawdown":3,"win_rate":55,"total_trades":80}]})",
       {{"Mode", "2"}}},
      {"missing range fields take the page's defaults",
       R"({"param_ranges":{"X":{"min":3}},"backtest_results":[{"profit":1}]})",
       {}},
      {"a current value off the grid is snapped",
       R"({"current_parameters":{"P":"13.3"},"param_ranges":{"P":{"min":10,"max":20,"step":2}},
           "backtest_results":[{"profit":50,"drawdown":5,"win_rate":70,"total_trades":200}]})",
       {{"P", "14"}}},
  };
  Analyzer analyzer{Settings{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = Json::parse(c.body);
    Json data = ok(analyzer.optimize(body));
    ASSERT_TRUE(data["suggested_parameters"].is_object());
    Json ranges = body.value("param_ranges", Json::object());
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {  // the page's defaults for absent fields
      if (it->is_object()) {
        if (!it->contains("min")) (*it)["min"] = 1;
        if (!it->contains("max")) (*it)["max"] = 100;
        if (!it->contains("step")) (*it)["step"] = 1;
      }
    }
    expect_inside(data["suggested_parameters"], ranges);
    for (const auto& [name, value] : c.expected) EXPECT_EQ(data["suggested_parameters"][name], value) << name;
    for (auto& [k, v] : data["suggested_parameters"].items()) EXPECT_TRUE(v.is_string()) << k;
    EXPECT_FALSE(data["analysis"].get<std::string>().empty());
    EXPECT_EQ(data["provider"], "rules");
  }
}

TEST(RulesAnalysis, ReplicationReportFromEverySource) {
  Analyzer analyzer{Settings{}};
  Json body = Json::object();
  body["ea_name"] = "Trend|Rider";
  body["parameters"] = {{"FastMA", "10"}, {"SlowMA", "40"}, {"Lots", "0.1"}, {"StopLoss", "250"}};
  body["parameter_comments"] = {{"FastMA", "fast <b>line</b>"}};
  body["trade_log"] = positions_csv;
  body["image_base64"] = png_data_url;
  body["workflow_mode"] = "comprehensive";
  Json data = ok(analyzer.replicate(body));
  expect_strategy_fields(data["analysis_result"]);
  EXPECT_EQ(data["analysis_result"]["strategy_kind"], "trend_following");
  EXPECT_EQ(data["sources"], Json::array({"parameters", "trade_log", "image"}));
  EXPECT_EQ(data["trade_statistics"]["trades"], 4);
  EXPECT_EQ(data["image"]["width"], 2);
  EXPECT_EQ(data["image"]["height"], 1);
  EXPECT_EQ(data["workflow_mode"], "comprehensive");
  std::string md = data["markdown_report"];
  for (const char* heading : {"# Trend|Rider", "## 策略识别", "## 关键参数", "## 交易统计", "## K线截图", "## 风险特征",
                              "## 优化建议", "## 复刻规则"}) {
    EXPECT_NE(md.find(heading), std::string::npos) << heading << "\n" << md;
  }
  EXPECT_EQ(md.find("<b>"), std::string::npos) << "markup from a comment reaches the report";

  // Reverse mode with only a trade log: no parameters key needed.
  Json reverse = ok(
      analyzer.replicate(Json{{"ea_name", "Unknown EA"}, {"trade_log", positions_csv}, {"workflow_mode", "reverse"}}));
  expect_strategy_fields(reverse["analysis_result"]);
  EXPECT_EQ(reverse["sources"], Json::array({"trade_log"}));
  // Visual mode with only a screenshot: the rules say they cannot read the chart.
  Json visual = ok(analyzer.replicate(Json{{"image_base64", png_data_url}, {"workflow_mode", "visual"}}));
  EXPECT_NE(visual["analysis_result"]["strategy_description"].get<std::string>().find("AI"), std::string::npos);
}

TEST(RulesTradeLog, ReadsCsvHtmlAndJsonLogs) {
  struct Case {
    const char* what;
    std::string log;
    int trades, wins;
    double net_profit;
  };
  const std::vector<Case> cases{
      {"history export with two time columns", positions_csv, 4, 3, 34.5},
      {"semicolons and decimal commas",
       "Open time;Close time;Type;Lots;Profit\n2024.03.01 10:00;2024.03.01 12:00;Buy;0,5;12,5\n"
       "2024.03.02 10:00;2024.03.02 11:00;Sell;0,5;-2,25\n",
       2, 1, 10.25},
      {"report deals table (in/out rows)",
       "<html><table><tr><th>Time</th><th>Deal</th><th>Symbol</th><th>Type</th><th>Direction</th><th>Volume</th>"
       "<th>Price</th><th>Commission</th><th>Swap</th><th>Profit</th></tr>"
       "<tr><td>2024.01.01 "
       "00:00</td><td>1</td><td></td><td>balance</td><td></td><td></td><td></td><td>0</td><td>0</"
       "td><td>10&nbsp;000.00</td></tr>"
       "<tr><td>2024.01.02 "
       "10:00</td><td>2</td><td>EURUSD</td><td>buy</td><td>in</td><td>0.1</td><td>1.1</td><td>0</td><td>0</td><td>0</"
       "td></tr>"
       "<tr><td>2024.01.02 "
       "11:00</td><td>3</td><td>EURUSD</td><td>sell</td><td>out</td><td>0.1</td><td>1.11</td><td>-0.7</td><td>0</"
       "td><td>100.00</td></tr>"
       "<tr><td>2024.01.03 "
       "10:00</td><td>4</td><td>EURUSD</td><td>sell</td><td>in</td><td>0.1</td><td>1.1</td><td>0</td><td>0</td><td>0</"
       "td></tr>"
       "<tr><td>2024.01.03 "
       "12:00</td><td>5</td><td>EURUSD</td><td>buy</td><td>out</td><td>0.1</td><td>1.12</td><td>-0.7</td><td>0</"
       "td><td>-200.00</td></tr>"
       "</table></html>",
       2, 1, -101.4},
      {"JSON list",
       R"({"trades":[{"type":"buy","volume":0.1,"profit":5,"open_time":"2024-01-01T10:00:00","close_time":"2024-01-01T10:30:00"},
                                  {"type":"sell","volume":0.1,"profit":-3}]})",
       2, 1, 2},
  };
  Analyzer analyzer{Settings{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json data = ok(analyzer.analyze_trades(Json{{"trade_log", c.log}}));
    ASSERT_TRUE(data["trade_statistics"].is_object()) << data.dump(2);
    EXPECT_EQ(data["trade_statistics"]["trades"], c.trades);
    EXPECT_EQ(data["trade_statistics"]["wins"], c.wins);
    EXPECT_NEAR(data["trade_statistics"]["net_profit"].get<double>(), c.net_profit, 1e-6);
    expect_strategy_fields(data);
  }
  Json unreadable = ok(analyzer.analyze_trades(Json{{"trade_log", "just some words\nnothing here"}}));
  EXPECT_TRUE(unreadable["trade_statistics"].is_null());
  EXPECT_EQ(unreadable["strategy_kind"], "unclassified");
}

TEST(RulesTradeLog, BehaviourInTheLogNamesTheStrategy) {
  auto row = [](int day, int hour, int minutes, const char* type, double lots, double profit) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "2024.02.%02d %02d:00:00,%s,%.2f,2024.02.%02d %02d:%02d:00,%.2f\n", day, hour, type,
                  lots, day, hour, minutes, profit);
    return std::string(buf);
  };
  std::string martingale = "Time,Type,Volume,Time,Profit\n";
  double lots = 0.01;
  for (int i = 0; i < 12; ++i) {  // each loss doubles the next volume, a win starts again
    bool loss = i % 3 != 2;
    martingale += row(1 + i, 10, 50, i % 2 ? "sell" : "buy", lots, loss ? -10 * lots * 100 : 30);
    lots = loss ? lots * 2 : 0.01;
  }
  std::string scalping = "Time,Type,Volume,Time,Profit\n";
  for (int i = 0; i < 20; ++i) scalping += row(1 + i % 20, 9, 4, i % 2 ? "buy" : "sell", 0.1, i % 4 ? 3.0 : -4.0);

  Analyzer analyzer{Settings{}};
  Json m = ok(analyzer.analyze_trades(Json{{"trade_log", martingale}}));
  EXPECT_EQ(m["strategy_kind"], "martingale") << m.dump(2);
  Json s = ok(analyzer.analyze_trades(Json{{"trade_log", scalping}}));
  EXPECT_EQ(s["strategy_kind"], "scalping") << s.dump(2);
  EXPECT_NEAR(s["trade_statistics"]["average_holding_minutes"].get<double>(), 4.0, 1e-6);
}

TEST(RulesUpload, ReadsSetFilesSourcesAndRecognisesCompiledFiles) {
  Analyzer analyzer{Settings{}};
  // A .set file as the terminal writes it: UTF-16LE with a byte-order mark.
  std::string set_text = "; saved by the terminal\r\nFastMA=12\r\nLots=0.10 // volume\r\nUseTrailing=1\r\n";
  std::string utf16 = "\xff\xfe";
  for (char c : set_text) utf16 += std::string{c, '\0'};
  Json set = ok(analyzer.upload("C:\\presets\\MyEA.set", utf16));
  EXPECT_EQ(set["kind"], "set");
  EXPECT_EQ(set["file_name"], "MyEA.set");
  EXPECT_EQ(set["ea_name"], "MyEA");
  EXPECT_EQ(set["parameters"], (Json{{"FastMA", "12"}, {"Lots", "0.10"}, {"UseTrailing", "1"}}));
  EXPECT_EQ(set["total_count"], 3);
  EXPECT_EQ(set["typed_parameters"][1]["comment"], "volume");

  std::string source =
      "#property version \"1.0\"\n"
      "input group \"Signal\"\n"
      "input int    FastPeriod = 12;   // fast average\n"
      "input double Lots = 0.1;\n"
      "sinput string TradeComment = \"my ea\";\n"
      "input ENUM_TIMEFRAMES SignalTf = PERIOD_H1;\n"
      "input bool   UseFilter = true;\n"
      "extern int StopLoss = 300;\n"
      "int not_an_input = 5;\n";
  Json src = ok(analyzer.upload("Crosser.mq5", source));
  EXPECT_EQ(src["kind"], "source");
  ASSERT_EQ(src["total_count"], 6);
  const Json& typed = src["typed_parameters"];
  EXPECT_EQ(typed[0]["name"], "FastPeriod");
  EXPECT_EQ(typed[0]["param_type"], "int_period");
  EXPECT_EQ(typed[0]["comment"], "fast average");
  EXPECT_EQ(typed[0]["group"], "Signal");
  EXPECT_EQ(typed[1]["param_type"], "double_volume");
  EXPECT_EQ(typed[2]["value"], "my ea");
  EXPECT_EQ(typed[2]["param_type"], "string");
  EXPECT_EQ(typed[3]["param_type"], "enum");
  EXPECT_EQ(typed[4]["param_type"], "bool");
  EXPECT_EQ(src["groups"], Json::array({"Signal"}));

  Json compiled = ok(analyzer.upload("Crosser.ex5", std::string("MQL5\0\x01\x02", 7)));
  EXPECT_EQ(compiled["kind"], "compiled");
  EXPECT_EQ(compiled["total_count"], 0);

  for (auto [name, content] :
       std::vector<std::pair<std::string, std::string>>{{"notes.txt", "a=b"}, {"empty.set", ""}, {"", "x"}}) {
    auto r = analyzer.upload(name, content);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().status, 400);
  }
}

TEST(RulesBacktestRating, ScoresFromTheReportFigures) {
  Analyzer analyzer{Settings{}};
  Json strong = ok(analyzer.analyze_backtest(
      parse(R"({"profit":5200,"profit_factor":2.4,"max_drawdown":8,"sharpe_ratio":2.1,"total_trades":340})")));
  EXPECT_EQ(strong["rating"], "excellent");
  EXPECT_GE(strong["score"].get<int>(), 90);
  EXPECT_FALSE(strong["strengths"].empty());
  Json weak = ok(analyzer.analyze_backtest(parse(
      R"({"result":{"profit":-800,"profit_factor":0.7,"max_drawdown":62,"sharpe_ratio":-0.4,"total_trades":6}})")));
  EXPECT_EQ(weak["rating"], "poor");
  EXPECT_LE(weak["score"].get<int>(), 10);
  EXPECT_FALSE(weak["weaknesses"].empty());
  Json several = ok(analyzer.analyze_backtest(parse(
      R"({"results":[{"profit":-5,"profit_factor":0.9,"max_drawdown":30},{"profit":90,"profit_factor":1.6,"max_drawdown":12}]})")));
  EXPECT_EQ(several["ranking"][0]["index"], 1);
  EXPECT_GT(several["ranking"][0]["score"].get<int>(), several["ranking"][1]["score"].get<int>());
}

TEST(RulesAnalysis, ModelsWithoutAService) {
  Analyzer analyzer{Settings{}};
  Json data = ok(analyzer.models());
  ASSERT_EQ(data["models"].size(), 1u);
  EXPECT_EQ(data["models"][0]["name"], "rules");
  EXPECT_EQ(data["provider"], "rules");
}

}  // namespace

namespace {
TEST(RulesTradeLog, LargeAndHostileLogsStayBounded) {
  Analyzer analyzer{Settings{}};
  // A long report table is read in one pass (20,000 rows, about 1.5 MB).
  std::string html = "<table><tr><td>Open Time</td><td>Type</td><td>Lots</td><td>Close Time</td><td>Profit</td></tr>";
  for (int i = 0; i < 20000; ++i) {
    html += "<tr><td>2024.05.01 10:00</td><td>buy</td><td>0.1</td><td>2024.05.01 12:00</td><td>" +
            std::string(i % 2 ? "5" : "-3") + "</td></tr>";
  }
  Json big = ok(analyzer.analyze_trades(Json{{"trade_log", html}}));
  EXPECT_EQ(big["trade_statistics"]["trades"], 20000);
  EXPECT_NEAR(big["trade_statistics"]["net_profit"].get<double>(), 20000, 1e-6);

  // Deep nesting is not parsed as JSON (and does not exhaust the stack).
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Json nested = ok(analyzer.analyze_trades(Json{{"trade_log", deep}}));
  EXPECT_TRUE(nested["trade_statistics"].is_null());
}
}  // namespace
