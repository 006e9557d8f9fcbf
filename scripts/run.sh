#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it (the window opens on the desktop).
# When nothing answers at the pages' default server address (http://localhost:8000), a local
# quorvex-cloud is started in the background for the session and stopped when the window closes.
# Packages are installed with root rights (through sudo when not run as root); the build and the
# window run as the invoking user: under `sudo scripts/run.sh` that is the user who called sudo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ((EUID == 0)); then
  scripts/install-deps.sh all
  if [[ -n "${SUDO_USER:-}" && "${SUDO_USER}" != root ]]; then
    # Back to the user who called sudo, with that user's home and environment.
    exec runuser -u "$SUDO_USER" -- env -u SUDO_USER -u SUDO_UID -u SUDO_GID -u SUDO_COMMAND \
      HOME="$(getent passwd "$SUDO_USER" | cut -d: -f6)" "$0" "$@"
  fi
elif ! scripts/install-deps.sh all --check; then
  echo "installing the missing packages with sudo"
  sudo scripts/install-deps.sh all
fi
for path in "$root" "$root/build" "$root/build/release" "$root/ui/node_modules"; do
  if [[ -e "$path" && ! -w "$path" ]]; then
    echo "$path is not writable by $(id -un): the build writes there; clone the checkout as $(id -un)," \
      "or give it to $(id -un) (chown -R)" >&2
    exit 1
  fi
done
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_SHELL=ON \
  -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

cloud_pid=
if ! curl -fsS -m 2 -o /dev/null http://localhost:8000/api/v1/health 2>/dev/null; then
  log_dir=${XDG_STATE_HOME:-$HOME/.local/state}/quorvex-cloud
  mkdir -p "$log_dir"
  # Development mode: on this one-user machine a password reset code goes to the log below.
  build/release/src/cloud/quorvex-cloud --listen 127.0.0.1:8000 --ws-listen 127.0.0.1:8002 --dev \
    2>>"$log_dir/server.log" &
  cloud_pid=$!
  trap '[[ -n "$cloud_pid" ]] && kill -TERM "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    curl -fsS -m 1 -o /dev/null http://localhost:8000/api/v1/health 2>/dev/null && break
    kill -0 "$cloud_pid" 2>/dev/null || { echo "quorvex-cloud did not start; see $log_dir/server.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "started a local quorvex-cloud (log: $log_dir/server.log)"
fi
build/release/src/shell/quorvex "$@"
