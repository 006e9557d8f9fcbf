#!/usr/bin/env python3
"""End-to-end tests of the pages' order, uploads, edges and echoes in the real window under Xvfb,
against a real quorvex-cloud: newest first however close the creation times, figures that
follow a download, an upload interrupted by a reload stored once, every page readable at the
window's minimum size, no news for the creator's own new task, and a server that is down said at
once (and found again when it is back).

    pages6_e2e.py --program PATH --cloud PATH --terminal PATH [--screenshots DIR] CASE
"""
import json
import os
import socket
import sys
import threading

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import pages3_e2e as p3  # noqa: E402
from harness import HANG, Failure, check, wait_for  # noqa: E402

CASES = {}
MIN_WIDTH, MIN_HEIGHT = 1024, 680
RANGES = '{"FastPeriod":{"min":8,"max":14,"step":2}}'


def case(fn):
    CASES[fn.__name__] = fn
    return fn


# The mark of each page that it has rendered.
PAGES = {
    "dashboard": "[data-testid='dashboard-page']",
    "task-list": "[data-testid='task-list-page']",
    "create-task": "[data-page='create-task']",
    "task-detail": "[data-page='task-detail']",
    "scheduled-tasks": "[data-testid='scheduled-page']",
    "backtest-results": "[data-page='backtest-results']",
    "replicate": "[data-page='replicate']",
    "market": "[data-testid='market-page']",
    "settings": "[data-testid='settings-page']",
}


def go(w, path, page):
    w.s.navigate(p3.HOME + path)
    w.wait_page()
    w.find(PAGES[page], HANG)


def add_task(c, name, created_at=None, **fields):
    """One local task (straight into the store); returns its id."""
    columns = {"name": name, "ea_name": "Trend", "symbol": "EURUSD", "timeframe": "H1", "param_ranges": RANGES}
    columns.update(fields)
    if created_at:
        columns["created_at"] = created_at
    names = ", ".join(columns)
    marks = ", ".join("?" for _ in columns)
    return c.execute(f"INSERT INTO local_tasks ({names}) VALUES ({marks})", list(columns.values())).lastrowid


def add_results(c, task_id, rows):
    """Results of `task_id`: (iteration, parameters dict, profit) each."""
    c.executemany(
        "INSERT INTO local_backtest_results (task_id, iteration, parameters, profit, total_trades, win_rate,"
        " max_drawdown, drawdown_percent, profit_factor) VALUES (?, ?, ?, ?, 40, 55.0, 1234.5, 12.34, 1.5)",
        [(task_id, it, json.dumps(params), profit) for it, params, profit in rows])


def cell_texts(w, css):
    return [t.strip() for t in w.texts(css) or []]


def server_results(ctx, cloud_id):
    """Every result the server holds for the cloud task, page by page."""
    out, offset = [], 0
    while True:
        status, reply = ctx.h.cloud.request("GET", f"/backtests?task_id={cloud_id}&limit=500&offset={offset}",
                                            token=ctx.token)
        check(status == 200, f"results listing: {status} {reply}")
        out += reply["data"]
        if not reply["data"] or len(out) >= reply["total"]:
            return out
        offset = len(out)


def server_result_count(ctx, cloud_id):
    status, reply = ctx.h.cloud.request("GET", f"/backtests?task_id={cloud_id}&limit=1", token=ctx.token)
    return reply.get("total", 0) if status == 200 else 0


def new_cloud_task(ctx, name):
    status, reply = ctx.h.cloud.request("POST", "/tasks", {"name": name, "ea_name": "Trend", "symbol": "EURUSD",
                                                           "timeframe": "H1"}, token=ctx.token)
    check(status == 200, f"cloud task: {status} {reply}")
    return reply["data"]["id"]


def bell_entries(w):
    w.s.run("""
      const list = document.querySelector('[data-testid=bell-list]');
      if (!list || list.offsetParent === null) document.querySelector('.main-header .bell-button').click();
    """)
    w.find("[data-testid='bell-list']")
    return w.s.run("""
      return Array.from(document.querySelectorAll('[data-testid=bell-list] .bell-entry'))
        .map((e) => e.querySelector('.bell-entry__title').textContent + ': ' + e.querySelector('.bell-entry__message').textContent);
    """)


def corner_notifications(w):
    return w.s.run("return Array.from(document.querySelectorAll('.ant-notification-notice')).map((e) => e.textContent);")


# --- newest first, and figures that follow a download ------------------------------------------

@case
def newest_first_and_figures_follow_download(ctx):
    """Tasks of one second are listed later first on the dashboard, the task list and the results
    page; cloud tasks a download brings reach the open dashboard's figures, the newest first."""
    w = p3.Window(ctx)
    try:
        with ctx.db() as c:
            ids = [add_task(c, f"same second {i}", "2026-01-02 03:04:05", status="completed", best_profit=100.0 + i)
                   for i in range(1, 6)]
            for i, task in enumerate(ids, 1):
                add_results(c, task, [(0, {"FastPeriod": str(8 + i)}, 250.0)])
        newest_first = [f"same second {i}" for i in range(5, 0, -1)]

        go(w, "dashboard", "dashboard")
        recent = ".dashboard-page .ant-table-tbody tr.ant-table-row td:first-child"
        wait_for(lambda: cell_texts(w, recent) == newest_first, HANG,
                 f"the dashboard's recent tasks newest first (shows {cell_texts(w, recent)})")
        wait_for(lambda: "5" == (w.text("[data-testid='stat-total'] .ant-statistic-content-value") or "").strip(), HANG,
                 "5 tasks counted")

        go(w, "optimization", "task-list")
        names = "[data-testid='task-table'] .ant-table-tbody tr.ant-table-row td:first-child a"
        wait_for(lambda: cell_texts(w, names) == newest_first, HANG,
                 f"the task list newest first (shows {cell_texts(w, names)})")

        go(w, "backtest", "backtest-results")
        results = ".ant-table-tbody tr.ant-table-row td:nth-child(2)"
        wait_for(lambda: cell_texts(w, results) == newest_first, HANG,
                 f"equal profits, the newer task's first (shows {cell_texts(w, results)})")

        # Another program adds tasks to the account while this dashboard is open; the periodic
        # download brings them, and the figures and the recent list follow without a reload.
        go(w, "dashboard", "dashboard")
        wait_for(lambda: cell_texts(w, recent) == newest_first, HANG, "the dashboard again")
        made = 120
        for i in range(1, made + 1):
            new_cloud_task(ctx, f"cloud {i:03d}")
        total = "[data-testid='stat-total'] .ant-statistic-content-value"
        try:
            wait_for(lambda: (w.text(total) or "").strip() == str(made + 5), 150, "the downloaded tasks counted")
        except Failure:
            with ctx.db() as c:
                stored = c.execute("SELECT count(*) FROM local_tasks").fetchone()[0]
            raise Failure(f"the dashboard says {w.text(total)!r} tasks while the store holds {stored}") from None
        wait_for(lambda: (cell_texts(w, recent) or [None])[0] == f"cloud {made:03d}", HANG,
                 f"the newest cloud task first (shows {cell_texts(w, recent)})")
        w.shot("dashboard-after-download")
    finally:
        w.close()


# --- an upload interrupted by a reload ----------------------------------------------------------

@case
def reload_mid_upload_stores_once(ctx):
    """Reloads while Sync uploads thousands of results; after the upload is finished the server
    holds each result exactly once."""
    count = 4000
    cloud_id = new_cloud_task(ctx, "uploaded twice?")
    w = p3.Window(ctx)
    try:
        with ctx.db() as c:
            task = add_task(c, "uploaded twice?", cloud_id=cloud_id, sync_status="synced")
            add_results(c, task, [(i // 40, {"FastPeriod": str(i)}, float(i)) for i in range(count)])
        go(w, "optimization", "task-list")
        for _ in range(2):
            before = server_result_count(ctx, cloud_id)
            w.click("[data-testid='sync-button']")
            wait_for(lambda: server_result_count(ctx, cloud_id) >= before + 200, 120, "the upload under way",
                     interval=0.05)
            w.s.reload()
            w.wait_page()
            w.find(PAGES['task-list'], HANG)
        w.click("[data-testid='sync-button']")

        def unsynced():
            with ctx.db() as c:
                return c.execute("SELECT count(*) FROM local_backtest_results WHERE sync_status = 'local'").fetchone()[0]
        # A repeat that meets its first try still under way is refused for now; the periodic run
        # (60 s) takes it up again.
        wait_for(lambda: unsynced() == 0, 300, "every result marked uploaded")
        stored = server_results(ctx, cloud_id)
        periods = [json.loads(r["parameters"])["FastPeriod"] if isinstance(r["parameters"], str)
                   else r["parameters"]["FastPeriod"] for r in stored]
        twice = len(periods) - len(set(periods))
        check(twice == 0 and len(stored) == count,
              f"the server holds {len(stored)} results for {count} ({twice} stored twice)")
    finally:
        w.close()


# --- the window's minimum size ------------------------------------------------------------------

TABLE_PAGES = ("dashboard", "optimization", "backtest")
LONG_NAME = "EURUSD 趋势跟踪 均线交叉 止损优化 第三轮 长名称任务 H1"


def at_minimum_size(w):
    w.s.call("POST", "/window/rect", {"width": MIN_WIDTH, "height": MIN_HEIGHT})
    wait_for(lambda: w.s.run("return window.innerWidth") == MIN_WIDTH, HANG,
             f"the window at {MIN_WIDTH} wide (is {w.s.run('return window.innerWidth')})")


def show(w, theme, lang, path, marker):
    stored = w.app.stored()
    stored["state"]["theme"] = theme
    w.app.write_stored(stored["state"], lang)
    go(w, path, marker)


def broken_numbers(w, css):
    """The texts within the cells at `css` that the page breaks over more than one line."""
    return w.s.run("""
      const broken = [];
      for (const cell of document.querySelectorAll(arguments[0])) {
        const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let node = walk.nextNode(); node; node = walk.nextNode()) {
          if (!node.textContent.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(node);
          const lines = new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (lines.size > 1) broken.push(node.textContent);
        }
      }
      return broken;
    """, css)


def cut_cells(w, css, text):
    """Cells at `css` holding `text` whose content is cut short (an ellipsis in place of digits)."""
    return w.s.run("""
      return Array.from(document.querySelectorAll(arguments[0]))
        .filter((td) => td.textContent.includes(arguments[1]) && td.scrollWidth > td.clientWidth + 1)
        .map((td) => td.textContent);
    """, css, text)


def cut_headers(w, table):
    """Headers of the table at `table` cut short or broken inside a word: each word of a header
    (a CJK header is one) stays on one line and the header shows its whole text."""
    return w.s.run("""
      const bad = [];
      for (const th of document.querySelectorAll(arguments[0] + ' thead th')) {
        const text = th.textContent.trim();
        if (!text) continue;
        if (th.scrollWidth > th.clientWidth + 1) { bad.push(text + ' (cut)'); continue; }
        const walk = document.createTreeWalker(th, NodeFilter.SHOW_TEXT);
        for (let node = walk.nextNode(); node; node = walk.nextNode()) {
          for (const word of node.textContent.matchAll(/\\S+/g)) {
            const range = document.createRange();
            range.setStart(node, word.index);
            range.setEnd(node, word.index + word[0].length);
            const lines = new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top)));
            if (lines.size > 1) bad.push(text + ' (broken in ' + word[0] + ')');
          }
        }
      }
      return bad;
    """, table)


def texts_outside(w, inner, outer):
    """Texts drawn at `inner` whose box is not inside the closest `outer` around them."""
    return w.s.run("""
      const out = [];
      for (const el of document.querySelectorAll(arguments[0])) {
        if (!el.textContent.trim()) continue;
        const box = el.closest(arguments[1]).getBoundingClientRect();
        const r = el.getBoundingClientRect();
        if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5)
          out.push(el.textContent.trim());
      }
      return out;
    """, inner, outer)


def overflowing(w):
    """True when the content area is wider than what it shows (a page pushed sideways)."""
    return w.s.run("""
      const main = document.querySelector('.main-content') || document.querySelector('main');
      return !!main && main.scrollWidth > main.clientWidth + 1;
    """)


@case
def minimum_size_readable(ctx):
    """At 1024x680 the task list keeps room for names (cut with an ellipsis, whole in the title),
    numbers stay on one line, and no page is pushed sideways; every page in both themes and both
    languages is saved as a screenshot."""
    w = p3.Window(ctx)
    try:
        with ctx.db() as c:
            tasks = []
            for i in range(12):
                tasks.append(add_task(c, f"{LONG_NAME} #{i:02d}", ea_name="MovingAverage",
                                      status="pending" if i % 3 else "completed",
                                      progress=0 if i % 3 else 100, best_profit=1881910.57 - i * 1000.0))
            add_results(c, tasks[-1], [(it, {"FastPeriod": str(8 + it), "SlowPeriod": "26", "Lots": "0.1"},
                                        p) for it, p in enumerate([5999.13, 1881910.57, -12345.67, 250.0])])
        # At the usual size the EA name has room enough to be shown whole.
        go(w, "optimization", "task-list")
        w.find("[data-testid='task-table'] .ant-table-tbody tr.ant-table-row", 30)
        ea_cells = "[data-testid='task-table'] tbody td:nth-child(2)"
        check(not cut_cells(w, ea_cells, "MovingAverage"),
              f"at {w.s.run('return window.innerWidth')} wide the EA name is cut: {cut_cells(w, ea_cells, 'MovingAverage')}")
        at_minimum_size(w)
        pages = [("dashboard", "dashboard"), ("optimization", "task-list"), ("optimization/create", "create-task"),
                 (f"optimization/{tasks[-1]}", "task-detail"), ("optimization/scheduled", "scheduled-tasks"),
                 ("backtest", "backtest-results"), ("analysis", "replicate"), ("templates/market", "market"),
                 ("settings", "settings")]
        problems = []

        def note(condition, message):
            if not condition:
                problems.append(message)

        for theme in ("dark", "light"):
            for lang in ("zh", "en"):
                for path, marker in pages:
                    # The pages with tables in every theme and language; the others (forms and
                    # cards, which wrap) in two of them, enough for a person to look at.
                    if path not in TABLE_PAGES and (theme, lang) not in (("dark", "zh"), ("light", "en")):
                        continue
                    show(w, theme, lang, path, marker)
                    where = f"{path} ({theme}, {lang})"
                    if path == "optimization":
                        w.find("[data-testid='task-table'] .ant-table-tbody tr.ant-table-row", HANG)
                        width = w.s.run("""
                          const cell = document.querySelector("[data-testid='task-table'] tbody tr.ant-table-row td");
                          return cell ? cell.getBoundingClientRect().width : 0;
                        """)
                        note(width >= 140, f"{where}: the name column is {width:.0f} px wide")
                        cut = w.s.run("""
                          const a = document.querySelector("[data-testid='task-table'] tbody tr.ant-table-row td a");
                          return a && {title: a.title, cut: a.scrollWidth > a.clientWidth, text: a.textContent,
                                       shown: a.getBoundingClientRect().width};
                        """)
                        note(cut and cut["cut"] and cut["title"] == cut["text"] and cut["text"].startswith(LONG_NAME),
                             f"{where}: the long name is cut with its whole text in the title: {cut}")
                        # About a dozen characters of the name shown, not the first word alone.
                        note(cut and cut["shown"] >= 110, f"{where}: {cut and cut['shown']:.0f} px of the name shown")
                        note(not cut_headers(w, "[data-testid='task-table']"),
                             f"{where}: headers cut or broken: {cut_headers(w, '[data-testid=task-table]')}")
                        note(not cut_cells(w, "[data-testid='task-table'] tbody td", "1870910.57"),
                             f"{where}: the best profit cut short")
                        # Every cell on one line but the action links, which wrap between words.
                        cells = "[data-testid='task-table'] tbody td:not(:last-child)"
                        note(not broken_numbers(w, cells), f"{where}: cells broken over lines: {broken_numbers(w, cells)}")
                    if path == "backtest":
                        w.find(".ant-table-tbody tr.ant-table-row", HANG)
                        cells = ".ant-table-tbody tr.ant-table-row td:not(:first-child):not(:nth-child(2))"
                        note(not broken_numbers(w, cells), f"{where}: numbers broken over lines: {broken_numbers(w, cells)}")
                        note(not cut_cells(w, cells, "+1881910.57"), f"{where}: the largest profit cut short")
                        note("+1881910.57" in cell_texts(w, ".ant-table-tbody tr.ant-table-row td"),
                             f"{where}: the largest profit shown whole")
                        note(not cut_cells(w, cells, "(12.34%)"), f"{where}: the drawdown cut short")
                        note(not cut_headers(w, ".ant-table-wrapper"),
                             f"{where}: headers cut or broken: {cut_headers(w, '.ant-table-wrapper')}")
                    if path == "dashboard":
                        w.find(".dashboard-page .ant-table-tbody tr.ant-table-row", HANG)
                        note(not broken_numbers(w, ".dashboard-page .ant-table-tbody td"),
                             f"{where}: cells broken: {broken_numbers(w, '.dashboard-page .ant-table-tbody td')}")
                        w.find(".dashboard-page [data-testid='profit-chart'][data-drawn='true']", 30)
                        # The status ring's labels inside its card, and each slice named.
                        ring = "[data-testid='status-chart'] svg text"
                        w.find("[data-testid='status-chart'][data-drawn='true'] svg path", 30)
                        note(not texts_outside(w, ring, ".ant-card"),
                             f"{where}: ring labels outside their card: {texts_outside(w, ring, '.ant-card')}")
                        names = {"zh": ("已完成", "其他"), "en": ("Completed", "Other")}[lang]
                        shown = cell_texts(w, ring)
                        note(all(n in shown for n in names), f"{where}: the ring names its slices {names} (shows {shown})")
                        note(not cut_headers(w, ".dashboard-page .ant-table-wrapper"),
                             f"{where}: headers cut or broken: {cut_headers(w, '.dashboard-page .ant-table-wrapper')}")
                    note(not overflowing(w), f"{where}: the page is wider than the window")
                    w.shot(f"min-{path.replace('/', '-')}-{theme}-{lang}".replace(f"-{tasks[-1]}", "-detail"))
        check(not problems, "; ".join(problems))
    finally:
        w.close()


# --- echoes of the creator's own new task -------------------------------------------------------

@case
def own_new_task_is_no_news(ctx):
    """A task made on the creation page brings its creator no popup and no bell entry; a task
    another program makes still does."""
    w = p3.Window(ctx)
    try:
        p3.create_from_template(w, ctx, iterations=1, population=5)
        w.find(PAGES['task-list'], HANG)
        mine = {t["id"] for t in ctx.cloud_tasks()}
        check(mine, "the new task has its cloud copy")
        # News from elsewhere after it: once it is in the bell, the echo before it was handled.
        new_cloud_task(ctx, "made elsewhere")
        wait_for(lambda: any("made elsewhere" in e or "任务创建" in e for e in bell_entries(w)), HANG,
                 "the other program's task in the bell")
        entries = bell_entries(w)
        check(len(entries) == 1, f"one bell entry (the other program's), not {entries}")
        popups = corner_notifications(w)
        check(len(popups) <= 1, f"one popup at most (the other program's), not {popups}")
        w.shot("bell-own-task")
    finally:
        w.close()


# --- a server that is down ----------------------------------------------------------------------

class Gate:
    """A TCP front of the cloud server: while closed it reads each request's first line (noted)
    and drops the connection unanswered, as a server that is not there; open, it passes
    everything through to the server."""

    def __init__(self, target_port):
        self.target = target_port
        self.open = False
        self.seen = []
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        if not self.open:
            try:
                conn.settimeout(10)
                head = conn.recv(4096).decode(errors="replace")
                if head:
                    with self.lock:
                        self.seen.append(head.split("\r\n", 1)[0])
            except OSError:
                pass
            finally:
                conn.close()
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target), 10)
        except OSError:
            conn.close()
            return

        def pipe(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
        threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
        pipe(conn, upstream)

    def attempts(self, path):
        """How many tries of `path` (any query) arrived while closed: each is one connection, its
        pre-flight or (with the pre-flight remembered) the request itself."""
        with self.lock:
            return sum(1 for line in self.seen
                       if line.split(" ")[1:2] and line.split(" ")[1].split("?")[0] == "/api/v1" + path)

    def close(self):
        self.sock.close()


@case
def server_down_said_at_once(ctx):
    """With the server out of reach the market, the schedules and the template dialog say so
    after one try of their request (no three tries with waits); once it is back, Retry finds it."""
    port = int(ctx.h.cloud.api_url.rsplit(":", 1)[1])
    gate = Gate(port)
    gate.open = True
    w = p3.Window(ctx)
    try:
        stored = w.app.stored()
        stored["state"]["settings"]["apiUrl"] = f"http://localhost:{gate.port}"
        w.app.write_stored(stored["state"])
        gate.open = False
        failed = "[data-testid='load-failed']"
        for path, marker, request in (("templates/market", "market", "/templates/builtin"),
                                      ("optimization/scheduled", "scheduled-tasks", "/tasks/scheduled")):
            go(w, path, marker)
            wait_for(lambda: "无法连接服务器" in (w.text(failed) or ""), HANG, f"{path}: the failure said")
            check(gate.attempts(request) == 1,
                  f"{path}: {gate.attempts(request)} tries of {request} before saying so: {gate.seen}")
            w.shot(f"down-{path.replace('/', '-')}")
            gate.seen.clear()

        go(w, "optimization/create", "create-task")
        w.click("[data-testid='open-templates']")
        wait_for(lambda: "无法连接服务器" in (w.text(f".ant-modal {failed}") or ""), HANG, "the dialog's failure said")
        # The user's own templates are asked for only by the open dialog, beside the built-in
        # ones: the failure is said as soon as either fails, so the other try may reach the gate
        # only after it is said.
        wait_for(lambda: gate.attempts("/templates") >= 1, HANG, "the dialog's try of /templates")
        check(gate.attempts("/templates") == 1,
              f"template dialog: {gate.attempts('/templates')} tries of /templates before saying so: {gate.seen}")
        w.shot("down-template-dialog")

        # Back: the dialog's Retry finds it without a restart.
        gate.open = True
        w.click(".ant-modal [data-testid='load-retry']")
        try:
            w.find(".ant-modal [data-testid='template-card']", HANG)
        except Failure:
            w.shot("down-template-dialog-back")
            raise Failure(f"the dialog after Retry shows {w.text('.ant-modal')!r}") from None
        go(w, "templates/market", "market")
        w.find("[data-testid^='template-card-']", HANG)
    finally:
        w.close()
        gate.close()


if __name__ == "__main__":
    sys.exit(harness.main(CASES, p3.Context, terminal=True))
