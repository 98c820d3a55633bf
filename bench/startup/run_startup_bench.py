#!/usr/bin/env python3
"""Start-up of the application against its floor: time from exec to the
page's "react.first_frame" and the main process's RSS 5 s later, the median
of 5 runs of each, on a private Xvfb. Run it inside dbus-run-session.

The floor prints "first_frame <monotonic ns>" itself; the application is
the real executable, whose log messages ORVEX_DEBUG echoes to stderr, so its
first frame is the moment the page's report is read there. The Gateway is
switched off: the figures are the shell's."""

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

RUNS = 5
SETTLE_S = 5.0


def first_frame_of(line):
    """The moment a line reports the first frame, or None."""
    if line.startswith(b"first_frame "):
        return int(line.split()[1])
    if line.startswith(b"phase=react.first_frame "):
        return time.monotonic_ns()
    return None


def measure(exe, env, from_stderr):
    start = time.monotonic_ns()
    if from_stderr:
        process = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        stream = process.stderr
    else:
        process = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        stream = process.stdout
    try:
        first_frame = None
        buffer = b""
        deadline = time.monotonic() + 60
        while first_frame is None:
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError(f"{exe} never reported its first frame")
            ready, _, _ = select.select([stream], [], [], 1)
            if ready:
                buffer += os.read(stream.fileno(), 4096)
                *lines, buffer = buffer.split(b"\n")
                for line in lines:
                    first_frame = first_frame or first_frame_of(line)
        elapsed_ms = (first_frame - start) / 1e6
        time.sleep(max(0.0, first_frame / 1e9 + SETTLE_S - time.monotonic()))
        with open(f"/proc/{process.pid}/status") as status:
            rss_kib = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        return elapsed_ms, rss_kib / 1024
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--floor", required=True)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orvex-startup-bench-")
    xvfb = harness.Xvfb()
    env = dict(os.environ, DISPLAY=xvfb.display, HOME=work)
    env.pop("WAYLAND_DISPLAY", None)
    app_env = dict(env, ORVEX_DEBUG="1", ORVEX_DISABLE_GATEWAY_RUNTIME="1")
    results = {"floor": [], "app": []}
    try:
        # A first start of each fills the font and shader caches.
        measure(options.floor, env, False)
        measure(options.app, app_env, True)
        for _ in range(RUNS):
            results["floor"].append(measure(options.floor, env, False))
            results["app"].append(measure(options.app, app_env, True))
    finally:
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)

    def median(kind, index):
        return statistics.median(run[index] for run in results[kind])

    floor_ms, app_ms = median("floor", 0), median("app", 0)
    floor_mb, app_mb = median("floor", 1), median("app", 1)
    print(f"exec to react.first_frame, median of {RUNS}: floor {floor_ms:.0f} ms, application {app_ms:.0f} ms, "
          f"ratio {app_ms / floor_ms:.2f} (aim <= 1.00)")
    print(f"main-process RSS {SETTLE_S:.0f} s later, median of {RUNS}: floor {floor_mb:.1f} MiB, application {app_mb:.1f} MiB, "
          f"ratio {app_mb / floor_mb:.2f} (aim <= 1.03)")
    for kind in ("floor", "app"):
        print(f"  {kind} runs: " + ", ".join(f"{ms:.0f} ms/{mb:.0f} MiB" for ms, mb in results[kind]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
