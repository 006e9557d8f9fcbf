#!/usr/bin/env python3
"""Window tests of the program under Xvfb: driven through WebKit's WebDriver (the program's
--automation flag), or run directly with its update server on 127.0.0.1.

    window_test.py --program PATH --host PATH CASE
"""
import argparse
import base64
import functools
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import png_stats  # noqa: E402
import webdriver  # noqa: E402

CSP = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' https: wss: "
       "http://localhost:* ws://localhost:*; img-src 'self' data:; font-src 'self' data:")
HOME = "quorvex://localhost/"
INVOKE = ("window.__QUORVEX_IPC__.invoke(arguments[0], arguments[1])"
          ".then(v => done({ok: v}), e => done({err: e}));")

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# A wait for what must come: its deadline only catches a hang, never a slow or busy machine.
HANG = 120


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.1)


class Context:
    def __init__(self, program, host):
        self.program = program
        self.host = host
        self.dir = tempfile.mkdtemp(prefix="quorvex-window-")

    def env(self, **extra):
        env = dict(os.environ)
        env.update({"XDG_DATA_HOME": os.path.join(self.dir, "data"), "QUORVEX_LOG": "warn",
                    "QUORVEX_LOG_STYLE": "never", "QUORVEX_UPDATE_URL": "http://127.0.0.1:9"})
        env.update(extra)
        return env

    def session(self, binary=None, **env):
        s = webdriver.Session(binary or self.program, self.env(**env), os.path.join(self.dir, "driver.log"))
        s.navigate(HOME)
        wait_for(lambda: s.run("return document.readyState === 'complete' && "
                               "document.getElementById('root').childElementCount > 0"), HANG, "the page")
        return s

    def driver_log(self):
        with open(os.path.join(self.dir, "driver.log"), "rb") as f:
            return f.read().decode(errors="replace")


def invoke(session, command, args=None):
    return session.run_async(INVOKE, command, {} if args is None else args)


@case
def title_and_size(ctx):
    s = ctx.session()
    try:
        check(s.title() == "Quorvex", f"title {s.title()!r}")
        rect = s.window_rect()
        check((rect["width"], rect["height"]) == (1280, 800), f"window rect {rect}")
    finally:
        s.close()


@case
def session_starts_again_when_its_port_was_taken(ctx):
    # A port found free and taken by another process before the driver bound it.
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    taken = holder.getsockname()[1]
    chosen = []
    own = webdriver.free_port

    def first_taken():
        chosen.append(taken if not chosen else own())
        return chosen[-1]
    webdriver.free_port = first_taken
    try:
        s = ctx.session()
    finally:
        webdriver.free_port = own
        holder.close()
    try:
        check(s.title() == "Quorvex", f"title {s.title()!r}")
        check(chosen[0] == taken and s.port != taken, f"ports: {chosen}, in use {s.port}")
        check("starting again" in ctx.driver_log(), "no word of the new start in the log")
    finally:
        s.close()


@case
def command_value_and_error(ctx):
    s = ctx.session()
    try:
        check(invoke(s, "local_set_setting", {"key": "k1", "value": "值 1"}) == {"ok": None}, "set_setting")
        got = invoke(s, "local_get_setting", {"key": "k1"})
        check(got == {"ok": "值 1"}, f"get_setting answered {got}")
        got = invoke(s, "local_get_task", {})
        want = ("invalid args `taskId` for command `local_get_task`: "
                "command local_get_task missing required key taskId")
        check(got == {"err": want}, f"missing key answered {got}")
        got = invoke(s, "Local_get_task", {"taskId": 1})
        check(got == {"err": "command Local_get_task not found"}, f"unknown command answered {got}")
        got = invoke(s, "set_window_theme", {"theme": "light"})
        check(got == {"ok": None}, f"set_window_theme answered {got}")
        # Reply keys reach the page as own properties, whatever their names.
        keys = s.run_async("window.__QUORVEX_IPC__.invoke('parse_set_file', {content: arguments[0]})"
                           ".then(v => done(Object.keys(v.parameters)), e => done('err: ' + e));",
                           "Lots=0.1\n__proto__=7\n")
        check(sorted(keys) == ["Lots", "__proto__"], f"parameter keys on the page: {keys}")
    finally:
        s.close()


@case
def message_without_key_refused(ctx):
    s = ctx.session()
    try:
        s.run("""
          const post = (m) => window.webkit.messageHandlers.quorvex.postMessage(JSON.stringify(m));
          post({cmd: 'local_set_setting', callback: 1, error: 2, key: 'probe', value: 'no key'});
          post({cmd: 'local_set_setting', callback: 3, error: 4, __invokeKey: 'x'.repeat(20),
                key: 'probe', value: 'wrong key'});
          window.webkit.messageHandlers.quorvex.postMessage({cmd: 'local_set_setting', key: 'probe'});
        """)
        got = invoke(s, "local_get_setting", {"key": "probe"})
        check(got == {"ok": None}, f"a refused message reached a command: {got}")
        wait_for(lambda: ctx.driver_log().count("refused page message") >= 3, HANG, "three refusals logged")
    finally:
        s.close()


@case
def worker_event_reaches_page(ctx):
    s = ctx.session(binary=ctx.host)
    try:
        s.run("""
          window.__seen = [];
          window.__QUORVEX_IPC__.listen('test-event', (e) => window.__seen.push(e));
        """)
        got = invoke(s, "test_emit_from_worker", {"event": "test-event", "count": 3})
        check(got == {"ok": None}, f"emit command answered {got}")
        seen = wait_for(lambda: (lambda v: v if len(v) >= 3 else None)(s.run("return window.__seen")), HANG,
                        "three events")
        check([e["payload"]["index"] for e in seen] == [0, 1, 2], f"events {seen}")
        check(all(e["event"] == "test-event" for e in seen), f"event names {seen}")
        payload = seen[0]["payload"]
        check(payload["worker_thread"] != payload["main_thread"], f"not sent from another thread: {payload}")
        # After unlisten nothing more arrives: a listener that stays hears the next event, the
        # removed one does not.
        s.run("""
          window.__QUORVEX_IPC__.unlisten('test-event', window.__seen[0].id);
          window.__later = [];
          window.__QUORVEX_IPC__.listen('test-event', (e) => window.__later.push(e));
        """)
        invoke(s, "test_emit_from_worker", {"event": "test-event", "count": 1})
        wait_for(lambda: len(s.run("return window.__later")) == 1, HANG, "the event after unlisten")
        check(len(s.run("return window.__seen")) == 3, "an event arrived after unlisten")
    finally:
        s.close()


@case
def policy_on_every_response(ctx):
    s = ctx.session()
    try:
        got = s.run_async("""
          const urls = ['/', '/index.html', '/login', '/no/such/file.js',
                        document.querySelector('script[type=module]').getAttribute('src'),
                        document.querySelector('link[rel=stylesheet]').getAttribute('href')];
          Promise.all(urls.map((u) => fetch(u).then((r) => [u, r.status, r.headers.get('Content-Security-Policy'),
                                                            r.headers.get('Content-Type')])))
            .then(done, (e) => done(String(e)));
        """)
        check(isinstance(got, list) and len(got) == 6, f"fetches failed: {got}")
        for url, status, policy, mime in got:
            check(status == 200, f"{url}: status {status}")
            check(policy == CSP, f"{url}: policy {policy!r}")
        check(got[4][3].startswith("text/javascript"), f"script type {got[4][3]}")
        check(got[5][3].startswith("text/css"), f"style type {got[5][3]}")
    finally:
        s.close()


@case
def login_gets_page_document(ctx):
    s = ctx.session()
    try:
        same = s.run_async("""
          Promise.all(['/index.html', '/login'].map((u) => fetch(u).then((r) => r.text())))
            .then(([a, b]) => done(a === b && a.includes('<div id="root"></div>')), (e) => done(String(e)));
        """)
        check(same is True, f"/login is not the page document: {same}")
        s.navigate(HOME + "login")
        doc = wait_for(lambda: s.run("""
          const root = document.getElementById('root');
          if (!root || root.childElementCount === 0) return null;
          return {lang: document.documentElement.lang, title: document.title,
                  charset: document.characterSet, text: document.body.innerText,
                  viewport: document.querySelector('meta[name=viewport]').content,
                  scripts: document.querySelectorAll('script[type=module]').length,
                  styles: document.querySelectorAll('link[rel=stylesheet]').length,
                  bodyChildren: Array.from(document.body.children).map((e) => e.id)};
        """), HANG, "the page at /login")
        check(doc["lang"] == "zh-CN" and doc["title"] == "Quorvex" and doc["charset"] == "UTF-8", f"document {doc}")
        check(doc["viewport"] == "width=device-width, initial-scale=1.0", f"viewport {doc['viewport']}")
        check(doc["scripts"] == 1 and doc["styles"] == 1 and doc["bodyChildren"] == ["root"], f"structure {doc}")
        check("quorvex" in doc["text"].lower(), f"page text {doc['text']!r}")
    finally:
        s.close()


@case
def stored_theme_applied(ctx):
    s = ctx.session()
    try:
        # The page sets the attribute once it has read its store: wait for it.
        theme = wait_for(lambda: s.run("return document.documentElement.getAttribute('data-theme')"), HANG,
                         "the default theme")
        check(theme == "dark", f"default theme {theme}")
        s.run("localStorage.setItem('quorvex-store', JSON.stringify({state: {theme: 'light'}, version: 0}))")
        s.navigate(HOME)
        # The attribute may read "dark" until the page has taken the stored store: wait for the
        # stored theme itself, and say what was shown when it never came.
        seen = []

        def stored_theme():
            seen.append(s.run("return document.documentElement.getAttribute('data-theme')"))
            return seen[-1] == "light"

        try:
            wait_for(stored_theme, HANG, "the stored light theme")
        except Failure:
            raise Failure(f"stored light theme gave {seen[-1]!r}")
    finally:
        s.close()


@case
def window_state_and_title_bar(ctx):
    s = ctx.session(binary=ctx.host)
    try:
        state = invoke(s, "test_window_state")["ok"]
        check(state["label"] == "main" and state["title"] == "Quorvex", f"window {state}")
        check((state["default_width"], state["default_height"]) == (1280, 800), f"size {state}")
        check(state["resizable"] and state["decorated"] and state["has_icon"], f"options {state}")
        check(state["theme_variant"] == "dark", f"title bar after start {state['theme_variant']!r}")
        for theme, variant in (("light", "light"), ("LIGHT", "dark"), ("light", "light"), ("", "dark")):
            check(invoke(s, "set_window_theme", {"theme": theme}) == {"ok": None}, f"set_window_theme {theme!r}")
            got = invoke(s, "test_window_state")["ok"]["theme_variant"]
            check(got == variant, f"theme {theme!r} gave title bar {got!r}")
        rect = s.call("POST", "/window/rect", {"width": 600, "height": 400})
        check(rect["width"] >= 1024 and rect["height"] >= 680, f"window went below its minimum size: {rect}")
    finally:
        s.close()


@case
def folder_picker_answers_path_or_null(ctx):
    folder = os.path.join(ctx.dir, "导出 目录")
    os.makedirs(folder)
    s = ctx.session(binary=ctx.host)
    try:
        invoke(s, "test_answer_folder_picker", {"folder": folder})
        got = invoke(s, "open_folder_dialog", {"title": "选择文件夹"})
        check(got == {"ok": folder}, f"chosen folder answered {got}")
        invoke(s, "test_answer_folder_picker", {})
        got = invoke(s, "open_folder_dialog", {"title": "选择文件夹"})
        check(got == {"ok": None}, f"cancelled picker answered {got}")
    finally:
        s.close()


# Starts a download of generated text the way the pages do.
DOWNLOAD = """
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([arguments[0]], {type: 'text/plain'}));
  a.download = arguments[1];
  document.body.appendChild(a);
  a.click();
  a.remove();
  return a.href;
"""
# Collects the shell's word on how each download ended.
LISTEN_DOWNLOADS = ("window.__downloads = []; window.__QUORVEX_IPC__.listen('download-finished', "
                    "(e) => window.__downloads.push(e.payload));")


def download_outcome(s, url, timeout=HANG):
    """The shell's "download-finished" payload for the download of `url`, once it has come."""
    def outcome():
        return next((d for d in s.run("return window.__downloads") if d["url"] == url), None)
    return wait_for(outcome, timeout, f"the end of the download of {url}")


@case
def download_asks_before_replacing_and_tells_the_page(ctx):
    out = os.path.join(ctx.dir, "保存 到")
    os.makedirs(out)
    target = os.path.join(out, "name.set")
    with open(target, "w") as f:
        f.write("old")
    s = ctx.session(binary=ctx.host)
    try:
        s.run(LISTEN_DOWNLOADS)
        # Replacing is declined: the save dialog stays, and is then cancelled.
        invoke(s, "test_answer_file_dialog", {"folder": out})
        invoke(s, "test_answer_confirmation", {"replace": False})
        url = s.run(DOWNLOAD, "new", "name.set")
        wait_for(lambda: (invoke(s, "test_last_file_dialog")["ok"] or {}).get("action") == "confirm", HANG, "the question")
        check("name.set" in invoke(s, "test_last_file_dialog")["ok"]["title"], "the question names the file")
        invoke(s, "test_answer_file_dialog", {})
        outcome = download_outcome(s, url)
        check(outcome == {"url": url, "status": "cancelled", "path": None, "error": None}, f"declined: {outcome}")
        with open(target) as f:
            check(f.read() == "old", "the file was replaced without being asked")
        # Replacing is confirmed: the page hears where the file went, after it is written.
        invoke(s, "test_answer_file_dialog", {"folder": out})
        invoke(s, "test_answer_confirmation", {"replace": True})
        url = s.run(DOWNLOAD, "new", "name.set")
        outcome = download_outcome(s, url)
        check(outcome == {"url": url, "status": "saved", "path": target, "error": None}, f"confirmed: {outcome}")
        with open(target) as f:
            check(f.read() == "new", "the confirmed file was not written")
        check(len(s.run("return window.__downloads")) == 2, "one word per download")
    finally:
        s.close()


@case
def folder_picker_after_save_dialogs(ctx):
    # A saved download and a cancelled save dialog, each closed by a click on its button: every
    # later folder picker still shows and answers.
    out = os.path.join(ctx.dir, "保存")
    folder = os.path.join(ctx.dir, "导出")
    os.makedirs(out)
    os.makedirs(folder)
    s = ctx.session(binary=ctx.host)
    try:
        s.run(LISTEN_DOWNLOADS)
        invoke(s, "test_answer_file_dialog", {"folder": out})
        saved = download_outcome(s, s.run(DOWNLOAD, "x", "saved.set"))
        check(saved["status"] == "saved", f"first download {saved}")
        invoke(s, "test_answer_file_dialog", {"escape": True})
        cancelled = download_outcome(s, s.run(DOWNLOAD, "y", "cancelled.set"))
        check(cancelled["status"] == "cancelled", f"second download {cancelled}")
        # The same name again: replacing is declined, then the dialog is cancelled.
        invoke(s, "test_answer_file_dialog", {"folder": out})
        invoke(s, "test_answer_confirmation", {"replace": False})
        url = s.run(DOWNLOAD, "z", "saved.set")
        wait_for(lambda: (invoke(s, "test_last_file_dialog")["ok"] or {}).get("action") == "confirm", HANG, "the question")
        invoke(s, "test_answer_file_dialog", {})
        check(download_outcome(s, url)["status"] == "cancelled", "the declined download")
        for round in range(3):
            invoke(s, "test_answer_folder_picker", {"folder": folder})
            got = invoke(s, "open_folder_dialog", {"title": f"选择文件夹 {round}"})
            check(got == {"ok": folder}, f"picker {round} after the save dialogs answered {got}")
            shown = invoke(s, "test_last_file_dialog")["ok"]
            check(shown["action"] == "select-folder" and shown["title"] == f"选择文件夹 {round}", f"shown {shown}")
        check("invalid unclassed pointer" not in ctx.driver_log(), "a dangling object was cast")
    finally:
        s.close()


# Marks the page so a test can tell it was not replaced: the mark lives only as long as this
# document does.
MARK = ("window.__mark = 'still here'; window.__drags = 0; "
        "document.addEventListener('dragenter', () => window.__drags++);")
STILL_HERE = "return [window.__mark === 'still here', location.href]"


@case
def download_asks_where_to_save_and_writes_the_file(ctx):
    out = os.path.join(ctx.dir, "保存 到")
    os.makedirs(out)
    text = "; 优化结果\nLots=0.1\nPeriod=14||10||1||30||Y\n"
    s = ctx.session(binary=ctx.host)
    try:
        s.run(MARK)
        s.run(LISTEN_DOWNLOADS)
        start = DOWNLOAD
        invoke(s, "test_answer_file_dialog", {"folder": out})
        s.run(start, text, "name.set")
        saved = os.path.join(out, "name.set")
        wait_for(lambda: os.path.exists(saved) and os.path.getsize(saved) == len(text.encode()), HANG, "the saved file")
        with open(saved, encoding="utf-8") as f:
            check(f.read() == text, "saved text differs")
        shown = invoke(s, "test_last_file_dialog")["ok"]
        check(shown["action"] == "save" and shown["name"] == "name.set", f"save dialog showed {shown}")
        # A suggestion with folders in it is offered under its last part only.
        invoke(s, "test_answer_file_dialog", {"folder": out})
        s.run(start, "x", "../../evil.mq5")
        wait_for(lambda: os.path.exists(os.path.join(out, "evil.mq5")), HANG, "the second file")
        check(invoke(s, "test_last_file_dialog")["ok"]["name"] == "evil.mq5", "suggested name kept its folders")
        # Cancelled: nothing is written.
        invoke(s, "test_answer_file_dialog", {})
        url = s.run(start, "y", "cancelled.csv")
        check(download_outcome(s, url)["status"] == "cancelled", "the cancelled download")
        check(invoke(s, "test_last_file_dialog")["ok"]["name"] == "cancelled.csv", "the third dialog")
        check(sorted(os.listdir(out)) == ["evil.mq5", "name.set"], f"files {os.listdir(out)}")
        check(not os.path.exists(os.path.join(ctx.dir, "evil.mq5")), "a download left its folder")
        here, url = s.run(STILL_HERE)
        check(here and url.startswith(HOME), f"the page was replaced: {url}")
    finally:
        s.close()


@case
def links_away_open_in_the_browser(ctx):
    opened = os.path.join(ctx.dir, "opened.txt")
    opener = os.path.join(ctx.dir, "fake-browser")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{opened}'\n")
    os.chmod(opener, 0o755)
    s = ctx.session(QUORVEX_URL_OPENER=opener, QUORVEX_LOG="warn,quorvex::shell=debug")
    try:
        s.run(MARK)
        s.run("""
          for (const [id, href, target] of [['plain', 'https://example.invalid/help?q=1&x=;rm', ''],
                                            ['blank', 'http://example.invalid/blank', '_blank'],
                                            ['mail', 'mailto:support@example.invalid', '']]) {
            const a = document.createElement('a');
            a.id = id; a.href = href; a.textContent = id;
            if (target) a.target = target;
            a.style = 'position:fixed;left:10px;top:' + (10 + 40 * document.querySelectorAll('a[id]').length) + 'px;z-index:99999';
            document.body.appendChild(a);
          }
        """)
        for element_id in ("plain", "blank", "mail"):
            found = s.call("POST", "/element", {"using": "css selector", "value": "#" + element_id})
            s.call("POST", f"/element/{list(found.values())[0]}/click", {})
        # A script moving the page elsewhere is not a link: nothing opens, nothing loads.
        s.run("location.href = 'https://example.invalid/moved'")
        want = ["https://example.invalid/help?q=1&x=;rm", "http://example.invalid/blank",
                "mailto:support@example.invalid"]

        def lines():
            if not os.path.exists(opened):
                return None
            with open(opened) as f:
                got = f.read().splitlines()
            return got if len(got) >= len(want) else None
        wait_for(lines, HANG, "the browser to be asked three times")
        # The script's move is decided after the clicks: once it is refused, every address has
        # had its answer (the opener writes before the window goes on).
        wait_for(lambda: "not loaded in the window: https://example.invalid/moved" in ctx.driver_log(), HANG,
                 "the script's move refused")
        with open(opened) as f:
            got = f.read().splitlines()
        check(sorted(got) == sorted(want), f"browser was asked for {got}")
        here, url = s.run(STILL_HERE)
        check(url.startswith(HOME), f"the window left the pages: {url}")
        check(here, f"the page was loaded anew, now at {url}")
        check(len(s.call("GET", "/window/handles")) == 1, "a second window was opened")
        # The program's own pages still load in the window.
        s.run("const a = document.createElement('a'); a.href = '/login'; document.body.appendChild(a); a.click();")
        wait_for(lambda: s.run("return location.href") == HOME + "login", HANG, "the own page to load")
    finally:
        s.close()


@case
def dropped_file_keeps_the_page(ctx):
    dropped = os.path.join(ctx.dir, "dropped.set")
    with open(dropped, "w") as f:
        f.write("Lots=0.1\n")
    s = ctx.session(binary=ctx.host, QUORVEX_LOG="warn,quorvex::shell=debug")
    try:
        s.run(MARK)
        # The page takes no drops itself, so the web view asks to show the file in its place.
        # Made again when the drop has not come: a drag that entered the page and was let go
        # over it, with the web view's answer (copy) at hand, now and then never ends at all in
        # the web view (no drop, no end of the drag at the source, for minutes), also with cores
        # to spare; waiting longer does not bring it.
        for attempt in range(3):
            invoke(s, "test_drop_file", {"path": dropped})
            wait_for(lambda: s.run("return window.__drags") > attempt, HANG, "the drag to reach the page")
            try:
                wait_for(lambda: "not loaded in the window: file://" in ctx.driver_log(), 30, "the drop")
                break
            except Failure:
                if attempt == 2:
                    raise
        # The drop was refused: nothing else can replace the page now.
        here, url = s.run(STILL_HERE)
        check(here and url.startswith(HOME), f"the dropped file replaced the page: {url}")
        check(s.run("return document.getElementById('root').childElementCount > 0"), "the page is gone")
    finally:
        s.close()


@case
def screenshot_not_blank(ctx):
    s = ctx.session()
    try:
        def colours():
            width, height, count = png_stats.distinct_colours(s.screenshot())
            return (width, height, count) if count > 1 else None
        width, height, count = wait_for(colours, HANG, "a painted page")
        check(width >= 1024 and height >= 680, f"screenshot {width}x{height}")
    finally:
        s.close()


# --- the update check, against a server on 127.0.0.1 -----------------------------------------

class Program:
    """The program run directly (no WebDriver), its standard error collected."""

    def __init__(self, ctx, env):
        self.proc = subprocess.Popen([ctx.program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.decode(errors="replace").rstrip("\n"))

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.reader.join(5)


class UpdateServer:
    """Serves a folder over HTTP on 127.0.0.1 like `python3 -m http.server`; `paths` lists the
    requested paths in order."""

    def __init__(self, root):
        self.paths = []
        handler = functools.partial(QuietHandler, self.paths, directory=root)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, paths, *args, **kwargs):
        self.paths = paths
        super().__init__(*args, **kwargs)

    def do_GET(self):
        self.paths.append(self.path)
        super().do_GET()

    def log_message(self, *args):
        pass


def make_key(ctx, name):
    keys = os.path.join(ctx.dir, "keys")
    os.makedirs(keys, exist_ok=True)
    subprocess.run(["minisign", "-G", "-f", "-W", "-p", f"{keys}/{name}.pub", "-s", f"{keys}/{name}.key"], check=True,
                   stdout=subprocess.DEVNULL)
    return f"{keys}/{name}.key", f"{keys}/{name}.pub"


def signed_release(ctx, version, tamper=False, comment=None):
    """A release file signed with a fresh minisign key (trusted comment "quorvex {version}" unless
    given); returns (server folder, release file, manifest signature, public key file)."""
    root = os.path.join(ctx.dir, "server")
    os.makedirs(os.path.join(root, "updates", "linux", os.uname().machine), exist_ok=True)
    secret, public = make_key(ctx, "test")
    release = os.path.join(root, f"quorvex-{version}")
    with open(release, "wb") as f:
        f.write(b"#!/bin/sh\necho quorvex " + version.encode() + b"\n")
    subprocess.run(["minisign", "-S", "-s", secret, "-m", release, "-t", comment or f"quorvex {version}"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(release + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    if tamper:
        with open(release, "ab") as f:
            f.write(b"# changed after signing\n")
    return root, release, signature, public


def write_manifest(root, manifest):
    path = os.path.join(root, "updates", "linux", os.uname().machine, "1.0.0")
    with open(path, "w") as f:
        json.dump(manifest, f)


def run_update_check(ctx, server_url, pubkey_path=None, wait_text=None):
    # INFO for the logging check, DEBUG for what the updater's own check did.
    extra = {"QUORVEX_LOG": "info,quorvex::shell=debug", "QUORVEX_UPDATE_URL": server_url}
    if pubkey_path:
        with open(pubkey_path, "rb") as f:
            extra["QUORVEX_UPDATE_PUBKEY"] = base64.b64encode(f.read()).decode()
    program = Program(ctx, ctx.env(**extra))
    try:
        if wait_text:
            wait_for(lambda: found(program.lines, wait_text), 30, wait_text)
        # Both checks have ended: nothing more comes from either.
        wait_for(lambda: found(program.lines, "update check finished") and
                 found(program.lines, "updater: check finished"), 60, "the end of both update checks")
        return list(program.lines)
    finally:
        program.stop()


def serve_update(ctx, release, signature, pub, wait_text):
    """Serves a manifest offering version 1.1.0 with the given file and signature and runs the
    program's start-up checks against it; returns (log lines, requested paths)."""
    server = UpdateServer(os.path.dirname(release))
    try:
        write_manifest(os.path.dirname(release), {
            "version": "1.1.0", "notes": "test release", "pub_date": "2025-01-01T00:00:00Z",
            "url": f"{server.url}/{os.path.basename(release)}", "signature": signature})
        return run_update_check(ctx, server.url, pub, wait_text), list(server.paths)
    finally:
        server.close()


def found(lines, text):
    return [line for line in lines if text in line]


@case
def update_newer_release_found(ctx):
    root, release, signature, pub = signed_release(ctx, "1.1.0")
    lines, paths = serve_update(ctx, release, signature, pub, "updater: offering version 1.1.0")
    logged = found(lines, "发现新版本: 1.1.0")
    check(len(logged) == 1 and " INFO " in logged[0] and " quorvex]" in logged[0], f"log {lines}")
    check(not found(lines, "检查更新失败"), f"unexpected warning: {lines}")
    # Both checks read the manifest; only the updater that offers the release downloads it.
    check(paths.count("/" + os.path.basename(release)) == 1, f"release downloads: {paths}")


@case
def update_tampered_release_not_offered(ctx):
    root, release, signature, pub = signed_release(ctx, "1.1.0", tamper=True)
    lines, paths = serve_update(ctx, release, signature, pub,
                                "updater: signature verification failed: the signature does not match the release")
    check(not found(lines, "updater: offering"), f"a bad release was offered: {lines}")
    check(not found(lines, "检查更新失败"), f"the logging check downloaded the release: {lines}")


@case
def update_other_key_refused_by_both_checks(ctx):
    root, release, signature, _ = signed_release(ctx, "1.1.0")
    _, other = make_key(ctx, "other")
    lines, paths = serve_update(ctx, release, signature, other,
                                "检查更新失败: signature verification failed: the release is signed with another key")
    warned = found(lines, "检查更新失败")
    check(len(warned) == 1 and " WARN " in warned[0], f"log {lines}")
    check(not found(lines, "发现新版本") and not found(lines, "updater: offering"), f"offered: {lines}")
    check("/" + os.path.basename(release) not in paths, f"downloaded a release of another key: {paths}")


@case
def update_older_signed_release_not_passed_off_as_newer(ctx):
    root, release, signature, pub = signed_release(ctx, "1.1.0", comment="quorvex 1.0.1")
    lines, paths = serve_update(ctx, release, signature, pub, "does not name version 1.1.0")
    check(not found(lines, "updater: offering"), f"a mislabelled release was offered: {lines}")


@case
def update_server_unreachable_one_warning(ctx):
    server = UpdateServer(ctx.dir)
    url = server.url
    server.close()  # nothing listens there any more
    lines = run_update_check(ctx, url, None, "检查更新失败")
    warnings = [line for line in lines if " WARN " in line]
    check(len(warnings) == 1 and "检查更新失败: " in warnings[0], f"log {lines}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    for tool in ("WebKitWebDriver", "minisign"):
        if not shutil.which(tool):
            print(f"{tool} is not installed (Debian: webkit2gtk-driver, minisign)", file=sys.stderr)
            return 1
    if not os.environ.get("DISPLAY"):
        print("no display: run under tests/support/with-xvfb.sh", file=sys.stderr)
        return 1
    # A case that hangs past its waits (each bounded by HANG) fails here, before CTest's own
    # time-out, so its output is shown and its folder removed; this bounds a hang, not the
    # machine's speed.
    def hung(signum, frame):
        raise Failure(f"the case still runs after {6 * HANG} s")
    signal.signal(signal.SIGALRM, hung)
    signal.alarm(6 * HANG)
    ctx = Context(os.path.abspath(args.program), os.path.abspath(args.host))
    try:
        CASES[args.case](ctx)
    except Exception as e:  # noqa: BLE001 - every failure shows the program's own output
        traceback.print_exc()
        print(f"FAILED {args.case}: {type(e).__name__}: {e}", file=sys.stderr)
        log = os.path.join(ctx.dir, "driver.log")
        if os.path.exists(log):
            print("--- program and driver output ---\n" + ctx.driver_log()[-4000:], file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(ctx.dir, ignore_errors=True)
    print(f"passed {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
