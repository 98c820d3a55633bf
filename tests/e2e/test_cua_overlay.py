#!/usr/bin/env python3
"""The computer-use takeover overlay in the real application: enabled from
the page it opens one window "CUA Takeover Overlay" over the display,
writes its "[CUA-overlay] " lines to standard error, and a second enable
moves the same window; disabled it is removed without touching the main
window, and a disable without an overlay writes only the request line.
Runs without a Gateway."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import xwindows  # noqa: E402
from harness import expect, wait_until  # noqa: E402

CALL = """
const [name, args] = arguments;
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.invoke(name, args).then(value => done({ok: true, value}), error => done({ok: false, value: error}));
"""


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "cua_overlay")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe))
    display = xwindows.Display(session.xvfb.display)
    try:
        def call(args):
            reply = session.execute_async(CALL, "set_cua_takeover_overlay", args)
            return reply["ok"], reply["value"]

        def shown(title):
            return [w for pid in session.browser_pids() for w in display.windows_of(pid)
                    if display.title(w) == title and display.is_shown(w)]

        def overlay_lines():
            return [line for line in session.driver_output().splitlines() if line.startswith("[CUA-overlay] ")]

        session.wait_for("return window.__ORVEX_BOOTSTRAP_RENDERED__ === true", timeout=30)
        main_windows = wait_until(lambda: [w for pid in session.browser_pids() for w in display.windows_of(pid)
                                           if display.is_shown(w)], 10, "no main window")

        def enable_opens_one_overlay_and_a_second_enable_moves_it():
            expect(call({"enabled": True, "displayId": "0,0,1600,1000"}) == (True, None), "enable")
            wait_until(lambda: len(shown("CUA Takeover Overlay")) == 1, 10, "no overlay shown")
            expect(call({"enabled": True, "displayId": "3, 0, 1600, 1000"}) == (True, None), "second enable")
            expect(len(shown("CUA Takeover Overlay")) == 1, "a second overlay window")
            session.screen_shot(os.path.join(artifacts, "overlay.png"))
            lines = wait_until(lambda: (lambda found: found if len(found) >= 5 else None)(overlay_lines()), 10,
                               f"stderr lines: {overlay_lines()}")
            expect(lines[:5] == [
                "[CUA-overlay] request enabled=true display_id=0,0,1600,1000",
                "[CUA-overlay] target physical=1600x1000@0,0 logical=1600x1000@0,0 scale=1",
                "[CUA-overlay] request enabled=true display_id=3, 0, 1600, 1000",
                "[CUA-overlay] fuzzy matched display_id=3, 0, 1600, 1000 -> 0,0,1600,1000",
                "[CUA-overlay] target physical=1600x1000@0,0 logical=1600x1000@0,0 scale=1",
            ], f"lines: {lines}")

        def disable_removes_it_and_leaves_the_main_window():
            expect(call({"enabled": False}) == (True, None), "disable")
            wait_until(lambda: not shown("CUA Takeover Overlay"), 10, "the overlay stays")
            expect(all(display.is_shown(w) for w in main_windows), "the main window was hidden")
            expect(call({"enabled": False}) == (True, None), "second disable")
            lines = wait_until(lambda: (lambda found: found if len(found) >= 8 else None)(overlay_lines()), 10,
                               f"stderr lines: {overlay_lines()}")
            expect(lines[5:] == ["[CUA-overlay] request enabled=false display_id=", "[CUA-overlay] overlay closed",
                                 "[CUA-overlay] request enabled=false display_id="], f"lines: {lines}")

        checks.run("enable opens one overlay and a second enable moves it",
                   enable_opens_one_overlay_and_a_second_enable_moves_it)
        checks.run("disable removes it and leaves the main window", disable_removes_it_and_leaves_the_main_window)
    finally:
        display.close()
        session.close()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
