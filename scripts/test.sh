#!/usr/bin/env bash
# Installs what the tests need, checks the formatting, builds everything and runs every test:
#   1. the full build (program, window, pages, benchmarks) and its CTest suite (each window test
#      on an X server of its own);
#   2. the core test suite again in a clang build with AddressSanitizer + UndefinedBehaviorSanitizer,
#      which also builds the libFuzzer targets;
#   3. the engine and cloud server tests with ThreadSanitizer;
#   4. each libFuzzer target for a bounded time (QUORVEX_FUZZ_SECONDS, default 30), side by side.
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

# The sanitizer builds start at once and compile at the lowest priority beside the full build and
# its suite (the window tests mostly wait on the web view), so they cost little of their time;
# once the main suite has ended they build at normal priority. The ThreadSanitizer build follows
# the other, so its suite can run while that one still builds.
# One clang build with AddressSanitizer and UndefinedBehaviorSanitizer serves both its test suite
# and the fuzzers. Their debug information is line tables only: enough for the sanitizers'
# reports, and much less to compile and link.
mkdir -p build
asan_build() {
  set -e
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DQUORVEX_SANITIZE=address,undefined -DQUORVEX_FUZZ=ON -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_SHELL=OFF
  cmake --build build/asan -j "$jobs"
}
tsan_build() {
  set -e
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
  # Waits for the AddressSanitizer build to end, whichever way (its status is read by the main shell).
  tail --pid="$1" -f /dev/null
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
    -DQUORVEX_SANITIZE=thread -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_SHELL=OFF
  # Only these executables are built, so CTest lists only their tests.
  cmake --build build/tsan -j "$jobs" --target engine_tests engine_e2e_tests dispatch_tests common_tests \
    quorvex-invoke fake_terminal cloud_api_tests cloud_unit_tests cloud_db_tests cloud_pg_tests quorvex-cloud
}
# Waits for a sanitizer build and shows the end of its log when it failed.
wait_build() {
  if ! wait "$1"; then
    tail -n 80 "$2"
    echo "the $3 build failed (whole log: $2)" >&2
    exit 1
  fi
}
start_group asan_build >build/asan-build.log 2>&1
asan_group=$!
start_group tsan_build "$asan_group" >build/tsan-build.log 2>&1
tsan_group=$!

echo "== full build"
# Line tables only, as in the sanitizer trees: enough for a failure's backtrace, and much less to
# compile and link.
run cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BUILD_SHELL=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
run cmake --build build/ci -j "$jobs"

echo "== tests"
seed_costs build/ci ci
run ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600

# Nothing else of this command runs now: the builds left take the machine at normal priority.
renice -n 0 -g "$asan_group" "$tsan_group" >/dev/null 2>&1 || true

echo "== AddressSanitizer build"
wait_build "$asan_group" build/asan-build.log AddressSanitizer

echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer (the ThreadSanitizer build goes on)"
seed_costs build/asan asan
ASAN_OPTIONS=detect_leaks=1 run ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600

echo "== ThreadSanitizer build"
wait_build "$tsan_group" build/tsan-build.log ThreadSanitizer

echo "== engine, dispatcher and cloud server tests with ThreadSanitizer"
seed_costs build/tsan tsan
TSAN_OPTIONS=halt_on_error=1 run ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -E _NOT_BUILT

echo "== fuzzing"
# The fuzzers are single-threaded: they run side by side, each for a bounded time.
seconds=${QUORVEX_FUZZ_SECONDS:-30}
fuzz_dir=$(mktemp -d)
pids=()
for fuzzer in build/asan/fuzz/fuzz_*; do
  [[ -x "$fuzzer" ]] || continue
  name=$(basename "$fuzzer")
  mkdir -p "$fuzz_dir/$name/corpus" "$fuzz_dir/$name/work"
  [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$fuzz_dir/$name/corpus/"
  start_group bash -c 'cd "$1" && exec "$2" -max_total_time="$3" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$4"' fuzz "$fuzz_dir/$name/work" "$root/$fuzzer" "$seconds" "$fuzz_dir/$name/corpus" \
    >"$fuzz_dir/$name/log" 2>&1
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then status=passed; else status=FAILED; failed=1; fi
  echo "-- $name for ${seconds}s: $status"
  tail -n 12 "$fuzz_dir/$name/log"
done
((failed == 0)) || { echo "a fuzzer found a fault (its input is in $fuzz_dir/<name>/work)" >&2; exit 1; }
rm -rf "$fuzz_dir"
echo "== all tests passed"
