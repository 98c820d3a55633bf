#!/usr/bin/env python3
"""End-to-end checks of the page in the real main window: its start-up
reports reach the log and satisfy the readiness watchdog, and a person can
work the frame: the settings with their display and diagnostics parts, and
the debug panel with the Gateway's diagnostics. Runs with the stand-in
Gateway."""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

STANDIN = harness.STANDIN

# The watchdog waits 7 s after a finished load before it calls a page silent.
WATCHDOG_S = 7

PRESS = """
const [code, mod, shift] = arguments;
window.dispatchEvent(new KeyboardEvent('keydown', {code, ctrlKey: mod, shiftKey: shift, bubbles: true, cancelable: true}));
"""

CLICK_BUTTON = """
const [selector, text] = arguments;
const button = Array.from(document.querySelectorAll(selector)).find(element => element.textContent.trim() === text);
if (!button) return false;
button.click();
return true;
"""


def log_entries(home):
    logs = os.path.join(home, ".orvex-enterprise", "logs")
    entries = []
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), encoding="utf-8") as log:
            for line in log:
                if line.strip():
                    entries.append(json.loads(line))
    return entries


def wait_for_entry(home, matches, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = [entry for entry in log_entries(home) if matches(entry)]
        if found:
            return found
        time.sleep(0.2)
    return []


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "page")
    os.makedirs(artifacts, exist_ok=True)

    os.environ["ORVEX_GATEWAY_STDIO_PATH"] = STANDIN
    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe))
    started = time.time()
    try:
        def click(selector, text):
            expect(session.execute(CLICK_BUTTON, selector, text), f"no {selector} reading {text!r}")

        def press(code, mod=False, shift=False):
            session.execute(PRESS, code, mod, shift)

        def first_frame_in_the_log():
            session.wait_for_page(timeout=15)
            found = wait_for_entry(session.home, lambda entry: "react.first_frame" in json.dumps(entry))
            expect(found, "no react.first_frame in the log")
            # the page's own log client delivers through append_logs as well
            rendered = wait_for_entry(session.home, lambda entry: entry.get("event") == "bootstrap.render_succeeded")
            expect(rendered and rendered[0].get("source") == "frontend", rendered)

        def no_readiness_timeout():
            time.sleep(max(0.0, started + WATCHDOG_S + 2 - time.time()))
            timeouts = [entry for entry in log_entries(session.home)
                        if entry.get("event") == "webview.renderer_ready_timeout"]
            expect(not timeouts, timeouts)

        def gateway_status_is_visible():
            state = session.wait_for(
                "const s = document.querySelector('[data-testid=gateway-status]');"
                "return s && s.dataset.state !== 'unknown' && s.dataset.state", timeout=20)
            expect(state == "ready", f"the Gateway shows {state}")
            expect(session.text("[data-testid=gateway-status]") == "Gateway 已就绪", "status text")

        def settings_display_and_language():
            click("button.title-button", "设置")
            session.wait_for("return !!document.querySelector('[role=dialog]')")
            session.execute("document.querySelector('input[name=theme][value=dark]').click()")
            session.wait_for("return document.documentElement.classList.contains('dark')")
            session.execute("document.querySelector('input[name=language][value=en]').click()")
            session.wait_for("return document.querySelector('#settings-title').textContent === 'Settings'")
            session.screenshot(os.path.join(artifacts, "settings-dark.png"))
            # the preference is written 100 ms after the change
            session.wait_for("return JSON.parse(localStorage.getItem('orvex-ui') || '{}').theme === 'dark'")

        def settings_diagnostics():
            folder = session.wait_for(
                "const f = document.querySelector('[data-testid=log-folder]');"
                "return f && f.textContent !== '—' && f.textContent")
            expect(folder == os.path.join(session.home, ".orvex-enterprise", "logs"), folder)
            expect(session.text("[data-testid=app-version]") == "3.14.0", "version")
            session.execute("Array.from(document.querySelectorAll('.level-list label'))"
                            ".find(l => l.textContent === 'debug').querySelector('input').click()")
            click(".setting-actions button", "Save")
            expect(session.execute("return localStorage.getItem('orvex_log_levels')") == "audit,error,warn,info,debug",
                   "levels stored")
            click(".setting-actions button", "Export recent logs")
            notice = session.wait_for(
                "const n = document.querySelector('.setting-notice');"
                "return n && n.textContent !== 'Log settings saved.' && n.textContent", timeout=10)
            match = re.fullmatch(r"Exported \d+ log files \(\d+ entries\) to (.+/recent-logs-\d{8}-\d{6}Z\.jsonl)\.", notice)
            expect(match, notice)
            saved = match.group(1)
            expect(os.path.dirname(saved) == folder, saved)
            with open(saved, encoding="utf-8") as export:
                events = [json.loads(line).get("event") for line in export if line.strip()]
            expect("bootstrap.render_succeeded" in events, events[-20:])
            press("Escape")
            session.wait_for("return !document.querySelector('[role=dialog]')")

        def debug_panel_shows_the_diagnostics():
            press("KeyD", mod=True, shift=True)
            text = session.wait_for(
                "const d = document.querySelector('[data-testid=gateway-diagnostics]');"
                "return d && d.textContent")
            diagnostics = json.loads(text)
            expect(str(diagnostics.get("status", "")).lower() == "ready", diagnostics)
            session.screenshot(os.path.join(artifacts, "debug-panel.png"))
            # the window's buttons are drawn by the shell, outside the page's own picture
            session.screen_shot(os.path.join(artifacts, "screen.png"))
            expect(session.execute("return document.querySelector('.brand').getBoundingClientRect().left") >= 76,
                   "the brand sits under the window's buttons")
            press("KeyD", mod=True, shift=True)
            session.wait_for("return !document.querySelector('[data-testid=debug-panel]')")

        def screenshots_are_pictures():
            for name in ("settings-dark.png", "debug-panel.png", "screen.png"):
                path = os.path.join(artifacts, name)
                with open(path, "rb") as png:
                    expect(png.read(8) == b"\x89PNG\r\n\x1a\n", path)
                expect(os.path.getsize(path) > 5000, f"{path} is nearly empty")

        for name, check in [
            ("react.first_frame reaches the log", first_frame_in_the_log),
            ("no renderer readiness time-out", no_readiness_timeout),
            ("the Gateway's status is visible", gateway_status_is_visible),
            ("settings: theme and language", settings_display_and_language),
            ("settings: diagnostics", settings_diagnostics),
            ("the debug panel shows the Gateway's diagnostics", debug_panel_shows_the_diagnostics),
            ("screenshots were taken", screenshots_are_pictures),
        ]:
            checks.run(name, check)
    finally:
        session.close()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
