#!/bin/sh
# Time per candidate of one optimisation through the headless host, with the native test
# terminal and with its Windows build under Wine, side by side (backtest delay zero; the test
# terminal's FAKE_TERMINAL_DELAY_MS, set in the environment, reaches both terminals).
#   bench/wine_vs_native.sh build/<dir> [CANDIDATES] [ROUNDS]
# The Wine runs use a throwaway prefix of the script's own, booted once before the timing. Its
# server then ends, as it does once a prefix has no program left: a run whose prefix is down
# starts it again with its first candidate (the server, wineboot and the prefix's services,
# seconds on a busy machine), which the Wine figure shares out over the run's candidates.
# Each round then times both again with the prefix already up (kept by a program of the
# script's own, as a user's program in the prefix would): a long run's steady cost per candidate.
set -eu
build=$(cd "$1" && pwd)
candidates=${2:-6}
rounds=${3:-1}
invoke=$build/src/main/quorvex-invoke
native=$build/tests/support/fake_terminal
windows=$build/tests/support/fake_terminal_win64.exe
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvex-wine-bench.XXXXXX")
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/native" "$work/wine" "$work/data"
cp "$native" "$work/native/terminal64.exe"
cp "$windows" "$work/wine/terminal64.exe"
export XDG_DATA_HOME="$work/data" WINEPREFIX="$work/prefix" WINEDEBUG=-all
# The prefix's first boot is not what is measured.
wineboot -i >/dev/null 2>&1 || true
wineserver -w

now() { date +%s.%N; }
run() {
  folder=$1
  task=$("$invoke" local_create_task '{"name":"b","eaName":"Trend","symbol":"EURUSD","timeframe":"H1","paramRanges":"{}"}' |
    sed -n 's/.*"ok":\([0-9]*\).*/\1/p')
  start=$(now)
  "$invoke" run_optimization_loop "{\"taskId\":$task,\"mt5Path\":\"$folder\",\"eaName\":\"Trend\",\"symbol\":\"EURUSD\",
    \"timeframe\":\"H1\",\"dateFrom\":\"2024.01.01\",\"dateTo\":\"2024.02.01\",\"initialDeposit\":10000,
    \"paramRanges\":{\"a\":[\"1\",\"2\",\"3\",\"4\",\"5\"],\"b\":[\"1\",\"2\",\"3\"]},\"algorithm\":\"genetic\",
    \"maxIterations\":1,\"populationSize\":$candidates,\"backtestTimeout\":60}" >"$work/out" 2>"$work/err"
  end=$(now)
  grep -q '"completed"' "$work/out" || { cat "$work/out" "$work/err" >&2; exit 1; }
  echo "$start $end $candidates" | awk '{ printf "%.2f", ($2 - $1) / $3 }'
}
# Keeps the prefix up: a Windows program reading input that never comes (the writer is held
# open by a sleep of the script's own, ended with it).
hold_prefix() {
  mkfifo "$work/hold"
  sleep 100000 >"$work/hold" &
  holder=$!
  wine cmd.exe <"$work/hold" >/dev/null 2>&1 &
  # Answers once the prefix has booted and its server runs.
  wine cmd.exe /c exit >/dev/null 2>&1
}
release_prefix() {
  kill "$holder" 2>/dev/null || true
  holder=
  rm -f "$work/hold"
  wineserver -w
}
say() { echo "$1 $2" | awk -v what="$3" '{ printf "per candidate, %s: native %.2f s, Wine %.2f s, ratio %.2f\n", what, $1, $2, $2 / $1 }'; }
i=0
while [ "$i" -lt "$rounds" ]; do
  n=$(run "$work/native")
  w=$(run "$work/wine")
  say "$n" "$w" "prefix down at the start"
  hold_prefix
  n=$(run "$work/native")
  w=$(run "$work/wine")
  say "$n" "$w" "prefix up"
  release_prefix
  i=$((i + 1))
done
