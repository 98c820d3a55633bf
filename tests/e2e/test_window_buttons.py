#!/usr/bin/env python3
"""The red, yellow and green buttons over the page's top-left corner are the
window's own controls: the window has no system title bar under a window
manager (openbox here), so they must zoom, minimise and close it as the
system's would. Clicked with the pointer, as a user clicks them."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import xwindows  # noqa: E402
from harness import expect, wait_until  # noqa: E402

COLOURS = {"close": (0xff, 0x5f, 0x57), "minimize": (0xfe, 0xbc, 0x2e), "zoom": (0x28, 0xc8, 0x40)}


def screen_pixels(display):
    """(width, height, bytes) of the whole screen as RGB."""
    ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, check=True, timeout=30).stdout
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        start = at
        while not ppm[at:at + 1].isspace():
            at += 1
        fields.append(ppm[start:at])
    width, height = int(fields[1]), int(fields[2])
    return width, height, ppm[at + 1:]


def button_centres(display):
    """Where each button's colour is drawn on the screen, as its centre."""
    width, height, rgb = screen_pixels(display)
    found = {}
    for name, colour in COLOURS.items():
        xs, ys = [], []
        for y in range(0, min(height, 200)):
            row = rgb[y * width * 3:(y * width + min(width, 400)) * 3]
            for x in range(0, len(row) // 3):
                if tuple(row[x * 3:x * 3 + 3]) == colour:
                    xs.append(x)
                    ys.append(y)
        if xs:
            found[name] = (sum(xs) // len(xs), sum(ys) // len(ys))
    return found


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "window-buttons")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    checks = harness.Checks()
    manager = {}

    def start_window_manager(display):
        manager["process"] = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=display),
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    session = harness.Session(os.path.abspath(options.exe), on_display=start_window_manager)
    display = xwindows.Display(session.xvfb.display)
    env = dict(os.environ, DISPLAY=session.xvfb.display)
    try:
        session.wait_for_page()
        # Under a window manager the application's window sits in the manager's frame.
        def xdotool(*args):
            return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=20).stdout.split()

        def shown():
            return xdotool("search", "--onlyvisible", "--name", "^Orvex-Enterprise$")

        window = int(wait_until(lambda: (shown() or [None])[0], 15, "no window shown"))
        time.sleep(0.5)
        buttons = wait_until(lambda: (lambda found: found if len(found) == 3 else None)(button_centres(session.xvfb.display)),
                             15, "the three buttons are not drawn")
        session.screen_shot(os.path.join(artifacts, "buttons.png"))

        def the_green_button_zooms_and_restores():
            before = display.geometry(window)
            display.click(*buttons["zoom"])
            wait_until(lambda: display.geometry(window)[2] > before[2], 10, f"not zoomed: {display.geometry(window)}")
            session.screen_shot(os.path.join(artifacts, "zoomed.png"))
            zoomed = wait_until(lambda: (lambda found: found if len(found) == 3 else None)(
                button_centres(session.xvfb.display)), 15, "the buttons are gone once zoomed")
            display.click(*zoomed["zoom"])
            wait_until(lambda: display.geometry(window)[2] == before[2], 10, f"not restored: {display.geometry(window)}")

        def the_yellow_button_minimises():
            display.click(*buttons["minimize"])
            wait_until(lambda: not str(window) in shown(), 10, "the window is still shown")
            subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], env=env, check=True, timeout=20)
            wait_until(lambda: str(window) in shown(), 10, "the window did not come back")

        def the_red_button_closes_as_the_system_would():
            time.sleep(0.5)
            display.click(*buttons["close"])
            wait_until(lambda: not str(window) in shown(), 10, "the window is still shown")
            time.sleep(0.5)
            expect(session.browser_pids(), "closing the window ended the application")

        checks.run("the green button zooms the window and restores it", the_green_button_zooms_and_restores)
        checks.run("the yellow button minimises the window", the_yellow_button_minimises)
        checks.run("the red button closes the window as the system's would", the_red_button_closes_as_the_system_would)
    finally:
        display.close()
        session.close()
        process = manager.get("process")
        if process and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            process.wait(10)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
