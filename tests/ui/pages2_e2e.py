#!/usr/bin/env python3
"""Synchronisation, settings, overview pages, template market and scheduled tasks end to end: the
program's real window under Xvfb (WebKit's WebDriver) against a real quorvex-cloud, a second
program instance with its own database where a case needs one, and the test terminal.

    pages2_e2e.py --program PATH --cloud PATH --terminal PATH [--screenshots DIR] CASE

Exit status 77 means the case could not run here (a native command it needs is missing).
"""
import datetime
import json
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import harness  # noqa: E402
from harness import HANG, HOME, STORE_KEY, App, Context, check, cloud_tasks, wait_for  # noqa: E402

CASES = {}
INVOKE = ("window.__QUORVEX_IPC__.invoke(arguments[0], arguments[1])"
          ".then(v => done({ok: v}), e => done({err: String(e)}));")


Skip = harness.Skip


def case(fn):
    CASES[fn.__name__] = fn
    return fn


# -- page helpers ----------------------------------------------------------------------------

def invoke(app, command, args=None):
    reply = app.run_async(INVOKE, command, args or {})
    check("ok" in reply, f"{command} failed: {reply.get('err')}")
    return reply["ok"]


def try_invoke(app, command, args=None):
    return app.run_async(INVOKE, command, args or {})


def open_page(app, path, marker):
    """A full load of `path` (as after a restart), waiting for the page's marker."""
    app.session.navigate(HOME + path.lstrip("/"))
    app.wait_rendered()
    wait_for(lambda: app.run("return !!document.querySelector(arguments[0])", marker), HANG, f"{marker} on {path}")


def click(app, css, timeout=harness.CLICK_TIMEOUT):
    app.click(css, timeout=timeout)


def value_of(app, css):
    return app.run("const el = document.querySelector(arguments[0]); return el ? el.value : null;", css)


def confirm_popover(app):
    click(app, ".ant-popover .ant-btn-primary")


def wait_toast(app, text, timeout=HANG):
    return wait_for(lambda: any(text in t for t in app.run(
        "return Array.from(document.querySelectorAll('.ant-message-notice')).map((n) => n.innerText)")),
        timeout, f"the toast {text!r}")


def row_text(app, name):
    return app.run("""
      const row = Array.from(document.querySelectorAll('tr')).find((r) => r.innerText.includes(arguments[0]));
      return row ? row.innerText : null;
    """, name)


def set_theme(app, theme):
    """Stores the theme the way the settings switch does and reloads the current page."""
    state = (app.stored() or {}).get("state", {})
    state["theme"] = theme
    app.run("localStorage.setItem(arguments[0], arguments[1])", STORE_KEY, json.dumps({"state": state, "version": 0}))


def shots(app, name, path, marker, ready):
    """Screenshots of a page with data in both themes; each must show more than a flat fill."""
    for theme in ("dark", "light"):
        set_theme(app, theme)
        open_page(app, path, marker)
        wait_for(lambda: app.run(ready), HANG, f"{name} ready")
        # Charts animate in: the picture is taken once it is still and shows more than a flat fill.
        app.wait_picture(f"{name}-{theme}")
    set_theme(app, "dark")


def second_instance(ctx, user):
    """Another program with its own database and page storage, signed in as `user`."""
    folder = os.path.join(ctx.dir, "second")
    os.makedirs(folder, exist_ok=True)
    other = App(ctx.program, folder, ctx.cloud, ctx.screenshots)
    other.start("login")
    other.point_at_cloud()
    other.wait_path("/login")
    other.sign_in(user)
    other.wait_path("/dashboard")
    ctx.others.append(other)
    return other


def local_tasks(app):
    return invoke(app, "local_list_tasks", {"limit": 1000, "offset": 0})


def new_local_task(app, name, **extra):
    args = {"name": name, "eaName": "MovingAverage", "eaFile": "MovingAverage.ex5", "symbol": "EURUSD",
            "timeframe": "H1", "paramRanges": json.dumps({"Period": {"min": 5, "max": 50, "step": 5}}),
            "optimizationAlgorithm": "genetic", "optimizationConfig": json.dumps({"max_iterations": 5}),
            "dateFrom": "2025.01.01", "dateTo": "2025.06.30", "initialDeposit": 10000}
    args.update(extra)
    return invoke(app, "local_create_task", args)


def wait_row(app, name, text, timeout=HANG):
    """Presses Sync on the task list, as a user does to bring changes made elsewhere down (the
    press waits for a run under way, then downloads), and waits until the row of `name` shows
    `text`."""
    open_page(app, "optimization", "[data-testid=sync-button]")
    click(app, "[data-testid=sync-button]")
    return wait_for(lambda: text in (row_text(app, name) or ""), timeout, f"{text!r} in the row of {name}")


def next_second():
    """Waits until the clock has passed into the next whole second. The stored times of tasks
    have whole seconds and the synchronisation takes the newer side by them, so a change must
    fall in a later second than every write before it (all of which have ended by now)."""
    now = int(time.time())
    wait_for(lambda: int(time.time()) > now, HANG, "the next second", interval=0.02)


def press_sync(app, toast):
    open_page(app, "optimization", "[data-testid=sync-button]")
    click(app, "[data-testid=sync-button]")
    wait_toast(app, toast, HANG)


# -- cases -----------------------------------------------------------------------------------

@case
def sync_between_instances(ctx):
    a, user = ctx.open_signed_in()
    first = new_local_task(a, "同步任务一")
    second = new_local_task(a, "同步任务二")
    open_page(a, "optimization", "[data-testid=task-list-page]")
    a.wait_text("同步任务二")
    check("本地" in (row_text(a, "同步任务一") or ""), f"unsynced row {row_text(a, '同步任务一')!r}")
    press_sync(a, "2 synced")
    rows = {t["id"]: t for t in local_tasks(a)}
    check(all(rows[i]["sync_status"] == "synced" and rows[i]["cloud_id"] for i in (first, second)), f"{rows}")
    cloud_ids = {rows[first]["cloud_id"], rows[second]["cloud_id"]}

    # The second program, with its own database, downloads both once, linked to the same cloud copies.
    b = second_instance(ctx, user)
    open_page(b, "optimization", "[data-testid=task-list-page]")
    wait_for(lambda: {t["cloud_id"] for t in local_tasks(b)} >= cloud_ids, HANG, "the tasks on the second program")
    b.wait_text("同步任务一")
    open_page(b, "optimization", "[data-testid=task-list-page]")  # a second download adds nothing
    # Sync waits for that download to end before it uploads (nothing here) and says so.
    press_sync(b, "All synced")
    names = sorted(t["name"] for t in local_tasks(b))
    check(names == ["同步任务一", "同步任务二"], f"second program's tasks {names}")
    b_first = next(t for t in local_tasks(b) if t["cloud_id"] == rows[first]["cloud_id"])

    # A change on the first program reaches the second.
    invoke(a, "local_update_task_status", {"taskId": first, "status": "completed", "progress": 100,
                                           "currentIteration": 5, "bestProfit": 123.45,
                                           "bestParameters": json.dumps({"Period": "15"})})
    next_second()
    press_sync(a, "1 synced")
    wait_row(b, "同步任务一", "123.45")
    check("已完成" in row_text(b, "同步任务一"), f"row {row_text(b, '同步任务一')!r}")

    # Then a newer change on the second program wins on both.
    next_second()
    invoke(b, "local_update_task_status", {"taskId": b_first["id"], "status": "failed", "progress": 40,
                                           "currentIteration": 2, "bestProfit": -7.5, "bestParameters": None})
    next_second()
    press_sync(b, "1 synced")
    wait_row(a, "同步任务一", "-7.50")
    check("Failed" in row_text(a, "同步任务一"), f"row {row_text(a, '同步任务一')!r}")
    token = ctx.cloud.login(user)["access_token"]
    _, reply = ctx.cloud.request("GET", f"/tasks/{rows[first]['cloud_id']}", token=token)
    check(reply["data"]["status"] == "failed" and reply["data"]["best_profit"] == -7.5, f"cloud copy {reply}")

    # Screenshots of both overview pages with data.
    invoke(a, "local_update_task_status", {"taskId": second, "status": "running", "progress": 60,
                                           "currentIteration": 3, "bestProfit": 88.0, "bestParameters": None})
    new_local_task(a, "亏损的任务")
    shots(a, "dashboard", "dashboard", "[data-testid=dashboard-page]",
          "return !!document.querySelector('[data-testid=profit-chart] canvas')")
    shots(a, "task-list", "optimization", "[data-testid=task-list-page]",
          "return document.querySelectorAll('.ant-table-row').length >= 3")


def terminal_folder(ctx, experts=()):
    """A standard (not portable) terminal folder holding the test terminal and the named experts."""
    folder = os.path.join(ctx.dir, "Program Files", "MetaTrader 5")
    os.makedirs(os.path.join(folder, "MQL5", "Experts"), exist_ok=True)
    shutil.copy(ctx.terminal, os.path.join(folder, "terminal64.exe"))
    for name in experts:
        open(os.path.join(folder, "MQL5", "Experts", f"{name}.ex5"), "wb").close()
    return folder


def set_terminal_path(app, folder):
    state = (app.stored() or {}).get("state", {})
    state.setdefault("settings", {})["mt5Path"] = folder
    app.write_stored(state)


def type_picker(app, css, text):
    """Types `text` into the date or time picker `css` and confirms it with Enter."""
    app.type_into(css, text)
    app.run("""
      const input = document.querySelector(arguments[0]);
      input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true}));
    """, css)
    wait_for(lambda: app.run("return document.querySelector(arguments[0]).value", css) == text, HANG, f"{css} = {text}")


def choose(app, field_css, option_text):
    """Opens the choice that holds `field_css` and picks the option showing `option_text`."""
    app.choose(field_css, option_text, exact=True)


@case
def schedule_comes_due_and_is_managed(ctx):
    app, user = ctx.open_signed_in()
    set_terminal_path(app, terminal_folder(ctx, ["MovingAverage"]))
    open_page(app, "optimization/scheduled", "[data-testid=create-schedule]")
    click(app, "[data-testid=create-schedule]")
    app.type_into("[data-testid=schedule-name]", "到期的定时任务")
    # Nothing to optimise and no time: the form says so and sends nothing.
    choose(app, "[data-testid=schedule-type]", "单次执行")
    click(app, ".ant-modal-footer .ant-btn-primary")
    app.wait_text("请选择一个带参数范围的任务或模板")
    app.wait_text("请选择执行时间")
    # A built-in template gives the ranges; the dates are the form's.
    _, builtin = ctx.cloud.request("GET", "/templates/builtin", token=ctx.cloud.login(user)["access_token"])
    template = builtin["data"][0]
    choose(app, "[data-testid=schedule-source]", template["name"])
    choose(app, "[data-testid=schedule-ea]", "MovingAverage")
    type_picker(app, "#date_from", "2024.02.01")
    type_picker(app, "#date_to", "2024.11.30")
    # Due in the next minute (a minute later when that one is about to begin).
    due = datetime.datetime.now() + datetime.timedelta(minutes=1 if datetime.datetime.now().second < 50 else 2)
    type_picker(app, "#schedule_time", due.strftime("%H:%M"))
    click(app, ".ant-modal-footer .ant-btn-primary")
    wait_toast(app, "定时任务已创建")
    token = ctx.cloud.login(user)["access_token"]
    _, listing = ctx.cloud.request("GET", "/tasks/scheduled", token=token)
    made = [s for s in listing["data"] if s["name"] == "到期的定时任务"]
    check(len(made) == 1 and made[0]["schedule"]["type"] == "once" and made[0]["ea_name"] == "MovingAverage" and
          made[0]["schedule"]["time"] == due.strftime("%H:%M"), f"server listing {listing}")
    check(made[0]["param_ranges"] == template["param_ranges"] and made[0]["date_from"] == "2024.02.01" and
          made[0]["date_to"] == "2024.11.30", f"the schedule optimises the template's ranges: {made[0]}")
    wait_for(lambda: row_text(app, "到期的定时任务"), HANG, "the schedule in the table")
    row = row_text(app, "到期的定时任务")
    check("单次执行" in row and "已启用" in row, f"row {row!r}")

    # The server turns the due schedule into a pending cloud task (within two minutes); a Sync
    # brings it here.
    wait_for(lambda: any(t["name"] == "到期的定时任务" for t in cloud_tasks(ctx.cloud, token)), 150 + HANG,
             "the due schedule's task on the server", interval=1)
    open_page(app, "optimization", "[data-testid=sync-button]")
    click(app, "[data-testid=sync-button]")
    wait_for(lambda: any(t["name"] == "到期的定时任务" for t in local_tasks(app)), HANG,
             "the due schedule's task here")
    task = next(t for t in local_tasks(app) if t["name"] == "到期的定时任务")
    check(task["status"] == "pending" and task["sync_status"] == "synced" and task["cloud_id"], f"{task}")

    # Toggle and delete from the page.
    open_page(app, "optimization/scheduled", "[data-testid=create-schedule]")
    wait_for(lambda: row_text(app, "到期的定时任务"), HANG, "the schedule")
    sid = app.run("""
      const b = document.querySelector('[data-testid^=toggle-schedule-]');
      return b ? Number(b.getAttribute('data-testid').split('-').pop()) : null;
    """)
    # The one-time schedule has run: the server ended it. Toggling arms it again, then pauses it.
    check("completed" in row_text(app, "到期的定时任务"), f"row after the run {row_text(app, '到期的定时任务')!r}")
    token = ctx.cloud.login(user)["access_token"]
    for tag, server_status in (("已启用", "scheduled"), ("已暂停", "paused")):
        click(app, f"[data-testid=toggle-schedule-{sid}]")
        wait_toast(app, "状态已切换")
        wait_for(lambda: tag in (row_text(app, "到期的定时任务") or ""), HANG, f"the {tag} tag")
        _, listing = ctx.cloud.request("GET", "/tasks/scheduled", token=token)
        status = {s["id"]: s["status"] for s in listing["data"]}.get(sid)
        check(status == server_status, f"server status after the toggle: {listing}")
        # The toast goes before the next one is awaited.
        wait_for(lambda: not any("状态已切换" in t for t in app.run(
            "return Array.from(document.querySelectorAll('.ant-message-notice')).map((n) => n.innerText)")),
            20, "the toast to go")
    shots(app, "scheduled", "optimization/scheduled", "[data-testid=scheduled-page]",
          "return document.querySelectorAll('.ant-table-row').length >= 1")
    click(app, f"[data-testid=delete-schedule-{sid}]")
    confirm_popover(app)
    wait_toast(app, "任务已删除")
    wait_for(lambda: row_text(app, "到期的定时任务") is None, HANG, "the row to go")
    _, listing = ctx.cloud.request("GET", "/tasks/scheduled", token=token)
    check(all(s["id"] != sid for s in listing["data"]), f"server still lists it {listing}")


@case
def settings_saved_protected_and_terminal_checked(ctx):
    app, _ = ctx.open_signed_in()
    terminal = terminal_folder(ctx)
    secret = "Tr4ding-Pa55-e2e"

    # The terminal folder, saved and tested against the test terminal.
    open_page(app, "settings", "[data-testid=settings-page]")
    app.type_into("[data-testid=mt5-path]", terminal)
    click(app, "[data-testid=save-settings]")
    wait_toast(app, "设置已保存")
    click(app, "[data-testid=check-connection]")
    wait_toast(app, "MT5连接成功 (标准模式)")
    wait_for(lambda: app.run("return document.querySelector('[data-testid=connection-tag]').innerText") == "已连接",
             10, "the connected tag")
    check(invoke(app, "local_get_setting", {"key": "mt5_path"}) == terminal, "terminal folder not in the table")
    shots(app, "settings", "settings", "[data-testid=settings-page]",
          "return document.querySelector('[data-testid=mt5-path]').value.length > 0")

    probe = try_invoke(app, "protect_secret", {"text": "probe"})
    if "not found" in str(probe.get("err", "")):
        raise Skip("the program has no protect_secret command yet; the account part needs it")

    # The account with its password, read back after a restart and stored only protected.
    app.type_into("[data-testid=mt5-login]", "5551234")
    app.type_into("[data-testid=mt5-password]", secret)
    app.type_into("[data-testid=mt5-server]", "Demo-Server")
    click(app, "[data-testid=save-account]")
    wait_toast(app, "设置已保存")
    app.wait_storage_written()

    app.restart("settings")
    wait_for(lambda: value_of(app, "[data-testid=mt5-password]") == secret, HANG, "the password read back")
    check(app.run("return document.querySelector('[data-testid=mt5-password]').type") == "password", "not masked")
    check(value_of(app, "[data-testid=mt5-path]") == terminal and value_of(app, "[data-testid=mt5-login]") == "5551234",
          "fields not read back")
    stored = invoke(app, "local_get_setting", {"key": "mt5_password"})
    check(stored and secret not in stored, f"stored password {stored!r}")
    storage = app.run("return JSON.stringify(Object.assign({}, localStorage))")
    check(secret not in storage, "the password is in local storage")
    db = os.path.join(app.folder, "data", "quorvex", "local.db")
    raw = b"".join(open(p, "rb").read() for p in (db, db + "-wal") if os.path.exists(p))
    check(raw and secret.encode() not in raw, "the password is in the database file in clear")


@case
def market_browse_and_fork(ctx):
    app, user = ctx.open_signed_in()
    sharer = ctx.cloud.new_user("sharer")
    token = ctx.cloud.login(sharer)["access_token"]
    status, reply = ctx.cloud.request("POST", "/templates", {
        "name": "社区网格模板", "category": "网格策略", "description": "shared by another user",
        "ea_name": "GridEA", "symbol": "XAUUSD", "timeframe": "M15", "initial_deposit": 5000,
        "optimization_algorithm": "pso", "param_ranges": {"Step": {"min": 10, "max": 100, "step": 10}},
        "tags": ["grid"], "is_public": True}, token)
    check(status == 200, f"share a template: {reply}")
    shared_id = reply["data"]["id"]

    open_page(app, "templates/market", "[data-testid=market-page]")
    wait_for(lambda: app.run("return document.querySelectorAll('[data-testid^=template-card-builtin_]').length")
             >= 3, 20, "the built-in cards")
    # A category narrows the list.
    choose(app, "[data-testid=market-category]", "📈 趋势跟踪")
    wait_for(lambda: app.run("""
      const names = Array.from(document.querySelectorAll('[data-testid^=template-card-]')).map((c) => c.innerText);
      return names.length > 0 && names.every((n) => n.startsWith('📈'));
    """), 20, "only trend templates")
    # A built-in template is not copied.
    click(app, "[data-testid^=template-card-builtin_]")
    click(app, "[data-testid=fork-template]")
    wait_toast(app, "内置模板可在创建优化任务时直接选择")
    click(app, ".ant-modal-close")
    click(app, App.select_of("[data-testid=market-category]") + " .ant-select-clear")

    app.click_text("社区分享", ".ant-tabs-tab-btn")
    click(app, f"[data-testid='template-card-{shared_id}']")
    app.wait_text("Step: 10~100 (步长: 10)")
    check("粒子群" in app.text(), "algorithm name not shown")
    click(app, "[data-testid=fork-template]")
    wait_toast(app, "模板已复制到您的模板库")
    own = ctx.cloud.login(user)["access_token"]
    _, mine = ctx.cloud.request("GET", "/templates", token=own)
    check(any(t.get("name") == "社区网格模板" for t in mine["data"]), f"own templates {mine}")
    click(app, ".ant-modal-close")
    shots(app, "market", "templates/market", "[data-testid=market-page]",
          "return document.querySelectorAll('[data-testid^=template-card-]').length >= 3")


def make_context(args):
    ctx = Context(args.program, args.cloud, args.screenshots)
    ctx.terminal = args.terminal
    return ctx


if __name__ == "__main__":
    sys.exit(harness.main(CASES, make_context, terminal=True))
