#!/usr/bin/env python3
"""The computer-use takeover overlay in the real application: enabled from
the page it opens one window "CUA Takeover Overlay" over the display,
writes its "[CUA-overlay] " lines to standard error, and a second enable
moves the same window; disabled it is removed without touching the main
window, and a disable without an overlay writes only the request line. On
the second of two monitors at GDK_SCALE=2 it covers that monitor in physical
pixels and lets a click through to the window below. Runs without a
Gateway."""

import os
import subprocess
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

        session.wait_for_page()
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
    on_the_second_of_two_scaled_monitors(checks, options)
    return checks.finish()


def on_the_second_of_two_scaled_monitors(checks, options):
    """Two monitors, the second right of the first, at GDK_SCALE=2: the
    overlay lies on the right-hand one in physical pixels, and a click
    inside it reaches a window below."""
    fixture = []

    def set_monitors(display):
        program = os.environ.get("RANDR_MONITOR_FIXTURE") or os.path.join(
            os.path.dirname(os.path.abspath(options.exe)), "..", "src", "platform", "randr_monitor_fixture")
        # GDK lists only monitors that hold an output, and Xvfb has one: the
        # fixture gives it to the first named, the right-hand monitor.
        child = subprocess.Popen([program, "RIGHT:2880:0:1920:1080", "LEFT:0:0:2880:1800"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, env=dict(os.environ, DISPLAY=display))
        fixture.append(child)
        if child.stdout.readline().strip() != b"ready":
            raise RuntimeError("the monitor fixture did not set the monitors")

    def end_fixture():
        for child in fixture:
            child.stdin.close()
            child.wait(10)

    os.environ["GDK_SCALE"] = "2"
    try:
        session = harness.Session(os.path.abspath(options.exe), screen="4800x1800x24", on_display=set_monitors)
    except Exception:
        end_fixture()
        raise
    finally:
        del os.environ["GDK_SCALE"]
    display = xwindows.Display(session.xvfb.display)
    below = None
    try:
        session.wait_for_page()
        # Shown before the overlay, so the overlay lies above it.
        below = display.open_window(3000, 100, 600, 400)

        def overlays():
            return [w for pid in session.browser_pids() for w in display.windows_of(pid)
                    if display.title(w) == "CUA Takeover Overlay" and display.is_shown(w)]

        def covers_the_second_monitor_in_physical_pixels():
            reply = session.execute_async(CALL, "set_cua_takeover_overlay", {"enabled": True, "displayId": "2880,0,1920,1080"})
            expect((reply["ok"], reply["value"]) == (True, None), f"enable: {reply}")
            overlay = wait_until(lambda: overlays(), 10, "no overlay shown")[0]
            wait_until(lambda: display.geometry(overlay) == (2880, 0, 1920, 1080), 10,
                       f"the overlay lies at {display.geometry(overlay)}")
            lines = [line for line in session.driver_output().splitlines() if line.startswith("[CUA-overlay] ")]
            expect(lines == ["[CUA-overlay] request enabled=true display_id=2880,0,1920,1080",
                             "[CUA-overlay] target physical=1920x1080@2880,0 logical=960x540@1440,0 scale=2"],
                   f"lines: {lines}")

        def a_click_inside_it_reaches_the_window_below():
            overlay = overlays()[0]
            stack = display.stacking()
            expect(stack.index(overlay) > stack.index(below), "the overlay is not above the test window")
            display.button_presses(below)
            display.click(3300, 300)
            presses = wait_until(lambda: display.button_presses(below), 10, "the window below heard no click")
            expect(presses == [(3300, 300)], f"presses: {presses}")

        checks.run("covers the second monitor in physical pixels at scale 2", covers_the_second_monitor_in_physical_pixels)
        checks.run("a click inside it reaches the window below", a_click_inside_it_reaches_the_window_below)
    finally:
        if below is not None:
            display.close_window(below)
        display.close()
        session.close()
        end_fixture()


if __name__ == "__main__":
    sys.exit(main())
