"""Drives the real application window: its own Xvfb on a free display, a
temporary HOME, WebKitWebDriver inside dbus-run-session, and the W3C
WebDriver protocol over HTTP with a time-out on every call."""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HTTP_TIMEOUT = 30
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STANDIN = os.path.join(ROOT, "tools", "standin-gateway", "bin", "standin-gateway.js")
FAKE_SERVICES = os.path.join(ROOT, "tools", "fake-services", "bin", "fake-services.js")


# Calls a page command as the page does: {ok, value}, the value of a
# rejection as it came (an asynchronous script; arguments name and args).
CALL = """
const [name, args] = arguments;
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.invoke(name, args).then(
  value => done({ok: true, value}),
  error => done({ok: false, value: error instanceof Error ? 'Error: ' + error.message : error}));
"""

# A script that reloads the page marks the document first: until the reload
# starts, the old document still answers, rendered.
RELOAD = "window.__beforeReload = true; location.reload();"
# True once the page has rendered, and not the document a reload replaces.
PAGE_RENDERED = "return window.__ORVEX_BOOTSTRAP_RENDERED__ === true && !window.__beforeReload"

# Resolves true once the Gateway is ready (an asynchronous script).
GATEWAY_READY = """
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.invoke('get_gateway_diagnostics', {})
  .then(value => done(String(value && value.status).trim().toLowerCase() === 'ready'), () => done(false));
"""

# The page in English; true when it had to reload for it.
ENGLISH = """
const stored = JSON.parse(localStorage.getItem('orvex-ui') || '{}');
if (stored.language === 'en') return false;
localStorage.setItem('orvex-ui', JSON.stringify({...stored, language: 'en'}));
""" + RELOAD + """
return true;
"""

# Sets an input's value as typing would, so the page's own handlers see it.
TYPE_INTO = """
const field = document.querySelector(arguments[0]);
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
setter.call(field, arguments[1]);
field.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""

SET_STORAGE = """
const [pairs] = arguments;
for (const [key, value] of Object.entries(pairs)) localStorage.setItem(key, value);
return true;
"""


def parse_options():
    """What every end-to-end test is given: the executable and where artefacts go."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--artifacts", required=True)
    return parser.parse_args()


def expect(condition, message):
    """Fails the running check with `message` unless `condition` holds."""
    if not condition:
        raise AssertionError(message)


def wait_until(check, timeout, what, interval=0.05):
    """The first truthy value of check(); TimeoutError(what) after `timeout` seconds."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.time() > deadline:
            raise TimeoutError(what)
        time.sleep(interval)


def alive(pid):
    """Whether process `pid` runs (a zombie, reaped or not, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def standin_child(parents):
    """The pid of a running stand-in Gateway whose parent is one of `parents`, else None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read()
        except (OSError, IndexError, ValueError):
            continue
        if parent in parents and STANDIN.encode() in command:
            return int(entry)
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Xvfb:
    """Xvfb on a display it chooses itself (-displayfd), so parallel runs
    never race for a number."""

    def __init__(self, screen="1600x1000x24"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class WebDriverError(RuntimeError):
    pass


class Session:
    """One WebDriver session with the application as its browser."""

    def __init__(self, exe, args=("--automation",), work_dir=None, session_bus=None, screen="1600x1000x24",
                 on_display=None):
        """`session_bus`: the address of a bus to run on (one the test's own
        peers are on) instead of a private one. `on_display(display)` runs
        once the X server is up, before the application starts."""
        self.work_dir = work_dir or tempfile.mkdtemp(prefix="orvex-e2e-")
        self.home = os.path.join(self.work_dir, "home")
        os.makedirs(self.home, exist_ok=True)
        runtime_dir = os.path.join(self.work_dir, "runtime")
        os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
        self.xvfb = Xvfb(screen)
        if on_display:
            try:
                on_display(self.xvfb.display)
            except Exception:
                self.xvfb.stop()
                raise
        self.port = free_port()
        self.driver_log_path = os.path.join(self.work_dir, "driver.log")
        env = dict(os.environ, DISPLAY=self.xvfb.display, HOME=self.home, XDG_RUNTIME_DIR=runtime_dir)
        env.pop("WAYLAND_DISPLAY", None)
        self.driver_log = open(self.driver_log_path, "wb")
        if session_bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = session_bus
        self.driver = subprocess.Popen(
            ([] if session_bus else ["dbus-run-session", "--"]) + ["WebKitWebDriver", f"--port={self.port}"],
            env=env, stdout=self.driver_log, stderr=subprocess.STDOUT, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session_id = None
        try:
            self._wait_for_driver()
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": exe, "args": list(args)}}}}
            value = self._call("POST", "/session", caps)
            self.session_id = value["sessionId"]
        except Exception:
            self.close()
            raise

    def _wait_for_driver(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                self._call("GET", "/status")
                return
            except (OSError, WebDriverError):
                time.sleep(0.1)
        raise RuntimeError("WebKitWebDriver did not answer")

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=HTTP_TIMEOUT) as response:
                payload = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as error:
            payload = json.loads(error.read() or b"{}")
            value = payload.get("value", {})
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}") from None
        return payload.get("value")

    def _session(self, method, path, body=None):
        return self._call(method, f"/session/{self.session_id}{path}", body)

    def execute(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """The script's last argument is the callback that ends it."""
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)})

    def wait_for(self, script, timeout=15, args=()):
        deadline = time.time() + timeout
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.time() > deadline:
                raise TimeoutError(f"condition never held: {script}")
            time.sleep(0.1)

    def wait_for_page(self, timeout=30):
        """Waits until the page has rendered (again, after a reload)."""
        return self.wait_for(PAGE_RENDERED, timeout=timeout)

    def type_into(self, css, text):
        self.wait_present(css)
        return self.execute(TYPE_INTO, css, text)

    def wait_present(self, css, timeout=15):
        """Waits for an element: a view's script is fetched when the view is
        first opened, so what it shows comes a moment after the click."""
        return self.wait_for("return document.querySelector(arguments[0]) !== null", timeout=timeout, args=(css,))

    def show_in_english(self):
        """Switches the page to English once it has rendered, waiting out the reload."""
        self.wait_for_page()
        if self.execute(ENGLISH):
            self.wait_for_page()

    def sign_in(self, service, language, username):
        """Reloads the page in `language` against `service` and signs in with
        the password form, waiting for the signed-in user."""
        self.wait_for("return document.querySelector('#root') && document.readyState === 'complete'", timeout=30)
        self.execute(SET_STORAGE, {"orvex-ui": json.dumps({"language": language}), "orvex_auth_api_base": service})
        self.execute(RELOAD + " return true;")
        self.wait_for_page()
        self.wait_for("return !!document.querySelector('input[name=username]')", timeout=30)
        self.type_into("input[name=username]", username)
        self.type_into("input[name=password]", "right-password")
        self.execute("document.querySelector('input[name=password]').form.requestSubmit(); return true;")
        self.wait_for("return !!document.querySelector('[data-testid=signed-in-user]')", timeout=45)

    def find(self, css):
        value = self._session("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css):
        self.wait_present(css)
        self._session("POST", f"/element/{self.find(css)}/click", {})

    def text(self, css):
        return self._session("GET", f"/element/{self.find(css)}/text")

    def window_handles(self):
        """The browsing contexts the driver sees: one per window of the application's."""
        return self._session("GET", "/window/handles")

    def window_handle(self):
        return self._session("GET", "/window")

    def switch_to_window(self, handle):
        """Later calls go to that window's page."""
        self._session("POST", "/window", {"handle": handle})

    def set_window_size(self, width, height):
        """Answers the window's rectangle after the change."""
        return self._session("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        png = base64.b64decode(self._session("GET", "/screenshot"))
        with open(path, "wb") as out:
            out.write(png)
        return path

    def screen_shot(self, path):
        """The whole X screen, window decorations included."""
        subprocess.run(["import", "-window", "root", path], env=dict(os.environ, DISPLAY=self.xvfb.display),
                       check=True, timeout=30)
        return path

    def browser_pids(self):
        """Our application's processes: those in the driver's process group."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            try:
                if os.getpgid(pid) != self.driver.pid:
                    continue
                with open(f"/proc/{pid}/comm") as comm:
                    name = comm.read().strip()
            except OSError:
                continue
            if name.startswith("orvex-desktop"):
                pids.append(pid)
        return pids

    def driver_output(self):
        if not self.driver_log.closed:
            self.driver_log.flush()
        with open(self.driver_log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def engine_processes(self):
        """The application and its engine's processes that still run."""
        running = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.getpgid(int(entry)) != self.driver.pid:
                    continue
                with open(f"/proc/{entry}/stat") as stat:
                    name, fields = stat.read().split(" (", 1)[1].rsplit(") ", 1)
            except (OSError, IndexError, ValueError):
                continue
            ours = name.startswith("orvex-desktop") or (name.startswith("WebKit") and name != "WebKitWebDriver")
            if ours and fields.split()[0] != "Z":
                running.append(int(entry))
        return running

    def end_session(self):
        if self.session_id:
            try:
                self._call("DELETE", f"/session/{self.session_id}")
            finally:
                self.session_id = None

    def close(self):
        try:
            self.end_session()
        except Exception:
            pass
        # The application quits when the driver closes its window, and the
        # engine's processes write the page's storage as they end: a signal
        # to the group before they are gone loses what the page kept.
        try:
            wait_until(lambda: not self.engine_processes(), 10, "the application's processes ended", interval=0.02)
        except TimeoutError:
            pass
        if self.driver.poll() is None:
            try:
                os.killpg(self.driver.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, signal.SIGKILL)
                self.driver.wait()
        self.driver_log.close()
        self.xvfb.stop()

    def remove_work_dir(self):
        shutil.rmtree(self.work_dir, ignore_errors=True)


class Checks:
    """A named list of checks; prints one line per check and the totals."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def run(self, name, check):
        try:
            check()
            self.passed += 1
            print(f"PASS {name}", flush=True)
        except Exception as error:  # a failing check must not stop the others
            self.failed += 1
            print(f"FAIL {name}: {type(error).__name__}: {error}", flush=True)

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        return 0 if self.failed == 0 else 1


def drive_chooser(session, env, title, keys, shot=None):
    """Waits for the GTK dialog titled so, focuses it and sends `keys` (lists
    of xdotool arguments, or ["pause", seconds]); `shot` is a screen shot's
    path, taken once it has the focus."""
    def xdotool(*args):
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)

    def found():
        # A window is named before it is mapped, and a window not yet mapped
        # refuses the focus (BadMatch): keys sent then go to the window below.
        out = xdotool("search", "--onlyvisible", "--name", f"^{title}$").stdout.split()
        return out[0] if out else None
    window = wait_until(found, 20, f"a window named {title!r}", interval=0.1)

    def focused():
        if xdotool("getwindowfocus").stdout.strip() == window:
            return True
        xdotool("windowfocus", window)
        return False
    wait_until(focused, 10, f"the focus on {title!r}", interval=0.1)
    if shot:
        session.screen_shot(shot)
    for key in keys:
        if key[0] == "pause":
            time.sleep(key[1])
            continue
        xdotool(*key)
        time.sleep(0.3)


def paste_keys(env, text):
    """Keys that paste `text` into the focused field. Pasted, not typed: the
    chooser's inline completion would interleave with typed keys."""
    subprocess.run(["xclip", "-selection", "clipboard"], input=text, env=env, text=True, check=True, timeout=30)
    return [["key", "ctrl+v"]]


def standin_frames(record, name):
    """The frames the stand-in recorded whose name, or whose payload's, is `name`."""
    if not os.path.exists(record):
        return []
    found = []
    with open(record, encoding="utf-8") as lines:
        for line in lines:
            try:
                frame = json.loads(line)
            except ValueError:
                continue
            if isinstance(frame, dict) and name in (frame.get("name"), (frame.get("payload") or {}).get("name")):
                found.append(frame)
    return found


class FakeServices:
    """tools/fake-services on loopback with `routes` (written into `work` as
    its scenario) or a scenario file, recording every request; plain HTTP
    unless `tls`."""

    def __init__(self, work, routes=None, scenario=None, tls=False):
        self.record = os.path.join(work, "fake-record.jsonl")
        if routes is not None:
            scenario = os.path.join(work, "scenario.json")
            with open(scenario, "w", encoding="utf-8") as out:
                json.dump({"routes": routes}, out)
        env = dict(os.environ, FAKE_SCENARIO=scenario, FAKE_RECORD=self.record)
        if not tls:
            env["FAKE_NO_TLS"] = "1"
        self.process = subprocess.Popen(["node", FAKE_SERVICES], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.ready = json.loads(self.process.stdout.readline())

    def control(self, path, body):
        request = urllib.request.Request(self.ready["control"] + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()

    def records(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as lines:
            return [json.loads(line) for line in lines if line.strip()]

    def requests(self, method, path, prefix=False):
        """The recorded requests of `method` for `path` whatever their query,
        or for every target that starts with it."""
        return [r for r in self.records() if r["method"] == method
                and (r["target"].startswith(path) if prefix else r["target"].split("?")[0] == path)]

    def paths(self):
        """The path of every recorded request, in order."""
        return [r["target"].split("?")[0] for r in self.records()]

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
