#!/usr/bin/env python3
"""End-to-end checks of the page's platform operations in the real
application under Xvfb: what the main window is granted and what it is
refused, with the shell's texts. A window manager runs so that minimising
means something, and the GTK file chooser is answered with keys."""

import http.server
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

# A platform call settled into {ok, value} or {ok: false, error}.
CALL = """
const [name, args] = arguments;
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.platform(name, args)
  .then(value => done({ok: true, value: value === undefined ? null : value}), error => done({ok: false, error: String(error)}));
"""

# A script run as an async function body with `b` the bridge; its value ends it.
ASYNC = """
const done = arguments[arguments.length - 1];
const b = window.__ORVEX_BRIDGE__;
const settle = p => p.then(value => ({ok: true, value: value === undefined ? null : value}), error => ({ok: false, error: String(error)}));
(async () => { %s })().then(done, error => done({thrown: String(error)}));
"""

FRAME_PAGE = b"""<!DOCTYPE html><html><body><script>
const report = result => parent.postMessage(JSON.stringify(result), '*');
const handlers = window.webkit && window.webkit.messageHandlers;
const result = {bridge: typeof window.__ORVEX_BRIDGE__, handler: !!(handlers && handlers.ipc)};
const forged = {kind: 'platform', name: 'plugin:app|name', args: {}, key: 'guess', origin: 'orvex://localhost', top: true};
if (result.handler) {
  handlers.ipc.postMessage(JSON.stringify(forged))
    .then(reply => report(Object.assign(result, {reply: JSON.parse(reply)})), error => report(Object.assign(result, {reply: String(error)})));
} else {
  report(result);
}
</script></body></html>"""

# An empty frame of the page's own origin, which has no bridge of its own,
# posts a call with a guessed key.
SUBFRAME = """
const done = arguments[arguments.length - 1];
const frame = document.createElement('iframe');
document.body.appendChild(frame);
const inner = frame.contentWindow;
const handlers = inner.webkit && inner.webkit.messageHandlers;
const result = {bridge: typeof inner.__ORVEX_BRIDGE__, handler: !!(handlers && handlers.ipc)};
const forged = {kind: 'platform', name: 'plugin:app|name', args: {}, key: 'guess', origin: 'orvex://localhost', top: true};
const finish = reply => { frame.remove(); done(Object.assign(result, {reply})); };
if (result.handler) {
  handlers.ipc.postMessage(JSON.stringify(forged)).then(reply => finish(JSON.parse(reply)), error => finish(String(error)));
} else {
  finish(null);
}
"""


OUTSIDE = "outside the paths this window may use"

# Stands in for the desktop's browser: GIO launches it for web links, and it
# only writes down what it was given.
OPENER_DESKTOP = """[Desktop Entry]
Type=Application
Name=Recording opener
Exec={script} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
NoDisplay=true
"""

MIMEAPPS = """[Default Applications]
x-scheme-handler/http=orvex-e2e-opener.desktop
x-scheme-handler/https=orvex-e2e-opener.desktop
x-scheme-handler/mailto=orvex-e2e-opener.desktop
"""


def install_recording_opener(work_dir):
    """The file the opener appends each target to, one a line."""
    home = os.path.join(work_dir, "home")
    record = os.path.join(work_dir, "opened.txt")
    script = os.path.join(work_dir, "record-open")
    with open(script, "w") as out:
        out.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {record}\n')
    os.chmod(script, 0o755)
    applications = os.path.join(home, ".local", "share", "applications")
    os.makedirs(applications)
    with open(os.path.join(applications, "orvex-e2e-opener.desktop"), "w") as out:
        out.write(OPENER_DESKTOP.format(script=script))
    os.makedirs(os.path.join(home, ".config"))
    with open(os.path.join(home, ".config", "mimeapps.list"), "w") as out:
        out.write(MIMEAPPS)
    return record


def opened_targets(record, count, timeout=15):
    """Waits until the opener was started `count` times; its targets."""
    deadline = time.time() + timeout
    while True:
        lines = open(record).read().splitlines() if os.path.exists(record) else []
        if len(lines) >= count or time.time() > deadline:
            return lines
        time.sleep(0.1)


def refused(reply, error):
    expect(reply == {"ok": False, "error": error}, f"expected the refusal {error!r}, got {reply!r}")


class FrameServer:
    """Another origin for an iframe of the page: http://127.0.0.1:<port>."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(FRAME_PAGE)

            def log_message(self, *args):
                pass

        self.requests = []
        requests = self.requests

        class Recording(Handler):
            def do_GET(self):
                requests.append(self.path)
                super().do_GET()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recording)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/frame.html"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Desktop:
    """Keys and windows on the session's X display."""

    def __init__(self, session):
        self.env = dict(os.environ, DISPLAY=session.xvfb.display, HOME=session.home)
        self.window_manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def xdotool(self, *args, timeout=20):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=timeout).stdout

    def move_pointer(self, x, y):
        """Moves the pointer and waits until it is there: `mousemove --sync`
        has no limit of its own and has hung during a window drag on a
        loaded display."""
        self.xdotool("mousemove", str(x), str(y))
        harness.wait_until(lambda: self.xdotool("getmouselocation").split()[:2] == [f"x:{x}", f"y:{y}"], 10,
                           f"the pointer at {x},{y}", interval=0.02)

    def answer_chooser(self, title, keys_before=(), path=None):
        """Waits for the file chooser with this title, then types a path
        into its location field and accepts, or presses Escape."""
        window = self.xdotool("search", "--sync", "--name", f"^{re.escape(title)}$").split()[0]
        self.xdotool("windowactivate", "--sync", window)
        for key in keys_before:
            self.xdotool("key", key)
        if path is None:
            self.press_until_closed(window, "Escape")
            return
        self.xdotool("key", "ctrl+l")
        self.xdotool("type", "--delay", "5", path)
        # The location field completes as it is typed; let it settle first.
        time.sleep(0.5)
        self.press_until_closed(window, "Return")

    def press_until_closed(self, window, key, tries=4):
        """Presses the key until the chooser is gone: on a loaded display the
        location field's completion can take the first Return for itself."""
        for _ in range(tries):
            self.xdotool("key", key)
            try:
                harness.wait_until(lambda: window not in self.windows(), 3, "the chooser closed")
                return
            except TimeoutError:
                print(f"the chooser is still open: {key} again", flush=True)
                subprocess.run(["xdotool", "windowactivate", "--sync", window], env=self.env, capture_output=True,
                               timeout=20)
        raise TimeoutError(f"the chooser stayed open after {tries} presses of {key}")

    def windows(self):
        listed = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=self.env,
                                capture_output=True, text=True, timeout=20)
        return listed.stdout.split()

    def stop(self):
        if self.window_manager.poll() is None:
            self.window_manager.terminate()
            self.window_manager.wait(5)


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)

    checks = harness.Checks()
    work_dir = tempfile.mkdtemp(prefix="orvex-e2e-")
    record = install_recording_opener(work_dir)
    session = harness.Session(os.path.abspath(options.exe), work_dir=work_dir)
    desktop = Desktop(session)
    frames = FrameServer()
    home = session.home
    scope = os.path.join(home, ".orvex")
    os.makedirs(os.path.join(scope, "sessions"))
    os.makedirs(os.path.join(home, ".ssh"))
    with open(os.path.join(scope, "sessions", "notes.txt"), "w") as out:
        out.write("inside the scope")
    with open(os.path.join(home, ".ssh", "id_ed25519"), "w") as out:
        out.write("a key")
    os.symlink(os.path.join(home, ".ssh"), os.path.join(scope, "keys"))
    try:
        def call(name, args=None):
            return session.execute_async(CALL, name, args or {})

        def run(body):
            value = session.execute_async(ASYNC % body)
            expect(not (isinstance(value, dict) and "thrown" in value), value)
            return value

        def page_shows_its_version():
            session.wait_for_page(timeout=15)
            shown = session.wait_for("const v = document.querySelector('footer .version'); return v && v.textContent")
            expect(shown == "v3.14.0", f"the page read the version through the bridge: {shown!r}")

        def application_name_and_version():
            value = run("return [await b.app.name(), await b.app.version(), await b.app.identifier(), await b.app.shellVersion()];")
            expect(value[:3] == ["Orvex-Enterprise", "3.14.0", "io.orvex.enterprise"], value)
            expect(re.fullmatch(r"\d+\.\d+\.\d+", value[3]), value)

        def events_reach_listeners():
            value = run("""
                const seen = [];
                const stop = await b.listen('capability:ping', e => seen.push(e.payload));
                await b.emit('capability:ping', {n: 1});
                await b.emitTo('main', 'capability:ping', {n: 2});
                await new Promise(resolve => setTimeout(resolve, 300));
                await stop();
                await b.emit('capability:ping', {n: 3});
                await new Promise(resolve => setTimeout(resolve, 300));
                return seen;""")
            expect(value == [{"n": 1}, {"n": 2}], value)
            refused(call("plugin:event|emit_to", {"target": "settings", "event": "x"}),
                    'plugin:event|emit_to: no window labelled "settings"')

        def minimise_show_and_focus():
            expect(call("plugin:window|minimize") == {"ok": True, "value": None}, "minimize")
            session.wait_for("return window.__ORVEX_BRIDGE__.window.isMinimized()")
            expect(call("plugin:window|is_visible")["value"] is True, "a minimised window is still shown")
            expect(call("plugin:window|set_focus") == {"ok": True, "value": None}, "set_focus")
            session.wait_for("""return window.__ORVEX_BRIDGE__.window.isMinimized()
                .then(minimized => !minimized && window.__ORVEX_BRIDGE__.window.isFocused())""")
            expect(call("plugin:window|show") == {"ok": True, "value": None}, "show")
            expect(call("plugin:window|is_visible")["value"] is True, "visible")
            call("plugin:window|minimize")
            session.wait_for("return window.__ORVEX_BRIDGE__.window.isMinimized()")
            call("plugin:window|unminimize")
            session.wait_for("return window.__ORVEX_BRIDGE__.window.isMinimized().then(minimized => !minimized)")

        def focus_is_reported():
            expect(call("plugin:window|set_focus") == {"ok": True, "value": None}, "set_focus")
            session.wait_for("return window.__ORVEX_BRIDGE__.window.isFocused()")
            value = run("return [await b.window.isFocused(), await b.window.isVisible(), document.hasFocus()];")
            expect(value == [True, True, True], f"the focused main window says so: {value!r}")

        def drag_region_moves_the_window():
            before = run("return await b.window.outerPosition();")
            box = run("""const r = document.querySelector('header.title-bar').getBoundingClientRect();
                         const inner = await b.window.innerPosition();
                         return {x: inner.x + r.left + r.width / 2, y: inner.y + r.top + r.height / 2};""")
            x, y = int(box["x"]), int(box["y"])
            desktop.move_pointer(x, y)
            desktop.xdotool("mousedown", "1")
            for step in range(1, 11):
                desktop.move_pointer(x + 12 * step, y + 8 * step)
                time.sleep(0.05)
            desktop.xdotool("mouseup", "1")
            after = session.wait_for("""return window.__ORVEX_BRIDGE__.window.outerPosition()
                .then(p => (p.x !== %d || p.y !== %d) && p)""" % (before["x"], before["y"]))
            moved = (after["x"] - before["x"], after["y"] - before["y"])
            expect(abs(moved[0] - 120) <= 4 and abs(moved[1] - 80) <= 4,
                   f"the window follows the pointer from {before} by (120, 80): {after}")
            session.screen_shot(os.path.join(options.artifacts, "dragged.png"))
            # A double press toggles maximised, a second one restores.
            x, y = x + 120, y + 80
            for maximized in (True, False):
                desktop.move_pointer(x, y)
                desktop.xdotool("click", "--repeat", "2", "--delay", "80", "1")
                session.wait_for("return window.__ORVEX_BRIDGE__.window.isMaximized().then(m => m === %s)"
                                 % ("true" if maximized else "false"))
                if maximized:
                    box = run("""const r = document.querySelector('header.title-bar').getBoundingClientRect();
                                 const inner = await b.window.innerPosition();
                                 return {x: inner.x + r.left + r.width / 2, y: inner.y + r.top + r.height / 2};""")
                    x, y = int(box["x"]), int(box["y"])

        def links_open_with_the_system():
            url = "https://example.com/guide?topic=a%20b#part"
            opened = run("return await settle(b.shell.open(%r));" % url)
            expect(opened == {"ok": True, "value": None}, opened)
            expect(opened_targets(record, 1) == [url], f"the system's opener got the link: {opened_targets(record, 1)!r}")
            # A link in the page takes the same way.
            session.execute("""const a = document.createElement('a');
                a.id = 'capability-link'; a.href = 'mailto:help@example.com'; a.textContent = 'mail us';
                a.style = 'position:fixed;left:200px;top:200px;z-index:99999;background:#fff';
                document.body.appendChild(a);""")
            session.click("#capability-link")
            expect(opened_targets(record, 2)[1:] == ["mailto:help@example.com"], opened_targets(record, 2))
            session.execute("document.getElementById('capability-link').remove()")
            expect(session.execute("return location.href").startswith("orvex://localhost/"), "the page stayed")
            for target in ["file:///etc/passwd", "relative/path.txt", "javascript:alert(1)", "/no/such/file.txt"]:
                refused(call("plugin:shell|open", {"target": target}),
                        "only http, https, mailto and tel links and existing absolute paths can be opened")
            refused(call("plugin:shell|execute", {"program": "sh", "args": ["-c", "id"]}),
                    '"plugin:shell|execute" is granted to no window')
            expect(len(opened_targets(record, 3, timeout=1)) == 2, "nothing else was opened")

        def global_shortcuts_register_and_fire():
            value = run("""
                const heard = [];
                await b.globalShortcut.register('CommandOrControl+Shift+F9', e => heard.push(e.state));
                const registered = await b.globalShortcut.isRegistered('CommandOrControl+Shift+F9');
                window.__heard = heard;
                return registered;""")
            expect(value is True, f"registered: {value!r}")
            desktop.xdotool("key", "ctrl+shift+F9")
            heard = session.wait_for("return window.__heard.length >= 2 && window.__heard")
            expect(heard[:2] == ["Pressed", "Released"], heard)
            again = run("return await settle(b.globalShortcut.register('CommandOrControl+Shift+F9', () => {}));")
            expect(not again["ok"], f"a second registration is refused: {again!r}")
            value = run("""await b.globalShortcut.unregister('CommandOrControl+Shift+F9');
                return await b.globalShortcut.isRegistered('CommandOrControl+Shift+F9');""")
            expect(value is False, f"unregistered: {value!r}")
            refused(call("plugin:global-shortcut|register_all", {"shortcuts": ["F10"]}),
                    '"plugin:global-shortcut|register_all" is granted to no window')
            bad = call("plugin:global-shortcut|register", {"shortcut": "Hyper+Q"})
            expect(not bad["ok"] and "Hyper" in bad["error"], bad)

        def pick(script, title, path, artifact=None):
            session.execute("window.__picked = null; const b = window.__ORVEX_BRIDGE__; " + script
                            + ".then(value => window.__picked = {ok: value}, error => window.__picked = {error: String(error)});")
            if artifact:
                desktop.xdotool("search", "--sync", "--name", f"^{re.escape(title)}$")
                time.sleep(0.5)
                session.screen_shot(os.path.join(options.artifacts, artifact))
            desktop.answer_chooser(title, path=path)
            return session.wait_for("return window.__picked", timeout=20)

        def open_picker_then_read_inside_the_scope():
            picked = pick("b.dialog.open({title: 'Open a session'})", "Open a session",
                          os.path.join(scope, "sessions", "notes.txt"), artifact="open-picker.png")
            expect(picked == {"ok": os.path.join(scope, "sessions", "notes.txt")}, picked)
            read = call("plugin:fs|read_text_file", {"path": picked["ok"]})
            expect(read == {"ok": True, "value": "inside the scope"}, read)
            several = pick("b.dialog.open({title: 'Open several', multiple: true})", "Open several",
                           os.path.join(scope, "sessions", "notes.txt"))
            expect(several == {"ok": [os.path.join(scope, "sessions", "notes.txt")]}, several)
            cancelled = pick("b.dialog.open({title: 'Open nothing'})", "Open nothing", None)
            expect(cancelled == {"ok": None}, cancelled)

        def save_picker_then_write_inside_the_scope():
            target = os.path.join(scope, "sessions", "saved.txt")
            picked = pick("b.dialog.save({title: 'Save the session', defaultPath: %r})" % os.path.join(scope, "sessions"),
                          "Save the session", target)
            expect(picked == {"ok": target}, picked)
            written = call("plugin:fs|write_text_file", {"path": target, "text": "saved"})
            expect(written == {"ok": True, "value": None}, written)
            with open(target) as saved:
                expect(saved.read() == "saved", "the file holds what the page wrote")

        def outside_the_scopes_is_refused():
            secret = os.path.join(home, ".ssh", "id_ed25519")
            refused(call("plugin:fs|read_text_file", {"path": secret}),
                    f'forbidden path "{secret}" for "plugin:fs|read_text_file": {OUTSIDE}')
            through_link = os.path.join(scope, "keys", "id_ed25519")
            refused(call("plugin:fs|read_text_file", {"path": through_link}),
                    f'forbidden path "{through_link}" for "plugin:fs|read_text_file": it leads to "{secret}", {OUTSIDE}')
            dotted = os.path.join(scope, "..", ".ssh", "id_ed25519")
            refused(call("plugin:fs|read_file", {"path": dotted}),
                    f'forbidden path "{dotted}" for "plugin:fs|read_file": it leads to "{secret}", {OUTSIDE}')
            refused(call("plugin:fs|mkdir", {"path": scope}), f'forbidden path "{scope}" for "plugin:fs|mkdir": {OUTSIDE}')
            expect(call("plugin:fs|mkdir", {"path": os.path.join(scope, "new")}) == {"ok": True, "value": None}, "mkdir below")
            moved = os.path.join(home, "moved.txt")
            refused(call("plugin:fs|rename", {"from": os.path.join(scope, "sessions", "notes.txt"), "to": moved}),
                    f'forbidden path "{moved}" for "plugin:fs|rename": {OUTSIDE}')
            expect(os.path.exists(os.path.join(scope, "sessions", "notes.txt")), "nothing moved")

        def bad_input_gets_clear_errors():
            refused(call("plugin:window|fly"), '"plugin:window|fly" is not a platform operation')
            refused(call("window.minimize"), '"window.minimize" is not a platform operation')
            refused(call("plugin:window|set_size", {"width": "wide", "height": 10}),
                    'plugin:window|set_size needs a number "width" from 1 to 100000')
            refused(call("plugin:fs|read_file", {"path": 7}), 'plugin:fs|read_file needs a text "path"')
            refused(call("plugin:event|emit", {"event": {"name": "x"}}), 'plugin:event|emit needs a text "event"')
            refused(call("plugin:event|listen", {"event": "two words"}),
                    'plugin:event|listen needs an event name of 1 to 256 letters, digits, "-", "/", ":", "_" or "." as "event"')
            refused(call("plugin:image|rgba", {"rid": 999999}), "plugin:image|rgba: no image 999999 in this window")
            reply = session.execute_async("""
                const done = arguments[arguments.length - 1];
                window.__ORVEX_BRIDGE__.platform('plugin:app|name', [1]).then(done, error => done(String(error)));""")
            expect(reply == 'the arguments of "plugin:app|name" are not a JSON object', reply)
            big = run("""return await settle(b.fs.writeTextFile(%r, 'x'.repeat(33 * 1024 * 1024)));"""
                      % os.path.join(scope, "big.txt"))
            expect(not big["ok"] and re.fullmatch(r"the call of plugin:fs\|write_text_file is \d+ bytes long; "
                                                  r"platform calls take at most 33554432", big["error"]), big)
            expect(not os.path.exists(os.path.join(scope, "big.txt")), "nothing was written")
            expect(call("plugin:app|name") == {"ok": True, "value": "Orvex-Enterprise"}, "the bridge still answers")

        def other_origins_get_nothing():
            # The main window stays on its origin: a frame of another origin
            # never loads in the page.
            session.execute("""const frame = document.createElement('iframe');
                frame.id = 'other-origin'; frame.src = arguments[0]; document.body.appendChild(frame);""", frames.url)
            time.sleep(1)
            expect(frames.requests == [], f"the frame loaded nothing: {frames.requests!r}")
            session.execute("document.getElementById('other-origin').remove()")
            # The message handler reaches every frame; the shell's key does
            # not. A frame of the page's own origin, without the key, is
            # refused as one of another origin is.
            framed = session.execute_async(SUBFRAME)
            expect(framed == {"bridge": "undefined", "handler": True,
                              "reply": {"ok": False, "error": "calls are accepted only from the application's own page"}}, framed)
            expect(call("plugin:app|name") == {"ok": True, "value": "Orvex-Enterprise"}, "the page itself still may")

        for name, check in [
            ("the page shows the version it read", page_shows_its_version),
            ("the application's name and version", application_name_and_version),
            ("events reach the page's listeners", events_reach_listeners),
            ("the main window minimises, shows and takes focus", minimise_show_and_focus),
            ("the page reads whether its window has the focus", focus_is_reported),
            ("a press on the title bar drags the window, a double press maximises it", drag_region_moves_the_window),
            ("links open with the system's handler", links_open_with_the_system),
            ("global shortcuts register, fire and unregister", global_shortcuts_register_and_fire),
            ("the open picker answers a path the page may read", open_picker_then_read_inside_the_scope),
            ("the save picker answers a path the page may write", save_picker_then_write_inside_the_scope),
            ("files outside every scope, through links or '..' are refused", outside_the_scopes_is_refused),
            ("bad input gets clear errors", bad_input_gets_clear_errors),
            ("a page of another origin gets nothing", other_origins_get_nothing),
        ]:
            checks.run(name, check)
    finally:
        frames.stop()
        session.close()
        desktop.stop()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
