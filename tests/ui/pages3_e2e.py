#!/usr/bin/env python3
"""End-to-end tests of the task pages in the real window under Xvfb: create a task from a cloud
template, run it against the test terminal, watch and steer the run, read and export the
results, and replicate an EA; against a real quorvex-cloud.

    pages3_e2e.py --program PATH --cloud PATH --terminal PATH [--screenshots DIR] CASE
"""
import argparse
import json
import os
import shutil
import sqlite3
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import Failure, check, wait_for  # noqa: E402

HOME = harness.HOME
INVOKE = ("window.__QUORVEX_IPC__.invoke(arguments[0], arguments[1])"
          ".then(v => done({ok: v}), e => done({err: e}));")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Window:
    """The program in its window (the harness's App), signed in through the sign-in page, with
    the test terminal as its terminal folder and the theme chosen."""

    def __init__(self, ctx, theme="dark"):
        self.ctx = ctx
        self.theme = theme
        self.app, _ = ctx.h.open_signed_in(ctx.user)
        self.s = self.app.session
        stored = self.app.stored()
        stored["state"]["theme"] = theme
        stored["state"]["mt5Connected"] = True
        stored["state"]["settings"]["mt5Path"] = ctx.terminal
        self.s.run("localStorage.setItem('quorvex-store', arguments[0]);", json.dumps(stored))
        self.watch_toasts()

    def wait_page(self):
        self.app.wait_rendered(30)
        self.watch_toasts()

    def watch_toasts(self):
        """Records every toast text the document shows, so a short one is not missed on a busy machine."""
        self.s.run("""
          if (window.__toastsSeen) return;
          window.__toastsSeen = [];
          const note = () => document.querySelectorAll('.ant-message-notice').forEach((e) => {
            if (e.textContent && !window.__toastsSeen.includes(e.textContent)) window.__toastsSeen.push(e.textContent);
          });
          new MutationObserver(note).observe(document.body, {childList: true, subtree: true, characterData: true});
        """)

    def go(self, path, marker):
        self.s.navigate(HOME + path)
        self.wait_page()
        self.find(f"[data-page='{marker}']", 30)

    def invoke(self, command, args=None):
        return self.s.run_async(INVOKE, command, {} if args is None else args)

    # --- elements -------------------------------------------------------------------------

    def find_all(self, css):
        return [e[ELEMENT] for e in self.s.call("POST", "/elements", {"using": "css selector", "value": css})]

    def find(self, css, timeout=20):
        return wait_for(lambda: (self.find_all(css) or [None])[0], timeout, css)

    def click_element(self, element, timeout=10):
        """A real click, once nothing covers the element (a closing dialog, a toast)."""
        deadline = time.monotonic() + timeout
        while True:
            self.s.run("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT: element})
            try:
                return self.s.call("POST", f"/element/{element}/click", {})
            except harness.webdriver.WebDriverError as e:
                if "intercepted" not in str(e) and "not interactable" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.3)

    def click(self, css, timeout=20):
        element = self.find(css, timeout)
        # Wait until enabled: buttons are disabled while a request runs.
        wait_for(lambda: self.s.call("GET", f"/element/{element}/enabled"), timeout, f"{css} enabled")
        self.click_element(element)

    def click_text(self, css, text, timeout=20):
        """Clicks the first element matching `css` whose text contains `text`."""
        script = ("return Array.from(document.querySelectorAll(arguments[0]))"
                  ".find(e => e.textContent.includes(arguments[1]) && e.offsetParent !== null) || null;")
        element = wait_for(lambda: self.s.run(script, css, text), timeout, f"{css} with {text!r}")
        self.click_element(element[ELEMENT])

    def type(self, css, text):
        """Replaces the field's text the way typing does (React sees an input event), then leaves it."""
        self.find(css)
        self.s.run("""
          const el = document.querySelector(arguments[0]);
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          el.focus();
          setter.call(el, arguments[1]);
          el.dispatchEvent(new Event('input', {bubbles: true}));
          el.dispatchEvent(new Event('change', {bubbles: true}));
          el.blur();
        """, css, text)

    def text(self, css):
        return self.s.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def texts(self, css):
        return self.s.run("return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent);", css)

    def toast(self, text, timeout=20):
        """Waits for a toast with `text`, shown now or since the page was opened; a toast seen
        counts once, so a repeated one is awaited anew."""
        def seen():
            return self.s.run("""
              const seen = window.__toastsSeen || [];
              const live = Array.from(document.querySelectorAll('.ant-message-notice')).map((e) => e.textContent);
              const i = seen.findIndex((t) => t.includes(arguments[0]));
              if (i >= 0) { seen.splice(i, 1); return true; }
              return live.some((t) => t.includes(arguments[0]));
            """, text)
        try:
            wait_for(seen, timeout, f"toast {text!r}")
        except Failure:
            state = self.s.run("""
              const all = (css) => Array.from(document.querySelectorAll(css)).map((e) => e.textContent);
              return {path: location.pathname, seen: window.__toastsSeen || [], live: all('.ant-message-notice'),
                      form: all('.ant-form-item-explain-error')};
            """)
            self.shot("failed-toast")
            raise Failure(f"timed out waiting for toast {text!r}: {state}") from None

    def choose(self, field_css, option_text=None):
        """Picks the option showing `option_text` (else the first) in the select at `field_css`."""
        script = ("const e = document.querySelector(arguments[0]); if (!e) return null;"
                  "const root = e.closest('.ant-select') || e; return root.querySelector('.ant-select-selector');")
        chosen = ("const e = document.querySelector(arguments[0]); const root = e && (e.closest('.ant-select') || e);"
                  "const item = root && root.querySelector('.ant-select-selection-item');"
                  "return item ? item.textContent : null;")
        options = ".ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option"
        # A click on an option of a list still opening can go unnoticed, and a list that closes
        # again as it opens (focus going back from a closing dialog) leaves its options in place
        # but hidden: open and pick again until the select shows the choice.
        for attempt in range(3):
            selector = wait_for(lambda: self.s.run(script, field_css), 20, field_css)
            self.click_element(selector[ELEMENT])
            try:
                if option_text is None:
                    self.click(options)
                else:
                    self.click_text(options, option_text)
                wait_for(lambda: (self.s.run(chosen, field_css) or "") and
                         (option_text is None or option_text in self.s.run(chosen, field_css)), 5,
                         f"the choice in {field_css}")
                return
            except (Failure, harness.webdriver.WebDriverError) as e:
                if attempt == 2 or (isinstance(e, harness.webdriver.WebDriverError) and "not interactable" not in str(e)):
                    raise

    def set_file(self, input_css, name, content):
        """Gives a file input one file, as the file chooser would."""
        self.s.run("""
            const input = document.querySelector(arguments[0]);
            const dt = new DataTransfer();
            dt.items.add(new File([arguments[2]], arguments[1]));
            input.files = dt.files;
            input.dispatchEvent(new Event('change', {bubbles: true}));
        """, input_css, name, content)

    def shot(self, name):
        # Dialogs and toasts fade in: wait until no finite animation is running.
        settled = ("return document.getAnimations().every(a => a.playState !== 'running' || "
                   "a.effect.getComputedTiming().iterations === Infinity);")
        wait_for(lambda: self.s.run(settled), 10, "animations to settle")
        self.app.screenshot("pages3-" + name)

    def close(self):
        self.app.stop()


class Context:
    """The harness's folder, cloud server and program, plus the test terminal and one user."""

    def __init__(self, args):
        # The test terminal's profit peaks at FastPeriod 12 (the program's environment passes on).
        os.environ["FAKE_TERMINAL_PEAK"] = "FastPeriod=12"
        self.h = harness.Context(args.program, args.cloud, args.screenshots)
        self.dir = self.h.dir
        self.terminal = os.path.join(self.dir, "terminal")
        experts = os.path.join(self.terminal, "MQL5", "Experts")
        os.makedirs(experts)
        shutil.copy(args.terminal, os.path.join(self.terminal, "terminal64.exe"))
        self.user = self.h.cloud.new_user("runner")
        token = self.h.cloud.login(self.user)["access_token"]
        self.token = token
        status, reply = self.h.cloud.request("GET", "/templates/builtin", token=token)
        check(status == 200 and reply["data"], f"built-in templates: {status} {reply}")
        self.template = reply["data"][0]
        for ea in (self.template["ea_name"], "Trend"):
            open(os.path.join(experts, ea + ".ex5"), "wb").close()

    def cloud_tasks(self):
        status, reply = self.h.cloud.request("GET", "/tasks", token=self.token)
        data = reply.get("data") if isinstance(reply, dict) else None
        return data if isinstance(data, list) else (data or {}).get("items", [])

    def db(self):
        return sqlite3.connect(os.path.join(self.dir, "data", "quorvex", "local.db"))

    def task_row(self, task_id):
        with self.db() as c:
            c.row_factory = sqlite3.Row
            return dict(c.execute("SELECT * FROM local_tasks WHERE id = ?", (task_id,)).fetchone())

    def close(self):
        self.h.close()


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
    w.toast("优化任务已创建（本地）", 60)  # after the cloud copy's request, slow on a busy machine
    with ctx.db() as c:
        return c.execute("SELECT max(id) FROM local_tasks").fetchone()[0]


def progress_text(w):
    return (w.text("[data-testid='iteration']"), w.text("[data-testid='progress'] .ant-progress-text"))


@case
def main_road(ctx):
    """Template, run with pause and resume, best parameters, apply, package, results, CSV."""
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
        w.click("[data-testid='start']")
        wait_for(lambda: w.text("[data-testid='iteration']") == "1 / 3", 120, "the first generation's event")
        check(w.text("[data-testid='progress'] .ant-progress-text") not in (None, "0%"), "the progress bar moved")
        w.shot("task-detail-running-dark")

        w.click("[data-testid='pause']")
        w.toast("优化已暂停")
        wait_for(lambda: ctx.task_row(task)["status"] == "paused", 60, "the paused row")
        w.find("[data-testid='resume']")
        check(ctx.task_row(task)["best_profit"] is not None, "the best profit survives the pause")
        w.click("[data-testid='resume']")
        w.toast("优化已恢复")
        wait_for(lambda: w.text("[data-testid='iteration']") == "2 / 3", 120, "the second generation")
        wait_for(lambda: ctx.task_row(task)["status"] == "completed", 120, "the completed row")
        wait_for(lambda: w.find_all("[data-testid='best-params']"), 30, "the best parameters")
        w.toast("已完成")
        row = ctx.task_row(task)
        check(row["progress"] == 100 and row["best_profit"] > -1e300, f"completed row {row['progress']} {row['best_profit']}")
        with ctx.db() as c:
            count = c.execute("SELECT count(*) FROM local_backtest_results WHERE task_id = ?", (task,)).fetchone()[0]
        check(count >= 10, f"{count} stored backtests")
        wait_for(lambda: f"({count})" in (w.text("[data-testid='results'] .ant-card-head-title") or ""), 30,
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
        w.toast("报告包导出成功", 30)
        package = os.path.join(out, f"{ctx.template['ea_name']}_{ctx.template['symbol']}_optimization")
        files = sorted(os.listdir(package))
        check(any(f.endswith(".set") for f in files) and any(f.endswith(".csv") for f in files), f"package {files}")

        w.go("backtest", "backtest-results")
        wait_for(lambda: len(w.find_all(".ant-table-tbody tr.ant-table-row")) == 15, 30, "a full first page")
        profits = [float(t) for t in w.texts(".ant-table-tbody tr.ant-table-row td:nth-child(4)")]
        check(profits == sorted(profits, reverse=True), f"best first: {profits}")
        boxes = w.find_all(".ant-table-tbody .ant-checkbox-input")
        for box in boxes[:2]:
            w.click_element(box)
        w.click("[data-testid='compare']")
        wait_for(lambda: w.find_all(".ant-modal canvas"), 20, "the comparison chart")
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
    w = Window(ctx)
    try:
        # Generations enough that the stop lands before the run could end on a busy machine.
        task = create_from_template(w, ctx, iterations=40, population=5)
        w.go(f"optimization/{task}", "task-detail")
        w.click("[data-testid='start']")
        done = lambda: int((w.text("[data-testid='iteration']") or "0 /").split("/")[0].strip() or 0)  # noqa: E731
        wait_for(lambda: done() >= 1, 120, "the first generation")
        # A click that lands while the confirmation is still opening is lost on a busy machine:
        # the stop counts once the page says it was done.
        for attempt in range(3):
            w.click("[data-testid='stop']")
            # A confirmation closed before stays in the page, hidden: take the open one.
            w.click(".ant-popconfirm:not(.ant-popover-hidden) .ant-btn-primary")
            try:
                w.toast("操作成功", 30)
                break
            except Failure:
                if attempt == 2:
                    raise
        try:
            wait_for(lambda: ctx.task_row(task)["status"] == "cancelled", 120, "the cancelled row")
        except Failure:
            row = ctx.task_row(task)
            raise Failure(f"the row stayed {row['status']} at {row['progress']}% "
                          f"(page: {w.text('[data-testid=status-tag]')!r})") from None
        wait_for(lambda: w.text("[data-testid='status-tag']") == "Cancelled", 60, "the Cancelled tag")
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
        w.toast("成功从 Trend 提取", 60)
        names = w.texts("[data-testid='params-table'] .ant-table-tbody td:first-child")
        check("Lots" in names and "StopLoss" in names, f"extracted inputs {names}")
        w.shot("replicate-params-dark")
        w.click("[data-testid='analyse']")
        w.toast("综合复刻分析完成", 60)
        wait_for(lambda: w.find_all(".markdown-body h1, .markdown-body h2"), 30, "the report's headings")
        w.shot("replicate-report-dark")
        w.click_text(".ant-tabs-tab", "MQL5代码")
        w.click("[data-testid='generate']")
        w.toast("MQL5代码生成完成", 60)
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
        w.find("[data-testid='best-params']", 30)
        w.shot("task-detail-completed-light")
        w.go("backtest", "backtest-results")
        w.find(".ant-table-tbody tr.ant-table-row", 30)
        w.shot("results-light")
        w.go("analysis", "replicate")
        w.set_file(".replicate-set-upload input[type=file]", "Trend.set", "FastPeriod=12\nLots=0.1\n")
        w.toast("成功解析 2 个参数")
        w.shot("replicate-light")
        w.go("optimization/create", "create-task")
        w.shot("create-light")
    finally:
        w.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--terminal", required=True)
    parser.add_argument("--screenshots")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    ctx = Context(args)
    try:
        CASES[args.case](ctx)
    except Failure as e:
        print(f"FAIL {args.case}: {e}", file=sys.stderr)
        return 1
    finally:
        ctx.close()
    print(f"ok {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
