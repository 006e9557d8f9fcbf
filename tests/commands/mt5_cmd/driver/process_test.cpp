// Hidden start and forced stop of terminals, and the guard against recycled process ids.
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/mt5_cmd/driver/process.hpp"
#include "common/log.hpp"
#include "driver_fixture.hpp"
#include "platform/proc_stat.hpp"
#include "support/proc_file.hpp"

namespace quorvex::commands::mt5_cmd::driver {
namespace {

namespace fs = std::filesystem;
using Process = testing::DriverTest;
using namespace std::chrono_literals;

// The fields after the name, however the name reads; a line cut short or with a field that is
// not a number is refused rather than read from the wrong place.
TEST(ProcStatLine, FieldsAreReadAfterTheLastParenthesis) {
  const std::string tail = " 1 4242 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 1000 50";
  struct Case {
    std::string line;
    std::optional<platform::ProcStat> want;
  };
  const Case cases[] = {
      {"4242 (terminal64.exe) S" + tail + "\n", platform::ProcStat{'S', 4242, 4194560, 987654}},
      {"4242 (a b) c) R" + tail, platform::ProcStat{'R', 4242, 4194560, 987654}},
      {"4242 ()) ) Z" + tail, platform::ProcStat{'Z', 4242, 4194560, 987654}},
      {"4242 (x (S 1 2 3 4) S" + tail, platform::ProcStat{'S', 4242, 4194560, 987654}},
      {"4242 (sh) S 1 100 4242", std::nullopt},
      {"4242 (sh) S 1 x 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654", std::nullopt},
      {"4242 (sh) S 1 4242 4242 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 98x7", std::nullopt},
      {"4242 sh S" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse_proc_stat(c.line), c.want) << c.line;
}

TEST(ProcStatLine, ThisProcessReadsAsRunningInItsOwnGroup) {
  std::ifstream in("/proc/self/stat");
  std::string line((std::istreambuf_iterator<char>(in)), {});
  auto stat = platform::parse_proc_stat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->state, 'R');
  EXPECT_EQ(stat->group, static_cast<long>(::getpgrp()));
  EXPECT_GT(stat->start, 0u);
  EXPECT_EQ(stat->flags & platform::proc_kernel_thread, 0u);
}

TEST_F(Process, StartsInTheWorkingFolderInItsOwnSessionAndLogs) {
  std::vector<std::string> lines;
  log::configure("info", log::Style::never);
  log::set_line_writer([&](std::string_view l) { lines.emplace_back(l); });
  auto out = dir() / "out.txt";
  auto pid = launch_terminal_hidden(
      "/bin/sh", {"-c", "pwd > out.txt; ps -o sid= -p $$ >> out.txt; echo \"$1\" >> out.txt", "sh", "one arg"},
      dir().string());
  log::set_line_writer({});
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(testing::wait_until([&] { return !platform::child_running(*pid); }));
  std::string text = read(out);
  EXPECT_TRUE(text.starts_with(fs::canonical(dir()).string() + "\n")) << text;
  // A new session: its session id is its own pid.
  EXPECT_NE(text.find(std::to_string(*pid) + "\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("one arg\n"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("MT5已隐藏启动, PID=" + std::to_string(*pid)), std::string::npos) << lines[0];
}

TEST_F(Process, StartFailureIsReported) {
  auto r = launch_terminal_hidden((dir() / "nope.exe").string(), {}, dir().string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("启动MT5失败: No such file or directory")) << r.error();
  r = launch_terminal_hidden("/bin/true", {}, (dir() / "no-folder").string());
  EXPECT_TRUE(r.error().starts_with("启动MT5失败: ")) << r.error();
}

TEST_F(Process, KillEndsAHangingChildAndReapsIt) {
  auto pid = launch_terminal_hidden("/bin/sleep", {"600"}, dir().string());
  ASSERT_TRUE(pid);
  EXPECT_TRUE(platform::child_running(*pid));
  kill_process(*pid);
  EXPECT_FALSE(platform::child_running(*pid));
  // Reaped: the id no longer names a process of ours (not even a zombie).
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);
  kill_process(*pid);  // a second stop is harmless
}

// The wait for a start's end returns as that start ends (and reaps it), or false at its deadline
// while it runs; an ended start, or another start under the same id, counts as ended at once.
TEST_F(Process, AWaitForAChildsEndEndsWithItOrAtItsDeadline) {
  const fs::path gate = dir() / "gate";
  auto pid = platform::spawn_detached("/bin/sh", {"-c", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done"},
                                      dir().string());
  ASSERT_TRUE(pid);
  auto start = platform::last_start(*pid);
  ASSERT_TRUE(start);
  EXPECT_FALSE(platform::await_child_end(*start, std::chrono::steady_clock::now()));
  EXPECT_FALSE(platform::await_child_end(*start, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_TRUE(platform::await_child_end(platform::ChildProcess{start->pid, start->serial + 1},
                                        std::chrono::steady_clock::now() + testing::hang_limit));
  EXPECT_TRUE(platform::child_running(*pid));

  write(gate, "");
  EXPECT_TRUE(platform::await_child_end(*start, std::chrono::steady_clock::now() + testing::hang_limit));
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1) << "not reaped";
  EXPECT_TRUE(platform::await_child_end(*start, std::chrono::steady_clock::now()));
}

TEST_F(Process, FinishedChildrenAreReapedAndNeverSignalled) {
  auto pid = launch_terminal_hidden("/bin/true", {}, dir().string());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(testing::wait_until([&] { return !platform::child_running(*pid); }));
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1) << "zombie left behind";
  kill_process(*pid);
}

TEST_F(Process, IdsThatAreNotOurChildrenAreLeftAlone) {
  // A process started by someone else (here: directly, outside the registry).
  pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  kill_process(static_cast<std::uint32_t>(other));
  kill_process(0);
  kill_process(static_cast<std::uint32_t>(-1));
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "an unrelated process was ended";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

// Running, or a zombie nobody reaped: an ended process has no /proc entry or state "Z".
bool process_alive(pid_t pid) { return quorvex::testing::proc_running(pid); }

TEST_F(Process, KillEndsEverythingTheTerminalStarted) {
  auto pid = launch_terminal_hidden("/bin/sh", {"-c", "sleep 600 & echo $! > child.pid; wait"}, dir().string());
  ASSERT_TRUE(pid);
  pid_t grandchild = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    std::ifstream in(dir() / "child.pid");
    return static_cast<bool>(in >> grandchild);
  }));
  ASSERT_TRUE(process_alive(grandchild));
  kill_process(*pid);
  EXPECT_FALSE(platform::child_running(*pid));
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(grandchild); })) << "the terminal's child lives on";
}

// The sweep remembers what it has read of each process between sweeps: processes that come and
// go beside a start never change what it finds, and a start made while another start's sweeps
// run is found by its own sweeps (one of the others may have read it before its exec).
TEST_F(Process, SweepsFindEachStartsProcessesWhileOthersComeAndGo) {
  auto pid = launch_terminal_hidden("/bin/sh", {"-c", "sleep 600 & echo $! > child.pid; wait"}, dir().string());
  ASSERT_TRUE(pid);
  auto start = last_terminal_start(*pid);
  ASSERT_TRUE(start);
  pid_t child = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    std::ifstream in(dir() / "child.pid");
    return static_cast<bool>(in >> child);
  }));
  auto sorted = [](std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto want = sorted({*pid, static_cast<std::uint32_t>(child)});
  // Until the child has executed sleep (before that it is a copy of the shell, marked as well).
  ASSERT_TRUE(testing::wait_until([&] { return sorted(platform::marked_processes(*start)) == want; }));

  std::vector<pid_t> others;
  for (int i = 0; i < 20; ++i) {
    pid_t other = ::fork();
    if (other == 0) {
      for (;;) ::pause();
    }
    ASSERT_GT(other, 0);
    others.push_back(other);
  }
  EXPECT_EQ(sorted(platform::marked_processes(*start)), want);

  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) (void)platform::marked_processes(*start);
  });
  for (int i = 0; i < 30; ++i) {
    auto next = platform::spawn_detached("/bin/sleep", {"600"}, "");
    ASSERT_TRUE(next);
    auto next_start = platform::last_start(*next);
    ASSERT_TRUE(next_start);
    // Found once its exec is through, however the other sweeps read it meanwhile.
    ASSERT_TRUE(testing::wait_until([&] {
      return platform::marked_processes(*next_start) == std::vector<std::uint32_t>{*next};
    })) << i;
    EXPECT_TRUE(platform::kill_child(*next_start));
  }
  stop = true;
  sweeper.join();

  for (pid_t other : others) ::kill(other, SIGKILL);
  for (pid_t other : others) ::waitpid(other, nullptr, 0);
  EXPECT_EQ(sorted(platform::marked_processes(*start)), want);
  EXPECT_TRUE(kill_process(*start));
  EXPECT_TRUE(platform::marked_processes(*start).empty());
}

// A descendant that left the terminal's group (a session of its own) is ended too, also when the
// terminal itself has ended already; nothing that does not carry the start's mark is touched.
TEST_F(Process, KillReachesDescendantsThatLeftTheGroupAndOutlivedTheTerminal) {
  struct Case {
    const char* script;
    bool leader_ends;
  };
  const Case cases[] = {
      {"setsid sleep 600 & echo $! > child.pid; wait", false},
      {"setsid sh -c 'sleep 600' & echo $! > child.pid; sleep 0.2; exit 0", true},
  };
  for (const auto& c : cases) {
    fs::remove(dir() / "child.pid");
    auto pid = launch_terminal_hidden("/bin/sh", {"-c", c.script}, dir().string());
    ASSERT_TRUE(pid);
    auto start = last_terminal_start(*pid);
    ASSERT_TRUE(start);
    pid_t child = 0;
    ASSERT_TRUE(testing::wait_until([&] {
      std::ifstream in(dir() / "child.pid");
      return static_cast<bool>(in >> child) && process_alive(child);
    }));
    EXPECT_EQ(platform::marked_processes(*start).empty(), false) << c.script;
    if (c.leader_ends) {
      ASSERT_TRUE(testing::wait_until([&] { return !platform::child_running(*pid); }));
    }
    EXPECT_TRUE(kill_process(*start)) << c.script;
    EXPECT_TRUE(testing::wait_until([&] { return !process_alive(child); })) << c.script << ": the child lives on";
    EXPECT_TRUE(platform::marked_processes(*start).empty()) << c.script;
  }
  // A start that ended leaving nothing behind: nothing is signalled.
  auto quick = launch_terminal_hidden("/bin/true", {}, dir().string());
  ASSERT_TRUE(quick);
  auto start = last_terminal_start(*quick);
  ASSERT_TRUE(start);
  ASSERT_TRUE(testing::wait_until([&] { return !platform::child_running(*quick); }));
  EXPECT_FALSE(kill_process(*start));
}

// A program that ended between starting a terminal and noting it: the next claim ends what it
// started, found by the marks that carry its id, and nothing of a program that still runs.
TEST_F(Process, WhatAnEndedHostStartedIsEndedAndNothingElse) {
  // The ended host's stand-in, and a process of its own (as a start of it would be marked).
  auto host = launch_terminal_hidden("/bin/sleep", {"600"}, dir().string());
  ASSERT_TRUE(host);
  auto host_id = platform::process_identity(*host);
  ASSERT_TRUE(host_id);
  const std::string mark = "QUORVEX_TERMINAL_START=" + std::to_string(*host) + "-3";
  auto orphan = launch_terminal_hidden("/bin/sh", {"-c", mark + " exec sleep 600"}, dir().string());
  ASSERT_TRUE(orphan);
  // A start of this program, which runs on.
  auto own = launch_terminal_hidden("/bin/sleep", {"600"}, dir().string());
  ASSERT_TRUE(own);
  ASSERT_TRUE(testing::wait_until([&] {
    // Read while the shell execs the sleep: the read may fail half-way.
    return quorvex::testing::read_proc_file(*orphan, "environ").find(mark + '\0') != std::string::npos;
  }));

  // While the host runs, what it started is its own.
  EXPECT_EQ(platform::end_starts_of_ended_host(*host_id), 0u);
  EXPECT_TRUE(process_alive(*orphan));
  auto host_start = last_terminal_start(*host);
  ASSERT_TRUE(host_start);
  ASSERT_TRUE(kill_process(*host_start));
  ASSERT_TRUE(testing::wait_until([&] { return !process_alive(*host); }));

  EXPECT_EQ(platform::end_starts_of_ended_host(*host_id), 1u);
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(*orphan); }));
  EXPECT_TRUE(process_alive(*own));
  // This program still runs: nothing it started is another's to end.
  auto self = platform::own_process_identity();
  ASSERT_TRUE(self);
  EXPECT_EQ(platform::end_starts_of_ended_host(*self), 0u);
  EXPECT_TRUE(process_alive(*own));
  auto own_start = last_terminal_start(*own);
  ASSERT_TRUE(own_start);
  kill_process(*own_start);
}

// A Wine prefix's server and its system processes inherit the mark of the start that booted the
// prefix, but serve every Windows program of it: a stop ends the start's own descendants only.
// Stand-ins: a program named as the packaged server, and one showing a command line in the
// Windows folder, as the prefix's services do.
TEST_F(Process, KillLeavesTheWinePrefixsServerAndServicesAlone) {
  fs::copy_file("/bin/sleep", dir() / "wineserver64");
  const std::string script =
      "setsid ./wineserver64 600 & echo $! > shared.pid; "
      "setsid bash -c 'exec -a \"C:\\windows\\system32\\services.exe\" sleep 600' & echo $! >> shared.pid; "
      "setsid sleep 600 & echo $! > own.pid; wait";
  auto pid = launch_terminal_hidden("/bin/bash", {"-c", script}, dir().string());
  ASSERT_TRUE(pid);
  auto start = last_terminal_start(*pid);
  ASSERT_TRUE(start);
  std::vector<pid_t> shared;
  pid_t own = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    shared.clear();
    std::ifstream in(dir() / "shared.pid"), mine(dir() / "own.pid");
    for (pid_t p = 0; in >> p;) shared.push_back(p);
    // The stand-ins show their names once their execs are done.
    std::error_code ec;
    return shared.size() == 2 && static_cast<bool>(mine >> own) && process_alive(own) &&
           fs::read_symlink("/proc/" + std::to_string(shared[0]) + "/exe", ec).filename() == "wineserver64" &&
           read("/proc/" + std::to_string(shared[1]) + "/cmdline").starts_with("C:\\windows");
  }));
  auto marked = platform::marked_processes(*start);
  for (pid_t p : shared) EXPECT_EQ(std::count(marked.begin(), marked.end(), static_cast<std::uint32_t>(p)), 0) << p;
  EXPECT_EQ(std::count(marked.begin(), marked.end(), static_cast<std::uint32_t>(own)), 1);
  EXPECT_TRUE(kill_process(*start));
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(own); })) << "the start's own child lives on";
  for (pid_t p : shared) {
    EXPECT_TRUE(process_alive(p)) << p << " was ended";
    ::kill(p, SIGKILL);
  }
}

// Runs `body` with the program's standard input, output and error replaced by files, so what a
// child does with the inherited streams can be looked at.
template <class Body>
void with_redirected_streams(const fs::path& in, const fs::path& out, const fs::path& err, Body body) {
  int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  int in_fd = ::open(in.c_str(), O_RDONLY);
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  body();
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
}

TEST_F(Process, ChildrenNeverReadOrWriteTheProtocolStreams) {
  write(dir() / "requests.jsonl", "{\"id\":1}\n");
  std::expected<std::uint32_t, std::string> pid;
  with_redirected_streams(dir() / "requests.jsonl", dir() / "stdout.txt", dir() / "stderr.txt", [&] {
    pid = launch_terminal_hidden("/bin/sh", {"-c", "cat > stolen.txt; echo to-out; echo to-err >&2"}, dir().string());
    if (pid) testing::wait_until([&] { return !platform::child_running(*pid); });
  });
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_FALSE(platform::child_running(*pid));
  EXPECT_EQ(read(dir() / "stolen.txt"), "");  // its input is empty, the requests stay ours
  EXPECT_EQ(read(dir() / "stdout.txt"), "");
  EXPECT_NE(read(dir() / "stderr.txt").find("to-out\nto-err\n"), std::string::npos) << read(dir() / "stderr.txt");
}

TEST_F(Process, ARecordOfAnEndedStartNeverMatchesALaterChild) {
  auto first = launch_terminal_hidden("/bin/sleep", {"600"}, dir().string());
  ASSERT_TRUE(first);
  auto first_start = started_terminal(*first);
  ASSERT_TRUE(first_start);
  EXPECT_EQ(first_start->pid, *first);
  kill_process(*first_start);
  EXPECT_FALSE(started_terminal(*first));

  auto later = launch_terminal_hidden("/bin/sleep", {"600"}, dir().string());
  ASSERT_TRUE(later);
  // What a record kept for the first start looks like once the system gives its id to the
  // later child: the same id, an earlier start.
  kill_process(StartedTerminal{*later, first_start->serial});
  EXPECT_TRUE(platform::child_running(*later)) << "a later child was taken for an ended one";
  kill_process(StartedTerminal{*later, 0});
  EXPECT_TRUE(platform::child_running(*later));
  auto later_start = started_terminal(*later);
  ASSERT_TRUE(later_start);
  EXPECT_NE(later_start->serial, first_start->serial);
  kill_process(*later_start);
  EXPECT_FALSE(platform::child_running(*later));
}

TEST_F(Process, AKillWaitingForItsChildHoldsUpNoOtherStart) {
  auto stuck = launch_terminal_hidden("/bin/sleep", {"600"}, dir().string());
  ASSERT_TRUE(stuck);
  // Another process traces the child and never waits for it: once killed, the child's end is
  // its tracer's to collect first, so the kill's wait for it cannot end (as with a child stuck
  // in the kernel).
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t tracer = ::fork();
  if (tracer == 0) {
    char ok = ::ptrace(PTRACE_ATTACH, static_cast<pid_t>(*stuck), nullptr, nullptr) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ASSERT_GT(tracer, 0);
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  std::once_flag released;
  auto release_tracer = [&] {
    std::call_once(released, [&] {
      ::kill(tracer, SIGKILL);
      ::waitpid(tracer, nullptr, 0);
    });
  };
  if (ok != 'y') {
    release_tracer();
    kill_process(*stuck);
    GTEST_SKIP() << "this system does not allow tracing a sibling process";
  }

  // The kill waits (up to its own limit of 5 s) for the child the tracer holds: a start that
  // waited for the kill would come back only once the kill had.
  std::atomic<bool> kill_returned = false;
  std::thread killer([&] {
    kill_process(*stuck);
    kill_returned = true;
  });
  std::this_thread::sleep_for(200ms);  // the kill is waiting now
  auto other = launch_terminal_hidden("/bin/true", {}, dir().string());
  bool checked = platform::child_running(*stuck);
  bool kill_still_waiting = !kill_returned;
  release_tracer();  // lets the killed child end for good
  killer.join();

  ASSERT_TRUE(other);
  EXPECT_TRUE(kill_still_waiting) << "a start waited for another child's kill";
  EXPECT_TRUE(checked);  // not reaped yet while its tracer held it
  EXPECT_TRUE(testing::wait_until([&] { return !platform::child_running(*stuck); }));
}

TEST_F(Process, KillsAndStartsFromManyThreadsAtOnce) {
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto pid = launch_terminal_hidden("/bin/sleep", {"600"}, "/");
        if (!pid) {
          ++failures;
          continue;
        }
        kill_process(*pid);
        if (platform::child_running(*pid)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvex::commands::mt5_cmd::driver
