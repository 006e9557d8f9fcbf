#!/usr/bin/env bash
# Load benchmark of quorvex-cloud on loopback: starts the server, prepares users (each with
# one task), runs wrk with mix.lua (GET /tasks, PATCH /tasks/{id}, POST /tasks), then prints
# requests per second, errors, p50/p99 latency and the server's peak resident memory.
# Usage: load.sh BUILD_DIR [sqlite|postgres|both] [SECONDS] [CONNECTIONS]
#   defaults: both, 20 s, 200 connections. "postgres" starts a throwaway cluster through
#   tests/cloud/postgres/run.sh, or uses QUORVEX_CLOUD_TEST_DATABASE when it is set.
# Exits 1 when a request failed, 77 when wrk or curl is missing. QUORVEX_BENCH_USER_COUNT sets
# the number of users (50), QUORVEX_BENCH_VERBOSE=1 prints wrk's own report too.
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

rss_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$pid/status"; }
before=$(rss_kb VmHWM)
# The resident size sampled every 0.1 s while the load runs; VmHWM also holds the sign-ups'
# password hashing, which needs tens of MiB per hash.
(
  max=0
  while kill -0 "$pid" 2>/dev/null && [[ ! -e "$work/done" ]]; do
    now=$(rss_kb VmRSS)
    ((now > max)) && max=$now && echo "$max" >"$work/rss"
    sleep 0.1
  done
) &
sampler=$!
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
QUORVEX_BENCH_USERS=$work/users wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 10s --latency \
  -s "$here/mix.lua" "http://127.0.0.1:$port" >"$work/wrk.txt"
touch "$work/done"
wait "$sampler"
peak=$(rss_kb VmHWM)
load_peak=$(cat "$work/rss" 2>/dev/null || echo 0)
tasks=$(curl -sf -H "Authorization: Bearer $(head -1 "$work/users" | cut -d' ' -f1)" "$base/tasks" | grep -o '"id":' | wc -l)

# wrk counts sockets errors and non-2xx replies apart; both are errors here.
awk -v kind="$which" -v conns="$connections" -v secs="$seconds" -v before="$before" -v peak="$peak" -v tasks="$tasks" -v users="$users" -v load_peak="$load_peak" '
  /requests in/ { total = $1 }
  /Requests\/sec/ { rps = $2 }
  /^ +50%/ { p50 = $2 }
  /^ +99%/ { p99 = $2 }
  /Socket errors/ { gsub(/,/, ""); for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) sock += $i }
  /Non-2xx or 3xx responses/ { bad = $NF }
  END {
    printf "%s: %d connections, %d s, %d users: %s requests/s (%d requests), errors %d (non-2xx %d, socket %d), " \
           "latency p50 %s p99 %s, server peak RSS under load %.1f MiB (high-water mark %.1f MiB, %.1f MiB before the load), " \
           "tasks of one user at the end %d\n",
           kind, conns, secs, users, rps, total, bad + sock, bad, sock, p50, p99, load_peak / 1024, peak / 1024,
           before / 1024, tasks
    exit (total > 0 && bad + sock == 0) ? 0 : 1
  }' "$work/wrk.txt" || { cat "$work/wrk.txt"; exit 1; }
if [[ -n "${QUORVEX_BENCH_VERBOSE:-}" ]]; then cat "$work/wrk.txt"; fi
