#!/usr/bin/env python3
"""The sign-in pages and the page frame end to end: the program's real window under Xvfb, driven
through WebKit's WebDriver, against a real quorvex-cloud on a free port.

    pages_test.py --program PATH --cloud PATH [--screenshots DIR] CASE
"""
import hashlib
import os
import sqlite3
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import harness  # noqa: E402
import png_stats  # noqa: E402
from harness import HANG, Context, check, wait_for  # noqa: E402

CASES = {}
EXPIRED = "登录已过期，请重新登录"
CSP_WATCH = """
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation',
    (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));
"""


def case(**cloud_options):
    def wrap(fn):
        CASES[fn.__name__] = (fn, cloud_options)
        return fn
    return wrap


def csp_violations(app):
    return app.run("return window.__cspViolations || []")


def bell_count(app):
    return app.run("""
      const sup = document.querySelector('.main-header .ant-badge .ant-scroll-number');
      return sup ? Number(sup.getAttribute('title') || sup.innerText) : 0;
    """)


def create_cloud_task(cloud, token, name):
    status, reply = cloud.request("POST", "/tasks", {
        "name": name, "description": "", "ea_name": "MovingAverage", "ea_file": "MovingAverage",
        "symbol": "EURUSD", "timeframe": "H1", "date_from": "2025-01-01", "date_to": "2025-12-31",
        "initial_deposit": 10000, "parameters": {}, "param_ranges": {"Period": {"min": 5, "max": 50, "step": 5}},
        "optimization_algorithm": "genetic", "optimization_config": {"max_iterations": 10, "population_size": 20},
        "schedule": {"type": "once"}, "ai_enhanced": False, "llm_provider": None}, token)
    check(status == 200 and reply.get("code") == 200, f"create task: {status} {reply}")
    return reply["data"]["id"]


def notification_arrives(ctx, app, user, title="任务创建"):
    """Creates a cloud task from another sign-in of the same user once the page's socket is open;
    the bell shows it."""
    before = bell_count(app)
    deadline = time.monotonic() + HANG
    while True:
        check(time.monotonic() < deadline, "the page's sockets kept closing before a notice reached one")
        sockets = wait_for(ctx.cloud.answered_sockets, HANG, "the page's socket to the server")
        # A sign-in of its own for each: with a short-lived access token the last one may be gone.
        tokens = ctx.cloud.login(user)
        create_cloud_task(ctx.cloud, tokens["access_token"], "通知任务")
        # Made again only when every socket open at the time has closed meanwhile, before the
        # bell showed the notice: a socket whose access token expires is closed by the server,
        # and the page opens another.
        wait_for(lambda: bell_count(app) > before or not sockets & ctx.cloud.answered_sockets(), HANG,
                 "the bell's badge")
        if bell_count(app) > before:
            break
    app.click(".main-header .bell-button")
    wait_for(lambda: app.run("const l = document.querySelector('[data-testid=bell-list]');"
                             "return l ? l.innerText : ''"), HANG, "the bell list")
    listing = app.run("return document.querySelector('[data-testid=bell-list]').innerText")
    check(title in listing, f"bell list {listing!r}")
    app.click(".main-header .bell-button")


def go(app, label, path):
    app.click_text(label, ".ant-menu-item, .ant-menu-title-content")
    app.wait_path(path)


@case()
def register_sign_in_guarded_layout(ctx):
    app = ctx.app
    began = time.monotonic()
    app.start("")
    wait_for(lambda: app.run("return !!document.querySelector('.auth-card')"), HANG, "the sign-in card")
    painted = time.monotonic() - began
    paint = app.run("""
      const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      return p ? p.startTime : null;
    """)
    print(f"figure: program start to sign-in page painted {painted:.2f} s "
          f"(first contentful paint {paint} ms after the page load began)")
    # A first start: the guard sends the address to /login, dark, in Chinese.
    check(app.path() == "/login", f"first start at {app.path()}")
    check(app.run("return document.documentElement.getAttribute('data-theme')") == "dark", "not dark")
    check("智能参数优化 · AI策略分析" in app.text(), f"sign-in page text {app.text()!r}")
    app.point_at_cloud()
    app.run(CSP_WATCH)

    user = {"username": f"newuser_{os.getpid()}", "email": f"newuser_{os.getpid()}@example.com",
            "password": harness.PASSWORD}
    app.click_text("注册账号", "a")
    app.wait_path("/register")
    app.fill("用户名", user["username"])
    app.fill("邮箱", user["email"])
    app.fill("密码", "short1")
    app.fill("确认密码", "short1")
    app.click_text("注册", "button")
    app.wait_text("密码至少8位，含字母和数字")
    check(app.path() == "/register", "a short password was sent")
    app.fill("密码", user["password"])
    app.fill("确认密码", user["password"])
    app.click_text("注册", "button")
    app.wait_path("/login")
    app.wait_text("注册成功，请登录")

    app.sign_in({**user, "password": "Wrong1234"})
    # The server's failure code is shown in the page language, not as its English detail.
    app.wait_text("用户名或密码错误", HANG)
    check("incorrect username or password" not in app.text(), "the server's English text shown")
    check(app.path() == "/login", f"a refused sign-in left /login for {app.path()}")

    app.sign_in(user)
    app.wait_path("/dashboard")
    app.wait_text("登录成功")
    # The layout loads with the first page behind the guard.
    wait_for(lambda: app.run("return !!document.querySelector('[data-testid=header-username]')"), HANG, "the layout")
    check(app.run("return document.querySelector('[data-testid=header-username]').innerText") == user["username"],
          "user name in the header")
    text = app.text()
    for shown in ("仪表盘", "优化任务", "回测结果", "复刻EA", "策略市场", "系统设置", "退出登录", "MT5 未连接",
                  "Quorvex v1.0.0"):
        check(shown in text, f"{shown!r} missing from the layout")
    stored = app.stored()["state"]
    check(stored["token"] and stored["username"] == user["username"], f"store {stored}")
    go(app, "系统设置", "/settings")
    app.run("history.pushState({}, '', '/no/such/path'); dispatchEvent(new PopStateEvent('popstate'))")
    app.wait_text("抱歉，您访问的页面不存在")
    check(csp_violations(app) == [], f"policy violations: {csp_violations(app)}")


@case()
def theme_and_language_survive_restart(ctx):
    app, user = ctx.open_signed_in()
    go(app, "系统设置", "/settings")
    app.wait_text("外观")
    app.click(".ant-switch")
    wait_for(lambda: app.run("return document.documentElement.getAttribute('data-theme')") == "light", HANG,
             "the light theme")
    app.click(".ant-select .ant-select-selector", "中文")
    app.click(".ant-select-item-option[title=English]")
    app.wait_text("Logout")
    check(app.lang() == "en", f"stored language {app.lang()}")

    # The web view writes local storage to disk a moment after a change.
    app.wait_storage_written()
    app.restart("dashboard")
    app.wait_path("/dashboard")
    app.wait_text("Logout")
    check(app.run("return document.documentElement.getAttribute('data-theme')") == "light", "theme after restart")
    check(app.run("return document.querySelector('[data-testid=header-username]').innerText") == user["username"],
          "still signed in after the restart")
    check("Dashboard" in app.text() and "仪表盘" not in app.text(), "language after restart")


@case()
def notification_reaches_bell(ctx):
    app, user = ctx.open_signed_in()
    notification_arrives(ctx, app, user)


@case(access_ttl=3)
def expiring_token_refreshed_unnoticed(ctx):
    app, user = ctx.open_signed_in()
    first = app.stored()["state"]["token"]
    # Until the server itself refuses the first access token.
    wait_for(lambda: ctx.cloud.request("GET", "/auth/me", token=first)[0] == 401, HANG, "the access token to expire",
             interval=0.25)
    # The dashboard asks the server for its usage cards: the expired token is refreshed on the way.
    go(app, "系统设置", "/settings")
    go(app, "仪表盘", "/dashboard")
    wait_for(lambda: app.stored()["state"]["token"] not in (None, first), HANG, "a refreshed token in the store")
    # Issued to this user by the server: asked of its database, as the new token lives only
    # seconds too and could expire before a request with it is answered on a busy machine.
    new = app.stored()["state"]["token"]
    with sqlite3.connect(f"file:{os.path.join(ctx.dir, 'cloud.db')}?mode=ro", uri=True, timeout=30) as db:
        owner = db.execute("SELECT u.username FROM access_tokens a JOIN users u ON u.id = a.user_id "
                           "WHERE a.token_hash = ? AND a.revoked = 0",
                           (hashlib.blake2b(new.encode(), digest_size=32).hexdigest(),)).fetchone()
    check(owner == (user["username"],), f"the new token was issued to {owner}, not {user['username']}")
    # A notification reaching the bell comes after the page has dealt with the refresh: had it
    # sent the user to the sign-in page, the checks below would see it.
    notification_arrives(ctx, app, user)
    check(app.path() == "/dashboard", f"left the dashboard for {app.path()}")
    check(EXPIRED not in app.text(), "the user was told the login expired")


@case(access_ttl=2, refresh_ttl=4)
def failed_refresh_ends_at_sign_in(ctx):
    app, user = ctx.open_signed_in()
    # A second session, opened after the page's: once the server refuses its refresh token (a
    # refresh keeps the token and its expiry), the page's has expired too.
    probe = ctx.cloud.login(user)["refresh_token"]
    wait_for(lambda: ctx.cloud.request("POST", "/auth/refresh", {"refresh_token": probe})[0] == 401, HANG,
             "the refresh tokens to expire", interval=0.25)
    # The page needs no push: the server closes the notification socket at each access token's
    # expiry and the page renews it through a refresh, which now fails (and the minute's
    # synchronisation would meet the same).
    app.wait_path("/login", HANG)
    app.wait_rendered()
    wait_for(lambda: app.run("const a = document.querySelector('[data-testid=login-expired]');"
                             "return a ? a.innerText.trim() : ''") == EXPIRED, HANG, "the expired-login notice")
    stored = app.stored()["state"]
    check(stored["token"] is None and stored["refreshToken"] is None and stored["username"] is None,
          f"store after the expired login {stored}")
    app.screenshot("login-expired")


@case()
def logout_returns_to_sign_in(ctx):
    app, _ = ctx.open_signed_in()
    token = app.stored()["state"]["token"]
    app.click_text("退出登录", "button")
    app.wait_path("/login")
    check(app.stored()["state"]["token"] is None, "token kept after logout")
    # The server was told: the access token no longer works.
    wait_for(lambda: ctx.cloud.request("GET", "/auth/me", token=token)[0] == 401, HANG, "the token revoked")
    app.run("history.pushState({}, '', '/dashboard'); dispatchEvent(new PopStateEvent('popstate'))")
    app.wait_path("/login")
    app.restart("dashboard")
    app.wait_path("/login")


@case()
def reset_password_with_logged_code(ctx):
    user = ctx.cloud.new_user("reset")
    app = ctx.open_signed_out()
    app.click_text("忘记密码", "a")
    app.wait_path("/forgot-password")
    app.fill("注册时使用的邮箱", "not-an-address")
    app.click_text("发送验证码", "button")
    app.wait_text("请输入有效邮箱")
    mark = len(ctx.cloud.lines)
    app.fill("注册时使用的邮箱", user["email"])
    app.click_text("发送验证码", "button")
    app.wait_text("验证码已发送到您的邮箱")
    code = ctx.cloud.reset_code(user["email"], mark)
    wait_for(lambda: app.run("return !!Array.from(document.querySelectorAll('input'))"
                             ".find((e) => e.placeholder === '邮箱收到的验证码')"), HANG, "step two")
    new_password = "Changed456"
    app.fill("邮箱收到的验证码", code)
    app.fill("输入新密码", new_password)
    app.fill("再次输入新密码", new_password)
    app.click_text("重置密码", "button")
    app.wait_path("/login")
    app.wait_text("密码重置成功，请登录")
    app.sign_in({**user, "password": new_password})
    app.wait_path("/dashboard")


@case()
def screenshots_themes_and_languages(ctx):
    app = ctx.open_signed_out()
    user = ctx.cloud.new_user("shots")
    combos = [(theme, lang) for theme in ("dark", "light") for lang in ("zh", "en")]
    # A text each page shows in either language once it has rendered.
    marks = {"dashboard": {"zh": "退出登录", "en": "Logout"}, "login": {"zh": "忘记密码", "en": "Forgot Password"},
             "register": {"zh": "注册", "en": "Register"}, "forgot-password": {"zh": "找回密码", "en": "Reset Password"}}

    def show(theme, lang, path):
        state = app.stored()["state"]
        state["theme"] = theme
        app.write_stored(state, lang)
        app.session.navigate(harness.HOME + path)
        app.wait_rendered()
        app.wait_text(marks[path][lang])
        wait_for(lambda: app.run("return document.documentElement.getAttribute('data-theme')") == theme, HANG, "theme")
        # The card's entrance has settled once no finite animation or transition still runs.
        app.run(harness.END_GLOW)
        wait_for(lambda: app.run("return document.getAnimations().every((a) => a.playState !== 'running' || "
                                 "a.effect.getTiming().iterations === Infinity)"), HANG, "the entrance to settle")

    def shoot(name):
        shot = app.screenshot(name)
        if shot:
            with open(shot, "rb") as f:
                check(png_stats.distinct_colours(f.read())[2] > 20, f"{shot} looks blank")

    # The store is written once the sign-in page stands (a script run while the page is still
    # being replaced has no result to give).
    wait_for(lambda: any(mark in app.text() for mark in marks["login"].values()), HANG, "the sign-in page")
    for theme, lang in combos:
        show(theme, lang, "login")
        shoot(f"login-{theme}-{lang}")
    for theme in ("dark", "light"):
        for path in ("register", "forgot-password"):
            show(theme, "en", path)
            shoot(f"{path}-{theme}-en")
    show("dark", "zh", "login")
    app.sign_in(user)
    app.wait_path("/dashboard")
    for theme, lang in combos:
        show(theme, lang, "dashboard")
        shoot(f"layout-{theme}-{lang}")


def make_context(args):
    _, cloud_options = CASES[args.case]
    return Context(args.program, args.cloud, args.screenshots, **cloud_options)


if __name__ == "__main__":
    sys.exit(harness.main({name: fn for name, (fn, _) in CASES.items()}, make_context))
