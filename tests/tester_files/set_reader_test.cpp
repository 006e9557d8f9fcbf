// The .set reader: lines, groups, comments, EA name and the type guesses.
#include "tester_files/set_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/hang_limit.hpp"
#include "support/run_process.hpp"
#include "tester_files/pattern.hpp"
#include "tester_files/text.hpp"

namespace quorvex::tester_files {
namespace {

// The terminal-written files of the driver's fixture folder.
std::filesystem::path data_file(const std::string& name) {
  // The environment variable wins over the path compiled in, so the same binary can run against a
  // fixture folder that has moved.
  if (const char* d = std::getenv("QUORVEX_TEST_DATA_DIR")) return std::filesystem::path(d) / "driver" / name;
  return std::filesystem::path(QUORVEX_TEST_DATA) / "driver" / name;
}

TEST(SetReaderText, EmptyAndCommentOnlyContent) {
  // Nothing at all, comments with mixed line ends, and blank lines must all give the same result:
  // a successful parse with the name "Unknown" and empty lists, not missing keys.
  for (const char* text : {"", "; only\n;comments\r\n", "\n\n   \n"}) {
    auto p = parse_set_file(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(dump_json(to_json(*p)),
              R"({"ea_name":"Unknown","parameters":{},"typed_parameters":[],"total_count":0,"groups":[]})");
  }
}

TEST(SetReaderText, GroupsDuplicatesCommentsAndEaName) {
  // Eight of these lines become inputs, in file order: A, Expert_Title, A, EA_Name, ea_name, Note,
  // Tail and Opt. The two headers, the comment line, the name with a semicolon in it, the empty
  // name and the line without an equals sign give none. The indexes below count along that list.
  auto p = parse_set_file(
      "A=1\r\n"
      "--- Risk ---\r\n"
      "Expert_Title=First\n"
      "A=2 // second one\n"
      "----Risk  ---\n"
      "EA_Name=Final\n"
      "ea_name=ignored\n"
      "Note=a//b\n"
      "Tail=x//\n"
      ";A=9\n"
      "x;y=1\n"
      "=5\n"
      "no equals\n"
      "Opt=1||2||3||N\n");
  ASSERT_TRUE(p);
  // The lower-case ea_name that follows does not replace the name, yet it still counts as an
  // ordinary input.
  EXPECT_EQ(p->ea_name, "Final");
  // The second header differs in dashes and blanks but has the same trimmed name, so the group is
  // listed once.
  EXPECT_EQ(p->groups, std::vector<std::string>{"Risk"});
  // The map keeps the last value of a repeated name, while typed_parameters keeps both lines;
  // total_count follows the list, so A counts twice.
  EXPECT_EQ(p->parameters.at("A"), "2");
  EXPECT_EQ(p->total_count, 8u);
  ASSERT_EQ(p->typed_parameters.size(), 8u);
  // Inputs ahead of the first header fall into "General", which does not appear in groups.
  EXPECT_EQ(p->typed_parameters[0].group, "General");
  EXPECT_EQ(p->typed_parameters[3].group, "Risk");
  EXPECT_EQ(p->typed_parameters[2].comment, "second one");
  EXPECT_EQ(p->typed_parameters[5].value, "a");
  EXPECT_EQ(p->typed_parameters[5].comment, "b");
  // With nothing after the slashes there is no comment to split off, so they stay in the value.
  EXPECT_EQ(p->typed_parameters[6].value, "x//");
  EXPECT_FALSE(p->typed_parameters[6].comment);
  // Four parts, where the terminal-saved line in the test further down has five: value, start,
  // step, stop and flag. The text stays whole and its type is string.
  EXPECT_EQ(p->typed_parameters[7].value, "1||2||3||N");
  EXPECT_EQ(p->typed_parameters[7].param_type, "string");
  EXPECT_EQ(dump_json(to_json(*p)["typed_parameters"][2]),
            R"({"name":"A","value":"2","param_type":"int","comment":"second one","group":"Risk"})");
}

TEST(SetReaderText, JsonKeyOrderAndNullComment) {
  // The text goes to the parser without decode_terminal_text, so the byte-order mark stays in
  // front of the first name. It also shows the two orders: "parameters" is sorted by bytes, which
  // puts Lots before the name starting with 0xEF, while "typed_parameters" keeps the order of the
  // file.
  auto p = parse_set_file("\xEF\xBB\xBFMagic=5\nLots=0.1 // size");
  ASSERT_TRUE(p);
  EXPECT_EQ(
      dump_json(to_json(*p)),
      "{\"ea_name\":\"Unknown\",\"parameters\":{\"Lots\":\"0.1\",\"\xEF\xBB\xBFMagic\":\"5\"},\"typed_parameters\":["
      "{\"name\":\"\xEF\xBB\xBFMagic\",\"value\":\"5\",\"param_type\":\"int_id\",\"comment\":null,\"group\":"
      "\"General\"},"
      "{\"name\":\"Lots\",\"value\":\"0.1\",\"param_type\":\"double_volume\",\"comment\":\"size\",\"group\":"
      "\"General\"}],"
      "\"total_count\":2,\"groups\":[]}");
}

TEST(SetReaderText, TypeInference) {
  struct Case {
    const char* name;
    const char* value;
    const char* type;
  };
  // Name and value decide together: "1" is bool for UseTrailing but int for Mode, and TakeProfit
  // is a distance only when its value has a decimal point. StopLossSize expects volume although
  // its name also speaks of a distance, and GridStep expects int_id although "id" stands only
  // inside "Grid". Big is one above the largest 64-bit integer and becomes double; Small is
  // exactly the lowest and stays int. The last case is a digit outside ASCII, which does not count
  // as a number.
  for (const Case& c : {
           Case{"UseTrailing", "1", "bool"},
           Case{"UseTrailing", "True", "string"},
           Case{"Mode", "1", "int"},
           Case{"Mode", "true", "string"},
           Case{"EnableHedge", "false", "bool"},
           Case{"MaPeriod", "14", "int_period"},
           Case{"MagicNumber", "12345", "int_id"},
           Case{"GridStep", "5", "int_id"},
           Case{"TakeProfit", "50", "int"},
           Case{"TakeProfit", "50.0", "double_distance"},
           Case{"StopLossSize", "1.5", "double_volume"},
           Case{"Slippage", "2.5", "double_distance"},
           Case{"Factor", "1e3", "double"},
           Case{"Factor", "nan", "double"},
           Case{"Factor", "-.5", "double"},
           Case{"Big", "9223372036854775808", "double"},
           Case{"Small", "-9223372036854775808", "int"},
           Case{"Days", "Mon,Tue", "enum"},
           Case{"Colour", "clrRed", "color"},
           Case{"Colour", "ClrRed", "string"},
           Case{"Empty", "", "string"},
           Case{"PERIOD", "+7", "int_period"},
           Case{"Ünïcode_LOT", "0.5", "double_volume"},
           Case{"Arabic", "\u0661", "string"},
       })
    EXPECT_EQ(infer_param_type(c.name, c.value), c.type) << c.name << "=" << c.value;
}

// Presets the terminals saved, read as a person reads them off the file.
TEST(SetReaderRealFiles, TerminalSavedPresets) {
  struct Input {
    std::string name, value;
    // Empty when the input must have no optimization settings at all, which differs from settings
    // that are present but switched off.
    std::optional<OptimizationRange> optimization;
  };
  struct Case {
    const char* file;
    std::uint64_t total;
    std::vector<Input> inputs;
  };
  // Ranges are given as enabled, start, step, stop. In "26||26||1||260||N" the first part is the
  // current value, then come start 26, step 1, stop 260, and N for off. The value itself is still
  // expected as the whole text, and the numbers are compared as text, so "0.010000" keeps its
  // zeros.
  const std::vector<Case> cases{
      // MetaTrader 5, UTF-16LE with mark: settings after "||" on the input's own line.
      {"real/mt5_set_terminal_saved_utf16le_bom.set",
       6,
       {{"InpLots", "0.1||0.1||0.010000||1.000000||N", OptimizationRange{false, "0.1", "0.010000", "1.000000"}},
        {"InpMATrendPeriod", "26||26||1||260||N", OptimizationRange{false, "26", "1", "260"}}}},
      // MetaTrader 4: "Name,F=", ",1=", ",2=", ",3=" lines are the input's settings, not inputs.
      {"real/mt4_set_with_F123_optimization_lines_ascii.set",
       269,
       {{"TrendMethod", "192", OptimizationRange{false, "160", "1", "255"}},
        {"Alligator_MA_Method", "1", OptimizationRange{true, "0", "0", "3"}},
        {"Alligator_Applied_Price", "4", OptimizationRange{true, "0", "0", "6"}},
        {"__EA_Parameters__", "-- Input EA parameters for EA31337 Lite (Backtest) v1.074 --", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto bytes = testing::read_file_text(data_file(c.file));
    // The parser takes decoded text, and one of the files is UTF-16, so the bytes pass through
    // decode_terminal_text first.
    auto p = parse_set_file(decode_terminal_text(bytes));
    ASSERT_TRUE(p) << c.file;
    EXPECT_EQ(p->total_count, c.total) << c.file;
    EXPECT_EQ(p->ea_name, "Unknown");
    for (const auto& in : c.inputs) {
      auto it = std::find_if(p->typed_parameters.begin(), p->typed_parameters.end(),
                             [&](const auto& t) { return t.name == in.name; });
      ASSERT_NE(it, p->typed_parameters.end()) << in.name;
      EXPECT_EQ(it->value, in.value);
      EXPECT_EQ(p->parameters.at(in.name), in.value);
      // Both sides must agree on having settings before either is dereferenced below.
      ASSERT_EQ(it->optimization.has_value(), in.optimization.has_value()) << in.name;
      if (in.optimization) {
        EXPECT_EQ(it->optimization->enabled, in.optimization->enabled) << in.name;
        EXPECT_EQ(it->optimization->start, in.optimization->start) << in.name;
        EXPECT_EQ(it->optimization->step, in.optimization->step) << in.name;
        EXPECT_EQ(it->optimization->stop, in.optimization->stop) << in.name;
      }
    }
    // A comma left in a name would mean that a settings line such as "Name,F=" was taken for an
    // input.
    for (const auto& [name, value] : p->parameters) EXPECT_EQ(name.find(','), std::string::npos) << name;
  }
}

TEST(SetReaderText, OptimizationSettingsInJsonAndUnmatchedLines) {
  // The four lines after A=1 fold into A as flag, start, step and stop. There is no input B, so
  // "B,F" is counted as one, which makes two.
  auto p = parse_set_file("A=1\nA,F=1\nA,1=0\nA,2=1\nA,3=5\nB,F=1\n");
  ASSERT_TRUE(p);
  // A setting line without its input stays an input, as before.
  EXPECT_EQ(p->total_count, 2u);
  EXPECT_EQ(dump_json(to_json(*p)["typed_parameters"][0]["optimization"]),
            R"({"enabled":true,"start":"0","step":"1","stop":"5"})");
  // The key is left out when there are no settings, unlike "comment", which is written as null.
  EXPECT_FALSE(to_json(*p)["typed_parameters"][1].contains("optimization"));
}

// Presets saved with old Mac line ends, or as UTF-16 without a mark, read as any other.
TEST(SetReaderText, LoneCarriageReturnsAndMarklessUtf16) {
  // If a lone CR did not end a line, the leading semicolon would turn the whole text into one
  // comment and no parameters would be found.
  auto p = parse_set_file("; saved\rLots=0.1\rMaPeriod=14\r");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parameters, (ParameterSet{{"Lots", "0.1"}, {"MaPeriod", "14"}}));
  std::string utf16;
  // A zero byte after each ASCII character makes little-endian UTF-16, here with no mark in front.
  for (char c : std::string("Lots=0.1\r\nMaPeriod=14\r\n")) utf16 += std::string{c, '\0'};
  p = parse_set_file(decode_terminal_text(utf16));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parameters, (ParameterSet{{"Lots", "0.1"}, {"MaPeriod", "14"}}));
}

TEST(SetReaderText, OversizedContentIsRefused) {
  // 9 << 20 is 9437184 bytes, above the limit of 8388608 named in the message.
  std::string big(9u << 20, 'x');
  auto p = parse_set_file(big);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "set文件过大(超过8388608字节)");
}

// The header scanner gives what the header pattern captures, on every line of up to eight
// characters from dashes, blanks (ASCII and U+3000), a letter and an invalid byte.
TEST(SetReaderText, GroupHeaderIsThePatternsCapture) {
  auto pattern = Pattern::get("^---+\\s*(.+?)\\s*---+$");
  ASSERT_TRUE(pattern);
  // U+3000 is a blank of three bytes, and 0xFF never occurs in UTF-8, so the scanner must agree
  // with the pattern on multi-byte blanks and broken text as well.
  const std::vector<std::string> pieces{"-", " ", "a", "\u3000", "\xff"};
  std::vector<std::string> lines{""};
  std::size_t checked = 0;
  // The shortest header has seven pieces: three dashes, one character and three dashes. Length
  // eight leaves one piece to spare, for a blank to trim or a dash that could belong to either
  // side.
  for (int length = 1; length <= 8; ++length) {
    std::vector<std::string> longer;
    for (const auto& line : lines) {
      for (const auto& piece : pieces) longer.push_back(line + piece);
    }
    lines = std::move(longer);
    for (const auto& line : lines) {
      auto expected = (*pattern)->first_group(line);
      auto got = group_header(line);
      // An assertion that stops at the first difference, since one wrong rule could otherwise
      // report thousands of lines.
      ASSERT_EQ(got.has_value(), expected.has_value()) << "[" << line << "]";
      if (got) {
        ASSERT_EQ(*got, *expected) << "[" << line << "]";
      }
      ++checked;
    }
  }
  // 5 + 25 + ... + 5^8 is 488280 lines; the bound shows that the loops really ran through them.
  EXPECT_GT(checked, 400000u);
}

// A header line with a long run of blanks and no closing dashes took seconds per line through
// the pattern; an uploaded .set made of such lines held a server worker for minutes.
TEST(SetReaderText, LongBlankRunsInHeadersReadInLinearTime) {
  std::string text;
  // Forty lines of 100005 bytes, with the closing part below, come to about 4.2 MB, which stays
  // under the size limit, so the text is parsed and not refused.
  for (int i = 0; i < 40; ++i) text += "---" + std::string(100000, ' ') + "x\n";
  text += "--- " + std::string(100000, ' ') + "Risk" + std::string(100000, ' ') + "---\nLots=0.1\n";
  auto started = std::chrono::steady_clock::now();
  auto p = parse_set_file(text);
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::hang_limit);  // took 15 s and more a line
  ASSERT_TRUE(p) << p.error();
  // The unclosed lines are neither headers nor inputs. The last header has equally long blanks but
  // is closed, so it must be trimmed to "Risk" and apply to Lots.
  EXPECT_EQ(p->groups, std::vector<std::string>{"Risk"});
  ASSERT_EQ(p->typed_parameters.size(), 1u);
  EXPECT_EQ(p->typed_parameters[0].group, "Risk");
}

}  // namespace
}  // namespace quorvex::tester_files
