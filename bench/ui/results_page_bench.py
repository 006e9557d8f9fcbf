#!/usr/bin/env python3
"""Benchmark of the backtest results page in the real window: 20,000 stored results over ten
tasks; the time from opening the page until its table shows rows, the page's own sort of the
loaded rows, a refresh (full load again) and a move to the last page. Not a timed test: it
prints the figures.

    tests/support/with-xvfb.sh python3 bench/ui/results_page_bench.py --program build/X/src/shell/quorvex \
        --cloud PATH [--results 20000] [--runs 3]
"""
import argparse
import json
import os
import random
import sqlite3
import statistics
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "ui"))
import harness  # noqa: E402

ROWS = ".ant-table-tbody tr.ant-table-row"


def fill_store(db_path, results, tasks=10):
    random.seed(7)
    with sqlite3.connect(db_path) as c:
        for t in range(tasks):
            # Stored as synced, so that the background synchronisation leaves them alone.
            c.execute("INSERT INTO local_tasks (name, ea_name, symbol, timeframe, param_ranges, status, sync_status) "
                      "VALUES (?, 'Trend', 'EURUSD', 'H1', '{}', 'completed', 'synced')", (f"bench {t}",))
        ids = [r[0] for r in c.execute("SELECT id FROM local_tasks ORDER BY id")]
        per = results // len(ids)
        rows = []
        for task in ids:
            for i in range(per):
                profit = round(random.uniform(-5000, 5000), 2)
                rows.append((task, i // 20, json.dumps({"P": str(i % 50), "Lots": "0.1"}), profit, 50,
                             random.uniform(20, 80), abs(profit) / 10 + 100, profit / 1000, 1 + profit / 10000))
        c.executemany("INSERT INTO local_backtest_results (task_id, iteration, parameters, profit, total_trades, "
                      "win_rate, max_drawdown, sharpe_ratio, profit_factor, sync_status) "
                      "VALUES (?,?,?,?,?,?,?,?,?,'synced')", rows)
    return len(rows)


def timed(app, action, done, timeout=120):
    started = time.monotonic()
    action()
    harness.wait_for(done, timeout, "the table", interval=0.02)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--results", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    ctx = harness.Context(args.program, args.cloud)
    try:
        app, _ = ctx.open_signed_in()
        count = fill_store(os.path.join(ctx.dir, "data", "quorvex", "local.db"), args.results)
        shown, reloaded, sorts, refreshes, last_page = [], [], [], [], []
        table_full = lambda: app.run(f"return document.querySelectorAll('{ROWS}').length === 15")  # noqa: E731
        for _ in range(args.runs):
            app.session.navigate(harness.HOME + "dashboard")
            app.wait_rendered()
            time.sleep(2)  # the dashboard's own loads end
            reloaded.append(timed(app, lambda: app.session.navigate(harness.HOME + "backtest"), table_full))
            app.run("document.querySelector(\"a[href='/dashboard'], [data-menu-id$='/dashboard']\")?.click()")
            harness.wait_for(lambda: app.path() == "/dashboard", 20, "the dashboard")
            time.sleep(2)
            shown.append(timed(app, lambda: app.click_text("回测结果", "[role=menuitem], a, span"), table_full))
            sorts.append(app.run("const e = performance.getEntriesByName('backtest-results:sort');"
                                 "return e.length ? e[e.length - 1].duration : null;") / 1000)
            refreshes.append(timed(
                app,
                lambda: app.run("document.querySelector(\"[data-testid='refresh']\").click()"),
                lambda: app.run("return !document.querySelector('.ant-table-wrapper .ant-spin-spinning') && "
                                f"document.querySelectorAll('{ROWS}').length === 15")))
            first = app.run(f"return document.querySelector('{ROWS}').getAttribute('data-row-key')")
            last_page.append(timed(
                app,
                lambda: app.run("document.querySelector('.ant-pagination-item:nth-last-child(2)').click()"),
                lambda: app.run(f"const r = document.querySelector('{ROWS}');"
                                "return r && r.getAttribute('data-row-key') !== arguments[0];", first)))
        capped = app.run("return !!document.querySelector(\"[data-testid='capped']\")")

        def fmt(values):
            return f"median {statistics.median(values) * 1000:.0f} ms (runs: " + \
                ", ".join(f"{v * 1000:.0f}" for v in values) + ")"
        print(f"results page with {count} stored results (capped notice shown: {capped})")
        print(f"  open from the menu until the table shows rows: {fmt(shown)}")
        print(f"  open by loading the page address:             {fmt(reloaded)}")
        print(f"  sorting the loaded rows:                      {fmt(sorts)}")
        print(f"  refresh (full load again):                    {fmt(refreshes)}")
        print(f"  move to the last page:                        {fmt(last_page)}")
    finally:
        ctx.close()


if __name__ == "__main__":
    main()
