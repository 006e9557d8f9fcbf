#!/usr/bin/env bash
# Load benchmark of quorvex-cloud on loopback: starts the server, prepares users (each with
# one task), runs wrk with mix.lua (GET /tasks?limit=50&offset=0, PATCH /tasks/{id},
# POST /tasks), then prints requests per second, errors, p50/p99 latency and the server's peak
# resident memory. Then runs the same mix against reference.py (the same routes, auth and JSON
# in one Python thread on SQLite) and prints both figures side by side with the load average.
# Usage: load.sh BUILD_DIR [sqlite|postgres|both] [SECONDS] [CONNECTIONS]
#   defaults: both, 20 s, 200 connections. "postgres" starts a throwaway cluster through
#   tests/cloud/postgres/run.sh (fsync on, QUORVEX_CLOUD_TEST_FSYNC=off turns it off), or uses
#   QUORVEX_CLOUD_TEST_DATABASE when it is set. The reference always runs on SQLite.
# Exits 1 when a request failed, 77 when wrk or curl is missing. QUORVEX_BENCH_USER_COUNT sets
# the number of users (50), QUORVEX_BENCH_VERBOSE=1 prints wrk's own report too,
# QUORVEX_BENCH_PYTHON the Python for the reference (python3), QUORVEX_BENCH_PERF=FILE records a
# perf profile (cpu-clock, call graphs) of the server under the load into FILE.
set -euo pipefail

build=$(cd "${1:?usage: load.sh BUILD_DIR [sqlite|postgres|both] [SECONDS] [CONNECTIONS]}" && pwd)
which=${2:-both}
seconds=${3:-20}
connections=${4:-200}
users=${QUORVEX_BENCH_USER_COUNT:-50}
here=$(cd "$(dirname "$0")" && pwd)
server=$build/src/cloud/quorvex-cloud

for tool in wrk curl; do
  command -v $tool >/dev/null || { echo "load.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 77; }
done
[[ -x "$server" ]] || { echo "load.sh: build quorvex-cloud first ($server)" >&2; exit 1; }

if [[ "$which" == both ]]; then
  "$0" "$build" sqlite "$seconds" "$connections"
  "$0" "$build" postgres "$seconds" "$connections"
  exit
fi
if [[ "$which" == postgres && -z "${QUORVEX_CLOUD_TEST_DATABASE:-}" ]]; then
  QUORVEX_CLOUD_TEST_FSYNC=${QUORVEX_CLOUD_TEST_FSYNC:-on} \
    exec "$here/../../tests/cloud/postgres/run.sh" "$build" "$0" "$build" postgres "$seconds" "$connections"
fi

work=$(mktemp -d /tmp/quorvex-cloud-bench.XXXXXX)
pid=
finish() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

case "$which" in
  sqlite) database=$work/cloud.db ;;
  postgres)
    database=$QUORVEX_CLOUD_TEST_DATABASE
    # An empty schema, so runs do not add up.
    psql_bin=$(ls /usr/lib/postgresql/*/bin/psql 2>/dev/null | head -1 || true)
    "${psql_bin:-psql}" -q "$database" -c "DROP SCHEMA public CASCADE; CREATE SCHEMA public;" >/dev/null ;;
  *) echo "load.sh: unknown database kind '$which' (sqlite, postgres or both)" >&2; exit 2 ;;
esac

"$server" --listen 127.0.0.1:0 --ws-listen 127.0.0.1:0 --database "$database" --max-connections 4096 \
  --max-connections-per-address 4096 \
  2>"$work/server.log" &
pid=$!
for _ in $(seq 200); do
  grep -q 'websocket listening' "$work/server.log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done
port=$(sed -n 's|^quorvex-cloud: http listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/server.log")
[[ -n "$port" ]] || { echo "load.sh: the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
base=http://127.0.0.1:$port/api/v1

# Users with one task each, prepared a few at a time (sign-up hashes the password on purpose slowly).
prepare() {
  local name=bench$1 token id
  curl -sf -H 'Content-Type: application/json' "$base/auth/register" \
    -d "{\"username\":\"$name\",\"email\":\"$name@example.com\",\"password\":\"bench1234\"}" >/dev/null
  token=$(curl -sf -H 'Content-Type: application/json' "$base/auth/login" \
    -d "{\"username\":\"$name\",\"password\":\"bench1234\"}" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
  id=$(curl -sf -H 'Content-Type: application/json' -H "Authorization: Bearer $token" "$base/tasks" \
    -d '{"name":"bench","ea_name":"BenchEA","symbol":"EURUSD","timeframe":"H1"}' |
    sed -n 's/.*"data":{[^}]*"id":\([0-9]*\).*/\1/p;t;s/.*"id":\([0-9]*\).*/\1/p' | head -1)
  [[ -n "$token" && -n "$id" ]] || { echo "load.sh: preparing user $name failed" >&2; return 1; }
  echo "$token $id" >"$work/user.$1"
}
jobs_=()
for i in $(seq "$users"); do
  prepare "$i" &
  jobs_+=($!)
  if ((i % 8 == 0)); then wait "${jobs_[@]}"; jobs_=(); fi
done
((${#jobs_[@]} == 0)) || wait "${jobs_[@]}"
cat "$work"/user.* >"$work/users"
(( $(wc -l <"$work/users") == users )) || { echo "load.sh: not every user was prepared" >&2; exit 1; }

rss_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$2/status"; }
# User and system CPU time of process $1 so far, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# One wrk run of mix.lua against the server with process id $2 on port $3, users from file $4;
# prints one line of figures labelled $1 and leaves the requests per second in $rps.
measure() {
  local label=$1 target=$2 at=$3 users_file=$4 before peak load_peak tasks sampler cpu_before cpu
  rm -f "$work/done" "$work/rss"
  before=$(rss_kb VmHWM "$target")
  cpu_before=$(cpu_ticks "$target")
  # The resident size sampled every 0.1 s while the load runs; VmHWM also holds the sign-ups'
  # password hashing, which needs tens of MiB per hash.
  (
    max=0
    while kill -0 "$target" 2>/dev/null && [[ ! -e "$work/done" ]]; do
      now=$(rss_kb VmRSS "$target")
      ((now > max)) && max=$now && echo "$max" >"$work/rss"
      sleep 0.1
    done
  ) &
  sampler=$!
  QUORVEX_BENCH_USERS=$users_file wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 10s --latency \
    -s "$here/mix.lua" "http://127.0.0.1:$at" >"$work/wrk.txt"
  cpu=$(( $(cpu_ticks "$target") - cpu_before ))
  touch "$work/done"
  wait "$sampler"
  peak=$(rss_kb VmHWM "$target")
  load_peak=$(cat "$work/rss" 2>/dev/null || echo 0)
  tasks=$(curl -sf -H "Authorization: Bearer $(head -1 "$users_file" | cut -d' ' -f1)" \
    "http://127.0.0.1:$at/api/v1/tasks" | grep -o '"id":' | wc -l)
  # wrk counts sockets errors and non-2xx replies apart; both are errors here.
  awk -v kind="$label" -v conns="$connections" -v secs="$seconds" -v before="$before" -v peak="$peak" \
    -v tasks="$tasks" -v users="$users" -v load_peak="$load_peak" -v cpu="$cpu" -v hz="$(getconf CLK_TCK)" '
    /requests in/ { total = $1 }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = $2 }
    /^ +99%/ { p99 = $2 }
    /Socket errors/ { gsub(/,/, ""); for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) sock += $i }
    /Non-2xx or 3xx responses/ { bad = $NF }
    END {
      printf "%s: %d connections, %d s, %d users: %s requests/s (%d requests), errors %d (non-2xx %d, socket %d), " \
             "latency p50 %s p99 %s, peak RSS under load %.1f MiB (high-water mark %.1f MiB, %.1f MiB before the " \
             "load), CPU %.2f cores (%.0f us per request), tasks of one user at the end %d\n",
             kind, conns, secs, users, rps, total, bad + sock, bad, sock, p50, p99, load_peak / 1024, peak / 1024,
             before / 1024, cpu / hz / secs, (total > 0 ? cpu / hz / total * 1e6 : 0), tasks
      exit (total > 0 && bad + sock == 0) ? 0 : 1
    }' "$work/wrk.txt" || { cat "$work/wrk.txt"; failed=1; }
  if [[ -n "${QUORVEX_BENCH_VERBOSE:-}" ]]; then cat "$work/wrk.txt"; fi
  rps=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk.txt")
}

threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
failed=0
if [[ -n "${QUORVEX_BENCH_PERF:-}" ]]; then
  perf record -q -e cpu-clock ${QUORVEX_BENCH_PERF_CALLS:--g} -p "$pid" -o "$QUORVEX_BENCH_PERF" 2>/dev/null &
  perf_pid=$!
fi
measure "$which quorvex-cloud" "$pid" "$port" "$work/users"
if [[ -n "${perf_pid:-}" ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
server_rps=$rps
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pid=

# The reference: the same three routes in one Python thread on SQLite, the same users and mix.
python=${QUORVEX_BENCH_PYTHON:-python3}
if ! command -v "$python" >/dev/null; then
  echo "load.sh: $python is missing: no reference figures" >&2
  exit $failed
fi
"$python" "$here/reference.py" --database "$work/reference.db" --seed "$users" --users-out "$work/reference-users"
"$python" "$here/reference.py" --database "$work/reference.db" --listen 127.0.0.1:0 2>"$work/reference.log" &
pid=$!
for _ in $(seq 200); do
  grep -qs 'reference listening' "$work/reference.log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/reference.log" >&2; exit 1; }
  sleep 0.05
done
ref_port=$(sed -n 's|^reference listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/reference.log")
[[ -n "$ref_port" ]] || { echo "load.sh: the reference did not start" >&2; cat "$work/reference.log" >&2; exit 1; }
measure "reference (Python, asyncio + sqlite3, one thread)" "$pid" "$ref_port" "$work/reference-users"
awk -v kind="$which" -v a="$server_rps" -v b="$rps" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "%s: quorvex-cloud %.0f requests/s beside the reference %.0f requests/s: %.2fx (load average %s)\n",
         kind, a, b, (b > 0 ? a / b : 0), load }'
exit $failed
