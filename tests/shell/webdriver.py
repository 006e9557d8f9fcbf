"""A minimal WebDriver client over plain HTTP for WebKitWebDriver, and the program under it."""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    pass


class Session:
    """Starts WebKitWebDriver, which starts `binary --automation`, and opens one session."""

    def __init__(self, binary, env, log_path, timeout=60):
        self.port = free_port()
        self.log = open(log_path, "wb")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, stdout=self.log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.driver.poll() is not None:
                    self.close()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary,
                                                                              "args": ["--automation"]}}}}
        try:
            self.id = self._call("POST", "/session", caps, timeout)["sessionId"]
            self._wait_own_start_page(timeout)
        except Exception:
            self.close()
            raise

    def _wait_own_start_page(self, timeout):
        """Waits until the program's own first page has loaded. The program loads it as its
        window opens; a navigation of the test that overlaps that load can be overtaken by it,
        which replaces the test's document (and whatever a script stored in it)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.run("return location.href !== 'about:blank' && document.readyState === 'complete'"):
                return
            time.sleep(0.1)
        # A program that opens no page of its own: nothing to wait for.

    def _call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read())["value"]
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.read().decode(errors='replace')}") from None

    def call(self, method, path, body=None, timeout=60):
        return self._call(method, f"/session/{self.id}{path}", body, timeout)

    def navigate(self, url):
        self.call("POST", "/url", {"url": url})

    def title(self):
        return self.call("GET", "/title")

    def window_rect(self):
        return self.call("GET", "/window/rect")

    def run(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        """`script` ends by calling done(value), which is the last argument."""
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self.call("POST", "/execute/async", {"script": body, "args": list(args)})

    def screenshot(self):
        return base64.b64decode(self.call("GET", "/screenshot"))

    def close(self):
        if getattr(self, "id", None):
            try:
                self._call("DELETE", f"/session/{self.id}", timeout=15)
            except Exception:
                pass
            self.id = None
        if self.driver.poll() is None:
            try:
                os.killpg(self.driver.pid, 15)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, 9)
                self.driver.wait()
        self.log.close()
