#!/usr/bin/env python3
"""200 turns of "/stream 500" (20,000 characters each) in one session in the
real page, then a new empty session. Prints the web process's resident
memory after the first turn, its growth per turn while streaming against the
turn's text, and where it stands after switching to the new session and a
pause for the engine to give memory back, against the figure after the first
turn; beside each, the part of it that is the process's own (anonymous)
memory rather than its mapped libraries."""

import argparse
import os
import shutil
import sys
import time

from web_process import harness, long_session, mb, rss_bytes, started, web_pids

TURNS = 200
PIECES = 500
TURN_BYTES = PIECES * 40
SETTLE_S = 10


def own_bytes(pids):
    """The anonymous part of the processes' resident memory: the heaps, the
    engine's caches and buffers, not the libraries' mapped pages."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Anonymous:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--turns", type=int, default=TURNS)
    options = parser.parse_args()
    session, work = started(options.exe)
    samples = []
    try:
        pids = web_pids(session)
        cpu_before = cpu_seconds(pids)
        for turn in range(1, options.turns + 1):
            long_session.send(session, f"/stream {PIECES} turn {turn}")
            harness.wait_until(lambda: session.execute(long_session.TURN_DONE, f"turn {turn}", f"[{PIECES}/{PIECES}] end of stream."), 120,
                               f"turn {turn} never finished")
            samples.append(rss_bytes(pids))
            if turn == 1:
                first_own = own_bytes(pids)
        cpu = cpu_seconds(pids) - cpu_before
        long_session.leave(session)
        time.sleep(SETTLE_S)
        after_switch = rss_bytes(pids)
        after_switch_own = own_bytes(pids)
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    first = samples[0]
    growth = (samples[-1] - first) / max(len(samples) - 1, 1)
    print(f"soak: {len(samples)} turns of /stream {PIECES} ({TURN_BYTES} bytes of text a turn) in one session")
    print(f"  web process RSS after the first turn: {mb(first):.0f} MB, after the last: {mb(samples[-1]):.0f} MB")
    print(f"  growth per turn: {growth / 1024:.0f} KB, {growth / TURN_BYTES:.2f}x the turn's text (aim <= 2.00)")
    marks = sorted({turn for turn in (1, 10, 25, 50, 100, 150, len(samples)) if turn <= len(samples)})
    print("  web process RSS by turn: " + ", ".join(f"{turn}: {mb(samples[turn - 1]):.0f} MB" for turn in marks))
    # The engine's own caches fill over the first turns and then hold: the
    # later half shows whether memory still grows once they are full.
    half = len(samples) // 2
    if half >= 2:
        late = (samples[-1] - samples[half]) / (len(samples) - 1 - half)
        print(f"  over the later {len(samples) - half} turns: {late / 1024:.0f} KB a turn, {late / TURN_BYTES:.2f}x the turn's text")
    print(f"  web process CPU over the turns: {cpu:.1f} s, {1000 * cpu / len(samples):.0f} ms a turn")
    print(f"  own (anonymous) memory after the first turn: {mb(first_own):.0f} MB, after the new session: {mb(after_switch_own):.0f} MB")
    back = (after_switch - first) / first
    print(f"  after a new empty session and {SETTLE_S} s: {mb(after_switch):.0f} MB against {mb(first):.0f} MB after the first turn "
          f"= {100 * back:+.1f}% (aim within +10%: {'met' if back <= 0.10 else 'not met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
