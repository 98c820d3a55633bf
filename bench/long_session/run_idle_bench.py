#!/usr/bin/env python3
"""The CPU the application uses while a conversation sits open and idle: no
conversation, 2 turns and 50 turns open, with the composer focused as opening
leaves it and with nothing focused, which is the floor: the web process's
utime+stime over 20 s, from 10 s after opening (the first seconds paint what
opened), and the main process's over the same span."""

import argparse
import os
import shutil
import sys
import time

from web_process import long_session, started, web_pids

SETTLE_S = 10
IDLE_S = 20
TICK = os.sysconf("SC_CLK_TCK")


def cpu_s(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / TICK


def idle_cpu(session, pids):
    main = [min(session.browser_pids())]
    web_before, main_before = cpu_s(pids), cpu_s(main)
    time.sleep(IDLE_S)
    return cpu_s(pids) - web_before, cpu_s(main) - main_before


def measure(exe, turns):
    session, work = started(exe)
    try:
        if turns:
            title = long_session.make_session(session, turns)
            long_session.leave(session)
            long_session.open_from_sidebar(session, title)
        else:
            session.execute("document.querySelector('.composer-input').focus()")
        time.sleep(SETTLE_S)
        pids = web_pids(session)
        focused = idle_cpu(session, pids)
        session.execute("document.activeElement.blur()")
        blurred = idle_cpu(session, pids)
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    return focused, blurred


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    options = parser.parse_args()
    print(f"CPU seconds over {IDLE_S} s idle, {SETTLE_S} s after opening")
    for turns in (0, 2, 50):
        (web, main_cpu), (floor_web, floor_main) = measure(options.exe, turns)
        print(f"  {turns:2d} turns: web process {web:.2f} s with the composer focused, {floor_web:.2f} s with nothing "
              f"focused (floor); main process {main_cpu:.2f} s / {floor_main:.2f} s")
    print("aim: none set; what the focused composer adds over the floor is the engine redrawing the window for "
          "its blinking caret")
    return 0


if __name__ == "__main__":
    sys.exit(main())
