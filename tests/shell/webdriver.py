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


def listens_on(pid, port):
    """Whether process `pid` holds a socket listening on local TCP `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(f"socket:[{fields[9]}]")
        except OSError:
            pass
    if not inodes:
        return False
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


class WebDriverError(RuntimeError):
    pass


class Session:
    """Starts WebKitWebDriver, which starts `binary --automation`, and opens one session."""

    def __init__(self, binary, env, log_path, timeout=60):
        self.log = open(log_path, "wb")
        self.driver = None
        # WebKitWebDriver gives the program an inspector port it found free, which the program
        # binds only as it starts (and this client does the same with the driver's own port):
        # on a busy machine another process can take the port in between, and that start never
        # answers. Such a start is logged as a port already in use; only then is it tried again,
        # with ports chosen anew. Every other failure is the test's.
        for attempt in range(3):
            seen = self.log.tell()
            try:
                self._start(binary, env, timeout)
                return
            except Exception:
                self.close(keep_log=True)
                if attempt == 2 or not self._port_taken_since(log_path, seen):
                    self.log.close()
                    raise
                self.log.write(b"\n(a port was taken before it was bound; starting again)\n")
                self.log.flush()

    def _port_taken_since(self, log_path, offset):
        with open(log_path, "rb") as f:
            f.seek(offset)
            told = f.read()
        # The program's inspector server, or the driver's own.
        return b"Address already in use" in told or b"Unable to listen for HTTP server" in told

    def _start(self, binary, env, timeout):
        self.id = None
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, stdout=self.log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        # The driver itself listens on the port (not whoever took it first).
        deadline = time.monotonic() + timeout
        while not listens_on(self.driver.pid, self.port):
            if time.monotonic() > deadline or self.driver.poll() is not None:
                raise WebDriverError("WebKitWebDriver did not start")
            time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary,
                                                                              "args": ["--automation"]}}}}
        self.id = self._call("POST", "/session", caps, timeout)["sessionId"]
        self._wait_own_start_page(timeout)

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
        """Loads `url` and returns once the new document has loaded."""
        self._replace_document(lambda: self.call("POST", "/url", {"url": url}))

    def reload(self):
        """Loads the shown page anew and returns once the new document has loaded."""
        self._replace_document(lambda: self.call("POST", "/refresh", {}))

    def _replace_document(self, load, timeout=120):
        # WebKit's answer to a navigation can come before the page process has even begun the new
        # load (seen on a busy machine: the program was asked about the load after the answer).
        # The old document then still answers every script, and the new one replaces it later,
        # under the test. So the old document is marked first, and the wait is for a complete
        # document without the mark; the deadline only catches a hang.
        mark = os.urandom(8).hex()
        self.run("window.__documentBeforeLoad = arguments[0];", mark)
        load()
        deadline = time.monotonic() + timeout
        replaced = "return window.__documentBeforeLoad !== arguments[0] && document.readyState === 'complete';"
        while not self.run(replaced, mark):
            if time.monotonic() > deadline:
                raise WebDriverError(f"no new document loaded within {timeout} s")
            time.sleep(0.05)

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

    def close(self, keep_log=False):
        if getattr(self, "id", None):
            try:
                self._call("DELETE", f"/session/{self.id}", timeout=15)
            except Exception:
                pass
            self.id = None
        if self.driver is not None and self.driver.poll() is None:
            try:
                os.killpg(self.driver.pid, 15)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, 9)
                self.driver.wait()
        if not keep_log:
            self.log.close()
