#!/usr/bin/env python3
"""Every page in both themes and both languages, in the real window against a real cloud server,
saved as screenshots (kept as build artefacts) for a person to look at. Each shot is taken once
the page shows what it loads (its own text, its rows), nothing spins and no entrance still runs;
a shot with almost no colours fails the case.

    screenshots_test.py --program PATH --cloud PATH --screenshots DIR CASE
"""
import functools
import json
import os
import re
import sqlite3
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import harness  # noqa: E402
import png_stats  # noqa: E402
from harness import HANG, Context, check, wait_for  # noqa: E402

CASES = {}
COMBOS = [(theme, lang) for theme in ("dark", "light") for lang in ("zh", "en")]
TASK = "EURUSD 截图任务"
SCHEDULE = "nightly shot"
CJK = re.compile(r"[\u4e00-\u9fff]")


def seed_store(app):
    """One finished task with three results; returns the task's id."""
    with sqlite3.connect(os.path.join(app.folder, "data", "quorvex", "local.db")) as c:
        c.execute("INSERT INTO local_tasks (name, ea_name, symbol, timeframe, param_ranges, optimization_config, status, "
                  "progress, current_iteration, total_iterations, best_profit, best_parameters, sync_status) VALUES "
                  "(?, 'MovingAverage', 'EURUSD', 'H1', '{\"Period\":{\"min\":5,\"max\":50,\"step\":5}}', "
                  "'{\"max_iterations\":3,\"population_size\":5}', 'completed', 100, 3, 3, 1881910.5, "
                  "'{\"Period\":\"25\"}', 'synced')", (TASK,))
        task = c.execute("SELECT max(id) FROM local_tasks").fetchone()[0]
        rows = [(task, 0, '{"Period":"5"}', 1881910.5, 412, 61.2, 18819.1, 12.5, 1.8, 2.4),
                (task, 1, '{"Period":"25"}', 5230.75, 96, 48.9, 2210.4, 0.0, 0.9, 1.3),
                (task, 2, '{"Period":"45"}', -1210.0, 40, 35.0, 4120.0, 41.2, -0.4, 0.7)]
        c.executemany("INSERT INTO local_backtest_results (task_id, iteration, parameters, profit, total_trades, "
                      "win_rate, max_drawdown, drawdown_percent, sharpe_ratio, profit_factor, sync_status) "
                      "VALUES (?,?,?,?,?,?,?,?,?,?,'local')", rows)
    return task


def seed_cloud(ctx, user):
    token = ctx.cloud.login(user)["access_token"]
    status, reply = ctx.cloud.request("POST", "/tasks/schedule", {
        "name": SCHEDULE, "ea_name": "MovingAverage", "symbol": "EURUSD", "timeframe": "H1",
        "date_from": "2024.01.01", "date_to": "2024.12.31", "initial_deposit": 10000, "parameters": {},
        "param_ranges": {"Period": {"min": 5, "max": 50, "step": 5}}, "optimization_algorithm": "genetic",
        "schedule_type": "interval", "interval_hours": 6}, token)
    check(status == 200, f"schedule: {status} {reply}")


def settle(app):
    app.run(harness.END_GLOW)
    # A dialog's entrance is a class-driven motion: done once no entering class is left.
    wait_for(lambda: app.run("""
      if (document.querySelector('.ant-spin-spinning, .ant-skeleton-active')) return false;
      if (document.querySelector('[class*="-appear"], [class*="-enter"]')) return false;
      return document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity);
    """), HANG, "the page to settle")


def show(app, theme, lang, path, ready):
    """Opens `path` in `theme` and `lang` and waits until `ready` (a script) holds."""
    state = app.stored()["state"]
    state["theme"] = theme
    app.write_stored(state, lang)
    app.session.navigate(harness.HOME + path)
    app.wait_rendered()
    app.wait_path("/" + path.split("?")[0])
    wait_for(lambda: app.run(ready), HANG, f"{path} ({theme}, {lang}) to show its content")
    check(app.run("return document.documentElement.getAttribute('data-theme')") == theme, f"{path}: theme")
    settle(app)


def shoot(app, name):
    shot = app.screenshot(name)
    check(shot is not None, "no screenshots folder")
    with open(shot, "rb") as f:
        check(png_stats.distinct_colours(f.read())[2] > 20, f"{shot} looks blank")


def has_text(text):
    return f"return document.body.innerText.includes({json.dumps(text)})"


def english_only(app, where):
    """In English a page shows no Chinese beyond the names the data gives."""
    text = app.run("return document.querySelector('.main-content, main, #root').innerText")
    left = CJK.findall(text.replace(TASK, ""))
    check(not left, f"{where} in English still shows Chinese: {''.join(left)[:80]!r}")


def every_page(ctx, theme, lang):
    """Every page in one theme and language: the signed-out ones, then the signed-in ones over a
    task with results, a schedule, the comparison and the template dialog."""
    app = ctx.open_signed_out()
    user = ctx.cloud.new_user("shots")
    signed_out = {"login": ("忘记密码", "Forgot Password"), "register": ("已有账号", "Have an account"),
                  "forgot-password": ("找回密码", "Reset Password")}
    for path, marks in signed_out.items():
        show(app, theme, lang, path, has_text(marks[lang == "en"]))
        shoot(app, f"{path}-{theme}-{lang}")

    show(app, "dark", "zh", "login", has_text("忘记密码"))
    app.sign_in(user)
    app.wait_path("/dashboard")
    task = seed_store(app)
    seed_cloud(ctx, user)
    rows = "return document.querySelectorAll('.ant-table-row').length"
    pages = {
        "dashboard": has_text(TASK) + " && document.querySelectorAll('.dashboard-page [data-drawn=true]').length === 2",
        "optimization": has_text(TASK),
        "optimization/create": "return !!document.querySelector('[data-page=create-task]')",
        f"optimization/{task}": has_text(TASK) + " && document.body.innerText.includes('1881910')",
        "optimization/scheduled": has_text(SCHEDULE),
        "backtest": f"{rows} >= 3",
        "analysis": has_text("MQL5"),
        "templates/market": "return document.querySelectorAll('.ant-card').length > 3",
        "settings": "return !!document.querySelector('[data-testid=settings-page]')",
    }
    for path, ready in pages.items():
        show(app, theme, lang, path, ready)
        name = "task-detail" if path == f"optimization/{task}" else path.replace("/", "-")
        shoot(app, f"{name}-{theme}-{lang}")
        if lang == "en" and path in ("optimization/create", "backtest", "optimization/scheduled", "analysis"):
            english_only(app, path)

    # The comparison of two results, and the task form's template dialog.
    show(app, theme, lang, "backtest", f"{rows} >= 3")
    for row in (1, 2, 3):
        app.click(f".ant-table-tbody tr:nth-child({row} of .ant-table-row) .ant-checkbox-input")
    app.click_text("对比(3)" if lang == "zh" else "Compare(3)", "button")
    wait_for(lambda: app.run("return !!document.querySelector('[data-testid=compare-chart][data-drawn=true] canvas')"),
             HANG, "the comparison chart drawn")
    settle(app)
    shoot(app, f"backtest-compare-{theme}-{lang}")
    show(app, theme, lang, "optimization/create", "return !!document.querySelector('[data-page=create-task]')")
    app.click("[data-testid=open-templates]")
    wait_for(lambda: app.run("""
      const modal = document.querySelector('.ant-modal');
      return !!modal && modal.offsetParent !== null && getComputedStyle(modal).opacity === '1' &&
        modal.querySelectorAll('[data-testid=template-card]').length > 0;
    """), HANG, "the template dialog")
    settle(app)
    shoot(app, f"create-templates-{theme}-{lang}")


# One case per theme and language, so the four run side by side.
for _theme, _lang in COMBOS:
    CASES[f"every_page_{_theme}_{_lang}"] = functools.partial(every_page, theme=_theme, lang=_lang)


if __name__ == "__main__":
    sys.exit(harness.main(CASES, lambda args: Context(args.program, args.cloud, args.screenshots),
                          screenshots_required=True))
