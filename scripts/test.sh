#!/usr/bin/env bash
# Installs what the tests need, checks the formatting, builds everything and runs every test:
#   1. the full build (program, window, pages, benchmarks) and its CTest suite under Xvfb;
#   2. the core test suite again with AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the engine and cloud server tests with ThreadSanitizer;
#   4. each libFuzzer target for a bounded time (QUORVEX_FUZZ_SECONDS, default 30).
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
echo "== tests"
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600

echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=address,undefined \
  -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_SHELL=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600

echo "== engine, dispatcher and cloud server tests with ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=thread \
  -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_SHELL=OFF >/dev/null
# Only these executables are built, so CTest lists only their tests.
cmake --build build/tsan -j "$jobs" --target engine_tests engine_e2e_tests dispatch_tests common_tests \
  quorvex-invoke fake_terminal cloud_api_tests cloud_unit_tests cloud_db_tests cloud_pg_tests quorvex-cloud
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -E _NOT_BUILT

echo "== fuzzing"
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEX_FUZZ=ON -DQUORVEX_SANITIZE=address,undefined -DQUORVEX_BUILD_TESTS=OFF \
  -DQUORVEX_BUILD_BENCH=OFF -DQUORVEX_BUILD_SHELL=OFF >/dev/null
cmake --build build/fuzz -j "$jobs"
seconds=${QUORVEX_FUZZ_SECONDS:-30}
for fuzzer in build/fuzz/fuzz/fuzz_*; do
  [[ -x "$fuzzer" ]] || continue
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  [[ -d fuzz/corpus/$name ]] && cp -r "fuzz/corpus/$name/." "$corpus/"
  echo "-- $name for ${seconds}s"
  (cd "$(mktemp -d)" && "$root/$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "$corpus" 2>&1 | tail -n 12)
  rm -rf "$corpus"
done
echo "== all tests passed"
