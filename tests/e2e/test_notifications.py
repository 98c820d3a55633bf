#!/usr/bin/env python3
"""Task notifications in the real shell, started from the application
bundle on a session bus with the fake notification server: with the main
window focused nothing is shown; closed (so hidden), a notification is
delivered after its trigger with title, body and sound; a click on it shows
the main window again and the page hears "task-notification:open-session"
with the latest session of that id; another action, or a click on a
dismissed id, gives nothing."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect, wait_until  # noqa: E402
import xwindows  # noqa: E402

LISTEN = """
const done = arguments[arguments.length - 1];
window.__ORVEX_TEST_OPENED__ = [];
window.__ORVEX_BRIDGE__.listen('task-notification:open-session',
  message => window.__ORVEX_TEST_OPENED__.push(message.payload.sessionId)).then(() => done(true), () => done(false));
"""


def recorded(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f.read().split("\n")[:-1] if line.strip()]


def main():
    options = harness.parse_options()
    build = os.path.dirname(os.path.dirname(os.path.abspath(options.exe)))
    bundled = os.path.join(build, "bundle", "Orvex.app", "Contents", "MacOS", "orvex-desktop")
    server_program = os.path.join(os.path.dirname(os.path.abspath(options.exe)), "fake-notification-server")
    artifacts = os.path.join(options.artifacts, "notifications")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    work = tempfile.mkdtemp(prefix="orvex-notifications-")
    record = os.path.join(work, "record.jsonl")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    server = subprocess.Popen([server_program, record], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
    expect(server.stdout.readline().strip() == "ready", "the fake server did not start")

    def command(line):
        server.stdin.write(line + "\n")
        server.stdin.flush()
        expect(server.stdout.readline().startswith("done "), line)

    checks = harness.Checks()
    session = harness.Session(bundled, session_bus=address)
    x = xwindows.Display(session.xvfb.display)
    try:
        def call(name, args):
            reply = session.execute_async(harness.CALL, name, args)
            return reply["ok"], reply["value"]

        def notice(id, session_id, title="Task finished", body="The agent is done & waiting"):
            return {"notice": {"id": id, "sessionId": session_id, "title": title, "body": body}}

        session.wait_for_page()
        expect(session.execute_async(LISTEN), "could not listen for the event")
        state = {}

        def a_focused_window_shows_nothing():
            window = state["window"] = wait_until(lambda: (x.windows_of(session.browser_pids()[0]) or [None])[0], 10,
                                                  "no main window")
            focused = call("show_task_event_notification", notice("n0", "s0"))
            # Under a bare X server the window may or may not hold the focus;
            # when it does, nothing is recorded or shown.
            if focused == (True, False):
                time.sleep(1.5)
                expect(recorded(record) == [], "a focused window still got a notification")
            x.request_close(window)
            wait_until(lambda: not x.is_shown(window), 10, "the window is still shown")

        def a_hidden_window_gets_the_notification():
            expect(call("show_task_event_notification", notice("n1", "s1")) == (True, True), "show")
            expect(call("show_task_event_notification", notice("n1", "s2", "Second", "b")) == (True, True), "show again")
            wait_until(lambda: any(r.get("summary") == "Second" for r in recorded(record)), 20, "no Notify")
            first = [r for r in recorded(record) if r["method"] == "Notify"][0]
            state["id"] = first["id"]
            expect(first["hints"].get("sound-name") == "message-new-instant", first["hints"])
            expect(first["body"] in ("The agent is done &amp; waiting", "b"), first["body"])

        def a_click_opens_the_latest_session():
            command(f"invoke {state['id']} reply")
            command(f"invoke {state['id']} default")
            wait_until(lambda: session.execute("return window.__ORVEX_TEST_OPENED__.length") == 1, 20, "no event")
            expect(session.execute("return window.__ORVEX_TEST_OPENED__") == ["s2"], "the session opened")
            wait_until(lambda: x.is_shown(state["window"]), 10, "the main window was not shown")
            session.screen_shot(os.path.join(artifacts, "after-click.png"))

        def a_dismissed_id_leads_nowhere():
            x.request_close(state["window"])
            wait_until(lambda: not x.is_shown(state["window"]), 10, "the window is still shown")
            expect(call("show_task_event_notification", notice("n5", "s5", "Fifth")) == (True, True), "show n5")
            wait_until(lambda: any(r.get("summary") == "Fifth" for r in recorded(record)), 20, "no Notify for n5")
            fifth = [r for r in recorded(record) if r.get("summary") == "Fifth"][0]["id"]
            expect(call("dismiss_task_event_notifications", {"ids": ["n1"]}) == (True, None), "dismiss")
            wait_until(lambda: {"method": "CloseNotification", "id": state["id"]} in recorded(record), 20, "no close")
            # Clicks are handled in order: once the second has arrived, the
            # first would have.
            command(f"invoke {state['id']} default")
            command(f"invoke {fifth} default")
            wait_until(lambda: session.execute("return window.__ORVEX_TEST_OPENED__.length") >= 2, 20, "no event for n5")
            expect(session.execute("return window.__ORVEX_TEST_OPENED__") == ["s2", "s5"], "a dismissed id opened a session")

        checks.run("a focused window shows nothing", a_focused_window_shows_nothing)
        checks.run("a hidden window gets the notification", a_hidden_window_gets_the_notification)
        checks.run("a click opens the latest session", a_click_opens_the_latest_session)
        checks.run("a dismissed id leads nowhere", a_dismissed_id_leads_nowhere)
    finally:
        x.close()
        session.close()
        server.stdin.close()
        server.wait(10)
        bus.terminate()
        bus.wait(10)
        shutil.rmtree(work, ignore_errors=True)
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
