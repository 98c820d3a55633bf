#!/usr/bin/env python3
"""The running application as a user meets it, without a driver: started
with the stand-in Gateway on its own Xvfb and session bus, its main window
closed and brought back through the tray's menu and by starting it again,
the abort shortcut pressed, and the tray's Quit. The tray is reached over
the session bus the way a tray host reaches it (its exported menu); the log
file is the oracle."""

import glob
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
from harness import alive, expect, wait_until  # noqa: E402
import xwindows  # noqa: E402

STANDIN = harness.STANDIN
READY_PHASES = ("renderer.ready", "react.first_frame", "react.commit_scheduled")
ITEM_ROOT = "/org/ayatana/NotificationItem"


class SessionBus:
    def __init__(self):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()

    def gdbus(self, *args):
        run = subprocess.run(["gdbus", *args], env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address),
                             capture_output=True, text=True, timeout=20)
        if run.returncode != 0:
            raise RuntimeError(f"gdbus {' '.join(args)}: {run.stderr.strip()}")
        return run.stdout

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Tray:
    """The application's status notifier item as a tray host sees it."""

    def __init__(self, bus, pid):
        self.bus = bus
        self.name, item = wait_until(lambda: self._find(pid), 20, "no tray item is exported")
        self.menu = item + "/Menu"

    def _find(self, pid):
        """The connection of the process that exports the item, and its path."""
        names = re.findall(r"'(:[0-9.]+)'", self.bus.gdbus("call", "--session", "--dest", "org.freedesktop.DBus",
                                                          "--object-path", "/org/freedesktop/DBus",
                                                          "--method", "org.freedesktop.DBus.ListNames"))
        for name in names:
            try:
                owner = self.bus.gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                       "/org/freedesktop/DBus", "--method",
                                       "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
                if f"uint32 {pid}," not in owner:
                    continue
                nodes = self.bus.gdbus("introspect", "--session", "--dest", name, "--object-path", ITEM_ROOT)
            except RuntimeError:
                continue
            found = [node for node in re.findall(r"^\s*node (\S+) \{", nodes, re.M) if not node.startswith("/")]
            if found:
                return name, f"{ITEM_ROOT}/{found[0]}"
        return None

    def items(self):
        """Label -> id of the menu's items, in order."""
        layout = self.bus.gdbus("call", "--session", "--dest", self.name, "--object-path", self.menu, "--method",
                                "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
        return {label: int(number) for number, label in re.findall(r"<\((\d+), \{'label': <'([^']*)'>", layout)}

    def labels(self):
        return list(self.items())

    def click(self, label):
        number = self.items()[label]
        self.bus.gdbus("call", "--session", "--dest", self.name, "--object-path", self.menu, "--method",
                       "com.canonical.dbusmenu.Event", "--", str(number), "clicked", "<0>", "0")


class App:
    def __init__(self, exe, work, display, bus, **extra_env):
        self.home = os.path.join(work, "home")
        runtime_dir = os.path.join(work, "runtime")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
        self.env = {key: value for key, value in os.environ.items() if not key.startswith("ORVEX_")}
        self.env.update(DISPLAY=display, HOME=self.home, XDG_RUNTIME_DIR=runtime_dir,
                        DBUS_SESSION_BUS_ADDRESS=bus.address, ORVEX_GATEWAY_STDIO_PATH=STANDIN, **extra_env)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.exe = exe
        self.stderr_path = os.path.join(work, "stderr.txt")
        self.stderr_file = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([exe], env=self.env, stdout=subprocess.DEVNULL, stderr=self.stderr_file)

    def stderr(self):
        self.stderr_file.flush()
        with open(self.stderr_path, "rb") as err:
            return err.read().decode(errors="replace")

    def entries(self, event=None):
        found = []
        for path in sorted(glob.glob(os.path.join(self.home, ".orvex-enterprise", "logs", "*.log"))):
            with open(path, encoding="utf-8") as log:
                for line in log:
                    entry = json.loads(line)
                    if event is None or entry.get("event") == event:
                        found.append(entry)
        return found

    def wait_entry(self, event, matches=lambda entry: True, timeout=20):
        return wait_until(lambda: next((e for e in self.entries(event) if matches(e)), None), timeout,
                          f"no log entry {event}")

    def gateway_pid(self):
        """The stand-in Gateway this process started, if it runs."""
        return harness.standin_child({self.process.pid})

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr_file.close()


def main():
    options = harness.parse_options()
    exe = os.path.abspath(options.exe)
    os.makedirs(options.artifacts, exist_ok=True)
    checks = harness.Checks()
    work = tempfile.mkdtemp(prefix="orvex-run-events-")
    xvfb = harness.Xvfb()
    bus = SessionBus()
    x = xwindows.Display(xvfb.display)
    try:
        run_with_gateway(checks, exe, os.path.join(work, "gateway"), xvfb, bus, x, options.artifacts)
        run_withholding_ready(checks, exe, os.path.join(work, "unready"), xvfb, bus, x)
    finally:
        x.close()
        bus.stop()
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run_with_gateway(checks, exe, work, xvfb, bus, x, artifacts):
    app = App(exe, work, xvfb.display, bus)
    state = {}
    try:
        def start_up_is_logged():
            finished = app.wait_entry("webview.page_load", lambda e: e["message"].startswith("window=main url=orvex://")
                                      and e["message"].endswith(" event=Finished"))
            state["finished_at"] = time.time()
            started = app.entries("webview.page_load")[0]["message"]
            expect(started == finished["message"].replace("event=Finished", "event=Started"), started)
            nonce = re.search(r"^\[desktop-webview\] embedded frontend build nonce=(\S+)$", app.stderr(), re.M)
            expect(nonce, app.stderr())
            expect(app.entries("webview.frontend_build_nonce")[0]["message"] == f"Embedded frontend build nonce={nonce[1]}",
                   "nonce entry")
            app.wait_entry("webview.renderer_startup",
                           lambda e: e["message"].split(" ", 1)[0].removeprefix("phase=") in READY_PHASES)
            expect(app.entries("shortcut.registered"), "the abort shortcut is not registered")
            state["window"] = wait_until(lambda: (x.windows_of(app.process.pid) or [None])[0], 10, "no main window")

        def gateway_runs():
            state["gateway"] = wait_until(app.gateway_pid, 30, "the stand-in Gateway never started")

        def screenshot():
            subprocess.run(["import", "-window", "root", os.path.join(artifacts, "run-events.png")],
                           env=dict(os.environ, DISPLAY=xvfb.display), check=True, timeout=30)

        def tray_shows_its_menu():
            tray = state["tray"] = Tray(bus, app.process.pid)
            expect(tray.labels() == ["Hide Orvex", "Quit"], tray.labels())

        def closing_hides_the_window():
            x.request_close(state["window"])
            wait_until(lambda: not x.is_shown(state["window"]), 10, "the window is still shown")
            time.sleep(0.5)
            expect(app.process.poll() is None, f"the application ended with {app.process.returncode}")
            expect(state["tray"].labels() == ["Show Orvex", "Quit"], state["tray"].labels())

        def tray_item_brings_it_back():
            state["tray"].click("Show Orvex")
            wait_until(lambda: x.is_shown(state["window"]), 10, "the window stays hidden")
            expect(state["tray"].labels() == ["Hide Orvex", "Quit"], state["tray"].labels())

        def starting_again_brings_it_back():
            # Twice: the second start's request must leave before it exits.
            for _ in range(2):
                x.request_close(state["window"])
                wait_until(lambda: not x.is_shown(state["window"]), 10, "the window is still shown")
                second = subprocess.run([exe], env=app.env, capture_output=True, timeout=60)
                expect(second.returncode == 0, f"the second start ended with {second.returncode}")
                wait_until(lambda: x.is_shown(state["window"]), 10, "the window stays hidden")
            expect(app.process.poll() is None, "the first instance ended")

        def a_start_that_cannot_reach_the_first_ends():
            # Another session bus: the first instance cannot be asked to show
            # itself, and the data directory is already in use.
            other = SessionBus()
            try:
                second = subprocess.Popen([exe], env=dict(app.env, DBUS_SESSION_BUS_ADDRESS=other.address),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    _, err = second.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    second.kill()
                    second.wait()
                    raise AssertionError("a second instance ran on the same data directory")
                data_dir = os.path.join(app.home, ".orvex-enterprise")
                expect(second.returncode != 0 and f"is using {data_dir};" in err.decode(),
                       f"status {second.returncode}: {err.decode()[-300:]}")
            finally:
                other.stop()
            expect(app.process.poll() is None, "the first instance ended")
            expect(x.is_shown(state["window"]), "the first window is gone")

        def abort_shortcut_is_pressed():
            x.press_keys("Control_L", "Shift_L", "2")
            wait_until(lambda: "Global shortcut pressed: Control+Shift+Digit2\n" in app.stderr(), 10, app.stderr())
            app.wait_entry("shortcut.pressed", lambda e: e["message"] == "Global shortcut pressed: Control+Shift+Digit2")

        def no_readiness_timeout():
            time.sleep(max(0.0, state["finished_at"] + 8 - time.time()))
            expect(not app.entries("webview.renderer_ready_timeout"), "the watchdog fired for a page that was ready")

        def quit_ends_and_stops_the_gateway():
            gateway = state["gateway"]
            state["tray"].click("Quit")
            status = app.process.wait(20)
            expect(status == 0, f"status {status}")
            line = f"App exiting — killing Gateway runtime PID {gateway}\nSent SIGTERM to PID {gateway}\n"
            expect(line in app.stderr(), app.stderr()[-500:])
            app.wait_entry("app.exit.kill_gateway_runtime",
                           lambda e: e["message"] == f"App exiting — killing Gateway runtime PID {gateway}")
            wait_until(lambda: not alive(gateway), 10, f"the Gateway {gateway} still runs")

        checks.run("the start-up is logged: page loads, nonce, ready phase, abort shortcut", start_up_is_logged)
        checks.run("the stand-in Gateway is started", gateway_runs)
        checks.run("the tray exports its menu", tray_shows_its_menu)
        checks.run("closing the main window hides it and the application goes on", closing_hides_the_window)
        checks.run("the tray's show item brings the window back", tray_item_brings_it_back)
        checks.run("starting the application again brings the window back", starting_again_brings_it_back)
        checks.run("a start that cannot reach the first instance ends", a_start_that_cannot_reach_the_first_ends)
        checks.run("the abort shortcut is seen while the application runs", abort_shortcut_is_pressed)
        checks.run("no readiness time-out for a page that reported ready", no_readiness_timeout)
        checks.run("a screenshot of the running application", screenshot)
        checks.run("the tray's Quit ends the application and stops the Gateway", quit_ends_and_stops_the_gateway)
    finally:
        app.stop()


def run_withholding_ready(checks, exe, work, xvfb, bus, x):
    app = App(exe, work, xvfb.display, bus, ORVEX_TEST_WITHHOLD_RENDERER_READY="1", ORVEX_DISABLE_GATEWAY_RUNTIME="1")
    try:
        def watchdog_logs_and_probes():
            timeout = app.wait_entry("webview.renderer_ready_timeout", timeout=30)
            expect(timeout["level"] == "error", timeout)
            expect(timeout["message"] == "window=main url=orvex://localhost/index.html", timeout["message"])
            probe = app.wait_entry("webview.renderer_startup",
                                   lambda e: e["message"].startswith("phase=renderer.native_timeout_direct_probe "))
            payload = json.loads(probe["message"].split(" payload=", 1)[1])
            expect(payload["initMarker"] == "renderer-startup-diagnostic-v1", payload)
            expect(payload["hasPageBridge"] is True and payload["hasInvoke"] is True, payload)
            expect(payload["rootPresent"] is True and payload["scriptCount"] >= 1, payload)
            window = wait_until(lambda: (x.windows_of(app.process.pid) or [None])[0], 10, "no main window")
            title = wait_until(lambda: re.fullmatch(r"Orvex \[diag scripts=\d+ init=yes\]", x.title(window) or ""),
                               10, f"title is {x.title(window)!r}")
            expect(title, title)
            phases = [e["message"].split(" ", 1)[0].removeprefix("phase=") for e in app.entries("webview.renderer_startup")]
            expect(not set(phases) & set(READY_PHASES), phases)
            expect(len(app.entries("webview.renderer_ready_timeout")) == 1, "more than one time-out")

        def quit_without_a_gateway():
            Tray(bus, app.process.pid).click("Quit")
            expect(app.process.wait(20) == 0, f"status {app.process.returncode}")
            expect("App exiting" not in app.stderr(), app.stderr()[-300:])

        checks.run("a page that never reports ready: the watchdog logs, probes and marks the title", watchdog_logs_and_probes)
        checks.run("Quit without a Gateway ends the application", quit_without_a_gateway)
    finally:
        app.stop()


if __name__ == "__main__":
    sys.exit(main())
