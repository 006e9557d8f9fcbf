#!/usr/bin/env python3
"""Benchmark of the synchronisation in the real window (not a test): TASKS local tasks that have
run, each with RESULTS_PER_TASK results, stored straight into the local store; then the task
list's Sync is pressed and timed until its toast, with the native store, the bridge and WebKit's
network stack in the way. Prints the time and the cloud's counts afterwards.

    tests/support/with-xvfb.sh python3 bench/ui/sync_window_bench.py --program PATH --cloud PATH [--tasks N] [--results-per-task N]
"""
import argparse
import os
import sqlite3
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ui"))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--results-per-task", type=int, default=20)
    args = parser.parse_args()
    ctx = harness.Context(args.program, args.cloud)
    try:
        app, user = ctx.open_signed_in()
        token = ctx.cloud.login(user)["access_token"]
        db = os.path.join(ctx.dir, "data", "quorvex", "local.db")
        wait_for(lambda: os.path.exists(db), 30, "the local store")
        with sqlite3.connect(db) as c:
            c.executemany(
                "INSERT INTO local_tasks (name, ea_name, symbol, timeframe, param_ranges, status, progress,"
                " current_iteration, best_profit, best_parameters) VALUES (?, 'BenchEA', 'EURUSD', 'H1',"
                " '{\"P\":{\"min\":1,\"max\":9,\"step\":1}}', 'completed', 100, 5, ?, '{\"P\":\"3\"}')",
                [(f"bench {i}", float(i)) for i in range(args.tasks)])
            ids = [r[0] for r in c.execute("SELECT id FROM local_tasks ORDER BY id")]
            c.executemany(
                "INSERT INTO local_backtest_results (task_id, iteration, parameters, profit, total_trades, win_rate,"
                " max_drawdown) VALUES (?, ?, '{\"P\":\"3\"}', ?, 20, 55, 120.5)",
                [(task, i, float(i)) for task in ids for i in range(args.results_per_task)])
        app.session.navigate(harness.HOME + "optimization")
        app.wait_rendered(30)
        button = wait_for(lambda: app.run("return document.querySelector(\"[data-testid='sync-button']\");"), 30,
                          "the Sync button")
        started = time.monotonic()
        app.run("arguments[0].click();", button)
        wait_for(lambda: app.run("return Array.from(document.querySelectorAll('.ant-message-notice'))"
                                 ".some((e) => /synced|sync failed|同步失败/.test(e.textContent));"),
                 3600, "the Sync toast", interval=0.2)
        seconds = time.monotonic() - started
        toast = app.run("return Array.from(document.querySelectorAll('.ant-message-notice')).map((e) => e.textContent);")
        status, reply = ctx.cloud.request("GET", "/tasks", token=token)
        data = reply.get("data") if isinstance(reply, dict) else None
        total = reply.get("total") if isinstance(reply, dict) and "total" in reply else (
            len(data) if isinstance(data, list) else (data or {}).get("total"))
        with sqlite3.connect(db) as c:
            left = c.execute("SELECT count(*) FROM local_backtest_results WHERE sync_status = 'local'").fetchone()[0]
        results = args.tasks * args.results_per_task
        print(f"window sync: {args.tasks} tasks and {results} results in {seconds:.1f} s "
              f"({results / seconds:.1f} results/s overall); toast {toast}; results left unsynced {left}; "
              f"cloud tasks {total}")
    finally:
        ctx.close()


if __name__ == "__main__":
    sys.exit(main())
