#!/usr/bin/env python3
"""The main window's navigation guard seen from the real window: the page
navigates itself (as a clicked link would), web, mail and telephone links
reach the desktop's default handlers (fixture applications that only
record their launch) while the window stays where it was, and other
schemes and file URLs are refused and logged. New windows the page asks
for (a clicked target=_blank link, window.open from a click) go through
the same guard and never open a second window; the window and the Gateway
work on afterwards. The log file and the launch record are the oracles."""

import json
import os
import socket
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_desktop  # noqa: E402
import harness  # noqa: E402
from harness import expect  # noqa: E402

HOME_URL = "orvex://localhost/index.html"

# Target, the launch it must cause (None: refused), the log entry's event
# and message.
HANDED_OFF = [
    ("https://example.com/docs/page?q=1#top", "browser https://example.com/docs/page?q=1#top",
     "webview.external_navigation_handoff", "window=main protocol=https host=example.com"),
    ("http://orvex.localhost:8443/index.html", "browser http://orvex.localhost:8443/index.html",
     "webview.external_navigation_handoff", "window=main protocol=http host=orvex.localhost"),
    ("HTTPS://Example.ORG/Upper", "browser https://example.org/Upper",
     "webview.external_navigation_handoff", "window=main protocol=https host=example.org"),
    ("mailto:someone@example.com?subject=Hello%20there", "mail mailto:someone@example.com?subject=Hello%20there",
     "webview.external_navigation_handoff", "window=main protocol=mailto host="),
    ("tel:+15551234567", "phone tel:+15551234567",
     "webview.external_navigation_handoff", "window=main protocol=tel host="),
]
REFUSED = [
    ("data:text/html,<p>hi</p>", "webview.navigation_blocked", "window=main protocol=data host="),
    ("about:blank", "webview.navigation_blocked", "window=main protocol=about host="),
    ("orvex://elsewhere/index.html", "webview.navigation_blocked", "window=main protocol=orvex host=elsewhere"),
    ("orvex://localhost:9000/index.html", "webview.navigation_blocked", "window=main protocol=orvex host=localhost"),
    ("ftp://example.com/file.txt", "webview.navigation_blocked", "window=main protocol=ftp host=example.com"),
    ("blob:orvex://localhost/0b5e", "webview.navigation_blocked", "window=main protocol=blob host="),
]

# A new window the page asks for: how ("link": a clicked target=_blank link,
# "open": window.open from a click handler), the target, the launch it must
# cause (None: refused) and the log entry's message (None: the engine refuses
# before the guard is asked: the page's content security policy runs no
# javascript: URL, and a link to a local file is never loaded from the page).
NEW_WINDOWS = [
    ("link", "https://example.com/blank?from=link", "browser https://example.com/blank?from=link",
     "window=main protocol=https host=example.com"),
    ("open", "https://example.net/popup?from=open", "browser https://example.net/popup?from=open",
     "window=main protocol=https host=example.net"),
    ("link", "mailto:team@example.com", "mail mailto:team@example.com", "window=main protocol=mailto host="),
    ("open", "tel:+15557654321", "phone tel:+15557654321", "window=main protocol=tel host="),
    ("open", "file:///etc/passwd", None, "window=main protocol=file host="),
    ("open", "orvex://localhost/index.html?popup=1", None, "window=main protocol=orvex host=localhost"),
    ("link", "orvex://localhost/index.html?popup=2", None, "window=main protocol=orvex host=localhost"),
    ("open", "https://orvex.localhost/index.html?popup=3", None, "window=main protocol=https host=orvex.localhost"),
    ("link", "about:blank", None, "window=main protocol=about host="),
    ("open", "javascript:document.title='opened'", None, None),
    ("link", "file:///etc/passwd", None, None),
]

# A hand-off after refusals: once its launch is recorded, a launch of the
# refused ones before it would be too.
MARKER = ("mailto:marker@example.com", "mail mailto:marker@example.com")

# One element at the top of the page that asks for the new window when
# clicked; a real click, so the engine's pop-up blocker lets it through.
NEW_WINDOW_OPENER = """
const [how, target] = arguments;
const old = document.getElementById('orvex-new-window');
if (old) old.remove();
const opener = document.createElement(how === 'link' ? 'a' : 'button');
opener.id = 'orvex-new-window';
opener.textContent = 'new window';
opener.style.cssText = 'position:fixed;left:0;top:0;width:240px;height:60px;z-index:2147483647;background:#fff';
window.__opened = 'not asked';
if (how === 'link') {
  opener.href = target;
  opener.target = '_blank';
  // The page opens the links it renders itself; this one it leaves to the
  // engine, as it does links marked handled.
  opener.setAttribute('data-orvex-navigation', 'handled');
} else {
  opener.onclick = () => { window.__opened = window.open(target); };
}
document.body.appendChild(opener);
"""

CALL = """
const [name, args] = arguments;
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.invoke(name, args)
  .then(value => done({ok: true, value}), error => done({ok: false, error: String(error && error.message || error)}));
"""


def log_entries(home, events):
    found = []
    logs = os.path.join(home, ".orvex-enterprise", "logs")
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), encoding="utf-8") as log:
            for line in log:
                entry = json.loads(line)
                if entry.get("event") in events:
                    found.append(entry)
    return found


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    checks = harness.Checks()

    work = tempfile.mkdtemp(prefix="orvex-navigation-")
    desktop = fixture_desktop.FixtureDesktop(os.path.join(work, "desktop"), keep_system_data=True)
    os.environ.update(desktop.environment)
    os.environ.pop("XDG_CURRENT_DESKTOP", None)
    os.environ.pop("ORVEX_DISABLE_GATEWAY_RUNTIME", None)
    os.environ["ORVEX_GATEWAY_STDIO_PATH"] = harness.STANDIN
    session = harness.Session(os.path.abspath(options.exe), work_dir=work)
    events = {"webview.external_navigation_handoff", "webview.external_navigation_open_failed",
              "webview.navigation_blocked"}
    try:
        def page_is_home():
            session.wait_for("return !!document.getElementById('root') && "
                             "document.getElementById('root').childElementCount > 0", timeout=30)
            expect(session.execute("return location.href") == HOME_URL, session.execute("return location.href"))
            session.execute("window.__navigationMark = 'still here'")

        def next_entry(target, before):
            harness.wait_until(lambda: len(log_entries(session.home, events)) > before, 10, f"{target}: no entry")
            entries = log_entries(session.home, events)
            expect(len(entries) == before + 1, f"{target}: {entries[before:]}")
            return entries[-1]

        def navigate(target):
            before = len(log_entries(session.home, events))
            session.execute("location.href = arguments[0]", target)
            return next_entry(target, before)

        def ask_for_new_window(how, target, logged=True):
            """The entry the request caused; with logged=False, that it caused
            none: the marker's, asked for next, is the first."""
            before = len(log_entries(session.home, events))
            session.execute(NEW_WINDOW_OPENER, how, target)
            session.click("#orvex-new-window")
            if logged:
                return next_entry(f"{how} {target}", before)
            opened = session.execute("return window.__opened")
            session.execute(NEW_WINDOW_OPENER, "open", MARKER[0])
            session.click("#orvex-new-window")
            entry = next_entry(f"{how} {target}, then the marker", before)
            expect(entry["event"] == "webview.external_navigation_handoff" and "protocol=mailto" in entry["message"],
                   f"{how} {target} was logged: {entry}")
            return opened

        def nothing_launched_since(launched, positive):
            """`positive()` hands one link off; its launch is then the only new one."""
            launch = positive()
            launches = desktop.wait_launches(len(launched) + 1)
            expect(launches == launched + [launch], f"launched {launches[len(launched):]}")
            return launches

        def hand_off_marker():
            entry = navigate(MARKER[0])
            expect(entry["event"] == "webview.external_navigation_handoff", entry)
            return MARKER[1]

        def call(name, args=None):
            return session.execute_async(CALL, name, args or {})

        def window_did_not_move(target):
            expect(session.execute("return location.href") == HOME_URL, f"{target} moved the window")
            expect(session.execute("return window.__navigationMark") == "still here", f"{target} reloaded the page")

        def outside_links_reach_the_default_handlers():
            for count, (target, launch, event, message) in enumerate(HANDED_OFF, start=1):
                entry = navigate(target)
                expect(entry["event"] == event and entry["message"] == message, f"{target}: {entry}")
                expect(entry["level"] == "info", entry)
                window_did_not_move(target)
                launches = desktop.wait_launches(count)
                expect(launches[-1:] == [launch], f"{target}: launched {launches}")

        def other_schemes_are_refused():
            launched = desktop.launches()
            for target, event, message in REFUSED:
                entry = navigate(target)
                expect(entry["event"] == event and entry["message"] == message, f"{target}: {entry}")
                expect(entry["level"] == "warn", entry)
                window_did_not_move(target)
            nothing_launched_since(launched, hand_off_marker)

        def file_urls_are_refused():
            launched = desktop.launches()
            # The page's own script cannot even ask: the engine keeps it
            # from local files before the guard is asked. The marker's entry,
            # asked for after it, is then the only new one.
            session.execute("location.href = 'file:///etc/passwd'")
            launched = nothing_launched_since(launched, hand_off_marker)
            before = len(log_entries(session.home, events))
            window_did_not_move("file:///etc/passwd from the page")
            # A load of the window itself (the driver's, as a dropped file
            # would be) reaches the guard. The load never ends, so the
            # driver's answer is not waited for.
            request = urllib.request.Request(f"{session.base}/session/{session.session_id}/url", method="POST",
                                             data=json.dumps({"url": "file:///etc/passwd"}).encode(),
                                             headers={"Content-Type": "application/json"})
            try:
                urllib.request.urlopen(request, timeout=3).read()
            except (socket.timeout, TimeoutError, urllib.error.URLError):
                pass
            deadline = time.time() + 10
            while len(log_entries(session.home, events)) == before and time.time() < deadline:
                time.sleep(0.05)
            entries = log_entries(session.home, events)[before:]
            expect([(e["event"], e["message"], e["level"]) for e in entries]
                   == [("webview.navigation_blocked", "window=main protocol=file host=", "warn")], entries)
            window_did_not_move("file:///etc/passwd loaded into the window")
            expect(desktop.launches() == launched, "a file URL launched something")

        def new_windows_go_through_the_guard():
            launched = desktop.launches()
            for how, target, launch, message in NEW_WINDOWS:
                if message is None:
                    opened = ask_for_new_window(how, target, logged=False)
                    launched = desktop.wait_launches(len(launched) + 1)
                    expect(launched[-1] == MARKER[1], f"{how} {target}: launched {launched}")
                    if how == "open":
                        expect(opened is None, f"{target}: window.open gave {opened!r}")
                else:
                    entry = ask_for_new_window(how, target)
                    event, level = ("webview.external_navigation_handoff", "info") if launch else \
                        ("webview.navigation_blocked", "warn")
                    expect((entry["event"], entry["level"], entry["message"]) == (event, level, message),
                           f"{how} {target}: {entry}")
                    if launch:
                        launched = desktop.wait_launches(len(launched) + 1)
                        expect(launched[-1] == launch, f"{how} {target}: launched {launched}")
                    if how == "open":
                        expect(session.execute("return window.__opened") is None, f"{target}: window.open gave a window")
                expect(len(session.window_handles()) == 1, f"{how} {target}: {session.window_handles()}")
                window_did_not_move(f"{how} {target}")
            expect(session.execute("return document.title") != "opened", "a javascript: URL ran")
            nothing_launched_since(launched, hand_off_marker)

        def the_window_and_the_gateway_keep_working():
            expect(call("ping") == {"ok": True, "value": "pong"}, "the page's commands stopped answering")
            diagnostics = harness.wait_until(
                lambda: (lambda answer: answer["ok"] and answer["value"]["status"] == "ready" and answer)(
                    call("get_gateway_diagnostics")), 30, "the Gateway is not ready")
            expect(diagnostics["value"]["lastError"] is None, diagnostics)
            session.execute("document.getElementById('orvex-new-window').remove()")
            window_did_not_move("the new windows")

        def log_names_no_path_or_query():
            for entry in log_entries(session.home, events):
                for secret in ("/docs", "q=1", "subject", "5551234567", "passwd", "/Upper", "from=", "popup", "title"):
                    expect(secret not in entry["message"], entry)

        def screenshot():
            session.screenshot(os.path.join(options.artifacts, "navigation.png"))

        def own_origin_stays_in_the_window():
            before = log_entries(session.home, events)
            session.execute("location.href = arguments[0]", HOME_URL + "?after=1#x")
            session.wait_for("return location.search === '?after=1'")
            session.wait_for("return !!document.getElementById('root') && "
                             "document.getElementById('root').childElementCount > 0", timeout=30)
            expect(log_entries(session.home, events) == before, "a navigation within the origin was logged")

        checks.run("the main window shows the page", page_is_home)
        checks.run("http, https, mailto and tel links reach the default handlers; the window stays",
                   outside_links_reach_the_default_handlers)
        checks.run("file, data, about, other hosts of the page scheme and other schemes are refused",
                   other_schemes_are_refused)
        checks.run("file URLs are refused", file_urls_are_refused)
        checks.run("new windows: links and window.open reach the default handlers or are refused; no second window",
                   new_windows_go_through_the_guard)
        checks.run("the window and the Gateway work on after the new-window requests",
                   the_window_and_the_gateway_keep_working)
        checks.run("the entries name the scheme and the host only", log_names_no_path_or_query)
        checks.run("a screenshot of the window after the navigations", screenshot)
        checks.run("the page's own origin navigates in the window", own_origin_stays_in_the_window)
    finally:
        session.close()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
