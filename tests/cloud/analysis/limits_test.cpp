// Hostile text at the analysis: uploads and trade logs whose patterns or scans used to take
// time that grows faster than the text, the pattern limits, and bodies read with a bound on
// what is kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/analysis/analyzer.hpp"
#include "cloud/analysis/fixtures.hpp"

namespace {
using quorvex::cloud::analysis::Analyzer;
using quorvex::cloud::analysis::Json;
using quorvex::cloud::analysis::JsonLimits;
using quorvex::cloud::analysis::parse_body;
using quorvex::cloud::analysis::Settings;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each of these took from 27 s to many minutes of one thread before (bench/cloud_bench.cpp
// times them); each is read and answered.
TEST(AnalysisHostileText, UploadsAndTradeLogsReadInBoundedTime) {
  Analyzer analyzer{Settings{}};
  struct Case {
    const char* what;
    std::string file_name;  // empty: a trade log for /ea/analyze-trades
    std::string text;
  };
  const std::vector<Case> cases{
      {"declaration, 1,000,000 blanks, no ';'", "a.mq5", "input int X = " + std::string(1000000, ' ') + "x"},
      {"10 such lines of 10,000 blanks", "a.mq5", repeat("input int X = " + std::string(10000, ' ') + "x\n", 10)},
      {"comment of blanks", "a.mq5", "input int X = 1; //" + std::string(1000000, ' ') + "x"},
      {"group without its closing quote", "a.mq5", "input group \"" + std::string(1000000, ' ')},
      {".set header of blanks", "a.set", repeat("---" + std::string(20000, ' ') + "x\n", 50)},
      {"rows without </tr", "", repeat("<tr", 2000000)},
      {"a row of cells without </td", "", "<tr>" + repeat("<td>x", 1000000)},
      {"a cell of '&' without ';'", "", "<tr><td>" + std::string(4000000, '&') + "<td>1"},
  };
  for (const auto& c : cases) {
    auto r = c.file_name.empty() ? analyzer.analyze_trades(Json{{"trade_log", c.text}})
                                 : analyzer.upload(c.file_name, c.text);
    EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().detail);
  }
}

TEST(AnalysisHostileText, SourceDeclarationsKeepTheirValuesAndComments) {
  Analyzer analyzer{Settings{}};
  std::string long_text(1 << 20, 'v');
  std::string source =
      "input double Lots   =   0.1   ;   //   lot size\n"
      "input string Note = \"" +
      long_text +
      "\";\n"
      "input int Period=14;//p\n"
      "input int Broken = 5 // no semicolon\n"
      "input int A = 1; int B = 2;\n";
  auto r = analyzer.upload("E.mq5", source);
  ASSERT_TRUE(r) << r.error().detail;
  const Json& typed = (*r)["typed_parameters"];
  ASSERT_EQ(typed.size(), 3u) << typed.dump().substr(0, 300);
  EXPECT_EQ(typed[0]["value"], "0.1");
  EXPECT_EQ(typed[0]["comment"], "lot size");
  EXPECT_EQ(typed[1]["value"], long_text);
  EXPECT_EQ(typed[2]["name"], "Period");
  EXPECT_EQ(typed[2]["comment"], "p");
}

TEST(AnalysisHostileText, APatternLimitHitIsA422NamingTheLine) {
  Settings tight;
  tight.pattern_limits.match = 1;
  Analyzer analyzer{tight};
  auto r = analyzer.upload("E.mq5", "// header\ninput int Period = 14;\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 422);
  EXPECT_NE(r.error().detail.find("line 2:"), std::string::npos) << r.error().detail;
  EXPECT_NE(r.error().detail.find("limit"), std::string::npos) << r.error().detail;
}

// "a=1" two million times took 8.7 s and kept a record and a reply object per line.
TEST(AnalysisHostileText, SetUploadsAreBoundedInLinesAndInputs) {
  Analyzer analyzer{Settings{}};
  struct Case {
    std::string text;
    int status;  // 0: read
  };
  std::string inputs_4000, inputs_6000;
  for (int i = 0; i < 6000; ++i) (i < 4000 ? inputs_4000 : inputs_6000) += "P" + std::to_string(i) + "=1\n";
  const std::vector<Case> cases{
      {repeat("a=1\n", 2000000), 413},
      {inputs_4000 + inputs_6000, 413},
      {inputs_4000 + repeat("; comment\n", 50000), 0},
  };
  for (const auto& c : cases) {
    auto r = analyzer.upload("E.set", c.text);
    if (c.status == 0) {
      ASSERT_TRUE(r) << r.error().detail;
      EXPECT_EQ((*r)["total_count"], 4000);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status) << r.error().detail;
    }
  }
}

// Each deal of a JSON log is kept as an object: past a million values the log is refused
// instead of being built whole (or read as text holding no trades).
TEST(AnalysisHostileText, JsonTradeLogsPastTheBoundAre413) {
  Analyzer analyzer{Settings{}};
  auto log = [](const std::string& deal, std::size_t deals) { return "[" + repeat(deal + ",", deals) + "{}]"; };
  auto within = analyzer.analyze_trades(Json{{"trade_log", log(R"({"profit":1,"type":"buy"})", 50000)}});
  ASSERT_TRUE(within) << within.error().detail;
  EXPECT_EQ((*within)["trade_statistics"]["trades"], 50000);
  const std::string past = log(R"({"profit":1})", 600000);  // 1.2 million values in 7.8 MB
  for (auto r : {analyzer.analyze_trades(Json{{"trade_log", past}}), analyzer.replicate(Json{{"trade_log", past}})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 413) << r.error().detail;
  }
}

TEST(AnalysisBoundedBody, RefusesPastTheBoundsAndKeepsEverythingWithin) {
  struct Case {
    std::string text;
    int status;  // 0: parsed
  };
  JsonLimits limits{.max_values = 1000, .max_members = 100, .max_depth = 8};
  const std::vector<Case> cases{
      {"{\"a\":[" + repeat("0,", 2000) + "0]}", 413},
      {"{\"a\":[" + repeat("[],", 999) + "[]]}", 413},
      {"{" + repeat("\"k\":1,", 100) + "\"k\":2}", 413},  // members are counted, even repeated
      {repeat("[", 9) + repeat("]", 9), 400},
      {"[1,2]", 400},
      {"{\"a\":", 400},
      {"{} x", 400},
      {"", 0},
      {"  \r\n", 0},
      {"{\"a\":[" + repeat("0,", 900) + "0]}", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_body(c.text, limits);
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.text.substr(0, 40) << ": " << r.error().detail;
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().status, c.status) << c.text.substr(0, 40) << ": " << r.error().detail;
      EXPECT_TRUE(r.error().detail.starts_with("request body")) << r.error().detail;
    }
  }
  // Within the bounds the tree is the general parser's: order kept, a repeated name keeps its
  // first place and its last value.
  std::string text = R"({"b":{"x":[1,2.5,"t",null,true]},"a":1,"b2":{},"a":3,"s":"\u00e9"})";
  auto r = parse_body(text, limits);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->dump(), Json::parse(text).dump());
}

}  // namespace
