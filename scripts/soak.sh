#!/usr/bin/env bash
# Runs the window and page suites (CTest names shell.window.* and ui.*) N times in a row in a
# build tree that has them, and reports every test that ever failed, with how often and the
# run numbers; the output of each failed run is kept. Exit status 1 when any test failed.
#
#   scripts/soak.sh [-j JOBS] [-R REGEX] BUILD_DIR N
#
# JOBS (default 1) is CTest's parallel level inside one run; the window tests take their X
# server locks themselves. REGEX replaces the default selection.
set -uo pipefail

jobs=1
regex='^(shell\.window\.|ui\.)'
while getopts "j:R:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    R) regex=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 2 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [-j JOBS] [-R REGEX] BUILD_DIR N" >&2
  exit 2
fi
build=$1
runs=$2
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "$build is not a CMake build tree with tests" >&2
  exit 2
fi

listed=$(ctest --test-dir "$build" -N -R "$regex" | sed -n 's/^ *Test *#[0-9]*: //p')
total=$(printf '%s\n' "$listed" | grep -c . || true)
if [ "$total" -eq 0 ]; then
  echo "no test in $build matches $regex" >&2
  exit 2
fi
logs=$(mktemp -d "${TMPDIR:-/tmp}/quorvex-soak.XXXXXX")
echo "soak: $total tests x $runs runs in $build (logs in $logs)"

declare -A failures=() failed_runs=()
start=$(date +%s)
for run in $(seq 1 "$runs"); do
  log="$logs/run-$run.log"
  ctest --test-dir "$build" -R "$regex" -j "$jobs" --output-on-failure >"$log" 2>&1
  # "The following tests FAILED:" lists "  N - name (Failed)" lines.
  failed=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p')
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (see $log)")
  echo "run $run/$runs: $summary"
  for name in $failed; do
    failures[$name]=$((${failures[$name]:-0} + 1))
    failed_runs[$name]="${failed_runs[$name]:-}${failed_runs[$name]:+,}$run"
  done
  [ -z "$failed" ] && rm -f "$log"
done
elapsed=$(($(date +%s) - start))

echo "soak: $runs runs in ${elapsed}s"
if [ ${#failures[@]} -eq 0 ]; then
  echo "soak: no test failed in any run"
  rmdir "$logs" 2>/dev/null || true
  exit 0
fi
echo "soak: tests that failed at least once (failures/runs, in runs):"
for name in $(printf '%s\n' "${!failures[@]}" | sort); do
  echo "  $name: ${failures[$name]}/$runs (runs ${failed_runs[$name]})"
done
echo "soak: output of the failed runs is in $logs"
exit 1
