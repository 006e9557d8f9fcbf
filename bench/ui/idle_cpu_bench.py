#!/usr/bin/env python3
"""Idle cost of the sign-in page: the program is started on a fresh data folder (so it shows
the sign-in page), left alone until it has painted and settled, then the processor time of the
program and every process it started (the web page's and the network process) is read from /proc
over a quiet span and printed as a share of one core. Not a timed test.

    tests/support/with-xvfb.sh python3 bench/ui/idle_cpu_bench.py \
        --program build/X/src/shell/quorvex [--settle 30] [--seconds 20]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def children():
    """Parent pid to child pids, from /proc."""
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(name))
    return kids


def tree(root):
    kids, seen, todo = children(), [], [root]
    while todo:
        pid = todo.pop()
        seen.append(pid)
        todo.extend(kids.get(pid, []))
    return seen


def cpu_ticks(pid):
    """User and system time of `pid` (its own threads; children still running are read apart)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--settle", type=float, default=30.0)
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quorvex-idle-")
    env = dict(os.environ)
    env.update({"XDG_DATA_HOME": os.path.join(folder, "data"), "QUORVEX_LOG": "warn",
                "QUORVEX_LOG_STYLE": "never", "QUORVEX_UPDATE_URL": "http://127.0.0.1:9"})
    proc = subprocess.Popen([os.path.abspath(args.program)], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(args.settle)
        pids = tree(proc.pid)
        before = {pid: cpu_ticks(pid) for pid in pids}
        start = time.monotonic()
        time.sleep(args.seconds)
        span = time.monotonic() - start
        total = 0.0
        for pid in pids:
            used = (cpu_ticks(pid) - before[pid]) / TICKS
            total += used
            print(f"{comm(pid):16s} {100 * used / span:6.1f} % of one core")
        load = os.getloadavg()
        print(f"{'all':16s} {100 * total / span:6.1f} % of one core over {span:.1f} s "
              f"(load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f})")
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    main()
