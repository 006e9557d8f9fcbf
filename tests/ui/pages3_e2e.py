#!/usr/bin/env python3
"""End-to-end tests of the task pages in the real window under Xvfb: create a task from a cloud
template, run it against the test terminal, watch and steer the run, read and export the
results, and replicate an EA; against a real quorvex-cloud.

    pages3_e2e.py --program PATH --cloud PATH --terminal PATH [--screenshots DIR] CASE
"""
import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import HANG, Failure, check, wait_for  # noqa: E402

# The task suites' window and context live in the harness; the names stay here for suites that
# reach them through this module.
HOME = harness.HOME
ELEMENT = harness.ELEMENT
Window = harness.Window
Context = harness.TerminalContext
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def create_from_template(w, ctx, iterations, population):
    w.go("optimization/create", "create-task")
    w.click("[data-testid='open-templates']")
    w.click_text("[data-testid='template-card']", ctx.template["name"])
    w.toast("已应用模板：" + ctx.template["name"])
    check(w.find_all("[data-testid='range-row']").__len__() == len(ctx.template["param_ranges"]),
          "one range row per template range")
    w.choose("#backtest_model")
    w.type("#max_iterations", str(iterations))
    w.type("#population_size", str(population))
    w.shot(f"create-filled-{w.theme}")
    w.click("[data-testid='create-submit']")
    w.toast("优化任务已创建（本地）", HANG)  # after the cloud copy's request, slow on a busy machine
    with ctx.db() as c:
        return c.execute("SELECT max(id) FROM local_tasks").fetchone()[0]


def progress_text(w):
    return (w.text("[data-testid='iteration']"), w.text("[data-testid='progress'] .ant-progress-text"))


@case
def main_road(ctx):
    """Template, run with pause and resume, best parameters, apply, package, results, CSV."""
    # The test terminal ends a backtest only while this file exists.
    gate = os.path.join(ctx.dir, "backtests-may-end")
    open(gate, "w").close()
    os.environ["FAKE_TERMINAL_GATE"] = gate
    w = Window(ctx)
    try:
        task = create_from_template(w, ctx, iterations=3, population=5)
        row = ctx.task_row(task)
        check(row["name"].startswith(ctx.template["name"]), f"task name {row['name']!r}")
        config = json.loads(row["optimization_config"])
        check(config["max_iterations"] == 3 and config["population_size"] == 5, f"config {config}")
        check(list(json.loads(row["param_ranges"])) == list(ctx.template["param_ranges"]), "ranges in template order")
        check(row["date_from"] == "2025.01.01", f"tester date form {row['date_from']!r}")
        check(row["cloud_id"] in [t["id"] for t in ctx.cloud_tasks()], "the cloud copy is linked")

        w.go(f"optimization/{task}", "task-detail")
        check(progress_text(w)[0] == "0 / 3", f"before the run {progress_text(w)}")
        # No backtest ends until the pause has been pressed, so it lands while the first
        # generation runs, however fast or slow the machine is; the run honours it when that
        # generation ends.
        os.remove(gate)
        w.click("[data-testid='start']")
        w.click("[data-testid='pause']")
        w.toast("优化已暂停")
        open(gate, "w").close()
        wait_for(lambda: ctx.task_row(task)["status"] == "paused", HANG, "the paused row")
        wait_for(lambda: w.text("[data-testid='iteration']") == "1 / 3", HANG, "the first generation's event")
        check(w.text("[data-testid='progress'] .ant-progress-text") not in (None, "0%"), "the progress bar moved")
        w.find("[data-testid='resume']")
        check(ctx.task_row(task)["best_profit"] is not None, "the best profit survives the pause")
        w.shot("task-detail-paused-dark")
        w.click("[data-testid='resume']")
        w.toast("优化已恢复")
        wait_for(lambda: ctx.task_row(task)["status"] == "completed", HANG, "the completed row")
        wait_for(lambda: w.text("[data-testid='iteration']") == "3 / 3", HANG, "the last generation's event")
        wait_for(lambda: w.find_all("[data-testid='best-params']"), HANG, "the best parameters")
        w.toast("已完成")
        row = ctx.task_row(task)
        check(row["progress"] == 100 and row["best_profit"] > -1e300, f"completed row {row['progress']} {row['best_profit']}")
        with ctx.db() as c:
            count = c.execute("SELECT count(*) FROM local_backtest_results WHERE task_id = ?", (task,)).fetchone()[0]
        check(count >= 10, f"{count} stored backtests")
        wait_for(lambda: f"({count})" in (w.text("[data-testid='results'] .ant-card-head-title") or ""), HANG,
                 "the results table")
        w.shot("task-detail-completed-dark")

        w.click("[data-testid='apply-params']")
        w.toast("操作成功")
        preset = os.path.join(ctx.terminal, "MQL5", "Presets",
                              f"{ctx.template['ea_name']}_{ctx.template['symbol']}_optimized.set")
        check(os.path.exists(preset), f"no {preset}")
        best = json.loads(row["best_parameters"])
        with open(preset, encoding="utf-8") as f:
            text = f.read()
        check(all(f"{k}={v}" in text for k, v in best.items()), f"preset holds the best values: {text!r}")

        out = os.path.join(ctx.dir, "导出")
        os.makedirs(out)
        w.invoke("test_answer_folder_picker", {"folder": out})
        w.click("[data-testid='export-package']")
        w.toast("报告包导出成功", HANG)
        package = os.path.join(out, f"{ctx.template['ea_name']}_{ctx.template['symbol']}_optimization")
        files = sorted(os.listdir(package))
        check(any(f.endswith(".set") for f in files) and any(f.endswith(".csv") for f in files), f"package {files}")

        w.go("backtest", "backtest-results")
        wait_for(lambda: len(w.find_all(".ant-table-tbody tr.ant-table-row")) == 15, HANG, "a full first page")
        profits = [float(t) for t in w.texts(".ant-table-tbody tr.ant-table-row td:nth-child(4)")]
        check(profits == sorted(profits, reverse=True), f"best first: {profits}")
        for row in (1, 2):
            w.click(f".ant-table-tbody tr:nth-child({row} of .ant-table-row) .ant-checkbox-input")
        w.click("[data-testid='compare']")
        wait_for(lambda: w.find_all(".ant-modal canvas"), HANG, "the comparison chart")
        heads = w.texts(".ant-modal .ant-table-thead th")
        check(len(heads) == 3 and heads[0] == "指标", f"comparison columns {heads}")
        w.shot("results-compare-dark")
        w.click(".ant-modal-close")
        w.invoke("test_answer_folder_picker", {"folder": out})
        w.click("[data-testid='export-csv']")
        w.toast("操作成功")
        with open(os.path.join(out, "backtest_results_all.csv"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        check(len(lines) == count + 1, f"CSV has {len(lines)} lines for {count} results")
        w.shot("results-dark")
    finally:
        w.close()


@case
def stop_half_way(ctx):
    """A run stopped after its first generation ends cancelled, in the row and on the page."""
    # The test terminal ends a backtest only while this file exists: once the first generation
    # has ended the run is held in a later one, so the stop lands while the run still goes
    # however fast or slow the machine is.
    gate = os.path.join(ctx.dir, "backtests-may-end")
    open(gate, "w").close()
    os.environ["FAKE_TERMINAL_GATE"] = gate
    w = Window(ctx)
    try:
        task = create_from_template(w, ctx, iterations=40, population=5)
        w.go(f"optimization/{task}", "task-detail")
        w.click("[data-testid='start']")
        done = lambda: int((w.text("[data-testid='iteration']") or "0 /").split("/")[0].strip() or 0)  # noqa: E731
        wait_for(lambda: done() >= 1, HANG, "the first generation")
        os.remove(gate)
        w.click("[data-testid='stop']")
        w.click(".ant-popconfirm .ant-btn-primary")
        # The run ends at its next generation: until then the page says it is stopping.
        w.toast("正在停止")
        open(gate, "w").close()
        try:
            wait_for(lambda: ctx.task_row(task)["status"] == "cancelled", HANG, "the cancelled row")
        except Failure:
            row = ctx.task_row(task)
            raise Failure(f"the row stayed {row['status']} at {row['progress']}% "
                          f"(page: {w.text('[data-testid=status-tag]')!r})") from None
        wait_for(lambda: w.text("[data-testid='status-tag']") == "Cancelled", HANG, "the Cancelled tag")
        w.toast("优化已停止")
        check(not w.find_all("[data-testid='pause']"), "no Pause after the run ended")
        row = ctx.task_row(task)
        check(row["progress"] < 100, f"stopped half-way at {row['progress']}")
        w.find("[data-testid='retry']")
    finally:
        w.close()


@case
def replication(ctx):
    """A .set parsed, inputs extracted from the test terminal, a comprehensive analysis."""
    w = Window(ctx)
    try:
        w.go("analysis", "replicate")
        w.set_file("[data-testid='set-upload'] input, .replicate-set-upload input[type=file]", "Trend.set",
                   "; saved\nFastPeriod=12\nSlowPeriod=26\nLots=0.1\n")
        w.toast("成功解析 3 个参数")
        check("已解析" in (w.text("[data-testid='parsed-tag']") or ""), "the parsed tag")
        w.choose("[data-testid='extract-ea']", "Trend")
        w.click("[data-testid='extract']")
        w.toast("成功从 Trend 提取", HANG)
        names = w.texts("[data-testid='params-table'] .ant-table-tbody td:first-child")
        check("Lots" in names and "StopLoss" in names, f"extracted inputs {names}")
        w.shot("replicate-params-dark")
        w.click("[data-testid='analyse']")
        w.toast("综合复刻分析完成", HANG)
        wait_for(lambda: w.find_all(".markdown-body h1, .markdown-body h2"), HANG, "the report's headings")
        w.shot("replicate-report-dark")
        w.click_text(".ant-tabs-tab", "MQL5代码")
        w.click("[data-testid='generate']")
        w.toast("MQL5代码生成完成", HANG)
        code = w.text("[data-testid='code']") or ""
        check("OnTick" in code and "input" in code, f"generated code {code[:200]!r}")
        w.shot("replicate-code-dark")
    finally:
        w.close()


@case
def screenshots_light(ctx):
    """Each page with data in the light theme (the dark ones come with the other cases)."""
    w = Window(ctx, theme="light")
    try:
        task = create_from_template(w, ctx, iterations=1, population=5)
        w.go("optimization/create", "create-task")
        w.click("[data-testid='open-templates']")
        w.find("[data-testid='template-card']")
        w.shot("create-templates-light")
        w.go(f"optimization/{task}", "task-detail")
        w.click("[data-testid='start']")
        wait_for(lambda: ctx.task_row(task)["status"] == "completed", 120, "the completed row")
        w.go(f"optimization/{task}", "task-detail")
        w.find("[data-testid='best-params']", HANG)
        w.shot("task-detail-completed-light")
        w.go("backtest", "backtest-results")
        w.find(".ant-table-tbody tr.ant-table-row", HANG)
        w.shot("results-light")
        w.go("analysis", "replicate")
        w.set_file(".replicate-set-upload input[type=file]", "Trend.set", "FastPeriod=12\nLots=0.1\n")
        w.toast("成功解析 2 个参数")
        w.shot("replicate-light")
        w.go("optimization/create", "create-task")
        w.shot("create-light")
    finally:
        w.close()


if __name__ == "__main__":
    sys.exit(harness.main(CASES, Context, terminal=True))
