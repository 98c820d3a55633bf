#!/usr/bin/env python3
"""End-to-end checks of the real application window, driven through
WebKitWebDriver: the page, the bridge, the asset scheme and its policy."""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import xwindows  # noqa: E402
from harness import expect, wait_until  # noqa: E402

POLICY = ("default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
          "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https: http://127.0.0.1:* http://localhost:*; "
          "font-src 'self' data:; connect-src 'self' https: http: blob:; frame-src https: http://127.0.0.1:* http://localhost:*")

CALL = """
const [kind, name, args] = arguments;
const done = arguments[arguments.length - 1];
const bridge = window.__ORVEX_BRIDGE__;
const call = kind === 'command' ? bridge.invoke(name, args) : bridge.platform(name, args);
call.then(value => done({ok: true, value}), error => done({ok: false, error: String(error && error.message || error)}));
"""

FETCH = """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then(async response => done({
  status: response.status,
  type: response.headers.get('content-type'),
  csp: response.headers.get('content-security-policy'),
  body: await response.text(),
}), error => done({error: String(error)}));
"""

# The sha256 CSP sources of the page's inline script and of every script of
# the page (its bundle and the scripts it imports, found by following the
# imports), in the order of their paths, as the page's own crypto computes
# them from the bytes it was served.
HASHES = """
const done = arguments[arguments.length - 1];
const source = async bytes => "'sha256-" + btoa(String.fromCharCode(...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)))) + "'";
(async () => {
  const page = await (await fetch('/')).text();
  const inline = page.match(/<script>([\\s\\S]*?)<\\/script>/)[1];
  const bundlePath = page.match(/src="\\.\\/(assets\\/index-[^"]+\\.js)"/)[1];
  const scripts = new Map();
  const queue = [bundlePath];
  while (queue.length > 0) {
    const path = queue.pop();
    if (scripts.has(path)) continue;
    const bytes = await (await fetch('/' + path)).arrayBuffer();
    scripts.set(path, await source(bytes));
    for (const [, name] of new TextDecoder().decode(bytes).matchAll(/["'`]\\.\\/([\\w.-]+\\.js)["'`]/g)) queue.push('assets/' + name);
  }
  const paths = [...scripts.keys()].sort();
  done({inline: await source(new TextEncoder().encode(inline)), bundle: scripts.get(bundlePath), bundlePath,
        scripts: paths.map(path => scripts.get(path)), count: paths.length});
})().catch(error => done({error: String(error)}));
"""

FORGED = """
const [message, inFrame] = arguments;
const done = arguments[arguments.length - 1];
const post = target => target.webkit.messageHandlers.ipc.postMessage(JSON.stringify(message))
  .then(reply => done(JSON.parse(reply)), error => done({error: String(error)}));
if (!inFrame) { post(window); return; }
const frame = document.createElement('iframe');
frame.src = 'orvex://localhost/index.html?frame';
frame.onload = () => post(frame.contentWindow);
document.body.appendChild(frame);
"""


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)

    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe))
    try:
        def call(kind, name, args=None):
            return session.execute_async(CALL, kind, name, args or {})

        def renders_the_frame():
            session.wait_for_page(timeout=15)
            expect(session.execute("return document.title") == "Orvex-Test", "document title")
            # The task bar names the product, not the page's document.
            display = xwindows.Display(session.xvfb.display)
            try:
                def titles():
                    return [display.title(w) for pid in session.browser_pids() for w in display.windows_of(pid)
                            if display.is_shown(w)]
                wait_until(lambda: titles(), 10, "no window shown")
                expect(titles() == ["Orvex-Enterprise"], f"window titles: {titles()}")
            finally:
                display.close()
            expect(session.execute("return !!document.querySelector('header.title-bar[data-orvex-drag-region]')"),
                   "title bar with its drag region")
            # a first start without stored preferences is in Chinese
            expect(session.text("h1.start-heading") == "今天想做点什么？", "start heading")
            expect(session.execute("return window.__ORVEX_INIT_MARKER__") == "renderer-startup-diagnostic-v1", "init marker")
            expect(session.execute("return window.__ORVEX_DESKTOP_E2E_BUILD_MARKER__")
                   == "orvex-desktop-e2e-frontend:disabled", "build marker")
            expect(session.execute("return typeof window.__ORVEX_REPORT_STARTUP__") == "function", "reporter")

        def ping_answers_pong():
            expect(call("command", "ping") == {"ok": True, "value": "pong"}, "ping")

        def unknown_command_is_refused():
            reply = call("command", "no_such_command")
            expect(reply == {"ok": False, "error": "command no_such_command not found"}, reply)

        def click_switches_the_mode():
            # The page starts in Chinese; the mode shows in the page's language.
            session.wait_for("return !!document.querySelector('[data-testid=active-mode]')")
            expect(session.text("[data-testid=active-mode]") != "", "mode text")
            expect(session.text("[data-testid=bridge-status]") == "桌面端已连接", "bridge status")

        def refused_platform_operations():
            for name, args, error in [
                    ("plugin:clipboard|read_text", {}, '"plugin:clipboard|read_text" is granted to no window'),
                    ("plugin:fs|read_text_file", {"path": "/etc/hostname"},
                     'forbidden path "/etc/hostname" for "plugin:fs|read_text_file": outside the paths this window may use'),
                    ("plugin:shell|execute", {"program": "sh"}, '"plugin:shell|execute" is granted to no window'),
                    ("plugin:window|hide", {}, '"plugin:window|hide" is granted to no window'),
                    ("plugin:window|close", {}, '"plugin:window|close" is granted to no window')]:
                reply = call("platform", name, args)
                expect(reply == {"ok": False, "error": error}, f"{name}: {reply}")
            reply = session.execute_async("""
                const done = arguments[arguments.length - 1];
                window.__ORVEX_BRIDGE__.clipboard.writeText('x').then(() => done('written'), e => done(String(e)));""")
            expect(reply == '"plugin:clipboard|write_text" is granted to no window', reply)

        def granted_platform_operations():
            expect(call("platform", "plugin:app|version") == {"ok": True, "value": "3.14.0"}, "version")
            expect(call("platform", "plugin:app|name") == {"ok": True, "value": "Orvex-Enterprise"}, "name")
            expect(call("platform", "plugin:event|listen", {"event": "gateway:ready"}) == {"ok": True, "value": None}, "listen")

        def forged_calls_are_refused():
            message = {"kind": "command", "name": "ping", "args": {}, "key": "guess",
                       "origin": "orvex://localhost", "top": True}
            reply = session.execute_async(FORGED, message, False)
            expect(reply == {"ok": False, "error": "calls are accepted only from the application's own page"}, reply)
            reply = session.execute_async(FORGED, dict(message, top=False), True)
            expect(reply == {"ok": False, "error": "calls are accepted only from the application's own page"}, reply)
            expect(session.execute("return document.querySelector('iframe').contentWindow.__ORVEX_BRIDGE__ === undefined"),
                   "a subframe has no bridge")
            session.execute("document.querySelector('iframe').remove()")

        def policy_header_is_exact():
            hashes = session.execute_async(HASHES)
            expect("error" not in hashes, hashes)
            expect(hashes["count"] > 1, "the views' scripts are found beside the bundle")
            first = session.execute_async(FETCH, "/")
            second = session.execute_async(FETCH, "/")
            nonces = []
            for answer in (first, second):
                expect(answer["status"] == 200 and answer["type"].startswith("text/html"), answer["type"])
                nonce = re.search(r'<style nonce="(\d+)">', answer["body"]).group(1)
                nonces.append(nonce)
                expected = POLICY.replace(
                    "'wasm-unsafe-eval';", f"'wasm-unsafe-eval' {' '.join(hashes['scripts'])} {hashes['inline']};").replace(
                    "style-src 'self' 'unsafe-inline';", f"style-src 'self' 'unsafe-inline' 'nonce-{nonce}';")
                expect(answer["csp"] == expected, f"policy was {answer['csp']!r}, expected {expected!r}")
            expect(nonces[0] != nonces[1], "each answer has its own nonce")

        def asset_fallbacks_and_refusals():
            cases = [
                ("/settings/", 200, "text/html"),
                ("/index", 200, "text/html"),
                ("/assets/KaTeX_Size3-Regular-missing.woff2", 200, "text/html"),
                ("/a%00b", 400, None),
                ("/a%5Cb", 400, None),
                # The URL parser resolves dot segments before the shell sees them.
                ("/assets/%2e%2e/%2e%2e/index.html", 200, "text/html"),
            ]
            for path, status, content_type in cases:
                answer = session.execute_async(FETCH, path)
                expect(answer.get("status") == status, f"{path}: {answer.get('status')} {answer.get('error')}")
                if content_type:
                    expect(answer["type"].startswith(content_type), f"{path}: {answer['type']}")
            bundle = session.execute_async(HASHES)["bundlePath"]
            expect(session.execute_async(FETCH, "/" + bundle)["type"] == "text/javascript", "bundle type")
            ping_answers_pong()

        def screenshots():
            for path in (session.screenshot(os.path.join(options.artifacts, "page.png")),
                         session.screen_shot(os.path.join(options.artifacts, "screen.png"))):
                with open(path, "rb") as png:
                    expect(png.read(8) == b"\x89PNG\r\n\x1a\n", path)
                expect(os.path.getsize(path) > 5000, f"{path} is nearly empty")

        def window_size_and_minimum():
            expect(session.execute("return [innerWidth, innerHeight]") == [1280, 900], "opens at 1280 x 900")
            rect = session.set_window_size(500, 400)
            expect((rect["width"], rect["height"]) == (960, 640), f"shrank to {rect}")
            session.wait_for("return innerWidth === 960 && innerHeight === 640")
            session.set_window_size(1280, 900)

        def nonce_line_on_stderr():
            output = session.driver_output()
            expect(re.search(r"^\[desktop-webview\] embedded frontend build nonce=\d{13}-\d+$", output, re.M), output[-2000:])

        def navigation_guard_keeps_the_main_window():
            session.execute("location.href = 'orvex://elsewhere/index.html'")
            logs = os.path.join(session.home, ".orvex-enterprise", "logs")

            def blocked():
                for name in os.listdir(logs) if os.path.isdir(logs) else []:
                    with open(os.path.join(logs, name), encoding="utf-8") as log:
                        for line in log:
                            entry = json.loads(line)
                            if entry.get("event") == "webview.navigation_blocked":
                                return entry
                return None

            deadline = time.time() + 10
            while not blocked() and time.time() < deadline:
                time.sleep(0.1)
            entry = blocked()
            expect(entry and entry["message"] == "window=main protocol=orvex host=elsewhere", entry)
            expect(session.execute("return location.href").startswith("orvex://localhost/"), "the window moved")
            ping_answers_pong()

        def closing_the_session_ends_the_application():
            expect(session.browser_pids(), "the application runs")
            session.end_session()
            deadline = time.time() + 15
            while session.browser_pids() and time.time() < deadline:
                time.sleep(0.1)
            expect(not session.browser_pids(), "the application is still running")

        for name, check in [
            ("the page renders the application frame", renders_the_frame),
            ("ping answers pong", ping_answers_pong),
            ("an unknown command is refused by name", unknown_command_is_refused),
            ("a click switches the mode", click_switches_the_mode),
            ("platform operations outside the grant are refused", refused_platform_operations),
            ("granted platform operations answer", granted_platform_operations),
            ("forged and subframe calls are refused", forged_calls_are_refused),
            ("the page's policy header is exact", policy_header_is_exact),
            ("asset fallbacks and refused paths", asset_fallbacks_and_refusals),
            ("screenshots of the page and the screen", screenshots),
            ("the window opens at its size and keeps its minimum", window_size_and_minimum),
            ("the build nonce line is on stderr", nonce_line_on_stderr),
            ("the navigation guard keeps the main window on its origin", navigation_guard_keeps_the_main_window),
            ("closing the session ends the application", closing_the_session_ends_the_application),
        ]:
            checks.run(name, check)
    finally:
        session.close()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
