#!/usr/bin/env bash
# Runs a command on an X server of its own. Xvfb chooses a free display number itself
# (-displayfd), so window tests started at once never race for one, as `xvfb-run -a` can. It never
# resets when its last client leaves (-noreset): a reset refuses the clients that connect meanwhile,
# such as a restarted program's window.
# Usage: with-xvfb.sh COMMAND [ARGS...]
set -euo pipefail
number_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$number_file" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$number_file"' EXIT
# Xvfb writes the number once it accepts clients.
for _ in $(seq 600); do
  [[ -s "$number_file" ]] && grep -q $'\n' "$number_file" && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[[ -s "$number_file" ]] || { echo "with-xvfb: Xvfb gave no display number within 30 s" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$number_file")"
unset XAUTHORITY
# The display has no GPU: the web view's GL runs on Mesa's software rasteriser, which by default
# starts a thread per core. Window tests run side by side, so those threads only contend: drawn
# in the calling thread a window test takes as long and a third less CPU (57 -> 40 CPU-s).
export LP_NUM_THREADS=${LP_NUM_THREADS:-0}
"$@"
