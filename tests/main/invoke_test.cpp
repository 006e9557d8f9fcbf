// The headless host end to end: start-up, usage errors, both modes, store commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.hpp"
#include "support/fake_terminal.hpp"
#include "support/run_process.hpp"
#include "support/session_process.hpp"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;

// Each test works in its own folder, named after the test, so a database left by one test is not
// seen by another. The invoke calls inside a single test share m_data and so the same database,
// which the recovery test depends on.
class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_dir = testing::fresh_temp_dir(std::string("invoke-") + info->name());
    m_data = m_dir / "data";
    fs::create_directories(m_data);
    m_program = testing::invoke_program();
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Runs the host once, from start-up to exit, and hands back its status, output and error text.
  // Since the whole input is given up front, a test that must react to an answer while still
  // writing uses SessionProcess instead.
  ProcessResult invoke(std::vector<std::string> args, std::string input = {},
                       std::map<std::string, std::string> env = {}) {
    // try_emplace does not replace a key the caller has set, so a test can pass its own
    // XDG_DATA_HOME or QUORVEX_LOG. The default keeps the host on the test's data folder and away
    // from the database of the user running the tests.
    env.try_emplace("XDG_DATA_HOME", m_data.string());
    env.try_emplace("QUORVEX_LOG", "");
    return testing::run_process(m_program, args, env, input, m_dir / "io");
  }

  // Empty output gives a null value instead of calling back() on an empty vector, so the caller's
  // comparison fails with a readable message. Output that is not JSON makes parse throw, which
  // also fails the test.
  static json last_line(const ProcessResult& r) {
    auto lines = r.out_lines();
    return lines.empty() ? json() : json::parse(lines.back());
  }

  fs::path m_dir, m_data, m_program;
};

// The four cases are no arguments, arguments that are not JSON, one argument too many and an
// unknown option. Each must end with status 2, which sets a wrong call apart from status 1, a
// command that answered with an error.
TEST_F(InvokeTest, UsageErrorsExitWithTwo) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"local_get_task", "{not json"}, {"a", "{}", "x"}, {"--bogus"}}) {
    ProcessResult r = invoke(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
    // The usage text goes to the error stream only, so a caller that parses standard output never
    // takes it for an answer.
    EXPECT_TRUE(r.out.empty());
  }
}

// The command line is well formed here, so the host answers in JSON with status 1. Comparing the
// whole output also fixes the compact form and the single line end.
TEST_F(InvokeTest, UnknownCommandIsAnErrorAnswer) {
  ProcessResult r = invoke({"no_such_command"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"err\":\"command no_such_command not found\"}\n");
}

// SetUp creates only the data folder; the quorvex folder below it has to come from the host
// itself. A command with nothing to return still answers, with a null under ok.
TEST_F(InvokeTest, CreatesTheDatabaseUnderTheDataFolder) {
  ProcessResult r = invoke({"local_db_init"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
  EXPECT_TRUE(fs::exists(m_data / "quorvex" / "local.db"));
}

// "[5]" is valid JSON and so passes the usage check that "{not json" fails. Not being an object it
// holds no keys, and the command then stops at the first key it requires.
TEST_F(InvokeTest, NonObjectArgsCountAsNoKeys) {
  ProcessResult r = invoke({"local_get_task", "[5]"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      last_line(r)["err"],
      json("invalid args `taskId` for command `local_get_task`: command local_get_task missing required key taskId"));
}

TEST_F(InvokeTest, SessionAnswersInOrderAndSurvivesBadLines) {
  std::string input =
      R"({"id":1,"cmd":"local_create_task","args":{"name":"t","eaName":"EA","symbol":"EURUSD","timeframe":"H1","paramRanges":"{}"}})"
      "\n"
      "this is not json\n"
      R"({"id":2,"cmd":"local_get_task","args":{"taskId":1}})"
      "\n"
      R"({"cmd":"local_get_task_count"})"
      "\n"
      R"({"id":3,"cmd":"local_get_task_count"})"
      "\n";
  ProcessResult r = invoke({"--session"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = r.out_lines();
  // Five input lines must give five answers: the line that is not JSON and the request without an
  // id are answered too, both with a null id. A reader can therefore match answers to requests by
  // position.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  // The value under ok is the number of the new task, 1 in a fresh database; the next request
  // reads the task back by it.
  EXPECT_EQ(lines[0], R"({"id":1,"ok":1})");
  EXPECT_EQ(json::parse(lines[1])["id"], json());
  EXPECT_TRUE(json::parse(lines[1])["err"].is_string());
  json task = json::parse(lines[2]);
  EXPECT_EQ(task["id"], 2);
  EXPECT_EQ(task["ok"]["name"], "t");
  // begin() is the first key of the parsed object, so this fails if another key comes to stand
  // before id.
  EXPECT_EQ(task["ok"].begin().key(), "id");
  EXPECT_EQ(task["ok"]["status"], "pending");
  EXPECT_EQ(json::parse(lines[3])["id"], json());
  // The count is still 1, so neither the broken line nor the request without an id added a task.
  EXPECT_EQ(lines[4], R"({"id":3,"ok":1})");
}

TEST_F(InvokeTest, DeeplyNestedArgumentsAreAnsweredAndTheSessionGoesOn) {
  // 50,000 opening brackets are far past the limit of 64 levels and deep enough to endanger the
  // stack of code that recurses once per level. The answer must still carry id 1, and the
  // following request must still be served.
  constexpr std::size_t depth = 50'000;
  std::string input = R"({"id":1,"cmd":"local_get_task","args":{"taskId":)" + std::string(depth, '[') +
                      std::string(depth, ']') + "}}\n" + R"({"id":2,"cmd":"local_get_task_count"})" + "\n";
  ProcessResult r = invoke({"--session"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = r.out_lines();
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0],
            R"({"id":1,"err":"invalid args `taskId` for command `local_get_task`: nested deeper than 64 levels"})");
  EXPECT_EQ(lines[1], R"({"id":2,"ok":0})");
}

// The peak resident size of a process, in KiB (VmHWM).
long peak_kib(pid_t pid) {
  // The line holds the label, blanks, a number and a unit. substr(6) drops the six characters of
  // "VmHWM:", and stol skips the blanks and stops before the unit.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  // Reached when the file cannot be opened or has no such line, as for a process that has ended.
  // The caller's check for a value above 0 turns this into a failure instead of passing the upper
  // limit by accident.
  return -1;
}

// A request line past the session's bound is refused as soon as the bound is passed, the rest
// of the line is skipped without being kept, and the session goes on with the next line.
TEST_F(InvokeTest, ARequestLinePastTheBoundIsRefusedAtOnceAndSkipped) {
  // 128 MiB, or 134217728 bytes. The number also appears in the expected refusal text, so it has
  // to equal the host's own limit.
  constexpr std::size_t bound = std::size_t{128} << 20;
  // A live process is needed because the refusal must be read while the long line is still being
  // written.
  testing::SessionProcess s(m_program, {{"XDG_DATA_HOME", m_data.string()}, {"QUORVEX_LOG", ""}},
                            m_dir / "session.err");
  ASSERT_TRUE(s.started());
  const std::string chunk(1 << 20, 'x');
  s.send(json{{"id", 1}, {"cmd", "local_get_task_count"}});  // dump_json adds the line end
  auto first =
      s.wait_for([](const json& line) { return line.contains("id") && line["id"] == 1; }, std::chrono::minutes(1));
  ASSERT_TRUE(first);
  auto write_raw = [&](const std::string& text) { s.send_raw(text); };
  // Opens a request whose string value stays unfinished, so the x chunks that follow belong to the
  // same line.
  write_raw(R"({"id":2,"cmd":"local_get_task_count","args":{"padding":")");
  // With <= the loop sends 129 chunks of 1 MiB, one more than the bound holds, so the limit is
  // passed whatever the length of the opening text.
  for (std::size_t sent = 0; sent <= bound; sent += chunk.size()) write_raw(chunk);
  // Refused before the line has ended.
  const std::string refused = R"({"id":null,"err":"request line longer than )" + std::to_string(bound) + R"( bytes"})";
  auto refusal =
      s.wait_for([](const json& line) { return line.contains("id") && line["id"].is_null(); }, std::chrono::minutes(1));
  // The refusal carries a null id although the line began with id 2, since an unfinished line
  // cannot be parsed for its id.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(dump_json(*refusal), refused);
  // Twice the bound more of the same line is not kept.
  for (std::size_t sent = 0; sent < 2 * bound; sent += chunk.size()) write_raw(chunk);
  // Closes the string and both objects and ends the line. Until this line end arrives, the host
  // would count the next request as part of the skipped text.
  write_raw("\"}}\n");
  s.send(json{{"id", 3}, {"cmd", "local_get_task_count"}});
  auto third =
      s.wait_for([](const json& line) { return line.contains("id") && line["id"] == 3; }, std::chrono::minutes(1));
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["ok"], 0);
  // Must be read before finish(), because the memory figures disappear with the process. The limit
  // checked below is 5 * 134217728 / 1024 = 655360 KiB, or 640 MiB.
  const long peak = peak_kib(s.pid());
  EXPECT_GT(peak, 0);
  // Kept whole, the 384 MiB line and its reading take well over a GiB; refused and skipped, the
  // host holds about one bound (more in a sanitized build, whose allocator keeps freed blocks).
  EXPECT_LT(peak, static_cast<long>(5 * bound / 1024)) << "KiB at peak";
  EXPECT_EQ(s.finish(), 0);
  // Id 2 belongs to the refused line, so no answer may carry it. The process has finished by now,
  // hence the wait of zero.
  EXPECT_FALSE(s.wait_for([](const json& line) { return line.contains("id") && line["id"] == 2; },
                          std::chrono::milliseconds(0)));
}

TEST_F(InvokeTest, NulInAPathIsRefusedAndNothingIsWritten) {
  fs::path target = m_dir / "keep.set";
  // The path reads keep.set, a NUL, then .bak. A file call taking a C string would stop at the NUL
  // and write keep.set, a different file from the one asked for, so both names are checked at the
  // end.
  json args = {{"parameters", json::object({{"Lots", "0.1"}})},
               {"outputPath", target.string() + std::string(1, '\0') + ".bak"}};
  ProcessResult r = invoke({"generate_set_file", dump_json(args)});
  EXPECT_EQ(r.status, 1);
  json answer = last_line(r);
  ASSERT_TRUE(answer.contains("err")) << r.out;
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message quotes the path, which differs between machines.
  EXPECT_EQ(answer["err"].get<std::string>().rfind(
                "invalid args `outputPath` for command `generate_set_file`: invalid value: string", 0),
            0u)
      << answer;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(m_dir / "keep.set.bak"));
}

TEST_F(InvokeTest, NulInANameOfTheBacktestRecordIsRefused) {
  // The length 5 is needed: built from the literal alone, the string would end at the NUL and hold
  // just "My".
  json config = {{"mt5_path", m_dir.string()}, {"ea_name", std::string("My\0EA", 5)}, {"symbol", "EURUSD"},
                 {"timeframe", "H1"},          {"date_from", "2024.01.01"},           {"date_to", "2024.02.01"},
                 {"initial_deposit", 10000.0}, {"parameters", json::object()}};
  ProcessResult r = invoke({"start_mt5_backtest", dump_json(json{{"config", config}})});
  EXPECT_EQ(r.status, 1);
  // The error names config, the argument the command takes, and not the ea_name field inside it.
  EXPECT_EQ(last_line(r), json({{"err",
                                 "invalid args `config` for command `start_mt5_backtest`: invalid value: string "
                                 "\"My\\u0000EA\", expected a name or path without NUL characters"}}));
}

// 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer holds. A
// parser that falls back to a double loses the exact digits, yet the message must show them as
// they were sent.
TEST_F(InvokeTest, BigIntegerArgumentIsDescribedAsTheIntegerSent) {
  ProcessResult r = invoke({"local_get_task", R"({"taskId":18446744073709551616})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(last_line(r), json({{"err",
                                 "invalid args `taskId` for command `local_get_task`: invalid value: integer "
                                 "`18446744073709551616`, expected i64"}}));
}

TEST_F(InvokeTest, StartUpRecoversRunningTasksAndLogsTheCount) {
  std::string input =
      R"({"id":1,"cmd":"local_create_task","args":{"name":"a","eaName":"EA","symbol":"S","timeframe":"H1","paramRanges":"{}"}})"
      "\n"
      R"({"id":2,"cmd":"local_create_task","args":{"name":"b","eaName":"EA","symbol":"S","timeframe":"H1","paramRanges":"{}"}})"
      "\n"
      R"({"id":3,"cmd":"local_create_task","args":{"name":"c","eaName":"EA","symbol":"S","timeframe":"H1","paramRanges":"{}"}})"
      "\n"
      R"({"id":4,"cmd":"local_update_task_status","args":{"taskId":1,"status":"running","progress":10,"currentIteration":1}})"
      "\n"
      R"({"id":5,"cmd":"local_update_task_status","args":{"taskId":2,"status":"running","progress":10,"currentIteration":1}})"
      "\n"
      R"({"id":6,"cmd":"local_update_task_status","args":{"taskId":3,"status":"paused","progress":10,"currentIteration":1}})"
      "\n";
  // The session ends with tasks 1 and 2 still marked running in the database, as after a crash,
  // and task 3 paused.
  ASSERT_EQ(invoke({"--session"}, input).status, 0);

  // The start-up of this run comes before its command, so the answer already shows task 1 as
  // failed. Task 2 is recovered in the same start-up.
  ProcessResult quiet = invoke({"local_get_task", R"({"taskId":1})"});
  EXPECT_EQ(quiet.err.find("已恢复"), std::string::npos) << "INFO must not pass the default filter";
  json first = last_line(quiet)["ok"];
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["error_message"], "应用异常退出，任务已自动恢复");

  // Reset one task to running and watch the INFO record with the filter at info.
  invoke({"local_update_task_status", R"({"taskId":2,"status":"running","progress":0,"currentIteration":0})"});
  // Only task 2 was set back to running, and task 1 has stayed failed since the earlier start, so
  // the log must count 1 and not 2.
  ProcessResult loud = invoke({"local_get_task", R"({"taskId":3})"}, {}, {{"QUORVEX_LOG", "info"}});
  EXPECT_NE(loud.err.find("quorvex::db::local_db"), std::string::npos) << loud.err;
  EXPECT_NE(loud.err.find("已恢复1个异常任务(running→failed)"), std::string::npos) << loud.err;
  // Recovery concerns running tasks only; a paused one keeps its status through every start in
  // this test.
  EXPECT_EQ(last_line(loud)["ok"]["status"], "paused");
}

// The file is there but is no database, so creating the tables and recovering tasks each give a
// warning. Start-up carries on, and the unknown command gets its usual answer with status 1.
TEST_F(InvokeTest, UnreadableDatabaseWarnsAndGoesOn) {
  fs::create_directories(m_data / "quorvex");
  { std::ofstream(m_data / "quorvex" / "local.db") << std::string(4096, 'x'); }
  ProcessResult r = invoke({"no_such_command"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("本地数据库初始化警告: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("恢复异常任务警告: "), std::string::npos) << r.err;
  EXPECT_EQ(last_line(r)["err"], json("command no_such_command not found"));
}

// Unlike a damaged file, a database that cannot be opened at all ends the host before the command
// runs, so standard output stays empty.
TEST_F(InvokeTest, DatabaseThatCannotBeOpenedIsFatal) {
  // The data "folder" is a regular file, so the database folder cannot exist.
  { std::ofstream(m_dir / "blocker") << "x"; }
  ProcessResult r = invoke({"local_get_task_count"}, {}, {{"XDG_DATA_HOME", (m_dir / "blocker").string()}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Failed to open local database"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace quorvex
