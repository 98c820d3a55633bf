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
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

RUNS = 5
SETTLE_S = 5.0
# The web view's frame shared with the web process (4.5 MiB at 1280 x 900):
# at the moment of the sample it is resident in some starts and not in
# others, of the floor and of the application alike.
FRAME_MEMORY = "memfd:WebKitSharedMemory"


def first_frame_of(line):
    """The moment a line reports the first frame, or None."""
    if line.startswith(b"first_frame "):
        return int(line.split()[1])
    if line.startswith(b"phase=react.first_frame "):
        return time.monotonic_ns()
    return None


def mappings_of(pid, exe):
    """Rss and anonymous KiB by mapping name (the executable as one name)."""
    sizes = {}
    name = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = fields[5] if len(fields) > 5 else "[anonymous]"
                name = "[executable]" if name == exe else os.path.basename(name) if name.startswith("/") else name
                sizes.setdefault(name, [0, 0])
            elif fields[0] == "Rss:":
                sizes[name][0] += int(fields[1])
            elif fields[0] == "Anonymous:":
                sizes[name][1] += int(fields[1])
    return sizes


def threads_of(pid):
    names = []
    for task in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        with open(f"/proc/{pid}/task/{task}/comm") as comm:
            names.append(comm.read().strip())
    return names


def measure(exe, env, from_stderr, breakdown=None):
    """Under load a start now and then ends before its first frame (the
    floor's as well); such a start is taken again, twice at most."""
    for attempt in range(3):
        try:
            return measure_once(exe, env, from_stderr, breakdown)
        except RuntimeError as error:
            if attempt == 2:
                raise
            print(f"{error}; once more", file=sys.stderr)


def measure_once(exe, env, from_stderr, breakdown=None):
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
        mappings = mappings_of(process.pid, os.path.realpath(exe))
        if breakdown is not None:
            breakdown["mappings"] = mappings
            breakdown["threads"] = threads_of(process.pid)
        return elapsed_ms, rss_kib / 1024, mappings.get(FRAME_MEMORY, [0, 0])[0] / 1024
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
    parser.add_argument("--runs", type=int, default=RUNS)
    parser.add_argument("--against", metavar="APP",
                        help="another build of the application, started in turn with this one (its own home) and printed beside it")
    parser.add_argument("--breakdown", action="store_true",
                        help="after the runs, print the resident KiB by mapping (application minus floor) and the threads")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orvex-startup-bench-")
    xvfb = harness.Xvfb()
    env = dict(os.environ, DISPLAY=xvfb.display, HOME=work)
    env.pop("WAYLAND_DISPLAY", None)
    app_env = dict(env, ORVEX_DEBUG="1", ORVEX_DISABLE_GATEWAY_RUNTIME="1")
    # From its second start on, the application runs its native side in the
    # language its page stored ("zh" on a first start), as it must: GTK then
    # loads its catalogues and the locale. The same floor in that language
    # shows what the platform itself costs for it.
    language_env = dict(env, LANGUAGE="zh_CN:zh", LC_MESSAGES="zh_CN.UTF-8")
    results = {"floor": [], "app": [], "floor_language": [], "against": []}
    # A home of its own, so that each build starts in the language it stored.
    against_env = dict(app_env, HOME=tempfile.mkdtemp(prefix="orvex-startup-bench-against-"))
    breakdowns = {"floor": {}, "app": {}}
    try:
        # A first start of each fills the font and shader caches.
        measure(options.floor, env, False)
        measure(options.app, app_env, True)
        if options.against:
            measure(options.against, against_env, True)
        for _ in range(options.runs):
            results["floor"].append(measure(options.floor, env, False))
            results["app"].append(measure(options.app, app_env, True))
            if options.against:
                results["against"].append(measure(options.against, against_env, True))
            results["floor_language"].append(measure(options.floor, language_env, False))
        if options.breakdown:
            measure(options.floor, language_env, False, breakdowns["floor"])
            measure(options.app, app_env, True, breakdowns["app"])
    finally:
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(against_env["HOME"], ignore_errors=True)

    def median(kind, index):
        return statistics.median(run[index] for run in results[kind])

    floor_ms, app_ms = median("floor", 0), median("app", 0)
    floor_mb, app_mb = median("floor", 1), median("app", 1)
    print(f"exec to react.first_frame, median of {options.runs}: floor {floor_ms:.0f} ms, application {app_ms:.0f} ms, "
          f"ratio {app_ms / floor_ms:.2f} (aim <= 1.00)")
    print(f"main-process RSS {SETTLE_S:.0f} s later, median of {options.runs}: floor {floor_mb:.1f} MiB, application {app_mb:.1f} MiB, "
          f"ratio {app_mb / floor_mb:.2f} (aim <= 1.03)")
    floor_bare = statistics.median(run[1] - run[2] for run in results["floor"])
    app_bare = statistics.median(run[1] - run[2] for run in results["app"])
    print(f"  without the frame shared with the web process: floor {floor_bare:.1f} MiB, application {app_bare:.1f} MiB, "
          f"ratio {app_bare / floor_bare:.2f}")
    language_mb = median("floor_language", 1)
    print(f"  the floor in the application's language: {language_mb:.1f} MiB, application's ratio to it {app_mb / language_mb:.2f}")
    if options.against:
        against_ms, against_mb = median("against", 0), median("against", 1)
        print(f"  the other build, in turn: {against_ms:.0f} ms, {against_mb:.1f} MiB (ratios {against_ms / floor_ms:.2f}, "
              f"{against_mb / floor_mb:.2f}); this build against it: {app_ms / against_ms:.2f}, {app_mb / against_mb:.3f}")
    for kind in ("floor", "app", "floor_language") + (("against",) if options.against else ()):
        print(f"  {kind} runs: " + ", ".join(f"{ms:.0f} ms/{mb:.1f} MiB ({frame:.1f} frame)" for ms, mb, frame in results[kind]))
    if options.breakdown:
        print_breakdown(breakdowns["floor"], breakdowns["app"])
    return 0


def print_breakdown(floor, app):
    names = set(floor["mappings"]) | set(app["mappings"])
    rows = []
    for name in names:
        f = floor["mappings"].get(name, [0, 0])
        a = app["mappings"].get(name, [0, 0])
        rows.append((a[0] - f[0], a[1] - f[1], name, f[0], a[0]))
    rows.sort(key=lambda row: -abs(row[0]))
    total_floor = sum(v[0] for v in floor["mappings"].values())
    total_app = sum(v[0] for v in app["mappings"].values())
    print(f"resident KiB by mapping, one more run of each (the floor in the application's language): floor {total_floor}, application {total_app}, "
          f"difference {total_app - total_floor}")
    print(f"  {'app-floor':>9} {'of it anon':>10} {'floor':>7} {'app':>7}  mapping")
    for diff, anon, name, f, a in rows:
        if abs(diff) >= 64:
            print(f"  {diff:>9} {anon:>10} {f:>7} {a:>7}  {name}")
    for kind, data in (("floor", floor), ("app", app)):
        print(f"  {kind} threads ({len(data['threads'])}): " + ", ".join(data["threads"]))


if __name__ == "__main__":
    sys.exit(main())
