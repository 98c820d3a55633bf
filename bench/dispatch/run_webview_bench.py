#!/usr/bin/env python3
"""Calls/s of "ping" from page script in the real web view of the
application, through its shell and dispatcher, awaited one at a time and 64
in flight, beside two floors measured in the same run: a bare web view whose
script message handler answers with what it was sent, and the same view
doing with the bare libraries the work every answer needs (the message read
and parsed, its fields and the document checked, a reply text made and
parsed by the page). All run the same loop (ping_loop.js) on a private Xvfb;
the figures are the medians of the rounds, taken in turn. Without Xvfb the
benchmark says so and stops."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402

LOOP = os.path.join(HERE, "ping_loop.js")
COUNT = 2000
ROUNDS = 5


def floor_round(floor, display, mode):
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    run = subprocess.run(["dbus-run-session", "--", floor, LOOP, str(COUNT), "1"] + mode, env=env,
                         capture_output=True, text=True, timeout=300)
    lines = [line for line in run.stdout.splitlines() if line.startswith("[") or line.startswith("{")]
    cpu = [int(line.split()[1]) for line in run.stdout.splitlines() if line.startswith("cpu_us ")]
    web_cpu = [int(line.split()[1]) for line in run.stdout.splitlines() if line.startswith("web_cpu_us ")]
    if run.returncode != 0 or not lines or not cpu or not web_cpu:
        return {"error": f"the floor failed: {run.stderr[-500:]}"}
    rounds = json.loads(lines[-1])
    if not isinstance(rounds, list):
        return rounds
    return dict(rounds[0], cpu_us=cpu[0], web_cpu_us=web_cpu[0])


def cpu_us(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1_000_000 // os.sysconf("SC_CLK_TCK")


def web_process(session):
    """The application's web process: the one of the driver's process group."""
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.getpgid(int(entry)) == session.driver.pid:
                with open(f"/proc/{entry}/comm") as comm:
                    if comm.read().strip() == "WebKitWebProces":
                        return int(entry)
        except OSError:
            continue
    raise RuntimeError("the application's web process was not found")


def measure(app, floor):
    """Rounds of the floor and of the application taken in turn, so a change
    in the machine's load touches both alike."""
    for key in [key for key in os.environ if key.startswith("ORVEX_")]:
        del os.environ[key]
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    session = harness.Session(os.path.abspath(app))
    try:
        session.wait_for_page(timeout=60)
        with open(LOOP, encoding="utf-8") as loop:
            source = loop.read()
        pid = session.browser_pids()[0]
        web = web_process(session)
        floor_rounds, answer_rounds, app_rounds = [], [], []
        for _ in range(ROUNDS):
            floor_rounds.append(floor_round(floor, session.xvfb.display, []))
            answer_rounds.append(floor_round(floor, session.xvfb.display, ["answer"]))
            before, web_before = cpu_us(pid), cpu_us(web)
            measured = session.execute_async(source + """
const done = arguments[arguments.length - 1];
const bridge = window.__ORVEX_BRIDGE__;
runPingLoop(() => bridge.invoke('ping'), arguments[0]).then(done, error => done({error: String(error)}));
""", COUNT)
            app_rounds.append(dict(measured, cpu_us=cpu_us(pid) - before, web_cpu_us=cpu_us(web) - web_before))
        return floor_rounds, answer_rounds, app_rounds
    finally:
        session.close()
        session.remove_work_dir()


def median(rounds, key):
    return statistics.median(r[key] for r in rounds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--floor", required=True)
    options = parser.parse_args()
    if not shutil.which("Xvfb"):
        print("dispatch in the web view: skipped, Xvfb is not installed")
        return 0
    try:
        floor, answer, app = measure(options.app, options.floor)
    except RuntimeError as error:
        print(f"dispatch in the web view: skipped, {error}")
        return 0
    for name, rounds in (("floor", floor), ("answering floor", answer), ("app", app)):
        errors = [r["error"] for r in rounds if "error" in r]
        if errors:
            print(f"dispatch in the web view: the {name}'s loop failed: {errors[0]}")
            return 1
    print(f'"ping" from page script, {COUNT} calls a round, median of {ROUNDS} rounds')
    print(f"{'':28}{'application':>14}{'floor':>12}{'ratio':>8}{'answering':>14}{'ratio':>8}")
    for key, label in (("sequential", "awaited one at a time"), ("concurrent", "64 in flight")):
        mine, bare, answering = median(app, key), median(floor, key), median(answer, key)
        print(f"{label:28}{mine:>12.0f}/s{bare:>10.0f}/s{mine / bare:>8.2f}{answering:>12.0f}/s{mine / answering:>8.2f}")
    # Warm-up, one at a time and in flight: the calls each round makes.
    calls = 200 + 2 * COUNT
    for key, label in (("cpu_us", "native process, cpu/call"), ("web_cpu_us", "web process, cpu/call")):
        mine, bare, answering = (median(rounds, key) / calls for rounds in (app, floor, answer))
        print(f"{label:28}{mine:>12.1f}us{bare:>10.1f}us{mine / bare:>8.2f}{answering:>12.1f}us{mine / answering:>8.2f}")
    print("aim: ratio >= 0.95 against the floor, awaited and with 64 in flight (calls/s); of what the answer's")
    print("     own work costs, within 10 % of the answering floor")
    return 0


if __name__ == "__main__":
    sys.exit(main())
