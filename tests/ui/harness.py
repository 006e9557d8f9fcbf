"""Harness of the pages' window tests: a real `quorvex-cloud` on a free port (development mode,
temporary SQLite database), the program under WebKit's WebDriver with a temporary data folder,
the store pointed at the server, accounts made over HTTP, and screenshots kept as artefacts.

    cloud = CloudServer(binary, folder)        # ready once both listening lines are read
    app = App(program, folder, cloud)          # app.start() opens the window at the start page
    user = cloud.new_user()                    # registered over HTTP
    app.sign_in(user); app.wait_path("/dashboard")
"""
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


class Failure(AssertionError):
    pass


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

    def __init__(self, binary, folder, access_ttl=None, refresh_ttl=None, timeout=30):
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

    def reset_code(self, email, after=0, timeout=15):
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

    def wait_rendered(self, timeout=20):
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

    def wait_storage_written(self, timeout=20):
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

    def wait_picture(self, name, colours=20, timeout=20):
        """A screenshot once the window has settled (two screenshots in a row alike: charts and
        fades have finished) and shows more than `colours` colours; saved under the screenshots
        folder as `name`, whose path it returns (None without a screenshot folder)."""
        last = [None]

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

    def wait_path(self, path, timeout=20):
        return wait_for(lambda: self.path() == path, timeout, f"the address {path} (at {self.path()})")

    def text(self):
        return self.run("return document.body.innerText")

    def wait_text(self, text, timeout=20):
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
        self.run("localStorage.setItem(arguments[0], arguments[1])", STORE_KEY,
                 json.dumps({"state": state, "version": 0}))
        self.session.navigate(HOME + self.path().lstrip("/"))
        self.wait_rendered()

    def fill(self, placeholder, value):
        """Types into the input with `placeholder` the way a user does (React sees input events)."""
        found = self.run("""
          const el = Array.from(document.querySelectorAll('input')).find((e) => e.placeholder === arguments[0]);
          if (!el) return false;
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          el.focus();
          setter.call(el, arguments[1]);
          el.dispatchEvent(new Event('input', {bubbles: true}));
          el.dispatchEvent(new Event('change', {bubbles: true}));
          return true;
        """, placeholder, value)
        check(found, f"no input with placeholder {placeholder!r}")

    def click_text(self, text, selector="button, a, [role=menuitem], li, span", timeout=10):
        """Clicks the innermost shown element matching `selector` whose text is `text`, waiting
        up to `timeout` seconds for it to appear."""
        try:
            wait_for(lambda: self._click_text(text, selector), timeout, f"something to click with the text {text!r}")
        except Failure:
            raise Failure(f"nothing to click with the text {text!r}") from None

    def _click_text(self, text, selector):
        return self.run("""
          const norm = (s) => s.replace(/\\s+/g, '');
          const want = norm(arguments[0]);
          const all = Array.from(document.querySelectorAll(arguments[1]))
            .filter((e) => norm(e.innerText || '') === want && e.offsetParent !== null);
          const el = all.find((e) => !all.some((o) => o !== e && e.contains(o))) || all[0];
          if (!el) return false;
          el.click();
          return true;
        """, text, selector)

    def sign_in(self, user):
        self.fill("用户名" if self.lang() == "zh" else "Username", user["username"])
        self.fill("密码" if self.lang() == "zh" else "Password", user["password"])
        self.click_text("登录" if self.lang() == "zh" else "Login", "button")

    def lang(self):
        return self.run("return localStorage.getItem(arguments[0])", LANG_KEY) or "zh"

    def screenshot(self, name):
        """Saves a PNG of the window under the screenshots folder; returns its path."""
        if not self.screenshots:
            return None
        os.makedirs(self.screenshots, exist_ok=True)
        path = os.path.join(self.screenshots, f"{name}.png")
        with open(path, "wb") as f:
            f.write(self.session.screenshot())
        return path

    def driver_log(self):
        with open(os.path.join(self.folder, "driver.log"), "rb") as f:
            return f.read().decode(errors="replace")


class Context:
    """One case's temporary folder, cloud server and program; `close` stops both."""

    def __init__(self, program, cloud_binary, screenshots=None, **cloud_options):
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
            self.app.stop()
        finally:
            self.cloud.stop()
            if not keep:
                shutil.rmtree(self.dir, ignore_errors=True)
        apps = [self.app] + list(getattr(self, "others", []))
        violations = [v for app in apps for v in app.violations]
        check(not violations, f"content security policy violations: {violations}")
