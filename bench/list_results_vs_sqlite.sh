#!/usr/bin/env bash
# Whole-process comparison of `quorvex-invoke local_list_backtest_results` with SQLite's own
# shell (`sqlite3 -json`) running the same 20-column selection on the same database: one task
# with RESULTS backtest results (default 100,000). Prints the best and median wall time of RUNS
# runs each (default 5), the peak resident memory, the output sizes and the ratios.
#
#   bench/list_results_vs_sqlite.sh build/<dir>/src/main/quorvex-invoke [RESULTS] [RUNS]
set -euo pipefail
invoke=$(realpath "${1:?usage: $0 path/to/quorvex-invoke [RESULTS] [RUNS]}")
results=${2:-100000}
runs=${3:-5}
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed (Debian: sqlite3)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is not installed (Debian: time)" >&2; exit 1; }

scratch=$(mktemp -d)
trap '[[ -n "${QUORVEX_BENCH_KEEP:-}" ]] || rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data QUORVEX_LOG=off
db=$XDG_DATA_HOME/quorvex/local.db

"$invoke" local_create_task \
  '{"name":"bench","eaName":"BenchEA","symbol":"EURUSD","timeframe":"H1","paramRanges":"{}"}' >/dev/null
# Rows as the worker stores them: 50 candidates per generation, every statistic present on most
# rows, a few without the optional ones.
sqlite3 "$db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $results)
INSERT INTO local_backtest_results (task_id, iteration, parameters, profit, total_trades, win_rate,
  max_drawdown, sharpe_ratio, profit_factor, profit_percent, drawdown_percent, sortino_ratio,
  avg_profit_trade, avg_loss_trade, max_consecutive_wins, max_consecutive_losses)
SELECT 1, i / 50,
  '{"Lots":"0.' || (i % 9 + 1) || '","StopLoss":"' || (100 + i % 40 * 5) || '","TakeProfit":"' || (200 + i % 30 * 10) || '"}',
  (i % 2000 - 700) * 1.37 + 0.01 * (i % 100), 40 + i % 160, 35.0 + (i % 400) / 10.0,
  250.5 + i % 900 * 0.83, CASE WHEN i % 10 = 0 THEN NULL ELSE (i % 300) / 100.0 - 0.5 END,
  CASE WHEN i % 10 = 0 THEN NULL ELSE 0.6 + (i % 250) / 100.0 END, (i % 2000 - 700) * 0.0137,
  (250.5 + i % 900 * 0.83) / 100.0, CASE WHEN i % 10 = 0 THEN NULL ELSE (i % 500) / 100.0 END,
  12.5 + i % 77 * 0.5, -9.25 - i % 55 * 0.5, i % 12, i % 9
FROM n;
SQL

query="SELECT id, task_id, cloud_id, iteration, parameters, profit, profit_percent, total_trades, win_rate,
  max_drawdown, drawdown_percent, sharpe_ratio, sortino_ratio, profit_factor, avg_profit_trade, avg_loss_trade,
  max_consecutive_wins, max_consecutive_losses, sync_status, created_at
  FROM local_backtest_results WHERE task_id=1 ORDER BY iteration ASC"

# measure NAME COMMAND...: RUNS runs; prints "NAME best median peak_kib bytes".
measure() {
  local name=$1
  shift
  local times=() peak=0 bytes=0
  for ((r = 0; r < runs; r++)); do
    /usr/bin/time -f "%e %M" -o "$scratch/time" "$@" >"$scratch/out.$name"
    read -r seconds kib <"$scratch/time"
    times+=("$seconds")
    ((kib > peak)) && peak=$kib
  done
  bytes=$(stat -c %s "$scratch/out.$name")
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  echo "$name $(head -n1 <<<"$sorted") $(sed -n "$(((runs + 1) / 2))p" <<<"$sorted") $peak $bytes"
}

q=$(measure quorvex "$invoke" local_list_backtest_results '{"taskId":1}')
s=$(measure sqlite3 sqlite3 -json "$db" "$query")
python3 - "$q" "$s" "$scratch/out.quorvex" "$scratch/out.sqlite3" "$results" <<'PY'
import json, sys
q, s = (line.split() for line in sys.argv[1:3])
with open(sys.argv[3]) as f:
    ours = json.load(f)["ok"]
with open(sys.argv[4]) as f:
    theirs = json.load(f)
want = int(sys.argv[5])
assert len(ours) == want and len(theirs) == want, (len(ours), len(theirs))
assert [r["id"] for r in ours] == [r["id"] for r in theirs], "different rows"
for name, best, median, kib, size in (q, s):
    print(f"{name:9} best {float(best):6.2f} s  median {float(median):6.2f} s  peak {int(kib) / 1024:7.1f} MiB  "
          f"output {int(size) / 1048576:6.1f} MiB")
print(f"time ratio (median) {float(q[2]) / float(s[2]):.2f}x   "
      f"peak memory / output size {int(q[3]) * 1024 / int(q[4]):.2f}x")
PY
