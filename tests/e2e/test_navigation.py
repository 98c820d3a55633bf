#!/usr/bin/env python3
"""The main window's navigation guard seen from the real window: the page
navigates itself (as a clicked link would), web, mail and telephone links
reach the desktop's default handlers (fixture applications that only
record their launch) while the window stays where it was, and other
schemes and file URLs are refused and logged. The log file and the
launch record are the oracles."""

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
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    session = harness.Session(os.path.abspath(options.exe), work_dir=work)
    events = {"webview.external_navigation_handoff", "webview.external_navigation_open_failed",
              "webview.navigation_blocked"}
    try:
        def page_is_home():
            session.wait_for("return !!document.getElementById('root') && "
                             "document.getElementById('root').childElementCount > 0", timeout=30)
            expect(session.execute("return location.href") == HOME_URL, session.execute("return location.href"))
            session.execute("window.__navigationMark = 'still here'")

        def navigate(target):
            before = len(log_entries(session.home, events))
            session.execute("location.href = arguments[0]", target)
            deadline = time.time() + 10
            while len(log_entries(session.home, events)) == before and time.time() < deadline:
                time.sleep(0.05)
            entries = log_entries(session.home, events)
            expect(len(entries) == before + 1, f"{target}: {entries[before:]}")
            return entries[-1]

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
            time.sleep(1)
            expect(desktop.launches() == launched, f"a refused navigation launched {desktop.launches()[len(launched):]}")

        def file_urls_are_refused():
            launched = desktop.launches()
            before = len(log_entries(session.home, events))
            # The page's own script cannot even ask: the engine keeps it
            # from local files before the guard is asked.
            session.execute("location.href = 'file:///etc/passwd'")
            time.sleep(1)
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

        def log_names_no_path_or_query():
            for entry in log_entries(session.home, events):
                for secret in ("/docs", "q=1", "subject", "5551234567", "passwd", "/Upper"):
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
        checks.run("the entries name the scheme and the host only", log_names_no_path_or_query)
        checks.run("a screenshot of the window after the navigations", screenshot)
        checks.run("the page's own origin navigates in the window", own_origin_stays_in_the_window)
    finally:
        session.close()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
