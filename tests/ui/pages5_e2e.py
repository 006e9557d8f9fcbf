#!/usr/bin/env python3
"""The window for a user who comes back, end to end: the first page after a restart, the terminal
tag after a restart, the page process ending, and the sign-in page's idle animation. The
program's real window under Xvfb (WebKit's WebDriver) against a real quorvex-cloud and the test
terminal.

    pages5_e2e.py --program PATH --cloud PATH --terminal PATH [--screenshots DIR] CASE
"""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import harness  # noqa: E402
import webdriver  # noqa: E402
from harness import HANG, HOME, LANG_KEY, Context, Failure, check, wait_for  # noqa: E402

CASES = {}
NOT_FOUND = "抱歉，您访问的页面不存在"


def case(fn):
    CASES[fn.__name__] = fn
    return fn


# -- helpers ---------------------------------------------------------------------------------

def launch(app):
    """Starts the program and leaves the window on the page it opened by itself (no navigation)."""
    app.started_at = time.monotonic()
    app.session = webdriver.Session(app.program, app.env(), os.path.join(app.folder, "driver.log"))
    app.wait_rendered(timeout=HANG)
    return app


def relaunch(app):
    app.stop()
    return launch(app)


def open_page(app, path, marker):
    app.session.navigate(HOME + path.lstrip("/"))
    app.wait_rendered()
    wait_for(lambda: app.run("return !!document.querySelector(arguments[0])", marker), HANG, f"{marker} on {path}")


def click(app, css, timeout=HANG):
    app.click(css, timeout=timeout)


def wait_toast(app, text, timeout=HANG):
    return wait_for(lambda: any(text in t for t in app.run(
        "return Array.from(document.querySelectorAll('.ant-message-notice')).map((n) => n.innerText)")),
        timeout, f"the toast {text!r}")


def header_tag(app):
    return app.run("const t = document.querySelector('.mt5-tag'); return t ? t.innerText.trim() : null;")


def store_field(app, **fields):
    state = (app.stored() or {}).get("state", {})
    state.update(fields)
    app.write_stored(state)


def terminal_folder(ctx):
    """A standard (not portable) terminal folder holding the test terminal."""
    folder = os.path.join(ctx.dir, "Program Files", "MetaTrader 5")
    os.makedirs(os.path.join(folder, "MQL5", "Experts"), exist_ok=True)
    shutil.copy(ctx.terminal, os.path.join(folder, "terminal64.exe"))
    return folder


def process_table():
    """pid to (parent pid, command name), from /proc."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                head, _, rest = f.read().rpartition(")")
            table[int(name)] = (int(rest.split()[1]), head.split("(", 1)[1])
        except (OSError, IndexError, ValueError):
            continue
    return table


def web_processes(app):
    """The page processes of this case's program: WebKit web processes that descend from the
    program the case's WebDriver started (never another program's)."""
    table = process_table()
    program = os.path.basename(app.program)[:15]
    roots = [pid for pid, (parent, name) in table.items()
             if name == program and parent == app.session.driver.pid]
    found = set()
    for pid, (_, name) in table.items():
        if name != "WebKitWebProces":
            continue
        up = pid
        while up in table and up > 1:
            up = table[up][0]
            if up in roots:
                found.add(pid)
                break
    return found


def page_is_back(app, path):
    try:
        return app.run("return document.readyState === 'complete' && location.pathname === arguments[0] && "
                       "document.getElementById('root').childElementCount > 0 && "
                       "!!document.querySelector('.auth-card')", path)
    except Exception:
        return False


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def screen_colours(width=1280, height=800):
    """How many distinct colours every 4th pixel of the screen's top-left region holds, where the
    window sits (WebDriver's own screenshot needs a live session, which a crashed page ends)."""
    return len(screen_colour_set(0, 0, width, height))


_x11 = None


def x_display():
    """Xlib and one connection to the test's X server, opened once: a poll that opened a
    connection per look could be refused by a busy server."""
    global _x11
    if _x11 is None:
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XFree.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(None)
        check(display, "no X display")
        _x11 = (x11, display)
    return _x11


def screen_colour_set(left, top, width, height):
    """The distinct colours (RGB bytes) of every 4th pixel of a region of the screen."""
    x11, display = x_display()
    image = x11.XGetImage(display, x11.XDefaultRootWindow(display), left, top, width, height, 0xFFFFFFFF, 2)
    if not image:
        return set()
    img = image.contents
    raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    step = img.bits_per_pixel // 8
    # Little-endian 32-bit pixels: blue, green, red.
    seen = {bytes(reversed(raw[y * img.bytes_per_line + x * step:y * img.bytes_per_line + x * step + 3]))
            for y in range(0, img.height, 4) for x in range(0, img.width, 4)}
    x11.XFree(img.data)
    x11.XFree(image)
    return seen


def top_windows_named(title):
    """Mapped top-level windows of the display with this title."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    ids = [line.split()[0] for line in out.splitlines() if f'"{title}"' in line]
    mapped = 0
    for wid in ids:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "IsViewable" in info:
            mapped += 1
    return mapped


# -- cases -----------------------------------------------------------------------------------

@case
def restart_lands_on_start_page(ctx):
    app = launch(ctx.app)
    # A first start: the sign-in page.
    app.wait_path("/login", HANG)
    app.point_at_cloud()
    user = ctx.cloud.new_user()
    app.sign_in(user)
    app.wait_path("/dashboard", HANG)
    app.wait_storage_written()

    # The window opens its page document by itself: a signed-in user lands on the dashboard.
    relaunch(app)
    app.wait_path("/dashboard", HANG)
    wait_for(lambda: app.run("return !!document.querySelector('.mt5-tag')"), HANG, "the layout")
    check(NOT_FOUND not in app.text() and "404" not in app.text(), f"404 after a restart: {app.text()[:300]}")
    app.wait_picture("restart-dashboard-dark")

    # Signed out, the next start is the sign-in page again.
    app.click_text("退出登录", "button")
    app.wait_path("/login")
    app.wait_storage_written()
    relaunch(app)
    app.wait_path("/login", HANG)

    # The 404 page of an unknown address speaks the page language.
    app.sign_in(user)
    app.wait_path("/dashboard", HANG)
    for lang, theme, text in (("en", "dark", "Sorry, the page you visited does not exist."),
                              ("en", "light", "Sorry, the page you visited does not exist."),
                              ("zh", "light", NOT_FOUND)):
        app.run("localStorage.setItem(arguments[0], arguments[1])", LANG_KEY, lang)
        store_field(app, theme=theme)
        open_page(app, "no/such/path", ".not-found")
        app.wait_text(text)
        app.wait_picture(f"not-found-{lang}-{theme}")


@case
def terminal_tag_follows_saved_folder(ctx):
    app, _ = ctx.open_signed_in()
    folder = terminal_folder(ctx)
    wait_for(lambda: header_tag(app) == "MT5 未连接", HANG, f"the header tag before any folder ({header_tag(app)})")

    # Saved without pressing "Check connection": the tag follows the saved folder.
    open_page(app, "settings", "[data-testid=settings-page]")
    app.type_into("[data-testid=mt5-path]", folder)
    click(app, "[data-testid=save-settings]")
    wait_toast(app, "设置已保存")
    wait_for(lambda: header_tag(app) == "MT5 已连接", HANG, "the header tag connected after saving")
    app.wait_storage_written()

    # After a restart the saved folder is checked at once.
    app.restart("dashboard")
    wait_for(lambda: header_tag(app) == "MT5 已连接", HANG, f"the header tag after a restart ({header_tag(app)})")
    app.wait_picture("terminal-tag-connected")

    # The terminal gone while the program was closed: the tag says so from the start.
    app.stop()
    shutil.rmtree(folder)
    app.start("settings")
    wait_for(lambda: header_tag(app) == "MT5 未连接", HANG, f"the header tag without the terminal ({header_tag(app)})")
    wait_for(lambda: app.run("const t = document.querySelector('[data-testid=connection-tag]');"
                             "return t ? t.innerText : null") == "未连接", 30, "the settings tag")


def process_age(pid):
    """Seconds since `pid` started (None once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            started = int(f.read().rpartition(")")[2].split()[19]) / os.sysconf("SC_CLK_TCK")
        with open("/proc/uptime") as f:
            return float(f.read().split()[0]) - started
    except (OSError, IndexError, ValueError):
        return None


def thread_names(pid):
    names = set()
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.add(f.read().strip())
    except OSError:
        pass
    return names


def settled_web_process(app, known):
    """A page process of the program not in `known` that has run for a few seconds: one killed
    while it still starts takes WebKit's own process down with it (an abort in WebKit)."""
    def ready():
        fresh = web_processes(app) - known
        return {pid for pid in fresh if (process_age(pid) or 0) >= 5}
    return wait_for(ready, HANG, "a new page process")


@case
def page_process_end_reloads(ctx):
    app = ctx.open_signed_out()
    app.wait_path("/login")
    wait_for(lambda: page_is_back(app, "/login"), HANG, "the sign-in page")
    first = settled_web_process(app, set())
    check(len(first) == 1, f"page processes: {first}")
    # The ends seen came from WebKit's painting on GL in Mesa's software rasterizer (a fault in
    # swrast_dri.so on a "SkiaGPUWorker" thread): without a GPU the page is painted by the CPU.
    if not any(name.startswith("renderD") for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else [])):
        threads = thread_names(next(iter(first)))
        check(threads and "SkiaGPUWorker" not in threads, f"the page process paints on GL without a GPU: {threads}")
    # The page hides itself first, so only a page loaded anew draws the sign-in card again.
    app.run("document.getElementById('root').style.display = 'none'")
    wait_for(lambda: screen_colours() <= 4, HANG, "the emptied page on the screen")
    # WebDriver ends its session with the page process: from here on the window is read from
    # the X screen and the program's log.
    os.kill(next(iter(first)), signal.SIGKILL)
    wait_for(lambda: "the page process crashed; loading the page again" in app.driver_log(), HANG, "the log line")
    wait_for(lambda: screen_colours() > 20, 120, "the sign-in page loaded again and drawn")

    # More ends in a row: at the latest the third within the minute is told in a dialog instead
    # of a reload loop, and the page is not loaded again.
    check(top_windows_named("Quorvex") == 1, "a second window before the repeated ends")
    seen = set(first)
    for _ in range(3):
        current = settled_web_process(app, seen)
        seen |= current
        for pid in current:
            os.kill(pid, signal.SIGKILL)
        # Each end is logged once it is handled; the one that is told ends the round.
        wait_for(lambda: app.driver_log().count("the page process crashed") >= len(seen), HANG, "the log line of the end")
        if "not loading it again" in app.driver_log():
            break
    wait_for(lambda: top_windows_named("Quorvex") == 2, HANG, "the dialog about the repeated ends")
    check("not loading it again" in app.driver_log(), "no log line of the repeated ends")


@case
def sign_in_glow_compositor_only(ctx):
    app = ctx.open_signed_out()
    app.wait_path("/login")
    wait_for(lambda: app.run("return !!document.querySelector('.auth-card.tech-glow')"), HANG, "the sign-in card")
    found = app.run("""
      const card = document.querySelector('.auth-card.tech-glow');
      const own = getComputedStyle(card);
      const glow = getComputedStyle(card, '::before');
      const animations = document.getAnimations().map((a) => ({
        name: a.animationName || '',
        pseudo: a.effect && a.effect.pseudoElement || '',
        onCard: !!(a.effect && a.effect.target === card),
        iterations: a.effect ? String(a.effect.getTiming().iterations) : '',
        properties: a.effect ? [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))]
          .filter((p) => !['offset', 'easing', 'composite', 'computedOffset'].includes(p)) : [],
      }));
      const reduced = [];
      for (const sheet of document.styleSheets) {
        let rules = [];
        try { rules = Array.from(sheet.cssRules); } catch (e) { continue; }
        for (const rule of rules) {
          if (rule.media && /prefers-reduced-motion:\\s*reduce/.test(rule.media.mediaText)) {
            for (const inner of rule.cssRules) {
              if (inner.selectorText && inner.selectorText.includes('.tech-glow')) {
                reduced.push([inner.selectorText, inner.style.animationName || inner.style.animation]);
              }
            }
          }
        }
      }
      return {ownAnimation: own.animationName, glowAnimation: glow.animationName, animations, reduced};
    """)
    check(found["ownAnimation"] == "none", f"the card itself is animated (repainted per frame): {found}")
    check(found["glowAnimation"] not in ("", "none"), f"no glow pulse: {found}")
    for a in found["animations"]:
        check(set(a["properties"]) <= {"opacity", "transform"}, f"an animation that repaints: {a}")
        check(a["iterations"] not in ("Infinity", "inf"), f"an endless animation on the idle page: {a}")
    check(any(a["onCard"] and a["pseudo"] == "::before" for a in found["animations"]), f"no glow layer: {found}")
    check(any(v == "none" for _, v in found["reduced"]), f"no rule for reduced motion: {found['reduced']}")

    # Hidden, the pulse waits.
    paused = app.run("""
      Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => 'hidden'});
      document.dispatchEvent(new Event('visibilitychange'));
      return getComputedStyle(document.querySelector('.auth-card.tech-glow'), '::before').animationPlayState;
    """)
    check(paused == "paused", f"the pulse runs on while hidden: {paused}")
    app.run("""
      Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => 'visible'});
      document.dispatchEvent(new Event('visibilitychange'));
    """)
    for lang in ("zh", "en"):
        for theme in ("dark", "light"):
            app.run("localStorage.setItem(arguments[0], arguments[1])", LANG_KEY, lang)
            store_field(app, theme=theme)
            open_page(app, "login", ".auth-card")
            app.run(harness.END_GLOW)
            app.wait_picture(f"sign-in-{lang}-{theme}")


def first_frames(ctx, data, backdrop):
    """Starts the program on its own (no WebDriver) with the data folder `data` and reads a patch
    of the window's background from the screen until the page has painted; returns the flat
    colours the window showed before that (the X server's own backdrop left out)."""
    # The window of an earlier start must be gone, or its colours would count as the backdrop.
    wait_for(lambda: screen_colour_set(40, 120, 64, 64) == backdrop, HANG, "the screen without a window")
    env = ctx.app.env()
    env["XDG_DATA_HOME"] = data
    log = open(os.path.join(ctx.dir, "first-frames.log"), "wb")
    proc = subprocess.Popen([ctx.app.program], env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    flats = []
    try:
        def painted():
            check(proc.poll() is None, "the program ended")
            patch = screen_colour_set(40, 120, 64, 64)
            if len(patch) == 1 and patch != backdrop and (not flats or flats[-1] != next(iter(patch))):
                flats.append(next(iter(patch)))
            # The sign-in card stands in the middle of the window: a small region is read quickly.
            return len(screen_colour_set(440, 250, 400, 300)) > 20
        wait_for(painted, 120, "the sign-in page painted", interval=0.02)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        log.close()
    # A new X window is black until its first draw (no compositor here): not a frame of the program.
    while flats and flats[0] == b"\x00\x00\x00":
        flats.pop(0)
    return flats


DARK, WHITE, GREY = b"\x05\x05\x08", b"\xff\xff\xff", b"\xf6\xf5\xf4"


@case
def first_frame_in_stored_theme(ctx):
    data = os.path.join(ctx.dir, "data")
    backdrop = screen_colour_set(40, 120, 64, 64)
    # A first start: the pages' default theme, dark, from the first frame.
    flats = first_frames(ctx, data, backdrop)
    # What the window shows first is its own background, in the remembered theme (dark when none
    # is remembered), never the toolkit's light grey.
    check(flats, "the window was never seen before the page painted")
    check(flats[0] == DARK, f"the first frame before the dark page: {[c.hex() for c in flats]}")
    check(GREY not in flats, f"grey frames before the dark page: {[c.hex() for c in flats]}")
    check(WHITE not in flats, f"white frames before the dark page: {[c.hex() for c in flats]}")

    # The pages choose light (their stored theme, which they hand to the window at every start):
    # the next start is light from its first frame (no grey, no dark). The window's theme alone
    # would not do: the page would then paint its own stored dark theme over it.
    app = ctx.app.start("login")
    app.run("const v = JSON.parse(localStorage.getItem('quorvex-store') || '{\"state\":{},\"version\":0}');"
            "v.state.theme = 'light'; localStorage.setItem('quorvex-store', JSON.stringify(v));")
    app.run("location.reload()")
    wait_for(lambda: app.run("return document.documentElement.getAttribute('data-theme')") == "light", 120,
             "the page's stored light theme")
    remembered = os.path.join(data, "quorvex", "window-theme")
    wait_for(lambda: os.path.exists(remembered) and open(remembered).read().strip() == "light", 120,
             "the window's remembered light theme")
    app.wait_storage_written(timeout=120)
    app.stop()
    flats = first_frames(ctx, data, backdrop)
    check(flats, "the window was never seen before the page painted")
    check(flats[0] == WHITE, f"the first frame before the light page: {[c.hex() for c in flats]}")
    check(GREY not in flats and DARK not in flats, f"grey or dark frames before the light page: {[c.hex() for c in flats]}")


def make_context(args):
    ctx = Context(args.program, args.cloud, args.screenshots)
    ctx.terminal = args.terminal
    return ctx


if __name__ == "__main__":
    sys.exit(harness.main(CASES, make_context, terminal=True))
