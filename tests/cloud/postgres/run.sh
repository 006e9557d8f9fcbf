#!/usr/bin/env bash
# Runs the cloud API tests and the multi-instance tests against a throwaway PostgreSQL cluster:
# initdb in a temp folder, a server on a unix socket there, one database, everything removed
# at the end. As root (CI) the cluster runs as an unprivileged user, since initdb refuses root.
# Usage: run.sh BUILD_DIR [COMMAND...]: with a command, runs it instead of the tests, with
# QUORVEX_CLOUD_TEST_DATABASE naming the database (the load benchmark uses this). The cluster runs
# without fsync unless QUORVEX_CLOUD_TEST_FSYNC=on. Exits 77 (skipped) only when no PostgreSQL
# server binaries exist.
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR [COMMAND...]}
shift
build=$(cd "$build" && pwd)

bin=
for dir in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
  if [[ -x "$dir/initdb" && -x "$dir/pg_ctl" ]]; then bin=$dir; break; fi
done
if [[ -z "$bin" ]]; then
  echo "skipping: no PostgreSQL server binaries (initdb, pg_ctl) under /usr/lib/postgresql;" \
       "scripts/install-deps.sh installs postgresql-15" >&2
  exit 77
fi

tmp=$(mktemp -d /tmp/quorvex-cloud-pg.XXXXXX)
chmod 755 "$tmp"
as_owner=()
if [[ $(id -u) -eq 0 ]]; then
  chown nobody "$tmp"
  as_owner=(runuser -u nobody --)
fi
data=$tmp/data
sock=$tmp
stop() {
  "${as_owner[@]}" "$bin/pg_ctl" -D "$data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap stop EXIT

"${as_owner[@]}" "$bin/initdb" -D "$data" -U quorvex -A trust -E UTF8 --locale=C.UTF-8 >"$tmp/initdb.log" 2>&1 ||
  { cat "$tmp/initdb.log" >&2; exit 1; }
"${as_owner[@]}" "$bin/pg_ctl" -D "$data" -l "$tmp/server.log" -w -t 30 \
  -o "-c listen_addresses='' -c unix_socket_directories='$sock' -c fsync=${QUORVEX_CLOUD_TEST_FSYNC:-off}
      -c max_connections=200" start >/dev/null ||
  { cat "$tmp/server.log" >&2; exit 1; }
"$bin/createdb" -h "$sock" -U quorvex quorvex_test

export QUORVEX_CLOUD_TEST_DATABASE="postgresql:///quorvex_test?host=$sock&user=quorvex"
# The cluster's data folder, so a test can stop and resume it (postmaster.pid names it).
export QUORVEX_CLOUD_TEST_PGDATA=$data
export QUORVEX_TEST_BIN_DIR=$build
export QUORVEX_TEST_DATA_DIR=${QUORVEX_TEST_DATA_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/data}

if (($#)); then
  "$@"
  exit
fi

status=0
"$build/tests/cloud/cloud_api_tests" --gtest_brief=1 || status=1
"$build/tests/cloud/postgres/cloud_pg_tests" --gtest_brief=1 || status=1
exit $status
