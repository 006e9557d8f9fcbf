// The CSV exports: exact file text, quoting of fields that would break their line, number
// forms, which tasks' results are exported, and the failure paths.
#include "db/local_db/csv_export.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "db/local_db/results.hpp"
#include "db/local_db/store_fixture.hpp"
#include "platform/files.hpp"
#include "support/file_size_limit.hpp"

namespace quorvex::db::local_db {
namespace {

namespace fs = std::filesystem;
using quorvex::testing::read_file_text;
using testing::StoreTest;

// Ten columns. The tests pick cells by position in this order, for example 1 for name and 8 for
// best_profit, so moving a column means changing those numbers too.
const std::string tasks_header =
    "id,name,ea_name,symbol,timeframe,status,optimization_algorithm,progress,best_profit,created_at\n";
// Fourteen columns, again picked by position: 3 is profit, 9 is sharpe_ratio and 12 is parameters.
const std::string results_header =
    "id,task_id,iteration,profit,profit_percent,total_trades,win_rate,max_drawdown,drawdown_percent,sharpe_ratio,"
    "sortino_ratio,profit_factor,parameters,created_at\n";

// Fields of one CSV line by the standard quoting rules.
std::vector<std::string> fields(const std::string& line) {
  // Starts with one empty field because a line with n separating commas has n + 1 fields.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one character, so both are consumed here: "a""b"
      // gives a"b. This has to be tested before the closing quote, which would otherwise end the
      // field at the first of the two.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Records of a CSV text; a quoted line break stays inside its record.
std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    // A doubled quote flips the state twice and so leaves it unchanged; no look-ahead is needed.
    // The quotes stay in the record because fields needs them to split it.
    if (c == '"') quoted = !quoted;
    if (c == '\n' && !quoted) {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  EXPECT_TRUE(current.empty()) << "text must end with a line end";
  return out;
}

class CsvExportTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base goes first: init creates the tables in the store it prepared, and m_out is built
    // from m_dir.
    StoreTest::SetUp();
    init();
    m_out = (m_dir / "out.csv").string();
  }

  // Adds a task with a fixed creation time, since that time decides the export order and appears
  // in the file. The name goes through add_task and may contain quotes, while created_at is pasted
  // into the SQL and may not.
  std::int64_t task_at(const std::string& name, const std::string& created_at) {
    auto id = add_task(name);
    exec("UPDATE local_tasks SET created_at='" + created_at + "' WHERE id=" + std::to_string(id));
    return id;
  }

  // The figures are picked for their written forms: 0.0000001 must not turn into an exponent,
  // 2.00005 must be cut to four decimals, and sortino_ratio stays unset for an empty cell. The
  // parameters contain quotes and commas, so they need quoting.
  void add_result(std::int64_t task, std::int32_t iteration, double profit = 100.0) {
    NewBacktestResult r;
    r.task_id = task;
    r.iteration = iteration;
    r.parameters = R"({"Lots":"0.1","Mode":"a,b"})";
    r.profit = profit;
    r.total_trades = 12;
    r.win_rate = 62.5;
    r.max_drawdown = 0.0000001;
    r.profit_percent = 1.0;
    r.drawdown_percent = 0.1;
    r.sharpe_ratio = 1.5;
    r.profit_factor = 2.00005;
    // ASSERT needs a function that returns nothing, and on failure it leaves this helper only; the
    // calling test goes on.
    ASSERT_TRUE(insert_backtest_result(r).has_value());
  }

  std::string m_out;
};

TEST_F(CsvExportTest, EmptyStoreWritesOnlyTheHeaders) {
  EXPECT_EQ(export_tasks_csv(m_out), m_out);
  EXPECT_EQ(read_file_text(m_out), tasks_header);
  // Without a task id the results of the listed tasks are exported. The same path is used again,
  // so the header must replace the tasks header written before.
  EXPECT_EQ(export_backtest_results_csv(std::nullopt, m_out), m_out);
  EXPECT_EQ(read_file_text(m_out), results_header);
}

TEST_F(CsvExportTest, TasksFileText) {
  auto a = task_at(R"(Say "hi", then go)", "2024-03-01 10:00:00");
  auto b = task_at("plain", "2024-03-02 10:00:00");
  auto c = task_at("tie", "2024-03-03 10:00:00");
  auto d = task_at("round", "2024-03-04 10:00:00");
  // The best profits cover the two-decimal form: 2.5 becomes 2.50, -0.376 becomes -0.38, and
  // 0.125, an exact tie in binary, goes to the even digit as 0.12. Task b gets no progress and
  // keeps an empty cell.
  ASSERT_TRUE(update_task_progress(a, "running", 40, 2, 2.5, "{}").has_value());
  ASSERT_TRUE(update_task_progress(c, "completed", 100, 9, 0.125, "{}").has_value());
  ASSERT_TRUE(update_task_progress(d, "failed", 7, 1, -0.376, "{}").has_value());
  exec("UPDATE local_tasks SET optimization_algorithm='pso' WHERE id=" + std::to_string(b));

  ASSERT_EQ(export_tasks_csv(m_out), m_out);
  // Newest first, so the ids run from 4 to 1. The name is quoted even when it is plain, while
  // ea_name, symbol and timeframe stay bare as long as nothing in them needs quoting.
  EXPECT_EQ(read_file_text(m_out), tasks_header +
                                       "4,\"round\",MyEA,EURUSD,H1,failed,genetic,7,-0.38,2024-03-04 10:00:00\n"
                                       "3,\"tie\",MyEA,EURUSD,H1,completed,genetic,100,0.12,2024-03-03 10:00:00\n"
                                       "2,\"plain\",MyEA,EURUSD,H1,pending,pso,0,,2024-03-02 10:00:00\n"
                                       "1,\"Say \"\"hi\"\", then go\",MyEA,EURUSD,H1,running,genetic,40,2.50,"
                                       "2024-03-01 10:00:00\n");
}

TEST_F(CsvExportTest, RawFieldThatWouldBreakItsLineIsQuoted) {
  auto id = task_at("t", "2024-03-01 10:00:00");
  // char(72,13,10,49) is H, carriage return, line feed, 1. The three columns thus hold a comma, a
  // quote and a line break, each of which would split or garble an unquoted cell.
  exec("UPDATE local_tasks SET ea_name='Grid,EA', symbol='EUR\"USD', timeframe=char(72,13,10,49) WHERE id=" +
       std::to_string(id));
  ASSERT_EQ(export_tasks_csv(m_out), m_out);
  auto lines = records(read_file_text(m_out));
  // The file has three line feeds, but the one inside the timeframe is quoted, so there are two
  // records: the header and the task.
  ASSERT_EQ(lines.size(), 2u);
  auto row = fields(lines[1]);
  ASSERT_EQ(row.size(), 10u) << lines[1];
  EXPECT_EQ(row[2], "Grid,EA");
  EXPECT_EQ(row[3], "EUR\"USD");
  EXPECT_EQ(row[4], "H\r\n1");
  EXPECT_EQ(lines[1], "1,\"t\",\"Grid,EA\",\"EUR\"\"USD\",\"H\r\n1\",pending,genetic,0,,2024-03-01 10:00:00");
}

TEST_F(CsvExportTest, TextsThatLookLikeFormulasGetAnApostropheNumbersDoNot) {
  // What counts is the first character: "=HYPERLINK(1)" gets an apostrophe, "EA=1" does not. The
  // texts are pasted into SQL below, so a new case must not contain a single quote.
  const std::pair<const char*, const char*> cases[] = {
      {"=HYPERLINK(1)", "'=HYPERLINK(1)"},
      {"+1", "'+1"},
      {"-EA", "'-EA"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"EA=1", "EA=1"},
      {"", ""},
      {"\t=1+1", "'\t=1+1"},  // a spreadsheet skips the tab and reads the formula
  };
  for (const auto& [text, cell] : cases) {
    // Leaves one task per round, so record 1 is always the row under test.
    exec("DELETE FROM local_tasks");
    auto id = task_at(text, "2024-03-01 10:00:00");
    exec("UPDATE local_tasks SET ea_name='" + std::string(text) + "', symbol='" + text +
         "' WHERE id=" + std::to_string(id));
    // A negative profit also starts with a minus sign, but it is a number and must stay -0.38
    // without an apostrophe.
    ASSERT_TRUE(update_task_progress(id, "failed", 7, 1, -0.376, "{}").has_value());
    ASSERT_EQ(export_tasks_csv(m_out), m_out);
    auto row = fields(records(read_file_text(m_out)).at(1));
    ASSERT_EQ(row.size(), 10u) << text;
    EXPECT_EQ(row[1], cell);
    EXPECT_EQ(row[2], cell);
    EXPECT_EQ(row[3], cell);
    EXPECT_EQ(row[8], "-0.38");
  }
  auto id = task_at("t", "2024-03-01 10:00:00");
  // The results export follows the same rule: the numeric profit stays -12.5 while the parameters
  // text gets the apostrophe.
  add_result(id, 0, -12.5);
  exec("UPDATE local_backtest_results SET parameters='=cmd'");
  ASSERT_EQ(export_backtest_results_csv(id, m_out), m_out);
  auto row = fields(records(read_file_text(m_out)).at(1));
  EXPECT_EQ(row[3], "-12.5");
  EXPECT_EQ(row[12], "'=cmd");
}

TEST_F(CsvExportTest, ResultsFileText) {
  auto id = task_at("t", "2024-03-01 10:00:00");
  add_result(id, 0);
  // The insert takes no creation time, so it is fixed here to make the whole file predictable.
  exec("UPDATE local_backtest_results SET created_at='2024-03-01 11:00:00'");
  ASSERT_EQ(export_backtest_results_csv(id, m_out), m_out);
  // Profit, percentages, win rate and drawdown use their shortest plain form, such as 100 and
  // 0.0000001, while the ratios have four decimals. The empty cell between 1.5000 and 2.0000 is
  // the unset sortino_ratio.
  EXPECT_EQ(
      read_file_text(m_out),
      results_header +
          "1,1,0,100,1,12,62.5,0.0000001,0.1,1.5000,,2.0000,\"{\"\"Lots\"\":\"\"0.1\"\",\"\"Mode\"\":\"\"a,b\"\"}\","
          "2024-03-01 11:00:00\n");
  auto lines = records(read_file_text(m_out));
  // Split on bare commas the line would have more cells, because the JSON text contains two commas
  // of its own.
  EXPECT_EQ(fields(lines[1]).size(), 14u);
}

TEST_F(CsvExportTest, InfiniteValuesAreWrittenAsInf) {
  auto id = task_at("t", "2024-03-01 10:00:00");
  add_result(id, 0, std::numeric_limits<double>::infinity());
  // 9e999 is beyond the range of a double, so SQLite reads the literal as infinity. This covers
  // the four-decimal columns, as the infinite profit covers the shortest form.
  exec("UPDATE local_backtest_results SET sharpe_ratio=-9e999");
  ASSERT_EQ(export_backtest_results_csv(std::nullopt, m_out), m_out);
  auto row = fields(records(read_file_text(m_out))[1]);
  EXPECT_EQ(row[3], "inf");
  EXPECT_EQ(row[9], "-inf");
}

TEST_F(CsvExportTest, WhichResultsAreExported) {
  auto older = task_at("older", "2024-01-01 00:00:00");
  auto newer = task_at("newer", "2024-02-01 00:00:00");
  // The results get ids 1 to 4 in this order, mixed between the tasks and against the iterations,
  // so sorting by id would not pass. The newer task gives 4 and 2, the older one 3 and 1.
  add_result(older, 1);
  add_result(newer, 2);
  add_result(older, 0);
  add_result(newer, 1);
  // Joins the id cells of an export, starting at record 1 to skip the header. EXPECT is used
  // because ASSERT cannot be used in a lambda that returns a value.
  auto ids = [&](std::optional<std::int64_t> task) {
    EXPECT_EQ(export_backtest_results_csv(task, m_out), m_out);
    std::string out;
    auto lines = records(read_file_text(m_out));
    for (std::size_t i = 1; i < lines.size(); ++i) out += fields(lines[i])[0] + " ";
    return out;
  };
  // All tasks: newest task first, each task's results by iteration.
  for (auto all : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0), std::optional<std::int64_t>(-1)}) {
    // A task id of 0 or -1 means the same as no id, while 99 below is a real id without a task and
    // yields no rows.
    EXPECT_EQ(ids(all), "4 2 3 1 ");
  }
  EXPECT_EQ(ids(older), "3 1 ");
  EXPECT_EQ(ids(99), "");
}

TEST_F(CsvExportTest, OnlyTheNewestThousandTasksAreExported) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO local_tasks (name, ea_name, symbol, timeframe, created_at) "
      "SELECT 't' || i, 'EA', 'EURUSD', 'H1', datetime('2020-01-01', '+' || i || ' minutes') FROM n");
  // Task 1 is the oldest of 1001 and falls outside the limit, and task 2 is the last one inside.
  // With a result for each, the second export shows that the limit also decides whose results are
  // written.
  add_result(1, 0);
  add_result(2, 0);
  ASSERT_EQ(export_tasks_csv(m_out), m_out);
  auto lines = records(read_file_text(m_out));
  // The header and a thousand tasks, from id 1001 down to id 2.
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(fields(lines[1])[0], "1001");
  EXPECT_EQ(fields(lines[1000])[0], "2");
  ASSERT_EQ(export_backtest_results_csv(std::nullopt, m_out), m_out);
  lines = records(read_file_text(m_out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(fields(lines[1])[1], "2");
}

TEST_F(CsvExportTest, MissingFolderIsAWriteErrorAndIsNotCreated) {
  std::string path = (m_dir / "missing" / "out.csv").string();
  auto r = export_tasks_csv(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写入CSV文件失败: No such file or directory (os error 2)");
  // Task 3 does not exist, but that alone is no error, so the call gets as far as writing and
  // fails there with the same text.
  auto results = export_backtest_results_csv(3, path);
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(results.error(), r.error());
  EXPECT_FALSE(fs::exists(m_dir / "missing"));
}

TEST_F(CsvExportTest, ExistingFileIsReplaced) {
  { std::ofstream(m_out) << "old content that is longer than the header line of the tasks file ......\n"; }
  ASSERT_EQ(export_tasks_csv(m_out), m_out);
  EXPECT_EQ(read_file_text(m_out), tasks_header);
}

TEST_F(CsvExportTest, CarriageReturnBeforeAFormulaGetsTheApostropheToo) {
  auto id = task_at("\r=1+1", "2024-03-01 10:00:00");
  // A leading carriage return counts like the tab above: the apostrophe goes in front of it,
  // inside the quotes.
  ASSERT_EQ(export_tasks_csv(m_out), m_out);
  EXPECT_NE(read_file_text(m_out).find(std::to_string(id) + ",\"'\r=1+1\","), std::string::npos);
}

// A write that fails part-way (a full disk) keeps the previous export whole, with nothing beside.
TEST_F(CsvExportTest, AFailedWriteKeepsThePreviousFile) {
  // Twenty rows come to far more than the 200 bytes allowed below, so the write cannot finish.
  for (int i = 0; i < 20; ++i) task_at("task " + std::to_string(i), "2024-03-01 10:00:00");
  { std::ofstream(m_out) << "previous export"; }
  {
    // The limit lives in this block only, so it is gone before the file is read back.
    quorvex::testing::FileSizeLimit full_disk(200);
    auto r = export_tasks_csv(m_out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("写入CSV文件失败: ")) << r.error();
  }
  EXPECT_EQ(read_file_text(m_out), "previous export");
  // Temporary files have ".part" after the target's name, so this search finds one that the failed
  // export left in the folder.
  for (const auto& entry : fs::directory_iterator(fs::path(m_out).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

TEST_F(CsvExportTest, UnreadableTaskFailsBeforeTheFileIsTouched) {
  auto id = task_at("t", "2024-01-01 00:00:00");
  // A null status cannot be read as text, which makes the whole task list fail.
  exec("UPDATE local_tasks SET status=NULL");
  { std::ofstream(m_out) << "keep"; }
  const std::string error = "获取任务列表失败: Invalid column type Null at index: 15, name: status";
  EXPECT_EQ(export_tasks_csv(m_out).error(), error);
  // The same error for a single task, because the task list is read first whichever results are
  // wanted.
  EXPECT_EQ(export_backtest_results_csv(id, m_out).error(), error);
  EXPECT_EQ(export_backtest_results_csv(std::nullopt, m_out).error(), error);
  EXPECT_EQ(read_file_text(m_out), "keep");
}

TEST_F(CsvExportTest, UnreadableResultsFailOneTaskButAreSkippedForAll) {
  auto bad = task_at("bad", "2024-01-01 00:00:00");
  auto good = task_at("good", "2024-01-02 00:00:00");
  add_result(bad, 0);
  add_result(good, 0);
  exec("UPDATE local_backtest_results SET profit=NULL WHERE task_id=" + std::to_string(bad));
  { std::ofstream(m_out) << "keep"; }
  // For one named task unreadable results are an error and the file keeps its content.
  auto one = export_backtest_results_csv(bad, m_out);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(), "获取回测结果失败: Invalid column type Null at index: 5, name: profit");
  EXPECT_EQ(read_file_text(m_out), "keep");

  // For the whole store the bad task is left out and the export succeeds, so a successful reply
  // does not mean that each task's results are in the file.
  ASSERT_EQ(export_backtest_results_csv(std::nullopt, m_out), m_out);
  auto lines = records(read_file_text(m_out));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(fields(lines[1])[1], std::to_string(good));
}

// Runs `step` in a child process (which may change its user or mount namespace) and gives its
// exit status; 77 says the child could not set itself up.
int in_child(const std::function<int()>& step) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output copied from the parent, so the child prints
  // no second test report. The step answers by its return value, since an EXPECT failing in the
  // child would not reach the parent.
  if (pid == 0) ::_exit(step());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status; 128 keeps it apart from success and from 77.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

mode_t file_mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  // stat follows a link, so the mode is that of its target.
  return st.st_mode & 07777;
}

// An export keeps what is at its name: the file's mode, a link (its target gets the content),
// hard links, and a file the rename cannot replace (bind-mounted there, or in a folder its user
// may not write) is written in place.
TEST_F(CsvExportTest, AnExportKeepsWhatIsAtItsName) {
  const fs::path dir = fs::path(m_out).parent_path();
  auto write_old = [](const fs::path& p) { std::ofstream(p) << "previous export"; };

  // The mode, narrow or wide.
  for (mode_t mode : {0600, 0640, 0664}) {
    write_old(m_out);
    ::chmod(m_out.c_str(), mode);
    ASSERT_EQ(export_tasks_csv(m_out), m_out);
    EXPECT_EQ(file_mode_of(m_out), mode);
    EXPECT_EQ(read_file_text(m_out), tasks_header);
  }

  // Through a link, relative or absolute, to its target.
  fs::create_directories(dir / "real");
  for (const fs::path& to : {fs::path("real/a.csv"), dir / "real" / "b.csv"}) {
    fs::path link = dir / "link.csv";
    fs::remove(link);
    // A relative link target is resolved from the folder of the link, not from the working folder.
    fs::path target = to.is_absolute() ? to : dir / to;
    write_old(target);
    fs::create_symlink(to, link);
    ASSERT_EQ(export_tasks_csv(link.string()), link.string());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file_text(target), tasks_header);
  }

  // A hard link shares the new content.
  fs::path other = dir / "other-name.csv";
  write_old(m_out);
  fs::create_hard_link(m_out, other);
  // Renaming a new file over m_out would leave the other name with the old content, so a file with
  // several links has to be written in place.
  ASSERT_EQ(export_tasks_csv(m_out), m_out);
  EXPECT_EQ(read_file_text(other), tasks_header);
  EXPECT_TRUE(fs::equivalent(other, m_out));

  // A file bind-mounted at the name (the rename fails with EBUSY), in a mount namespace of its own.
  if (::geteuid() == 0) {
    fs::path source = dir / "mounted-source.csv", at = dir / "mount-point.csv";
    write_old(source);
    write_old(at);
    int status = in_child([&] {
      // The mounts are first made private, so the bind mount below does not spread to the
      // namespace of the parent.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return 77;
      auto r = platform::replace_text_file(at, "new content");
      // Both names now lead to the same file, so a write in place shows up when the source is
      // read.
      return r && read_file_text(source) == "new content" ? 0 : 1;
    });
    if (status != 77) {
      EXPECT_EQ(status, 0) << "bind-mounted file";
    }
  }

  // A file its user may write in a folder they may not.
  fs::path locked = dir / "locked";
  fs::create_directories(locked);
  fs::path inside = locked / "out.csv";
  write_old(inside);
  ::chmod(inside.c_str(), 0666);
  ::chmod(locked.c_str(), 0555);
  int status = in_child([&] {
    // Root ignores the folder's mode, so the child gives up its rights first. The group has to
    // change before the user, because after setuid the process may no longer change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
    auto r = platform::replace_text_file(inside, "new content");
    return r && read_file_text(inside) == "new content" ? 0 : 1;
  });
  ::chmod(locked.c_str(), 0755);
  if (status != 77) {
    EXPECT_EQ(status, 0) << "folder that cannot be written";
  }
}

// A temporary left by an export that was killed part-way is removed by the next export of that
// name, once its process no longer runs; one of a live process is not.
TEST_F(CsvExportTest, LeftoversOfDeadExportsAreRemoved) {
  // A child that has exited and been waited for provides a process id that no longer runs.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const fs::path dir = fs::path(m_out).parent_path();
  // The name is made of the target's name, ".part-", the id of the writing process and a 16-digit
  // suffix. The parent's id stands for a live process, and the third file belongs to another
  // target and must stay although its process is dead.
  fs::path left = dir / ("out.csv.part-" + std::to_string(dead) + "-0123456789abcdef");
  fs::path live = dir / ("out.csv.part-" + std::to_string(::getppid()) + "-0123456789abcdef");
  fs::path unrelated = dir / ("other.csv.part-" + std::to_string(dead) + "-0123456789abcdef");
  for (const auto& p : {left, live, unrelated}) std::ofstream(p) << "30 MiB of an old export";
  ASSERT_EQ(export_tasks_csv(m_out), m_out);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(unrelated));
  // Beyond the planted files, this shows that the export has also cleared away its own temporary.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("out.csv.part-")) {
      EXPECT_EQ(entry.path(), live);
    }
  }
}

}  // namespace
}  // namespace quorvex::db::local_db
