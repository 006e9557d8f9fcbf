"""Harness of the pages' window tests: a real `quorvex-cloud` on a free port (development mode,
temporary SQLite database), the program under WebKit's WebDriver with a temporary data folder,
the store pointed at the server, accounts made over HTTP, and screenshots kept as artefacts.

    cloud = CloudServer(binary, folder)        # ready once both listening lines are read
    app = App(program, folder, cloud)          # app.start() opens the window at the start page
    user = cloud.new_user()                    # registered over HTTP
    app.sign_in(user); app.wait_path("/dashboard")
"""
import argparse
import itertools
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import png_stats  # noqa: E402
import webdriver  # noqa: E402

HOME = "quorvex://localhost/"
STORE_KEY = "quorvex-store"
LANG_KEY = "quorvex-lang"
PASSWORD = "Secret123"
# The key of an element reference in WebDriver's JSON.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# How long a wait for what must come lasts: long enough that only a hang runs out, never a slow
# or busy machine (or a sanitized build). Every wait of the window suites is bounded by it.
HANG = 120
# How long a click waits for its element.
CLICK_TIMEOUT = HANG
SKIP = 77

# Finds the element a user could click now: the innermost shown match of `css` (whose text is
# `text`, exactly or as a part), not inside a popup that is closing or closed, enabled, at rest
# over two animation frames and not covered at its centre. Answers {element} or {why: reason}.
# Ant Design keeps closed popups in the document, hidden (`ant-*-hidden`) or while they leave
# with a motion class (`ant-zoom-leave`, `ant-fade-leave`, `ant-slide-up-leave`, ...). Run
# through Session.run_async, which gives `done`.
CLICKABLE = r"""
const [css, text, exact] = arguments;
const norm = (s) => (s || '').replace(/\s+/g, '');
const closing = /(^|\s)ant-[\w-]*-(leave|hidden)(\s|$|-)/;
const away = (e) => {
  for (let n = e; n && n.nodeType === 1; n = n.parentElement) {
    if (closing.test(n.getAttribute('class') || '')) return 'closing';
    const st = getComputedStyle(n);
    if (st.display === 'none') return 'not displayed';
    if (n !== e && Number(st.opacity) === 0) return 'transparent';
  }
  const st = getComputedStyle(e);
  if (st.visibility !== 'visible') return 'invisible';
  if (st.pointerEvents === 'none') return 'takes no pointer';
  const r = e.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return 'no size';
  return null;
};
const want = text == null ? null : norm(text);
const matches = Array.from(document.querySelectorAll(css)).filter((e) =>
  want == null || (exact ? norm(e.innerText) === want : norm(e.textContent).includes(want)));
if (!matches.length) return done({why: 'no match'});
const open = matches.filter((e) => !away(e));
if (!open.length) return done({why: 'every match ' + away(matches[0])});
const el = open.find((e) => !open.some((o) => o !== e && e.contains(o)));
const off = el.disabled || el.closest('[disabled], [aria-disabled=true], .ant-btn-disabled, .ant-btn-loading, ' +
  '.ant-select-disabled, .ant-checkbox-disabled, .ant-radio-disabled, .ant-switch-disabled, ' +
  '.ant-select-item-option-disabled, .ant-dropdown-menu-item-disabled, .ant-menu-item-disabled');
if (off) return done({why: 'disabled'});
const box = (r) => [r.left, r.top, r.width, r.height].map((v) => Math.round(v * 10)).join(',');
const r0 = el.getBoundingClientRect();
if (r0.bottom < 0 || r0.right < 0 || r0.top > innerHeight || r0.left > innerWidth ||
    r0.top + r0.height / 2 > innerHeight || r0.left + r0.width / 2 > innerWidth) {
  el.scrollIntoView({block: 'center', inline: 'center'});
  return done({why: 'scrolled into view'});
}
requestAnimationFrame(() => requestAnimationFrame(() => {
  const r = el.getBoundingClientRect();
  if (box(r) !== box(r0)) return done({why: 'moving'});
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || (hit !== el && !el.contains(hit))) {
    const by = hit ? hit.tagName.toLowerCase() + ' ' + (hit.getAttribute('class') || '') : 'nothing';
    return done({why: 'covered by ' + by});
  }
  done({element: el});
}));
"""


# Writes the page's stored state (and the page language, unless null) for the page loaded next,
# and makes the document still shown drop its own later writes of its store: it writes its whole
# state from memory at each change (say, the terminal check ending a moment later), which would
# undo this text before the next page reads it. Every caller loads a page right after.
WRITE_STORED = r"""
const [storeKey, stored, langKey, lang] = arguments;
const put = Storage.prototype.setItem;
Storage.prototype.setItem = function (k, v) {
  if (this === window.localStorage && k === storeKey) return;
  return put.call(this, k, v);
};
put.call(localStorage, storeKey, stored);
if (lang != null) put.call(localStorage, langKey, lang);
"""

# What the sign-in pages' card is drawn with.
CARD_PARTS = ".auth-card label, .auth-card .ant-input-affix-wrapper, .auth-card button, .auth-card a"

# Jumps the sign-in card's glow to its end: it pulses twice (8 s) when the page opens and then
# rests unlit, and a screenshot waits for the page to be still. Its end is the state waiting for
# it would reach; every other animation still runs its course.
END_GLOW = ("document.getAnimations().filter((a) => a.animationName === 'tech-glow-pulse')"
            ".forEach((a) => a.finish());")

class Failure(AssertionError):
    pass


class Skip(Exception):
    """The case cannot run in this build (exit status 77)."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


class CloudServer:
    """`quorvex-cloud --dev` on 127.0.0.1 with free ports; the pages reach it as localhost."""

    READY_HTTP = re.compile(r"quorvex-cloud: http listening on http://([^:\s]+):(\d+)")
    READY_WS = re.compile(r"quorvex-cloud: websocket listening on ws://([^:\s]+):(\d+)/ws")
    RESET_CODE = re.compile(r"quorvex-cloud: reset code for (\S+): (\S+)")

    def __init__(self, binary, folder, access_ttl=None, refresh_ttl=None, timeout=HANG):
        self.lines = []
        self.cond = threading.Condition()
        args = [binary, "--listen", "127.0.0.1:0", "--ws-listen", "127.0.0.1:0",
                "--database", os.path.join(folder, "cloud.db"), "--dev"]
        if access_ttl is not None:
            args += ["--access-token-ttl", str(access_ttl)]
        if refresh_ttl is not None:
            args += ["--refresh-token-ttl", str(refresh_ttl)]
        env = dict(os.environ)
        for key in list(env):
            if key.startswith("QUORVEX_CLOUD_"):
                del env[key]
        env["XDG_DATA_HOME"] = os.path.join(folder, "cloud-data")
        self.log = open(os.path.join(folder, "cloud.log"), "w", encoding="utf-8")
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        http = self.wait_line(self.READY_HTTP, timeout)
        ws = self.wait_line(self.READY_WS, timeout)
        self.api_url = f"http://localhost:{http.group(2)}"
        self.ws_url = f"ws://localhost:{ws.group(2)}/ws"
        self._names = itertools.count(1)

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            self.log.write(line + "\n")
            self.log.flush()
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_line(self, pattern, timeout, after=0):
        """The first match of `pattern` among the log lines from index `after` on."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[after:]:
                    m = pattern.search(line)
                    if m:
                        return m
                if self.proc.poll() is not None:
                    raise Failure(f"quorvex-cloud ended ({self.proc.returncode}): {self.lines[-5:]}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(f"quorvex-cloud never logged {pattern.pattern!r}: {self.lines[-5:]}")
                self.cond.wait(left)

    def answered_sockets(self):
        """The local ports of the WebSocket connections to this server whose handshake it has
        answered (the client has received bytes). The server joins a socket to its user's before
        it answers, so a notification published while one of them is open reaches it."""
        port = self.ws_url.rsplit(":", 1)[1].split("/", 1)[0]
        out = subprocess.run(["ss", "-H", "-t", "-i", "-n", "state", "established", f"( dport = :{port} )"],
                             check=True, capture_output=True, text=True).stdout
        answered, local = set(), None
        for line in out.splitlines():
            fields = line.split()
            if not line[:1].isspace() and len(fields) >= 4:
                local = fields[2].rsplit(":", 1)[1]
            elif local and re.search(r"\bbytes_received:[1-9]", line):
                answered.add(local)
        return answered

    def reset_code(self, email, after=0, timeout=HANG):
        deadline = time.monotonic() + timeout
        while True:
            m = self.wait_line(self.RESET_CODE, max(0.1, deadline - time.monotonic()), after)
            if m.group(1) == email:
                return m.group(2)
            after = self.lines.index(m.string) + 1

    def request(self, method, path, body=None, token=None):
        """One REST call; returns (status, parsed JSON body)."""
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        req = urllib.request.Request(f"{self.api_url.replace('localhost', '127.0.0.1')}/api/v1{path}", data=data,
                                     method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as reply:
                return reply.status, json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as e:
            text = e.read()
            try:
                return e.code, json.loads(text)
            except ValueError:
                return e.code, text.decode(errors="replace")

    def new_user(self, prefix="user"):
        n = next(self._names)
        user = {"username": f"{prefix}{n}_{os.getpid()}", "email": f"{prefix}{n}_{os.getpid()}@example.com",
                "password": PASSWORD}
        status, reply = self.request("POST", "/auth/register", user)
        check(status == 200 and reply.get("code") == 200, f"register {user['username']}: {status} {reply}")
        return user

    def login(self, user):
        status, reply = self.request("POST", "/auth/login", {"username": user["username"],
                                                             "password": user["password"]})
        check(status == 200 and reply.get("data", {}).get("access_token"), f"login: {status} {reply}")
        return reply["data"]

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def cloud_tasks(cloud, token):
    """The first page of the user's tasks on the server."""
    status, reply = cloud.request("GET", "/tasks", token=token)
    data = reply.get("data") if isinstance(reply, dict) else None
    return data if isinstance(data, list) else (data or {}).get("items", [])


class App:
    """The program in its window, driven through WebDriver. Its data folder (the local database
    and the web view's storage) lives in `folder`, so a restart keeps both."""

    def __init__(self, program, folder, cloud=None, screenshots=None):
        self.program = program
        self.folder = folder
        self.cloud = cloud
        self.screenshots = screenshots
        self.session = None
        self.started_at = None
        # Content security policy violations of every document the window showed.
        self.violations = []

    def env(self):
        env = dict(os.environ)
        env.update({"XDG_DATA_HOME": os.path.join(self.folder, "data"), "QUORVEX_LOG": "warn",
                    "QUORVEX_LOG_STYLE": "never", "QUORVEX_UPDATE_URL": "http://127.0.0.1:9"})
        return env

    def start(self, path=""):
        """Starts the program and waits until the page at `path` has rendered."""
        self.started_at = time.monotonic()
        self.session = webdriver.Session(self.program, self.env(), os.path.join(self.folder, "driver.log"))
        navigate = self.session.navigate

        def navigate_watched(url):
            self.collect_violations()
            navigate(url)
            self.watch_policy()

        self.session.navigate = navigate_watched
        self.session.navigate(HOME + path.lstrip("/"))
        self.wait_rendered()
        return self

    def watch_policy(self):
        """Records the document's policy violations from now on (once per document)."""
        try:
            self.run("""
              if (window.__policyViolations) return;
              window.__policyViolations = [];
              document.addEventListener('securitypolicyviolation', (e) =>
                window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`));
            """)
        except Exception:
            pass

    def collect_violations(self):
        """Moves the shown document's recorded violations into `violations`."""
        try:
            found = self.run("const v = window.__policyViolations || []; window.__policyViolations = []; return v;")
        except Exception:
            return
        self.violations.extend(found or [])

    def wait_rendered(self, timeout=HANG):
        wait_for(lambda: self.run("return document.readyState === 'complete' && "
                                  "!!document.getElementById('root') && "
                                  "document.getElementById('root').childElementCount > 0"), timeout, "the page")
        self.watch_policy()

    def stop(self):
        if self.session:
            self.collect_violations()
            self.session.close()
            self.session = None

    def restart(self, path=""):
        self.stop()
        return self.start(path)

    def wait_storage_written(self, timeout=HANG):
        """Waits until the web view has written the page's local storage, as the page holds it
        now, to its database on disk (it writes a moment after a change), so a restart reads it."""
        want = self.run("const o = {}; for (const k of Object.keys(localStorage)) o[k] = localStorage.getItem(k);"
                        "return o;")
        folder = os.path.join(self.folder, "data")

        def on_disk():
            found = {}
            for root, _, files in os.walk(folder):
                for name in files:
                    if not name.endswith(".localstorage"):
                        continue
                    try:
                        db = sqlite3.connect(f"file:{os.path.join(root, name)}?mode=ro", uri=True, timeout=1)
                        try:
                            for key, value in db.execute("SELECT key, value FROM ItemTable"):
                                if isinstance(value, bytes):
                                    value = value.decode("utf-16-le", errors="replace")
                                found[key] = value
                        finally:
                            db.close()
                    except sqlite3.Error:
                        return False
            return all(found.get(k) == v for k, v in want.items())
        wait_for(on_disk, timeout, "the local storage on disk", interval=0.2)

    def wait_picture(self, name, colours=20, timeout=HANG):
        """A screenshot once the window has settled (two screenshots in a row alike: charts and
        fades have finished) and shows more than `colours` colours; saved under the screenshots
        folder as `name`, whose path it returns (None without a screenshot folder)."""
        last = [None]
        self.wait_card_drawn(timeout)

        def settled():
            picture = self.session.screenshot()
            still = picture == last[0] and png_stats.distinct_colours(picture)[2] > colours
            last[0] = picture
            return still
        wait_for(settled, timeout, f"{name} drawn and still", interval=0.3)
        if not self.screenshots:
            return None
        os.makedirs(self.screenshots, exist_ok=True)
        path = os.path.join(self.screenshots, f"{name}.png")
        with open(path, "wb") as f:
            f.write(last[0])
        return path

    # -- the page ---------------------------------------------------------------------------

    def run(self, script, *args):
        return self.session.run(script, *args)

    def run_async(self, script, *args):
        return self.session.run_async(script, *args)

    def path(self):
        return self.run("return location.pathname")

    def wait_path(self, path, timeout=HANG):
        return wait_for(lambda: self.path() == path, timeout, f"the address {path} (at {self.path()})")

    def text(self):
        return self.run("return document.body.innerText")

    def wait_text(self, text, timeout=HANG):
        return wait_for(lambda: text in self.text(), timeout, f"the text {text!r}")

    def stored(self):
        raw = self.run("return localStorage.getItem(arguments[0])", STORE_KEY)
        return json.loads(raw) if raw else None

    def point_at_cloud(self):
        """Writes the store's server addresses (keeping whatever else is stored) and reloads."""
        state = (self.stored() or {}).get("state", {})
        settings = dict(state.get("settings") or {"mt5Path": "", "defaultLlm": "auto", "mt5Login": "",
                                                  "mt5Server": ""})
        settings.update({"apiUrl": self.cloud.api_url, "wsUrl": self.cloud.ws_url})
        state["settings"] = settings
        self.write_stored(state)
        self.session.navigate(HOME + self.path().lstrip("/"))
        self.wait_rendered()

    def write_stored(self, state, lang=None):
        """Stores `state` (and the page language `lang`) for the page the caller loads next; the
        document shown until then no longer writes its store (see WRITE_STORED)."""
        self.run(WRITE_STORED, STORE_KEY, json.dumps({"state": state, "version": 0}), LANG_KEY, lang)

    def type_into(self, css, value, leave=False, timeout=CLICK_TIMEOUT):
        """Types `value` into the input or text area at `css` the way a user does (React sees
        input events), once a user could reach it: a field typed into while its dialog still
        opens can be cleared by the form. With `leave`, the field is left afterwards (blur)."""
        element = self.clickable(css, timeout=timeout)
        self.run("""
          const el = arguments[0];
          const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
          el.focus();
          Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
          el.dispatchEvent(new Event('input', {bubbles: true}));
          el.dispatchEvent(new Event('change', {bubbles: true}));
          if (arguments[2]) el.blur();
        """, element, value, leave)

    def fill(self, placeholder, value, timeout=CLICK_TIMEOUT):
        """Types into the input with `placeholder` (see type_into)."""
        self.type_into(f"input[placeholder={json.dumps(placeholder, ensure_ascii=False)}]", value, timeout=timeout)

    def clickable(self, css, text=None, exact=False, timeout=CLICK_TIMEOUT):
        """Waits until a user could click the element at `css` (see CLICKABLE); returns its
        WebDriver reference."""
        why = ["nothing yet"]
        trace = os.environ.get("QUORVEX_CLICK_TRACE")

        def ready():
            try:
                found = self.run_async(CLICKABLE, css, text, exact)
            except webdriver.WebDriverError as e:
                # The document was replaced while the check waited for its frames (a page that
                # loads another one): look again in the new one.
                if "before the unload event" not in str(e):
                    raise
                found = {"why": "the page was replaced"}
            if found.get("element"):
                return found["element"]
            if trace and found.get("why") != why[0]:
                print(f"click {css!r} {text!r} waits: {found.get('why')}", file=sys.stderr)
            why[0] = found.get("why")
            return None
        what = css + (f" with the text {text!r}" if text is not None else "")
        try:
            return wait_for(ready, timeout, what)
        except Failure:
            raise Failure(f"nothing a user could click at {what} ({why[0]}) on {self.path()}") from None

    def click(self, css, text=None, exact=False, timeout=CLICK_TIMEOUT):
        """Clicks the element at `css` (whose text holds `text`, or is `text` when `exact`) as a
        user does: once it is shown, open, enabled, at rest and uncovered, with a real click."""
        element = self.clickable(css, text, exact, timeout)
        self.click_element(element)

    def click_element(self, element):
        """A real click on an element reference (a dict with ELEMENT, or its id)."""
        ref = element[ELEMENT] if isinstance(element, dict) else element
        self.session.call("POST", f"/element/{ref}/click", {})

    def click_text(self, text, selector="button, a, [role=menuitem], li, span", timeout=CLICK_TIMEOUT):
        """Clicks the innermost element matching `selector` whose whole text is `text`."""
        self.click(selector, text, exact=True, timeout=timeout)

    @staticmethod
    def select_of(field_css):
        """A selector of the Ant Design select at `field_css` (the select or an element in it)."""
        return f":is(.ant-select:has({field_css}), .ant-select:is({field_css}))"

    def choose(self, field_css, option_text=None, exact=False):
        """Opens the select at `field_css` and picks the option showing `option_text` (its whole
        text when `exact`), else the first; waits until the select shows the choice."""
        select = self.select_of(field_css)
        self.click(f"{select} .ant-select-selector")
        self.click(".ant-select-dropdown .ant-select-item-option", option_text or "", exact and option_text is not None)
        shown = f"{select} .ant-select-selection-item"
        wait_for(lambda: self.run("""
          const items = Array.from(document.querySelectorAll(arguments[0])).map((e) => e.textContent);
          return items.some((t) => t && (arguments[1] == null || t.includes(arguments[1])));
        """, shown, option_text), HANG, f"the choice {option_text!r} in {field_css}")

    def sign_in(self, user):
        self.fill("用户名" if self.lang() == "zh" else "Username", user["username"])
        self.fill("密码" if self.lang() == "zh" else "Password", user["password"])
        self.click_text("登录" if self.lang() == "zh" else "Login", "button")

    def lang(self):
        return self.run("return localStorage.getItem(arguments[0])", LANG_KEY) or "zh"

    def screenshot(self, name, whole=True):
        """Saves a PNG of the window under the screenshots folder; returns its path. With `whole`
        a sign-in card on the page is first waited for until all its parts are drawn."""
        if not self.screenshots:
            return None
        if whole:
            self.wait_card_drawn()
        os.makedirs(self.screenshots, exist_ok=True)
        path = os.path.join(self.screenshots, f"{name}.png")
        with open(path, "wb") as f:
            f.write(self.session.screenshot())
        return path

    def wait_card_drawn(self, timeout=HANG):
        """On a page with the sign-in pages' card, waits for a picture of the window in which each
        of its labels, fields, buttons and links is drawn: on a busy machine the window shows the
        card's frame and heading a moment before some of its parts (seen for about a second)."""
        def drawn():
            parts = self.run("""
              return Array.from(document.querySelectorAll(arguments[0])).map((e) => {
                const r = e.getBoundingClientRect();
                return [e.innerText || e.className, Math.round(r.left), Math.round(r.top),
                        Math.round(r.right), Math.round(r.bottom)];
              }).filter((p) => p[3] - p[1] > 2 && p[4] - p[2] > 2);
            """, CARD_PARTS)
            if not parts:
                return True
            width, height, channels, rows = png_stats.decode(self.session.screenshot())

            def flat(left, top, right, bottom):
                colours = set()
                for y in range(max(top + 1, 0), min(bottom - 1, height)):
                    row = rows[y]
                    colours.update(row[x * channels:x * channels + 3]
                                   for x in range(max(left + 1, 0), min(right - 1, width)))
                return len(colours) <= 2
            return not any(flat(*part[1:]) for part in parts)
        wait_for(drawn, timeout, "the sign-in card's parts drawn", interval=0.2)

    def driver_log(self):
        with open(os.path.join(self.folder, "driver.log"), "rb") as f:
            return f.read().decode(errors="replace")


class Context:
    """One case's temporary folder, cloud server and program; `close` stops both."""

    def __init__(self, program, cloud_binary, screenshots=None, **cloud_options):
        self.others = []  # further programs a case starts; closed with the case
        self.dir = tempfile.mkdtemp(prefix="quorvex-pages-")
        self.program = program
        self.cloud_binary = cloud_binary
        self.screenshots = screenshots
        self.cloud = CloudServer(cloud_binary, self.dir, **cloud_options)
        self.app = App(program, self.dir, self.cloud, screenshots)

    def open_signed_out(self, path="login"):
        """Starts the program pointed at the server; it shows the sign-in page."""
        self.app.start(path)
        self.app.point_at_cloud()
        return self.app

    def open_signed_in(self, user=None):
        user = user or self.cloud.new_user()
        app = self.open_signed_out()
        app.wait_path("/login")
        app.sign_in(user)
        app.wait_path("/dashboard")
        return app, user

    def close(self, keep=False):
        """Stops everything; a page that broke the content security policy fails the case."""
        try:
            for app in [self.app] + list(getattr(self, "others", [])):
                app.stop()
        finally:
            self.cloud.stop()
            if not keep:
                shutil.rmtree(self.dir, ignore_errors=True)
        apps = [self.app] + list(getattr(self, "others", []))
        violations = [v for app in apps for v in app.violations]
        check(not violations, f"content security policy violations: {violations}")


INVOKE = ("window.__QUORVEX_IPC__.invoke(arguments[0], arguments[1])"
          ".then(v => done({ok: v}), e => done({err: e}));")


class Window:
    """The program in its window (an App), signed in through the sign-in page, with the test
    terminal as its terminal folder and the theme chosen; the task suites' view of the page."""

    def __init__(self, ctx, theme="dark"):
        self.ctx = ctx
        self.theme = theme
        self.app, _ = ctx.h.open_signed_in(ctx.user)
        self.s = self.app.session
        stored = self.app.stored()
        stored["state"]["theme"] = theme
        stored["state"]["mt5Connected"] = True
        stored["state"]["settings"]["mt5Path"] = ctx.terminal
        # Loaded anew, the page reads the choices from the store.
        self.app.write_stored(stored["state"])
        self.s.navigate(HOME + self.app.path().lstrip("/"))
        self.wait_page()

    def wait_page(self):
        self.app.wait_rendered()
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
        self.find(f"[data-page='{marker}']")

    def invoke(self, command, args=None):
        return self.s.run_async(INVOKE, command, {} if args is None else args)

    # --- elements -------------------------------------------------------------------------

    def find_all(self, css):
        return [e[ELEMENT] for e in self.s.call("POST", "/elements", {"using": "css selector", "value": css})]

    def find(self, css, timeout=HANG):
        return wait_for(lambda: (self.find_all(css) or [None])[0], timeout, css)

    def click(self, css, timeout=CLICK_TIMEOUT):
        """A user's click on the element at `css` (App.click)."""
        self.app.click(css, timeout=timeout)

    def click_text(self, css, text, timeout=CLICK_TIMEOUT):
        """A user's click on the innermost element matching `css` whose text contains `text`."""
        self.app.click(css, text, timeout=timeout)

    def type(self, css, text):
        """Replaces the field's text the way typing does, then leaves it (App.type_into)."""
        self.app.type_into(css, text, leave=True)

    def text(self, css):
        return self.s.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def texts(self, css):
        return self.s.run("return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent);", css)

    def toast(self, text, timeout=HANG):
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
        self.app.choose(field_css, option_text)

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
        wait_for(lambda: self.s.run(settled), HANG, "animations to settle")
        self.app.screenshot("pages3-" + name)

    def close(self):
        """Closes the window, unless a failure is on its way out of the case: then the window
        stays for the suite's main to record (screenshot, page text); the context closes it."""
        if sys.exc_info()[0] is None:
            self.app.stop()


class TerminalContext:
    """A Context (as `h`) plus the test terminal as a terminal folder with two EAs, one user and
    the built-in templates; the context of the suites that run tasks."""

    def __init__(self, args):
        # The test terminal's profit peaks at FastPeriod 12 (the program's environment passes on).
        os.environ["FAKE_TERMINAL_PEAK"] = "FastPeriod=12"
        self.h = Context(args.program, args.cloud, args.screenshots)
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

    @property
    def app(self):
        return self.h.app

    @property
    def others(self):
        return self.h.others

    def cloud_tasks(self):
        return cloud_tasks(self.h.cloud, self.token)

    def cloud_task(self, cloud_id):
        return self.h.cloud.request("GET", f"/tasks/{cloud_id}", token=self.token)[1]["data"]

    def db(self):
        return sqlite3.connect(os.path.join(self.dir, "data", "quorvex", "local.db"))

    def task_row(self, task_id):
        with self.db() as c:
            c.row_factory = sqlite3.Row
            return dict(c.execute("SELECT * FROM local_tasks WHERE id = ?", (task_id,)).fetchone())

    def close(self, keep=False):
        self.h.close(keep)


def main(cases, make_context, terminal=False, screenshots_required=False):
    """Runs the one case a window suite is asked for and answers the exit status (0 passed,
    1 failed, SKIP skipped). Arguments: --program, --cloud, --terminal (with `terminal`),
    --screenshots, --keep and the case; `make_context(args)` makes the case's context (with
    `app`, `dir` and `close(keep)`), `cases[name](ctx)` runs it."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", required=True)
    if terminal:
        parser.add_argument("--terminal", required=True, help="the test terminal (fake_terminal)")
    parser.add_argument("--screenshots", required=screenshots_required)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("case", choices=sorted(cases))
    args = parser.parse_args()
    ctx = make_context(args)
    failed = skipped = False
    try:
        cases[args.case](ctx)
    except Skip as e:
        skipped = True
        print(f"skipped: {e}")
    except Exception:
        failed = True
        traceback.print_exc()
        for app in [ctx.app] + list(getattr(ctx, "others", [])):
            try:
                # The program's own warnings and errors (a page process that ended is told here).
                told = [line for line in app.driver_log().splitlines() if " WARN " in line or " ERROR " in line]
                if told:
                    print("the program's log:", *told[-15:], sep="\n  ")
            except Exception:
                pass
            try:
                if app.session:
                    app.screenshots = app.screenshots or ctx.dir
                    print("screenshot of the failure:", app.screenshot(f"failed-{args.case}-{id(app)}", whole=False))
                    print("page text:", app.text()[:2000])
            except Exception:
                pass
        print(f"folder kept: {ctx.dir}")
    finally:
        try:
            ctx.close(keep=failed or args.keep)
        except Exception:
            failed = True
            traceback.print_exc()
    print(("FAILED " if failed else "skipped " if skipped else "passed ") + args.case)
    return 1 if failed else SKIP if skipped else 0
