// The optimisation package: the three files, their number forms, the tolerant reading of the
// results text and the refusal of names that would leave the output folder.
#include "commands/mt5_cmd/engine/package_export.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/file_size_limit.hpp"
#include "support/run_process.hpp"

namespace quorvex::commands::mt5_cmd::engine {
namespace {

namespace fs = std::filesystem;
using quorvex::testing::read_file_text;

// Gives each test a temporary folder named after the running test, so files seeded or written by
// one case cannot satisfy the checks of another.
class PackageExport : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = quorvex::testing::fresh_temp_dir(std::string("package-") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Builds a request that the exporter accepts, and each test then changes only the field it is
  // about. The output folder lies two levels below the temp folder and is not created here, so a
  // plain export has to make both levels, and a test that seeds old files must create it first.
  PackageRequest request(std::string results) const {
    PackageRequest r;
    r.output_dir = (m_dir / "out" / "nested").string();
    r.ea_name = "Trend";
    r.symbol = "EURUSD";
    r.timeframe = "H1";
    r.algorithm = "genetic";
    r.best_parameters = {{"Lots", "0.1"}, {"Period", "14"}};
    r.best_profit = 2.675;
    r.backtest_results = std::move(results);
    return r;
  }

  fs::path m_dir;
};

// The two accepted element shapes can be mixed in one list. Keys the export does not use, such as
// id and created_at, are ignored, and a missing optional key reads the same as an explicit null.
// The array form is positional: iteration, profit, trades, win rate, drawdown, Sharpe ratio,
// profit factor, parameters, so 0.25 is the Sharpe ratio and the null after it the profit factor.
TEST(ReadExportResults, ObjectAndArrayFormsWithOptionalNulls) {
  auto list = read_export_results(
      R"( [{"id":4,"task_id":1,"iteration":0,"profit":12.5,"total_trades":3,"win_rate":66.6,"max_drawdown":5,)"
      R"("sharpe_ratio":null,"parameters":"{\"a\":\"1\"}","created_at":"x"},)"
      R"( [1,-2,4,50,1.5,0.25,null,"p"]] )");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].iteration, 0);
  EXPECT_EQ(list[0].profit, 12.5);
  EXPECT_EQ(list[0].max_drawdown, 5.0);
  EXPECT_FALSE(list[0].sharpe_ratio);
  EXPECT_FALSE(list[0].profit_factor);
  EXPECT_EQ(list[0].parameters, "{\"a\":\"1\"}");
  EXPECT_EQ(list[1].iteration, 1);
  EXPECT_EQ(list[1].sharpe_ratio, 0.25);
  EXPECT_FALSE(list[1].profit_factor);
}

// Reading is all or nothing: one bad element drops the good ones too, so a partial list never
// passes for the full set of results.
TEST(ReadExportResults, AnyBrokenElementEmptiesTheWholeList) {
  const std::string good =
      R"({"iteration":1,"profit":1,"total_trades":1,"win_rate":1,"max_drawdown":1,"parameters":"{}"})";
  ASSERT_EQ(read_export_results("[" + good + "]").size(), 1u);
  // Each text breaks one rule. An integer field must be written as a plain integer, so 1.0 and 1e0
  // are refused although their value is whole, and 2147483648 is one past the 32-bit maximum.
  // Numbers in quotes, a parameters value that is an object instead of a string, a repeated key
  // and an optional field of the wrong type also fail. The array form needs exactly eight entries,
  // so seven or nine are refused.
  const char* broken[] = {
      "",
      "not json",
      "{}",
      R"({"iteration":1})",
      R"([{"iteration":1,"profit":1,"total_trades":1,"win_rate":1,"max_drawdown":1}])",  // no parameters
      R"([{"iteration":1.0,"profit":1,"total_trades":1,"win_rate":1,"max_drawdown":1,"parameters":"{}"}])",
      R"([{"iteration":1e0,"profit":1,"total_trades":1,"win_rate":1,"max_drawdown":1,"parameters":"{}"}])",
      R"([{"iteration":2147483648,"profit":1,"total_trades":1,"win_rate":1,"max_drawdown":1,"parameters":"{}"}])",
      R"([{"iteration":1,"profit":"1","total_trades":1,"win_rate":1,"max_drawdown":1,"parameters":"{}"}])",
      R"([{"iteration":1,"profit":1,"total_trades":1,"win_rate":1,"max_drawdown":1,"parameters":{}}])",
      R"([{"iteration":1,"iteration":2,"profit":1,"total_trades":1,"win_rate":1,"max_drawdown":1,"parameters":"{}"}])",
      R"([{"iteration":1,"profit":1,"total_trades":1,"win_rate":1,"max_drawdown":1,"sharpe_ratio":"x","parameters":"{}"}])",
      R"([[1,2,3,4,5,null,"p"]])",
      R"([[1,2,3,4,5,null,null,"p",9]])",
      R"([1])",
  };
  for (const char* text : broken) EXPECT_TRUE(read_export_results(text).empty()) << text;
  // Text after the closing bracket spoils a list that is otherwise valid.
  EXPECT_TRUE(read_export_results("[" + good + "] x").empty());
  EXPECT_TRUE(read_export_results("[" + good + ",5]").empty());
}

// Profit is written with the digits it needs and no exponent, so 1e21 becomes 1 followed by 21
// zeros. Win rate and drawdown get two decimals, the two ratios four, and an absent ratio leaves
// its field empty. Parameters are quoted even when empty, with inner quotes doubled and a line
// break kept as it is.
TEST(BuildResultsCsv, NumberFormsAndQuoting) {
  std::vector<BacktestResultForExport> list{
      {0, 12.345, 3, 66.666, 1.005, 1.23456, std::nullopt, "{\"a\":\"1\"}"},
      {-1, 1e21, 0, 2.5, 0.125, std::nullopt, 2.0, "plain\nline"},
      {2, 1e-7, 1, 0, 0, -0.00005, 0.00015, ""},
  };
  // Rounding works on the stored double, not on the decimal as typed. 1.005 is stored slightly
  // below and gives 1.00, and 0.00015 likewise gives 0.0001, while 0.00005 is stored slightly
  // above and rounds away from zero to -0.0001. 0.125 is an exact tie and goes to the even digit,
  // 0.12.
  EXPECT_EQ(build_results_csv(list),
            "iteration,profit,total_trades,win_rate,max_drawdown,sharpe_ratio,profit_factor,parameters\n"
            "0,12.345,3,66.67,1.00,1.2346,,\"{\"\"a\"\":\"\"1\"\"}\"\n"
            "-1,1000000000000000000000,0,2.50,0.12,,2.0000,\"plain\nline\"\n"
            "2,0.0000001,1,0.00,0.00,-0.0001,0.0001,\"\"\n");
}

TEST(BuildSummaryText, WholeTextWithAndWithoutResults) {
  PackageRequest r;
  r.ea_name = "E";
  r.symbol = "S";
  r.timeframe = "M5";
  r.algorithm = "pso";
  r.best_profit = 0.0;
  const std::string head =
      "Quorvex - Optimization Report\n==================================\n\n"
      "Export Time: 2024-01-02 03:04:05\nEA Name: E\nSymbol: S\nTimeframe: M5\nAlgorithm: pso\n"
      "Best Profit: 0.00\n\nBest Parameters:\n-----------------\n";
  // With no parameters and no results the text stops right after the parameter heading, and the
  // statistics section is left out rather than filled with zeros.
  EXPECT_EQ(build_summary_text(r, "2024-01-02 03:04:05", {}), head);

  r.best_parameters = {{"x", "1"}};
  std::vector<BacktestResultForExport> one{{0, 12.345, 1, 0, 0, std::nullopt, std::nullopt, "{}"}};
  EXPECT_EQ(build_summary_text(r, "2024-01-02 03:04:05", one),
            head +
                "  x = 1\n\n\nBacktest Results Summary:\n------------------------\n"
                "Total Iterations: 1\nAvg Profit: 12.35\nMax Profit: 12.35\nMin Profit: 12.35\n");

  // The most negative finite double has 309 digits before the point, so the fixed two-decimal form
  // must not be cut short by a small formatting buffer.
  r.best_profit = -1.7976931348623157e308;
  std::string text = build_summary_text(r, "t", {});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Best Profit: -([0-9]+)\\.00\n")));
  EXPECT_EQ(m[1].length(), 309);
}

TEST_F(PackageExport, WritesTheThreeFilesIntoANewFolder) {
  auto r =
      request(R"([{"iteration":0,"profit":100,"total_trades":2,"win_rate":50,"max_drawdown":10,)"
              R"("sharpe_ratio":1.5,"profit_factor":2,"parameters":"{\"Lots\":\"0.1\"}"},)"
              R"({"iteration":1,"profit":-50.5,"total_trades":1,"win_rate":0,"max_drawdown":20,"parameters":"{}"}])");
  auto answer = export_optimization_package(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, r.output_dir);
  fs::path out(r.output_dir);

  std::string set = read_file_text(out / "Trend_EURUSD_optimized.set");
  EXPECT_NE(set.find("Lots=0.1"), std::string::npos);
  EXPECT_NE(set.find("Period=14"), std::string::npos);

  std::string summary = read_file_text(out / "Trend_EURUSD_summary.txt");
  // The export time comes from the clock, so only its shape can be checked.
  EXPECT_TRUE(std::regex_search(summary, std::regex("\nExport Time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")));
  EXPECT_NE(summary.find("Best Profit: 2.67\n"), std::string::npos);  // the double lies below 2.675
  EXPECT_NE(summary.find("-----------------\n  Lots = 0.1\n  Period = 14\n\n\nBacktest Results Summary:\n"),
            std::string::npos);
  // The average is (100 - 50.5) / 2 = 24.75.
  EXPECT_NE(summary.find("Total Iterations: 2\nAvg Profit: 24.75\nMax Profit: 100.00\nMin Profit: -50.50\n"),
            std::string::npos);

  EXPECT_EQ(read_file_text(out / "Trend_EURUSD_backtest_results.csv"),
            "iteration,profit,total_trades,win_rate,max_drawdown,sharpe_ratio,profit_factor,parameters\n"
            "0,100,2,50.00,10.00,1.5000,2.0000,\"{\"\"Lots\"\":\"\"0.1\"\"}\"\n"
            "1,-50.5,1,0.00,20.00,,,\"{}\"\n");
}

// Results that cannot be read do not fail the export. The summary is replaced, without a
// statistics section, but the CSV from an earlier export stays as it was.
TEST_F(PackageExport, UnreadableResultsWriteNoCsvAndLeaveAnOldOneAlone) {
  auto r = request("oops");
  fs::create_directories(r.output_dir);
  fs::path csv = fs::path(r.output_dir) / "Trend_EURUSD_backtest_results.csv";
  { std::ofstream(csv) << "old"; }
  { std::ofstream(fs::path(r.output_dir) / "Trend_EURUSD_summary.txt") << "stale summary"; }
  ASSERT_TRUE(export_optimization_package(r));
  EXPECT_EQ(read_file_text(csv), "old");
  std::string summary = read_file_text(fs::path(r.output_dir) / "Trend_EURUSD_summary.txt");
  EXPECT_TRUE(summary.ends_with("-----------------\n  Lots = 0.1\n  Period = 14\n")) << summary;
}

TEST_F(PackageExport, RefusesNamesThatLeaveTheFolderAndWritesNothing) {
  // The cases are a leading parent step, one buried inside the symbol, an absolute path, which
  // would replace the folder when joined to it, and a bare "..". The last is refused even though
  // the joined name, Trend_.._optimized.set, would be a single path component.
  for (auto [ea, symbol] : std::vector<std::pair<std::string, std::string>>{
           {"../Trend", "EURUSD"}, {"Trend", "a/../../b"}, {"/tmp/Trend", "EURUSD"}, {"Trend", ".."}}) {
    auto r = request("[]");
    r.ea_name = ea;
    r.symbol = symbol;
    auto answer = export_optimization_package(r);
    EXPECT_FALSE(answer) << ea << " " << symbol;
    // Even the parent of the output folder must be absent, which shows that names are checked
    // before any folder is created.
    EXPECT_FALSE(fs::exists(m_dir / "out")) << ea << " " << symbol;
  }
}

// A write that fails part-way (a full disk) leaves the previous package's file whole.
TEST_F(PackageExport, AFailedWriteKeepsThePreviousFile) {
  auto r = request("[]");
  // Fifty inputs of at least 27 bytes each come to more than 1300 bytes, well over the 300-byte
  // limit set below, so the write breaks off part-way.
  for (int i = 0; i < 50; ++i) r.best_parameters["Input" + std::to_string(i)] = std::string(20, 'x');
  fs::path set = fs::path(r.output_dir) / "Trend_EURUSD_optimized.set";
  fs::create_directories(set.parent_path());
  { std::ofstream(set) << "Lots=0.1\n"; }
  {
    testing::FileSizeLimit full_disk(300);
    auto answer = export_optimization_package(r);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("写入SET文件失败: ")) << answer.error();
  }
  EXPECT_EQ(read_file_text(set), "Lots=0.1\n");
  // The failed attempt must not leave its temporary .part file beside the kept one.
  for (const auto& entry : fs::directory_iterator(set.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

// An input name holding "=" would read back as another input: refused before anything is written.
TEST_F(PackageExport, AnInputNameWithAnEqualsSignIsRefused) {
  auto r = request("[]");
  r.best_parameters = {{"A=B", "1"}};
  auto answer = export_optimization_package(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "参数名不能包含等号: A=B");
  EXPECT_FALSE(fs::exists(fs::path(r.output_dir) / "Trend_EURUSD_optimized.set"));
}

TEST_F(PackageExport, FolderAndWriteFailuresNameTheStep) {
  auto r = request("[]");
  { std::ofstream(m_dir / "out") << "a file"; }
  // A regular file sits where the parent folder belongs, so the nested output folder cannot be
  // created.
  auto blocked = export_optimization_package(r);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建目录失败: ")) << blocked.error();

  // A plain separator in the symbol points into a sub-folder that is not created.
  r.output_dir = (m_dir / "ok").string();
  // The set file's path becomes Trend_EUR/USD_optimized.set below the output folder. The name
  // check lets this through because it does not climb out, and the failure appears only at the
  // write, since Trend_EUR does not exist.
  r.symbol = "EUR/USD";
  auto nested = export_optimization_package(r);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().starts_with("写入SET文件失败: ")) << nested.error();
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::engine
