#!/usr/bin/env python3
"""The global shortcuts of the real application: keys pressed through XTest
(xdotool) while another window has the focus. The abort shortcut reaches
the page as "global:abort-cua"; Escape, registered by the page, reaches it
as "global:cua-turn-escape" and as its own press and release; a key held
down counts once. When another program holds the abort shortcut, start-up
says so and goes on."""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect, wait_until  # noqa: E402

READY_PHASES = ("renderer.ready", "react.first_frame", "react.commit_scheduled")
HOLD_SECONDS = 1.5

LISTEN = """
const done = arguments[arguments.length - 1];
const bridge = window.__ORVEX_BRIDGE__;
window.__seen = [];
Promise.all([
  bridge.listen('global:abort-cua', m => __seen.push(['global:abort-cua', m.payload])),
  bridge.listen('global:cua-turn-escape', m => __seen.push(['global:cua-turn-escape', m.payload])),
  bridge.globalShortcut.register('Escape', p => __seen.push(['Escape', p.state])),
]).then(() => done(true), error => done(String(error && error.message || error)));
"""


def log_entries(home, event):
    found = []
    logs = os.path.join(home, ".orvex-enterprise", "logs")
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), encoding="utf-8") as log:
            for line in log:
                entry = json.loads(line)
                if entry.get("event") == event:
                    found.append(entry)
    return found


class KeyHolder:
    """Another program holding a key combination on the root window, the
    way a desktop's own shortcut would."""

    CONTROL, SHIFT, GRAB_MODE_ASYNC = 4, 1, 1

    def __init__(self, display, keysym, modifiers):
        x11 = self._x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XStringToKeysym.restype = ctypes.c_ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                                 ctypes.c_int, ctypes.c_int]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._display = x11.XOpenDisplay(display.encode())
        if not self._display:
            raise RuntimeError(f"cannot open display {display}")
        code = x11.XKeysymToKeycode(self._display, x11.XStringToKeysym(keysym.encode()))
        x11.XGrabKey(self._display, code, modifiers, x11.XDefaultRootWindow(self._display), 0,
                     self.GRAB_MODE_ASYNC, self.GRAB_MODE_ASYNC)
        x11.XSync(self._display, 0)

    def close(self):
        self._x11.XCloseDisplay(self._display)


def xdotool(display, *args):
    subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), check=True, timeout=20)


def hold(display, keys):
    xdotool(display, "keydown", keys)
    time.sleep(HOLD_SECONDS)
    xdotool(display, "keyup", keys)


class OtherWindow:
    """A window of another program that takes the keyboard focus."""

    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)
        self.process = subprocess.Popen(["xev", "-geometry", "300x200+1200+50", "-name", "other-program"],
                                        env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = wait_until(self._find, 10, "the other window never appeared")

    def _find(self):
        found = subprocess.run(["xdotool", "search", "--name", "^other-program$"], env=self.env,
                               capture_output=True, text=True, timeout=10)
        return found.stdout.split()[0] if found.stdout.split() else None

    def focus(self):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], env=self.env, check=True, timeout=10)
        focused = subprocess.run(["xdotool", "getwindowfocus"], env=self.env, capture_output=True, text=True,
                                 timeout=10).stdout.strip()
        expect(focused == self.window, f"focus is on {focused}, not {self.window}")

    def close(self):
        self.process.terminate()
        self.process.wait(10)


def run_with_the_shortcut(checks, exe, artifacts):
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    session = harness.Session(exe)
    display = session.xvfb.display
    other = None
    try:
        def seen():
            return session.execute("return window.__seen")

        def expect_seen(expected, what):
            wait_until(lambda: len(seen()) >= len(expected), 10, f"{what}: the page saw {seen()}")
            time.sleep(0.5)  # anything more that would still arrive
            expect(seen() == expected, f"{what}: the page saw {seen()}")

        def registered_at_start():
            session.wait_for("return !!document.getElementById('root')", timeout=30)
            entries = log_entries(session.home, "shortcut.registered")
            expect([(e["level"], e["message"]) for e in entries] == [("info", "Registered Cmd/Ctrl+Shift+2 abort shortcut")],
                   entries)
            expect(session.execute_async(LISTEN) is True, "the page could not listen")

        def focus_elsewhere():
            nonlocal other
            other = OtherWindow(display)
            other.focus()
            session.wait_for("return !document.hasFocus()", timeout=10)

        def abort_reaches_the_page():
            xdotool(display, "key", "ctrl+shift+2")
            expect_seen([["global:abort-cua", {}]], "one press")
            wait_until(lambda: "Global shortcut pressed: Control+Shift+Digit2\n" in session.driver_output(), 10,
                       "no stderr line")
            entries = log_entries(session.home, "shortcut.pressed")
            expect([e["message"] for e in entries] == ["Global shortcut pressed: Control+Shift+Digit2"], entries)
            expect(not session.execute("return document.hasFocus()"), "the main window took the focus")

        def a_held_key_counts_once():
            hold(display, "ctrl+shift+2")
            expect_seen([["global:abort-cua", {}]] * 2, "held")
            expect(len(log_entries(session.home, "shortcut.pressed")) == 2, log_entries(session.home, "shortcut.pressed"))

        def escape_reaches_the_page():
            session.execute("window.__seen = []")
            xdotool(display, "key", "Escape")
            expect_seen([["global:cua-turn-escape", {}], ["Escape", "Pressed"], ["Escape", "Released"]], "Escape")
            session.execute("window.__seen = []")
            hold(display, "Escape")
            expect_seen([["global:cua-turn-escape", {}], ["Escape", "Pressed"], ["Escape", "Released"]], "Escape held")
            # Escape is not a shortcut of its own for the log.
            expect(len(log_entries(session.home, "shortcut.pressed")) == 2, "Escape was logged as pressed")

        def other_keys_pass_by():
            session.execute("window.__seen = []")
            xdotool(display, "key", "ctrl+shift+3", "ctrl+2", "shift+Escape", "2")
            time.sleep(1)
            expect(seen() == [], f"the page saw {seen()}")

        def screenshot():
            session.screen_shot(os.path.join(artifacts, "shortcuts.png"))

        checks.run("the abort shortcut is registered at start-up", registered_at_start)
        checks.run("another program's window takes the focus", focus_elsewhere)
        checks.run("Ctrl+Shift+2 reaches the page as global:abort-cua without the focus", abort_reaches_the_page)
        checks.run("Ctrl+Shift+2 held down counts once", a_held_key_counts_once)
        checks.run("Escape reaches the page, its press and release told apart, once when held", escape_reaches_the_page)
        checks.run("other key combinations reach nothing", other_keys_pass_by)
        checks.run("a screenshot of the screen", screenshot)
    finally:
        if other:
            other.close()
        session.close()
        session.remove_work_dir()


def run_with_the_shortcut_taken(checks, exe):
    work = tempfile.mkdtemp(prefix="orvex-shortcut-taken-")
    xvfb = harness.Xvfb()
    holder = KeyHolder(xvfb.display, "2", KeyHolder.CONTROL | KeyHolder.SHIFT)
    home = os.path.join(work, "home")
    runtime_dir = os.path.join(work, "runtime")
    os.makedirs(home)
    os.makedirs(runtime_dir, mode=0o700)
    env = {key: value for key, value in os.environ.items() if not key.startswith("ORVEX_")}
    env.update(DISPLAY=xvfb.display, HOME=home, XDG_RUNTIME_DIR=runtime_dir, ORVEX_DISABLE_GATEWAY_RUNTIME="1")
    env.pop("WAYLAND_DISPLAY", None)
    stderr_path = os.path.join(work, "stderr.txt")
    with open(stderr_path, "wb") as stderr:
        app = subprocess.Popen(["dbus-run-session", "--", exe], env=env, stdout=subprocess.DEVNULL, stderr=stderr,
                               start_new_session=True)
    try:
        def start_up_reports_and_goes_on():
            failed = wait_until(lambda: log_entries(home, "shortcut.register_failed"), 30, "no register_failed entry")
            message = 'Failed to register Cmd/Ctrl+Shift+2: shortcut "CommandOrControl+Shift+2" is taken by another application'
            expect([(e["level"], e["message"]) for e in failed] == [("warn", message)], failed)
            with open(stderr_path, encoding="utf-8", errors="replace") as err:
                output = err.read()
            expect(re.search(r"^Failed to register global shortcut Cmd\+Shift\+2: .*taken by another application$",
                             output, re.M), output[-1000:])
            wait_until(lambda: [e for e in log_entries(home, "webview.renderer_startup")
                                if e["message"].split(" ", 1)[0].removeprefix("phase=") in READY_PHASES],
                       30, "the page never became ready")
            expect(app.poll() is None, f"the application ended with {app.returncode}")
            expect(not log_entries(home, "shortcut.registered"), "registered although taken")

        def the_keys_stay_with_the_other_program():
            xdotool(xvfb.display, "key", "ctrl+shift+2")
            time.sleep(1)
            expect(not log_entries(home, "shortcut.pressed"), "the application saw the other program's keys")
            expect(app.poll() is None, f"the application ended with {app.returncode}")

        checks.run("a shortcut held by another program: logged, reported, start-up goes on",
                   start_up_reports_and_goes_on)
        checks.run("the held shortcut's keys stay with the other program", the_keys_stay_with_the_other_program)
    finally:
        if app.poll() is None:
            os.killpg(app.pid, 15)
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(app.pid, 9)
                app.wait()
        holder.close()
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    checks = harness.Checks()
    exe = os.path.abspath(options.exe)
    run_with_the_shortcut(checks, exe, options.artifacts)
    run_with_the_shortcut_taken(checks, exe)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
