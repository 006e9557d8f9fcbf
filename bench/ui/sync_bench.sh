#!/usr/bin/env bash
# Benchmark of the pages' cloud synchronisation (sync_bench.ts) against a quorvex-cloud started
# here on a fresh SQLite file. Usage: sync_bench.sh BUILD_DIR; TASKS and RESULTS set the sizes
# (1000 and 20000). Prints the upload, result and download times and whether the stores agree.
set -euo pipefail
build=$(cd "${1:?usage: sync_bench.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
server=$build/src/cloud/quorvex-cloud
[[ -x "$server" ]] || { echo "sync_bench.sh: build quorvex-cloud first ($server)" >&2; exit 1; }
[[ -x "$root/ui/node_modules/.bin/vite-node" ]] || { echo "sync_bench.sh: run npm ci in ui/ first" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvex-sync-bench.XXXXXX)
pid=
finish() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT

"$server" --listen 127.0.0.1:0 --ws-listen 127.0.0.1:0 --database "$work/cloud.db" 2>"$work/server.log" &
pid=$!
for _ in $(seq 200); do
  grep -q 'websocket listening' "$work/server.log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done
port=$(sed -n 's|^quorvex-cloud: http listening on http://127.0.0.1:\([0-9]*\)$|\1|p' "$work/server.log")
[[ -n "$port" ]] || { echo "sync_bench.sh: the server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

cd "$root/ui"
BASE=http://127.0.0.1:$port TASKS=${TASKS:-1000} RESULTS=${RESULTS:-20000} \
  ./node_modules/.bin/vite-node --root "$root" "$here/sync_bench.ts"
