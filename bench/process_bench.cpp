// The sweep for the processes of one terminal start (platform::marked_processes), with the
// system's process table filled up to 200 and to 2,000 processes by sleepers of the benchmark's
// own. The start itself runs (a sleeping child of spawn_detached), so each sweep finds one.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace {

namespace platform = quorvex::platform;

int processes_now() {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = ::readdir(proc))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
  ::closedir(proc);
  return n;
}

// Sleepers of this benchmark's own, so that the system has about `total` processes; ended and
// reaped when the object goes.
class Sleepers {
 public:
  explicit Sleepers(int total) {
    for (int missing = total - processes_now(); missing > 0; --missing) {
      pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      if (pid < 0) break;
      m_pids.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : m_pids) ::kill(pid, SIGKILL);
    for (pid_t pid : m_pids) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> m_pids;
};

void BM_MarkSweep(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  auto pid = platform::spawn_detached("/bin/sleep", {"600"}, "");
  if (!pid) {
    state.SkipWithError("sleep could not be started");
    return;
  }
  auto start = platform::last_start(*pid);
  // Until the child has executed the program with its mark.
  for (int i = 0; i < 10000 && platform::marked_processes(*start).size() != 1; ++i) ::usleep(1000);
  for (auto _ : state) {
    auto found = platform::marked_processes(*start);
    if (found.size() != 1) {
      state.SkipWithError("the start was not found exactly once");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["processes"] = processes_now();
  platform::kill_child(*start);
}
BENCHMARK(BM_MarkSweep)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
