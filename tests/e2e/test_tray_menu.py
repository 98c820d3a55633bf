#!/usr/bin/env python3
"""The tray's exported menu answers over the session bus while the page waits
on a slow command: an update check against a server that takes the
connection and never answers. Such a wait once held the main thread, and the
menu (and the whole window) went silent until it timed out."""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402
from test_run_events import SessionBus, Tray  # noqa: E402

# Started, not awaited: the answer comes long after the checks.
START = """
const [name, args] = arguments;
window.__slow = 'pending';
window.__ORVEX_BRIDGE__.invoke(name, args).then(() => window.__slow = 'answered', () => window.__slow = 'failed');
return true;
"""


def main():
    options = harness.parse_options()
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    checks = harness.Checks()
    bus = SessionBus()
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    session = harness.Session(os.path.abspath(options.exe), session_bus=bus.address)
    try:
        session.wait_for_page()
        tray = Tray(bus, session.browser_pids()[0])

        def layout_seconds():
            began = time.monotonic()
            subprocess.run(["gdbus", "call", "--session", "--dest", tray.name, "--object-path", tray.menu,
                            "--method", "com.canonical.dbusmenu.GetLayout", "--timeout", "4", "--", "0", "-1", "@as []"],
                           env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address), check=True,
                           capture_output=True, timeout=20)
            return time.monotonic() - began

        def the_menu_answers_while_an_update_check_waits():
            expect(tray.labels() == ["Hide Orvex", "Quit"], tray.labels())
            base = f"http://127.0.0.1:{silent.getsockname()[1]}"
            expect(session.execute(START, "check_for_update", {"baseUrl": base, "flavor": "enterprise"}), "start")
            time.sleep(0.5)
            seconds = layout_seconds()
            expect(seconds < 3, f"GetLayout took {seconds:.1f} s")
            reply = session.execute_async(harness.CALL, "ping", {})
            expect(reply == {"ok": True, "value": "pong"}, f"ping: {reply}")
            expect(session.execute("return window.__slow") == "pending", "the check did not wait on the silent server")

        checks.run("the tray menu answers while an update check waits", the_menu_answers_while_an_update_check_waits)
    finally:
        session.close()
        silent.close()
        bus.stop()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
