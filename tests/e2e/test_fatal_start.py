#!/usr/bin/env python3
"""The real executable's fatal start-up paths: one line on stderr and exit
status 101, with the housekeeping done or not done as the order says."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

STANDIN = harness.STANDIN
NONCE_LINE = re.compile(r"^\[desktop-webview\] embedded frontend build nonce=\d{13}-\d+$", re.M)


def main():
    exe = os.path.abspath(harness.parse_options().exe)
    work = tempfile.mkdtemp(prefix="orvex-fatal-")
    home = os.path.join(work, "home")
    cache = os.path.join(home, ".orvex-enterprise", "data", "v1", "knowledge-preview-cache")
    checks = harness.Checks()

    def start(failure=None, display=None):
        env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = home
        env["ORVEX_GATEWAY_STDIO_PATH"] = STANDIN
        if failure:
            env["ORVEX_TEST_FAIL_STARTUP"] = failure
        if display:
            env["DISPLAY"] = display
        command = ["dbus-run-session", "--", exe] if display else [exe]
        return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)

    def fails_before_the_housekeeping(failure, line):
        def check():
            os.makedirs(cache, exist_ok=True)
            run = start(failure)
            expect(run.returncode == 101, f"status {run.returncode}")
            expect(line in run.stderr.splitlines(), run.stderr)
            expect(not NONCE_LINE.search(run.stderr), "the housekeeping ran")
            expect(os.path.isdir(cache), "the retired cache went before the context existed")
        return check

    def no_display_fails_the_build_after_the_housekeeping():
        os.makedirs(os.path.join(cache, "nested"), exist_ok=True)
        run = start()
        expect(run.returncode == 101, f"status {run.returncode}")
        expect("error while building the application: cannot open the display" in run.stderr.splitlines(), run.stderr)
        lines = run.stderr.splitlines()
        expect(NONCE_LINE.match(lines[0]), "the nonce line comes first")
        expect(not os.path.exists(cache), "the retired cache is still there")

    def the_indicator_thread_cannot_be_created():
        os.makedirs(cache, exist_ok=True)
        run = start("indicator-thread")
        expect(run.returncode == 101, f"status {run.returncode}")
        lines = run.stderr.splitlines()
        expect("failed to spawn thread: Resource temporarily unavailable" in lines, run.stderr)
        expect(NONCE_LINE.match(lines[0]), "the nonce line comes first")
        expect(os.path.isdir(cache), "the housekeeping went on after the thread failed")

    def failed_setup_step_fails_the_build():
        xvfb = harness.Xvfb()
        try:
            run = start("build", xvfb.display)
        finally:
            xvfb.stop()
        expect(run.returncode == 101, f"status {run.returncode}")
        expect("error while building the application: the setup step failed: forced for a test" in run.stderr.splitlines(),
               run.stderr)

    def tray_failure_fails_the_setup_step_before_the_gateway():
        logs = os.path.join(home, ".orvex-enterprise", "logs")
        shutil.rmtree(logs, ignore_errors=True)
        xvfb = harness.Xvfb()
        try:
            run = start("tray", xvfb.display)
        finally:
            xvfb.stop()
        expect(run.returncode == 101, f"status {run.returncode}")
        expect("error while building the application: the setup step failed: forced for a test" in run.stderr.splitlines(),
               run.stderr)
        events = []
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), encoding="utf-8") as log:
                events += [json.loads(line)["event"] for line in log]
        expect("webview.frontend_build_nonce" in events, events)
        expect(not [e for e in events if e.startswith("gateway.") or e.startswith("shortcut.")], events)

    try:
        checks.run("the context thread cannot be created",
                   fails_before_the_housekeeping("context-thread",
                                                 "unable to create thread with 8MiB stack: Resource temporarily unavailable"))
        checks.run("creating the context fails",
                   fails_before_the_housekeeping("context",
                                                 "fatal: the generated application context failed during its creation"))
        checks.run("the indicator build's thread cannot be created", the_indicator_thread_cannot_be_created)
        checks.run("no display fails the build after the housekeeping", no_display_fails_the_build_after_the_housekeeping)
        checks.run("a failed setup step fails the build", failed_setup_step_fails_the_build)
        checks.run("a tray that cannot be created fails the setup step before the shortcut and the Gateway",
                   tray_failure_fails_the_setup_step_before_the_gateway)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
