#!/usr/bin/env python3
"""Task notifications and their permission through the harness, on a private
session bus with the fake notification server: the harness copied into a test
bundle (T.app/Contents/MacOS) and run outside one; the desktop's policy
through a GSettings key file under a temporary configuration home; the
settings pane through the host runner's fixtures; a notification delivered,
withdrawn before and after its trigger. The silent server costs the query's
five seconds."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

UNAVAILABLE_TEXT = "Native task notification unavailable: Native macOS task notifications require an application bundle"
PATH_SHOWN = "System Settings → Notifications → Orvex-Enterprise"
EXTENSION = "x-apple.systempreferences:com.apple.Notifications-Settings.extension"
PANE = "x-apple.systempreferences:com.apple.preference.notifications"


def permission(status, reason, can_request=False):
    return {"status": status, "reason": reason, "canRequest": can_request, "canOpenSettings": True,
            "settingsPath": PATH_SHOWN}


def eventually(done, limit=20):
    deadline = time.monotonic() + limit
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class Session:
    def __init__(self, work, invoke, server):
        self.work = work
        self.invoke = invoke
        self.server_program = server
        self.bundled = os.path.join(work, "T.app", "Contents", "MacOS", "invoke")
        os.makedirs(os.path.dirname(self.bundled))
        shutil.copy2(invoke, self.bundled)
        self.config = os.path.join(work, "config")
        os.makedirs(os.path.join(self.config, "glib-2.0", "settings"))
        self.home = os.path.join(work, "home")
        os.makedirs(self.home)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True)
        address = self.bus.stdout.readline().strip()
        self.env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, GSETTINGS_BACKEND="keyfile",
                        XDG_CONFIG_HOME=self.config, HOME=self.home)
        self.env.pop("ORVEX_TEXT_INPUT_FIXTURES", None)
        self.server = None
        self.record = os.path.join(work, "record.jsonl")

    def start_server(self, markup=True):
        argv = [self.server_program, self.record] + ([] if markup else ["--no-markup"])
        self.server = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=self.env)
        assert self.server.stdout.readline().strip() == "ready"

    def command(self, line):
        self.server.stdin.write(line + "\n")
        self.server.stdin.flush()
        assert self.server.stdout.readline().startswith("done ")

    def stop_server(self):
        if self.server:
            self.server.stdin.close()
            self.server.wait(timeout=20)
            self.server = None

    def policy(self, text):
        with open(os.path.join(self.config, "glib-2.0", "settings", "keyfile"), "w") as f:
            f.write(text)

    def call(self, name, args=None, bundled=True, env=None):
        run = subprocess.run([self.bundled if bundled else self.invoke, name, json.dumps(args or {})],
                             capture_output=True, text=True, timeout=60, env=dict(self.env, **(env or {})))
        assert run.returncode in (0, 1), run.stderr
        return run.returncode == 0, json.loads(run.stdout)

    def recorded(self):
        if not os.path.exists(self.record):
            return []
        # The server may be half way through a line.
        with open(self.record) as f:
            return [json.loads(line) for line in f.read().split("\n")[:-1] if line.strip()]

    def log_events(self):
        events = []
        logs = os.path.join(self.home, ".orvex-enterprise", "logs")
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name)) as f:
                events += [json.loads(line) for line in f if line.strip()]
        return events

    def close(self):
        self.stop_server()
        self.bus.terminate()
        self.bus.wait(timeout=20)


def expect(failures, label, got, wanted):
    if got != wanted:
        failures.append(f"{label}: got {got!r}, wanted {wanted!r}")


def check_permission(s, failures):
    expect(failures, "outside a bundle", s.call("get_task_notification_permission", bundled=False),
           (True, permission("unavailable", "missing_identity")))
    expect(failures, "outside a bundle, no prompt", s.call("request_task_notification_permission", bundled=False),
           (True, permission("unavailable", "missing_identity")))
    expect(failures, "no server", s.call("get_task_notification_permission"), (False, "query_failed"))
    expect(failures, "no server, request", s.call("request_task_notification_permission"), (False, "query_failed"))

    s.start_server()
    expect(failures, "authorized", s.call("get_task_notification_permission"), (True, permission("allowed", None)))
    s.policy("[org/gnome/desktop/notifications]\nshow-banners=false\n")
    expect(failures, "banners off", s.call("get_task_notification_permission"),
           (True, permission("limited", "alerts_disabled")))
    s.policy("[org/gnome/desktop/notifications]\napplication-children=['orvex']\n\n"
             "[org/gnome/desktop/notifications/application/orvex]\n"
             "application-id='io.orvex.enterprise.desktop'\nenable=false\n")
    expect(failures, "policy disabled", s.call("get_task_notification_permission"),
           (True, permission("blocked", "user_disabled")))
    expect(failures, "policy disabled, request", s.call("request_task_notification_permission"),
           (True, permission("blocked", "user_disabled")))
    s.policy("")


def check_open_settings(s, failures):
    def fixture(version, statuses):
        folder = tempfile.mkdtemp(dir=s.work)
        with open(os.path.join(folder, "sw_vers"), "wb") as f:
            f.write(version if isinstance(version, bytes) else version.encode())
        os.makedirs(os.path.join(folder, "open"))
        for url, status in statuses.items():
            with open(os.path.join(folder, "open", url), "w") as f:
                f.write(str(status))
        return {"ORVEX_TEXT_INPUT_FIXTURES": folder}

    every_url_opens = {EXTENSION + "?id=io.orvex.enterprise": 0, EXTENSION: 0, PANE + "?id=io.orvex.enterprise": 0, PANE: 0}
    rows = [
        ("15.1", {EXTENSION + "?id=io.orvex.enterprise": 0}, (True, None)),
        ("12.7.4\n", {PANE + "?id=io.orvex.enterprise": 0}, (True, None)),
        ("15.1", {EXTENSION + "?id=io.orvex.enterprise": 1, EXTENSION: 0}, (True, None)),
        ("15.1", {EXTENSION + "?id=io.orvex.enterprise": 1, EXTENSION: 1}, (False, "open_settings_failed")),
        # No pane is opened for these, though every one would open.
        ("9.3", every_url_opens, (False, "open_settings_failed")),
        ("", every_url_opens, (False, "open_settings_failed")),
        ("x", every_url_opens, (False, "open_settings_failed")),
        ("1" * (10 << 20), every_url_opens, (False, "open_settings_failed")),
        (b"\xff15", every_url_opens, (False, "open_settings_failed")),
    ]
    for version, statuses, wanted in rows:
        expect(failures, f"open settings, sw_vers {version[:12]!r}",
               s.call("open_task_notification_settings", env=fixture(version, statuses)), wanted)
    if not shutil.which("gnome-control-center", path="/usr/bin:/bin") and not shutil.which("systemsettings", path="/usr/bin:/bin"):
        expect(failures, "open settings on this desktop",
               s.call("open_task_notification_settings", env={"PATH": "/usr/bin:/bin"}), (False, "open_settings_failed"))


def check_delivery(s, failures):
    expect(failures, "show outside a bundle",
           s.call("show_task_event_notification", {"notice": {"id": "n0", "sessionId": "s0", "title": "t", "body": "b"}},
                  bundled=False), (False, UNAVAILABLE_TEXT))
    for texts in (["n0", "s0", "t"], ["n0", "s0", "t", "b", "x"]):
        expect(failures, f"array of {len(texts)}", s.call("show_task_event_notification", {"notice": texts})[0], False)

    calls = subprocess.Popen([s.bundled, "--calls"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=s.env)

    def call(name, args):
        calls.stdin.write(f"{name} {json.dumps(args)}\n")
        calls.stdin.flush()
        status, reply = calls.stdout.readline().split(" ", 1)
        return status == "0", json.loads(reply)

    body = "<b>a & b</b> " + "x" * (1 << 20)
    expect(failures, "show", call("show_task_event_notification",
                                  {"notice": ["n1", "s1", "Done & dusted", body]}), (True, True))
    if not eventually(lambda: any(r.get("method") == "Notify" for r in s.recorded())):
        failures.append("no Notify for n1")
        calls.kill()
        return
    notify = [r for r in s.recorded() if r["method"] == "Notify"][0]
    expect(failures, "title", notify["summary"], "Done & dusted")
    expect(failures, "body escaped for a markup server", notify["body"], "&lt;b&gt;a &amp; b&lt;/b&gt; " + "x" * (1 << 20))
    expect(failures, "sound", notify["hints"].get("sound-name"), "message-new-instant")
    expect(failures, "desktop entry", notify["hints"].get("desktop-entry"), "io.orvex.enterprise")

    expect(failures, "dismiss after delivery", call("dismiss_task_event_notifications", {"ids": ["n1"]}), (True, None))
    if not eventually(lambda: {"method": "CloseNotification", "id": notify["id"]} in s.recorded()):
        failures.append("no CloseNotification for n1")

    # Withdrawn before its trigger: never shown, while a later one is.
    expect(failures, "show n2", call("show_task_event_notification", {"notice": {"id": "n2", "sessionId": "s2", "title": "two", "body": ""}}),
           (True, True))
    expect(failures, "dismiss n2", call("dismiss_task_event_notifications", {"ids": ["n2", "unknown"]}), (True, None))
    expect(failures, "show n3", call("show_task_event_notification", {"notice": {"id": "n3", "sessionId": "s3", "title": "three", "body": ""}}),
           (True, True))
    if not eventually(lambda: any(r.get("summary") == "three" for r in s.recorded())):
        failures.append("no Notify for n3")
    expect(failures, "n2 never shown", [r for r in s.recorded() if r.get("summary") == "two"], [])
    calls.stdin.close()
    calls.wait(timeout=20)

    events = [e.get("event") for e in s.log_events()]
    for event in ("notification.task_complete.macos.authorization_granted", "notification.task_complete.macos.request_adding",
                  "notification.task.macos.request_succeeded"):
        if event not in events:
            failures.append(f"no {event} in the log")


def check_silent_server(s, failures):
    s.command("silent")
    expect(failures, "silent server", s.call("get_task_notification_permission"), (False, "query_timeout"))


def main():
    invoke, server = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        s = Session(work, invoke, server)
        try:
            check_permission(s, failures)
            check_open_settings(s, failures)
            check_delivery(s, failures)
            check_silent_server(s, failures)
        finally:
            s.close()
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
