#!/usr/bin/env bash
# Installs what the tests need, checks the formatting, builds everything and runs every test:
#   1. the full build (program, window, pages, benchmarks) and its CTest suite (each window test
#      on an X server of its own);
#   2. beside it, as one lane at a lower priority: the core test suite again in a clang build
#      with AddressSanitizer + UndefinedBehaviorSanitizer, which also builds the libFuzzer targets,
#      then each libFuzzer target for a bounded time (QUORVEX_FUZZ_SECONDS, default 30), side by
#      side; and beside them the engine and cloud server tests with ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${QUORVEX_JOBS:-$(nproc)}

# Everything this command starts ends with it, whatever way it ends (a failure, Ctrl-C, a
# signal). Background work runs as process groups of its own, ended at the exit; what left its
# group (the test terminals start sessions of their own) is found by a mark in its environment.
export QUORVEX_TEST_RUN="$$-$(date +%s%N)"
groups=()
# Runs "$@" in the background as a process group of its own; its leader's pid is in $!.
start_group() {
  set -m
  "$@" &
  set +m
  groups+=("$!")
}
# The pids of the processes whose environment holds this run's mark, but this shell's own.
marked() {
  local e pid v
  for e in /proc/[0-9]*/environ; do
    pid=${e#/proc/}
    pid=${pid%/environ}
    [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
    while IFS= read -r -d '' v; do
      if [[ $v == "QUORVEX_TEST_RUN=$QUORVEX_TEST_RUN" ]]; then
        echo "$pid"
        break
      fi
    done 2>/dev/null <"$e"
  done
}
# Ends them: TERM, then KILL for what is still there after 10 s.
end_marked() {
  local pids
  pids=$(marked)
  [[ -z $pids ]] && return 0
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 100); do
    pids=$(marked)
    [[ -z $pids ]] && return 0
    sleep 0.1
  done
  kill -KILL $pids 2>/dev/null || true
}
end_everything() {
  local status=$? pid stat state ppid group known
  set +e
  # A group that still holds a marked process is ended whole (ninja and ctest end their own
  # children on TERM), the rest one by one.
  for pid in $(marked); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    read -r state ppid group _ <<<"${stat##*) }"
    for known in "${groups[@]}"; do
      [[ $group == "$known" ]] && kill -TERM -- "-$group" 2>/dev/null
    done
  done
  end_marked
  exit "$status"
}
trap end_everything EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Runs "$@" as a process group of its own and waits for it: a signal to this shell is handled at
# once (a foreground command would hold the trap until it ended).
run() {
  start_group "$@"
  wait "$!"
}

scripts/install-deps.sh all

echo "== formatting"
# The tree follows its .clang-format; a file that does not is named here.
find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

# Each tree's tests start longest first, even in a new tree: CTest orders them by the costs in
# Testing/Temporary/CTestCostData.txt, seeded from a measured run (tests/durations/) where the
# tree has none of its own yet, so a test of minutes does not start last and run alone at the end.
seed_costs() {
  local costs=$1/Testing/Temporary/CTestCostData.txt
  [[ -e $costs ]] && return 0
  mkdir -p "$(dirname "$costs")"
  cp "tests/durations/$2.txt" "$costs"
}

# The sanitizer half is one lane of its own, started at once beside the full build and its suite:
# its two builds, the AddressSanitizer suite, the fuzzers and the ThreadSanitizer suite. It runs at
# the lowest priority while the main tree builds and tests (the window tests leave cores idle,
# waiting on the web view), so it takes what the main suite leaves; once the main suite has ended
# it goes on at normal priority. Its output is its log, shown once the main suite has ended.
# One clang build with AddressSanitizer and UndefinedBehaviorSanitizer serves both its test suite
# and the fuzzers. It is optimised at -O1, the level these sanitizers are made for (less to
# compile than -O2: its largest file 138 s -> 107 s). Their debug information is line tables only: enough for the sanitizers'
# reports, and much less to compile and link.
mkdir -p build
asan_build() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DQUORVEX_SANITIZE=address,undefined -DQUORVEX_FUZZ=ON -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_SHELL=OFF &&
    cmake --build build/asan -j "$jobs"
}
# The ThreadSanitizer tree keeps its assertions and is optimised at -O1, as that sanitizer wants:
# at -O0 its suite missed a race that -O1 shows in every cloud test, and it costs a little more to
# build than it saves in the suite.
tsan_build() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DQUORVEX_SANITIZE=thread -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_SHELL=OFF &&
    # Only these executables are built, so CTest lists only their tests.
    cmake --build build/tsan -j "$jobs" --target engine_tests engine_e2e_tests dispatch_tests common_tests \
      quorvex-invoke fake_terminal cloud_api_tests cloud_unit_tests cloud_db_tests cloud_pg_tests quorvex-cloud
}
# Each libFuzzer target for a bounded time, side by side (they are single-threaded).
fuzz_all() {
  local seconds=${QUORVEX_FUZZ_SECONDS:-30} fuzz_dir fuzzer name entry pid status failed=0 pids=()
  fuzz_dir=$(mktemp -d)
  for fuzzer in build/asan/fuzz/fuzz_*; do
    [[ -x "$fuzzer" ]] || continue
    name=$(basename "$fuzzer")
    mkdir -p "$fuzz_dir/$name/corpus" "$fuzz_dir/$name/work"
    [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$fuzz_dir/$name/corpus/"
    (cd "$fuzz_dir/$name/work" && TMPDIR=$fuzz_dir/$name exec "$root/$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "$fuzz_dir/$name/corpus") >"$fuzz_dir/$name/log" 2>&1 &
    pids+=("$!:$name")
  done
  for entry in "${pids[@]}"; do
    pid=${entry%%:*}
    name=${entry#*:}
    if wait "$pid"; then status=passed; else status=FAILED; failed=1; fi
    echo "-- $name for ${seconds}s: $status"
    tail -n 12 "$fuzz_dir/$name/log"
  done
  ((failed == 0)) || { echo "a fuzzer found a fault (its input is in $fuzz_dir/<name>/work)" >&2; return 1; }
  rm -rf "$fuzz_dir"
}
# Says a build failed, with the end of its log.
build_failed() {
  tail -n 80 "$1"
  echo "the $2 build failed (whole log: $1)" >&2
}
# The lane: what it starts inherits its priority and its process group. Its builds take what the
# main tree leaves (the lowest priority). Its suites, whose tests wait on servers and terminals,
# must not starve: they run a little below the main suite, beside it where the machine has cores
# to spare (the window tests leave some idle), else once it has ended.
main_done=build/main-suite.done
rm -f "$main_done"
# Waits for the main suite where the machine has too few cores to run a sanitizer suite beside it.
wait_for_main_suite() {
  if (($(nproc) < 4)) && [[ ! -e $main_done ]]; then
    echo "== waiting for the main suite to end (at ${SECONDS}s)"
    while [[ ! -e $main_done ]]; do sleep 1; done
  fi
  [[ -e $main_done ]] || renice -n 10 -p "$BASHPID" >/dev/null 2>&1 || true
}
asan_suite() {
  local status=0
  wait_for_main_suite
  echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer (at ${SECONDS}s)"
  seed_costs build/asan asan
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600 || status=1
  echo "== fuzzing (at ${SECONDS}s)"
  fuzz_all || status=1
  return "$status"
}
tsan_suite() {
  wait_for_main_suite
  echo "== engine, dispatcher and cloud server tests with ThreadSanitizer (at ${SECONDS}s)"
  seed_costs build/tsan tsan
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -E _NOT_BUILT
}
# The AddressSanitizer build comes first: with its suite it is the lane's longer road (built side
# by side with the other tree while the main suite runs, it was ready a third later). The
# ThreadSanitizer build starts once the main suite has ended or the AddressSanitizer build is done,
# whichever comes first: the first tree's last files and links leave most cores idle (a load of 3
# of 8 for two and a half minutes), which the second tree's build takes. Its suite starts as soon as
# it is built, beside the other suite or the fuzzers. Each writes a log of its own, shown whole
# once it has ended, so their lines never mix.
asan_built=build/asan-build.done
rm -f "$asan_built"
sanitizers() {
  local tsan status=0
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
  (while [[ ! -e $main_done && ! -e $asan_built ]]; do sleep 1; done
    echo "== ThreadSanitizer build (at ${SECONDS}s)"
    tsan_build >build/tsan-build.log 2>&1 || { build_failed build/tsan-build.log ThreadSanitizer; exit 1; }
    echo "== ThreadSanitizer build done (at ${SECONDS}s)"
    tsan_suite) >build/tsan-lane.log 2>&1 &
  tsan=$!
  echo "== AddressSanitizer build (at ${SECONDS}s)"
  local asan=0
  asan_build >build/asan-build.log 2>&1 || asan=$?
  touch "$asan_built"
  if ((asan == 0)); then
    asan_suite >build/asan-lane.log 2>&1 || status=1
    cat build/asan-lane.log
  else
    build_failed build/asan-build.log AddressSanitizer
    status=1
  fi
  wait "$tsan" || status=1
  cat build/tsan-lane.log
  echo "== sanitizer lane done (at ${SECONDS}s)"
  return "$status"
}
start_group sanitizers >build/sanitizers.log 2>&1
lane=$!

echo "== full build (at ${SECONDS}s)"
# Line tables only, as in the sanitizer trees: enough for a failure's backtrace, and much less to
# compile and link.
run cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BUILD_SHELL=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
run cmake --build build/ci -j "$jobs"

echo "== tests (at ${SECONDS}s)"
seed_costs build/ci ci
run ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600

# Nothing else of this command runs now: the sanitizer lane takes the machine at normal priority.
touch "$main_done"
renice -n 0 -g "$lane" >/dev/null 2>&1 || true
echo "== the sanitizer lane (at ${SECONDS}s; its log so far, then as it goes: build/sanitizers.log)"
# In the background and waited for: a signal to this shell is handled at once, not once the lane
# has ended (the shell holds its traps while a foreground command runs).
tail -n +1 --pid="$lane" -f build/sanitizers.log &
wait "$!"
wait "$lane" || { echo "the sanitizer lane failed (its log: build/sanitizers.log)" >&2; exit 1; }
echo "== all tests passed (at ${SECONDS}s)"
