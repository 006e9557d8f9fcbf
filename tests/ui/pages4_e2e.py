#!/usr/bin/env python3
"""End-to-end tests of the pages' figures, states and failures in the real window under Xvfb,
against a real quorvex-cloud: every one of a thousand tasks reachable, a server that is down
said as such, the echo of an upload taken for no news, and the run controls under a double click,
during the first generation and while a stop is pending.

    pages4_e2e.py --program PATH --cloud PATH --terminal PATH [--screenshots DIR] CASE
"""
import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import ELEMENT, HANG, HOME, Failure, Window, check, wait_for  # noqa: E402

CASES = {}
# How long each backtest of the slow tasks takes: a generation of two lasts 16 s.
SLOW_MS = 8000
TASKS = 1007
LONG_NAME = "N" * 300


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def add_local_tasks(ctx, count):
    """Stores `count` tasks straight into the local store, oldest first; the oldest holds the
    best profit and the newest has a 300-character name."""
    with ctx.db() as c:
        c.executemany(
            "INSERT INTO local_tasks (name, ea_name, symbol, timeframe, param_ranges, status, progress, best_profit,"
            " created_at) VALUES (?, 'Trend', 'EURUSD', 'H1', '{\"P\":{\"min\":1,\"max\":3,\"step\":1}}', ?, ?, ?,"
            " datetime('2025-01-01', '+' || ? || ' minutes'))",
            [(LONG_NAME if i == count - 1 else f"bulk {i:04d}", "completed", 100, 9999.5 if i == 0 else float(i % 50), i)
             for i in range(count)])
        return c.execute("SELECT max(id) FROM local_tasks").fetchone()[0]


def bell_count(w):
    return w.s.run("""
      const sup = document.querySelector('.main-header .ant-badge .ant-scroll-number');
      return sup ? Number(sup.getAttribute('title') || sup.innerText) : 0;
    """)


def inside_window(w, css):
    """True when the element at `css` is shown wholly within the window's width."""
    return w.s.run("""
      const e = document.querySelector(arguments[0]);
      if (!e) return false;
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth;
    """, css)


@case
def thousand_tasks_reachable(ctx):
    """Figures over every task, every page of the list, any task in the results filter, and a
    300-character name that leaves the status and actions on screen."""
    w = Window(ctx)
    try:
        newest = add_local_tasks(ctx, TASKS)
        w.s.navigate(HOME + "dashboard")
        w.wait_page()
        wait_for(lambda: "1,007" in (w.text("[data-testid='stat-total']") or ""), HANG, "1,007 tasks counted")
        check("$9999.50" in w.text("[data-testid='stat-best']"), "the best profit of the oldest task")
        w.shot("dashboard-1007")

        w.s.navigate(HOME + "optimization")
        w.wait_page()
        w.find("[data-testid='task-table'] .ant-table-row")
        check(inside_window(w, f"[data-testid='delete-task-{newest}']"), "the actions of the long-named task on screen")
        width = w.s.run("const e = document.querySelector('.task-list-page tbody tr.ant-table-row td'); return e ? e.offsetWidth : 0;")
        check(width >= 120, f"the name column keeps room for a name ({width} px)")
        w.click(".task-list-page .ant-pagination-item[title='101']")
        wait_for(lambda: "bulk 0000" in (w.text("[data-testid='task-table'] tbody") or ""), HANG, "the oldest task")
        w.shot("task-list-last-page")

        w.s.navigate(HOME + f"optimization/{newest}")
        w.wait_page()
        w.find("[data-testid='status-tag']")
        check(inside_window(w, "[data-testid='status-tag']"), "the status of the long-named task on screen")
        check(inside_window(w, "[data-testid='delete']"), "the delete action of the long-named task on screen")
        w.shot("monitor-long-name")

        w.go("backtest", "backtest-results")
        w.click("[data-testid='task-filter'] .ant-select-selector")
        w.s.run("""
          const input = document.querySelector("[data-testid='task-filter'] input");
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          setter.call(input, 'bulk 0000');
          input.dispatchEvent(new Event('input', {bubbles: true}));
        """)
        options = ".ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option"
        wait_for(lambda: "bulk 0000" in " ".join(w.texts(options) or []), HANG, "the oldest task in the filter")
    finally:
        w.close()


@case
def server_down_is_told(ctx):
    """With the server gone: the market, the schedules, the Cloud badge and Sync say so."""
    w = Window(ctx)
    try:
        ctx.h.cloud.stop()
        w.s.navigate(HOME + "templates/market")
        w.wait_page()
        try:
            wait_for(lambda: "无法连接服务器" in (w.text("[data-testid='load-failed']") or ""), HANG, "the market's failure")
        except Failure:
            raise Failure(f"the market shows {w.app.text()!r} at {w.app.path()}") from None
        check("暂无内置模板" not in w.app.text(), "no 'no built-in templates' for a failure")
        w.find("[data-testid='load-retry']")
        w.shot("market-server-down")

        w.s.navigate(HOME + "optimization/scheduled")
        w.wait_page()
        wait_for(lambda: "无法连接服务器" in (w.text("[data-testid='load-failed']") or ""), HANG, "the schedules' failure")
        check("暂无定时任务" not in w.app.text(), "no 'no scheduled tasks' for a failure")

        w.s.navigate(HOME + "optimization")
        w.wait_page()
        wait_for(lambda: w.s.run("const e = document.querySelector(\"[data-testid='cloud-state']\");"
                                 "return e && e.dataset.reach === 'down';"), 60, "the badge saying unreachable")
        w.click("[data-testid='sync-button']")
        w.toast("同步失败: 无法连接服务器", HANG)
        w.shot("task-list-server-down")
    finally:
        w.close()


@case
def own_upload_is_no_news(ctx):
    """A paused task's progress uploaded by Sync comes back from the server as progress: the
    page neither marks it running nor notifies; news from another program still arrives."""
    status, reply = ctx.h.cloud.request(
        "POST", "/tasks", {"name": "paused elsewhere", "ea_name": "Trend", "symbol": "EURUSD", "timeframe": "H1"},
        token=ctx.token)
    check(status == 200, f"cloud task: {status} {reply}")
    cloud_id = reply["data"]["id"]
    ctx.h.cloud.request("PATCH", f"/tasks/{cloud_id}", {"status": "paused", "progress": 40}, token=ctx.token)
    w = Window(ctx)
    try:
        # The sign-in's download brings the task down; then it moves on here.
        def local_copy():
            with ctx.db() as c:
                row = c.execute("SELECT id FROM local_tasks WHERE cloud_id = ?", (cloud_id,)).fetchone()
                return row[0] if row else None
        local_id = wait_for(local_copy, HANG, "the downloaded copy")
        with ctx.db() as c:
            c.execute("UPDATE local_tasks SET progress = 60, sync_status = 'modified',"
                      " updated_at = datetime('now', 'localtime', '+1 hour') WHERE id = ?", (local_id,))
        w.s.navigate(HOME + "optimization")
        w.wait_page()
        before = bell_count(w)
        w.click("[data-testid='sync-button']")
        w.toast("1 synced", HANG)
        wait_for(lambda: ctx.cloud_task(cloud_id)["progress"] == 60, HANG, "the progress uploaded")
        # Later events from another program: once the page shows them, the echo before them was handled.
        other = ctx.h.cloud.request("POST", "/tasks", {"name": "elsewhere", "ea_name": "X"}, token=ctx.token)[1]["data"]["id"]
        ctx.h.cloud.request("PATCH", f"/tasks/{other}", {"status": "failed", "error_message": "boom"}, token=ctx.token)
        wait_for(lambda: bell_count(w) >= before + 2, HANG, "the other program's start and failure")
        w.click(".main-header .bell-button")
        wait_for(lambda: "boom" in (w.text("[data-testid='bell-list']") or ""), HANG, "the failure in the bell list")
        row = ctx.task_row(local_id)
        check(row["status"] == "paused", f"the uploaded task stays paused, not {row['status']}")
        entries = w.s.run("return document.querySelectorAll('[data-testid=bell-list] .bell-entry').length;")
        check(entries == before + 2, f"the bell holds {before} + 2 entries, not {entries}: the upload made none")
        w.shot("bell-after-sync")
    finally:
        w.close()


@case
def double_click_start(ctx):
    """A double click on Start starts the run and does not pause it; a task without ranges is
    refused at Start with a message."""
    # Generations long enough that Resume is seen before the next one ends.
    os.environ["FAKE_TERMINAL_DELAY_MS"] = "2000"
    w = Window(ctx)
    try:
        with ctx.db() as c:
            c.execute(
                "INSERT INTO local_tasks (name, ea_name, symbol, timeframe, param_ranges, optimization_config)"
                " VALUES ('twice', 'Trend', 'EURUSD', 'H1', '{\"FastPeriod\":{\"min\":8,\"max\":14,\"step\":2}}',"
                " '{\"max_iterations\":3,\"population_size\":4}')")
            c.execute("INSERT INTO local_tasks (name, ea_name, symbol, timeframe, param_ranges)"
                      " VALUES ('no ranges', 'Trend', 'EURUSD', 'H1', '{}')")
            twice, empty = [r[0] for r in c.execute("SELECT id FROM local_tasks ORDER BY id DESC LIMIT 2")][::-1]
        w.s.navigate(HOME + f"optimization/{empty}")
        w.wait_page()
        w.click("[data-testid='start']")
        w.toast("没有参数范围", HANG)
        check(ctx.task_row(empty)["status"] == "pending", "a task without ranges is not started")

        w.s.navigate(HOME + f"optimization/{twice}")
        w.wait_page()
        start = w.app.clickable("[data-testid='start']")[ELEMENT]
        w.s.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": {ELEMENT: start}, "x": 0, "y": 0},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        w.s.call("DELETE", "/actions")
        wait_for(lambda: ctx.task_row(twice)["current_iteration"] >= 1, 120, "the first generation")
        check(ctx.task_row(twice)["status"] == "running", f"running after a double click, not {ctx.task_row(twice)['status']}")
        check(not w.find_all("[data-testid='resume']"), "no Resume: the run was not paused")
        w.click("[data-testid='pause']")
        wait_for(lambda: ctx.task_row(twice)["status"] == "paused", 120, "the paused row")
        paused_at = ctx.task_row(twice)["current_iteration"]
        w.click("[data-testid='resume']")
        # At once, not at the next generation's end: the generation is still the paused one.
        wait_for(lambda: "运行中" in (w.text("[data-testid='status-tag']") or ""), HANG, "'running' after Resume")
        row = ctx.task_row(twice)
        check(row["status"] == "running", "the row says running after Resume")
        check(row["current_iteration"] == paused_at, f"'running' shown at once, not after generation {row['current_iteration']}")
        wait_for(lambda: ctx.task_row(twice)["status"] == "completed", 300, "the run's end")
    finally:
        w.close()


def slow_window(ctx):
    """The window, its test terminal taking `SLOW_MS` for each backtest."""
    os.environ["FAKE_TERMINAL_DELAY_MS"] = str(SLOW_MS)
    return Window(ctx)


def slow_task(ctx, name, iterations, population):
    """A stored task of the EA "Trend"."""
    with ctx.db() as c:
        c.execute("INSERT INTO local_tasks (name, ea_name, symbol, timeframe, param_ranges, optimization_config)"
                  " VALUES (?, 'Trend', 'EURUSD', 'H1', '{\"FastPeriod\":{\"min\":8,\"max\":14,\"step\":2}}', ?)",
                  (name, json.dumps({"max_iterations": iterations, "population_size": population})))
        return c.execute("SELECT max(id) FROM local_tasks").fetchone()[0]


@case
def pause_during_the_first_generation(ctx):
    """Pause can be pressed while the first generation runs, and the run pauses after it."""
    w = slow_window(ctx)
    try:
        task = slow_task(ctx, "slow pause", iterations=2, population=2)
        w.s.navigate(HOME + f"optimization/{task}")
        w.wait_page()
        w.click("[data-testid='start']")
        w.click("[data-testid='pause']")
        w.toast("优化已暂停")
        row = ctx.task_row(task)
        check(row["current_iteration"] == 0 and w.text("[data-testid='iteration']") == "0 / 2",
              f"Pause pressed during the first generation, not after generation {row['current_iteration']}")
        # The run honours the pause when its first generation ends.
        wait_for(lambda: ctx.task_row(task)["status"] == "paused", 120, "the paused row")
        check(ctx.task_row(task)["current_iteration"] == 1, f"paused after the first generation: {ctx.task_row(task)}")
        w.find("[data-testid='resume']")
        w.shot("monitor-paused-first-generation")
        w.click("[data-testid='resume']")
        w.toast("优化已恢复")
        wait_for(lambda: ctx.task_row(task)["status"] == "completed", 300, "the run's end")
    finally:
        w.close()


@case
def stop_is_told_until_the_run_ends(ctx):
    """After the Stop confirmation the page says the run is stopping (in English here), with no
    Pause or Resume, until the engine has ended the run at its next generation."""
    w = slow_window(ctx)
    try:
        task = slow_task(ctx, "slow stop", iterations=3, population=2)
        w.s.run("localStorage.setItem(arguments[0], 'en')", harness.LANG_KEY)
        w.s.navigate(HOME + f"optimization/{task}")
        w.wait_page()
        w.click("[data-testid='start']")
        w.find("[data-testid='pause']")
        w.click("[data-testid='stop']")
        w.click(".ant-popconfirm .ant-btn-primary")
        w.toast("Stopping: the run ends once the current generation is done")
        seen = w.s.run("return window.__toastsSeen || [];")
        check(not any("Success" in t or "操作成功" in t for t in seen), f"a pending stop told as done: {seen}")
        w.shot("monitor-stopping-en")

        # Until the row says cancelled, the page says stopping and offers neither Pause nor Resume.
        # The page first, then the row: the engine stores the end before it tells the page, so a
        # row still running after the page was read means the page was read while it ran.
        def ended():
            state = w.s.run("""
              const tag = document.querySelector("[data-testid='status-tag']");
              const stop = document.querySelector("[data-testid='stop']");
              return {tag: tag && tag.textContent, controls: !!document.querySelector(
                "[data-testid='pause'], [data-testid='resume']"), stopOff: !stop || stop.disabled};
            """)
            row = ctx.task_row(task)
            if row["status"] == "running":
                check(state["tag"] == "Stopping" and not state["controls"] and state["stopOff"],
                      f"while the run ends the page shows {state}")
            return row["status"] == "cancelled"
        wait_for(ended, 120, "the cancelled row")
        wait_for(lambda: w.text("[data-testid='status-tag']") == "Cancelled", HANG, "the Cancelled tag")
        w.toast("Optimization stopped")
        check(ctx.task_row(task)["current_iteration"] < 3, f"stopped before its end: {ctx.task_row(task)}")
        w.find("[data-testid='retry']")
    finally:
        w.close()


if __name__ == "__main__":
    sys.exit(harness.main(CASES, harness.TerminalContext, terminal=True))
