#!/usr/bin/env python3
"""Screenshot sessions in the real application: started from the main page,
the main window hides and an overlay window opens with the capture; a
confirm saves "screenshot-<ms>-<n>.png" under the application data
directory and tells the main page (completed, then settled); a copy puts
the crop on the clipboard (read back with xclip); a cancel and an XTest
Escape end the session with its temporary files gone; a saved file is
discarded again. Runs without a Gateway."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import xwindows  # noqa: E402
from harness import expect, wait_until  # noqa: E402

CALL = """
const [name, args] = arguments;
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.invoke(name, args).then(
  value => done({ok: true, value}),
  error => done({ok: false, value: error instanceof Error ? 'Error: ' + error.message : error}));
"""

LISTEN = """
const done = arguments[arguments.length - 1];
const bridge = window.__ORVEX_BRIDGE__;
window.__shots = [];
Promise.all(['screenshot:capture-completed', 'screenshot:capture-settled', 'screenshot:capture-cancelled',
             'screenshot:capture-error'].map(name => bridge.listen(name, m => __shots.push([name, m.payload])))
).then(() => done(true), error => done(String(error && error.message || error)));
"""


OVERLAY_PREVIEW_DRAWN = """
const image = document.querySelector('.overlay-preview');
return !!image && image.complete && image.naturalWidth > 0;
"""

LAST_THUMBNAIL_DRAWN = """
const image = [...document.querySelectorAll('.composer .attachment')].pop()?.querySelector('img');
return !!image && image.complete && image.naturalWidth > 0;
"""

CHIPS = "return [...document.querySelectorAll('.composer .attachment')].map(chip => chip.getAttribute('title'))"


def png_size(data):
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", f"not a PNG: {data[:16]!r}")
    return struct.unpack(">II", data[16:24])


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "screenshots")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    checks = harness.Checks()
    work_dir = tempfile.mkdtemp(prefix="orvex-e2e-")
    temp = os.path.join(work_dir, "tmp")
    os.makedirs(temp, mode=0o700)
    os.environ["TMPDIR"] = temp
    session = harness.Session(os.path.abspath(options.exe), work_dir=work_dir)
    saved_dir = os.path.join(os.path.realpath(session.home), ".orvex-enterprise", "attachments", "screenshots")
    capture_dir = os.path.join(temp, "orvex-screenshot-capture")
    display = xwindows.Display(session.xvfb.display)
    try:
        def call(name, args):
            reply = session.execute_async(CALL, name, args)
            return reply["ok"], reply["value"]

        def events():
            return session.execute("return window.__shots")

        def capture_files():
            return sorted(os.listdir(capture_dir)) if os.path.isdir(capture_dir) else []

        def start(args):
            session.execute("window.__shots.length = 0")
            ok, value = call("start_screenshot_capture", args)
            expect((ok, value) == (True, None), f"start: {ok} {value}")
            ok, state = call("get_screenshot_capture_state", {})
            expect(ok and state["mode"] == "region", f"state: {ok} {state}")
            return state

        session.wait_for_page()
        expect(session.execute_async(LISTEN) is True, "listen")

        def a_confirm_saves_the_selection_and_ends_the_session():
            state = start({})
            expect(len(capture_files()) == 2, f"capture files: {capture_files()}")
            def shown_titles():
                return [display.title(w) for pid in session.browser_pids() for w in display.windows_of(pid)
                        if display.is_shown(w)]
            try:
                wait_until(lambda: shown_titles() == ["Orvex Screenshot"], 15, "")
            except Exception:
                raise AssertionError(f"shown windows: {shown_titles()}")
            session.screen_shot(os.path.join(artifacts, "presenting.png"))
            ok, saved = call("finish_screenshot_capture",
                             {"selection": {"x": 10, "y": 20, "width": 200, "height": 100}, "action": "confirm",
                              "monitorId": state["selectedMonitorId"]})
            expect(ok, f"finish: {saved}")
            expect(re.fullmatch(r"screenshot-\d+-\d+\.png", saved["name"]), f"name: {saved}")
            expect(os.path.dirname(saved["path"]) == saved_dir, f"path: {saved['path']}")
            with open(saved["path"], "rb") as file:
                data = file.read()
            expect(len(data) == saved["sizeBytes"] and png_size(data) == (200, 100), f"file: {saved}")
            wait_until(lambda: len(events()) == 2, 10, "no completed and settled events")
            expect(events() == [["screenshot:capture-completed", saved],
                                ["screenshot:capture-settled", {"reason": "completed"}]], f"events: {events()}")
            expect(capture_files() == [], f"temporary files left: {capture_files()}")
            ok, value = call("get_screenshot_capture_state", {})
            expect(not ok and value == "No screenshot capture is active.", f"after: {value}")
            state["saved"] = saved["path"]
            checks_state.update(state)

        def a_copy_puts_the_crop_on_the_clipboard():
            start({"hideMainWindow": False})
            ok, value = call("finish_screenshot_capture", {"selection": [5, 5, 64, 32], "action": "copy"})
            expect((ok, value) == (True, None), f"copy: {ok} {value}")
            wait_until(lambda: len(events()) == 1, 10, "no settled event")
            expect(events() == [["screenshot:capture-settled", {"reason": "completed"}]], f"events: {events()}")
            env = dict(os.environ, DISPLAY=session.xvfb.display)
            data = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], env=env,
                                  capture_output=True, timeout=10, check=True).stdout
            expect(png_size(data) == (64, 32), f"clipboard image: {png_size(data)}")

        def cancel_and_escape_end_the_session():
            start({"hideMainWindow": False})
            ok, value = call("cancel_screenshot_capture", {})
            expect((ok, value) == (True, None), f"cancel: {ok} {value}")
            expect(events() == [["screenshot:capture-cancelled", None], ["screenshot:capture-settled", {"reason": "cancelled"}]],
                   f"events: {events()}")
            expect(capture_files() == [], f"temporary files left: {capture_files()}")
            start({})
            display.press_keys("Escape")
            wait_until(lambda: len(events()) == 2, 10, f"Escape did not cancel: {events()}")
            expect(events()[1] == ["screenshot:capture-settled", {"reason": "cancelled"}], f"events: {events()}")
            expect(capture_files() == [], f"temporary files left: {capture_files()}")

        def a_saved_screenshot_is_discarded():
            path = checks_state.get("saved")
            expect(path and os.path.exists(path), "nothing saved to discard")
            expect(call("discard_screenshot_attachment", {"path": path}) == (True, None), "discard")
            expect(not os.path.exists(path), "the file stays")
            ok, value = call("discard_screenshot_attachment", {"path": os.path.join(saved_dir, "..", "config.json")})
            expect(not ok and (value.startswith("resolve screenshot attachment failed: ")
                               or value == "refusing to discard a file outside the screenshot output directory"),
                   f"outside: {value}")

        def the_shortcut_capture_is_shown_selected_and_attached():
            # As a user takes one: the shortcut, the preview in the overlay,
            # a drag over it, the confirm button, the chip in the composer.
            main = session.window_handle()
            session.wait_for("return document.querySelector('.composer-input') !== null", timeout=30)
            session.execute("window.__shots.length = 0")
            chips_before = session.execute(CHIPS)
            # Something of another program's on the screen, for the preview to show.
            backdrop = display.open_window(200, 150, 600, 400)
            display.press_keys("Alt_L", "Shift_L", "a")
            others = wait_until(lambda: [h for h in session.window_handles() if h != main], 15,
                                "the overlay never became a window")
            session.switch_to_window(others[0])
            try:
                session.wait_for(OVERLAY_PREVIEW_DRAWN, timeout=15)
            except TimeoutError:
                session.screen_shot(os.path.join(artifacts, "overlay-failed.png"))
                raise AssertionError(f"no preview: {session.execute('return document.body.innerText')!r}")
            overlay = [w for pid in session.browser_pids() for w in display.windows_of(pid)
                       if display.is_shown(w) and display.title(w) == "Orvex Screenshot"]
            expect(len(overlay) == 1, f"overlay windows: {overlay}")
            left, top, width, height = display.geometry(overlay[0])
            # The overlay under the pointer is the one that takes the drag.
            display.move_pointer(left + width // 2, top + height // 2)
            session.wait_for("return !document.querySelector('[data-testid=overlay-inactive]')")
            display.drag((left + width // 4, top + height // 4), (left + width // 2, top + height // 2))
            session.wait_for("return !!document.querySelector('[data-testid=overlay-selection]')")
            time.sleep(0.3)
            session.screen_shot(os.path.join(artifacts, "overlay-selected.png"))
            session.click("[data-testid=overlay-actions] button.primary")
            session.switch_to_window(main)
            display.close_window(backdrop)
            wait_until(lambda: len(events()) == 2, 15, f"no completed and settled events: {events()}")
            saved = events()[0][1]
            expect(events()[0][0] == "screenshot:capture-completed", f"events: {events()}")
            with open(saved["path"], "rb") as file:
                selected = png_size(file.read())
            expect(abs(selected[0] - width // 4) <= 8 and abs(selected[1] - height // 4) <= 8,
                   f"the saved size {selected} is not the dragged quarter of {width}x{height}")
            wait_until(lambda: session.execute(CHIPS) == chips_before + [saved["path"]], 15,
                       f"chips: {session.execute(CHIPS)}")
            wait_until(lambda: session.execute(LAST_THUMBNAIL_DRAWN), 15, "the chip's thumbnail is not drawn")
            session.screen_shot(os.path.join(artifacts, "composer-attachment.png"))

        checks_state = {}
        checks.run("a confirm saves the selection and ends the session", a_confirm_saves_the_selection_and_ends_the_session)
        checks.run("a copy puts the crop on the clipboard", a_copy_puts_the_crop_on_the_clipboard)
        checks.run("cancel and Escape end the session", cancel_and_escape_end_the_session)
        checks.run("a saved screenshot is discarded", a_saved_screenshot_is_discarded)
        checks.run("the shortcut's capture is shown, selected and attached in the composer",
                   the_shortcut_capture_is_shown_selected_and_attached)
        session.screenshot(os.path.join(artifacts, "after.png"))
    finally:
        display.close()
        session.close()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
