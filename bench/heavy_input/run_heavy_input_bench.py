#!/usr/bin/env python3
"""One turn of heavy input in the real page, sent by the stand-in ("/heavy"):
a single piece of a megabyte, a message of 10,000 lines, a code block of
100,000 characters without a line break, and 10,000 tool calls. For each,
in a new conversation: the longest gap between frames from the message sent
until the turn is shown whole (aim: 200 ms), beside a floor in the same web
view (the screenful the turn ends with, put in at once as static HTML);
whether all of it came in; and how long a page call then takes to be
answered."""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "long_session"))
from web_process import started, static_floor_ms  # noqa: E402
import heavy_input  # noqa: E402

AIM_MS = 200

PING = """
const done = arguments[arguments.length - 1];
const start = performance.now();
window.__ORVEX_BRIDGE__.invoke('ping').then(() => done(performance.now() - start), error => done(String(error)));
"""


def one_turn(session, kind, wrong):
    watch, shown = heavy_input.one_turn(session, kind)
    screenful = session.execute("return document.querySelector('.message-list').outerHTML")
    ping = session.execute_async(PING)
    return {
        "gap": watch["longestGapMs"],
        "took": watch["end"] - watch["start"],
        "floor": static_floor_ms(session, screenful),
        "whole": wrong(shown) is None,
        "ping": ping,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    options = parser.parse_args()
    session, work = started(options.exe)
    results = []
    try:
        heavy_input.show_tool_calls(session)
        for kind, what, wrong in heavy_input.KINDS:
            results.append((what, one_turn(session, kind, wrong)))
            time.sleep(1)
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"heavy input in one turn, each in a new conversation (longest gap between frames, aim <= {AIM_MS} ms)")
    print(f"  {'':36} {'longest gap':>12} {'floor':>8} {'ratio':>6} {'turn shown':>11} {'all of it':>10} {'then a call':>12}")
    failed = False
    for what, r in results:
        ping = f"{r['ping']:.0f} ms" if isinstance(r["ping"], (int, float)) else str(r["ping"])
        print(f"  {what:36} {r['gap']:>9.0f} ms {r['floor']:>5.0f} ms {r['gap'] / max(r['floor'], 1):>6.2f} "
              f"{r['took']:>8.0f} ms {'yes' if r['whole'] else 'NO':>10} {ping:>12}")
        failed = failed or not r["whole"]
    print("  floor: the screenful the turn ends with, put in at once as static HTML in the same view")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
