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

scripts/install-deps.sh all

echo "== formatting"
# The tree follows its .clang-format; a file that does not is named here.
find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

echo "== full build"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BUILD_SHELL=ON >/dev/null
cmake --build build/ci -j "$jobs"

# The sanitizer builds compile at the lowest priority while the main suite runs (its window
# tests mostly wait on the web view), so they cost little of its time. One clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer serves both its test suite and the fuzzers.
sanitizer_log=build/sanitizer-builds.log
mkdir -p build
(
  set -e
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
  CC=clang-16 CXX=clang++-16 cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEX_SANITIZE=address,undefined -DQUORVEX_FUZZ=ON -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_SHELL=OFF
  cmake --build build/asan -j "$jobs"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=thread \
    -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_SHELL=OFF
  # Only these executables are built, so CTest lists only their tests.
  cmake --build build/tsan -j "$jobs" --target engine_tests engine_e2e_tests dispatch_tests common_tests \
    quorvex-invoke fake_terminal cloud_api_tests cloud_unit_tests cloud_db_tests cloud_pg_tests quorvex-cloud
) >"$sanitizer_log" 2>&1 &
sanitizer_builds=$!
trap 'kill "$sanitizer_builds" 2>/dev/null || true' EXIT

echo "== tests"
ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600

echo "== sanitizer builds"
if ! wait "$sanitizer_builds"; then
  tail -n 80 "$sanitizer_log"
  echo "the sanitizer builds failed (whole log: $sanitizer_log)" >&2
  exit 1
fi
trap - EXIT

echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600

echo "== engine, dispatcher and cloud server tests with ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -E _NOT_BUILT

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
  (cd "$fuzz_dir/$name/work" && "$root/$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "$fuzz_dir/$name/corpus" >"$fuzz_dir/$name/log" 2>&1) &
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
