#!/usr/bin/env python3
"""Start-up benchmark: the time from starting the program until its sign-in page has painted,
beside the time a bare WebKitGTK window of the same size takes to paint a static page, both
measured the same way in one run (the screen is read until the window shows more than a few
colours). Not a timed test: it prints the figures and the ratio.

    tests/support/with-xvfb.sh python3 bench/ui/startup_bench.py \
        --program build/X/src/shell/quorvex [--runs 7]

The two helpers (bench/ui/paint_watch.c, bench/ui/bare_webview.c) are compiled with cc against
the system's X11 and WebKitGTK development files.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# More distinct colours than a flat or merely tinted window holds: text and controls painted.
PAINTED_COLOURS = 20

# A static page like the sign-in page: dark background, a card with a heading, two fields and
# a button.
STATIC_PAGE = """<!doctype html><html><head><meta charset="utf-8"><style>
body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;background:#0a0a0f;
font-family:sans-serif;color:#e8e8f0}
.card{width:340px;padding:32px;border:1px solid #1a1a24;border-radius:12px;background:#12121a}
h1{margin:0 0 8px;color:#00d4ff;text-align:center}p{text-align:center;color:#8c8ca1}
input{display:block;width:100%;box-sizing:border-box;margin:12px 0;padding:8px;border:1px solid #2a2a36;
background:#0a0a0f;color:#e8e8f0;border-radius:6px}
button{width:100%;padding:9px;border:0;border-radius:6px;background:#00d4ff;color:#000}
</style></head><body><div class="card"><h1>QUORVEX</h1><p>智能参数优化 · AI策略分析</p>
<input placeholder="用户名"><input placeholder="密码" type="password"><button>登 录</button>
<p>忘记密码 · 注册账号</p></div></body></html>
"""


def compile_helpers(folder):
    def cc(source, out, packages):
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", *packages], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", out, os.path.join(HERE, source), *flags], check=True)
        return out
    return (cc("paint_watch.c", os.path.join(folder, "paint_watch"), ["x11"]),
            cc("bare_webview.c", os.path.join(folder, "bare_webview"), ["webkit2gtk-4.1", "gtk+-3.0"]))


def timed(watch, command, env, timeout=60):
    done = subprocess.run([watch, str(PAINTED_COLOURS), str(timeout), "--", *command], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{command[0]}: {done.stderr.strip()}")
    return float(done.stdout.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="quorvex-startup-")
    try:
        watch, bare = compile_helpers(folder)
        page = os.path.join(folder, "static.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(STATIC_PAGE)
        env = dict(os.environ)
        env.update({"XDG_DATA_HOME": os.path.join(folder, "data"), "QUORVEX_LOG": "warn",
                    "QUORVEX_LOG_STYLE": "never", "QUORVEX_UPDATE_URL": "http://127.0.0.1:9"})
        program = [os.path.abspath(args.program)]
        bare_cmd = [bare, page, "1280", "800"]
        # One start of each first: the program creates its database, both warm the file cache.
        timed(watch, program, env)
        timed(watch, bare_cmd, env)
        times = {"bare": [], "program": []}
        for _ in range(args.runs):
            # Side by side: each round starts both, one after the other.
            times["bare"].append(timed(watch, bare_cmd, env))
            times["program"].append(timed(watch, program, env))
        med = {k: statistics.median(v) for k, v in times.items()}
        for k, v in times.items():
            print(f"{k:8s} median {med[k]:.3f} s  min {min(v):.3f} s  max {max(v):.3f} s  "
                  f"({', '.join(f'{t:.2f}' for t in v)})")
        print(f"ratio    program / bare = {med['program'] / med['bare']:.2f} (goal: at most 1.5)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    main()
