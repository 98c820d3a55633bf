#!/usr/bin/env python3
"""200 turns of "/stream 500" (20,000 characters each) in one session in the
real page, then a new empty session. Prints the web process's resident
memory after the first turn, its growth per turn while streaming against the
turn's text, and where it stands after switching to the new session and a
pause for the engine to collect, against the figure after the first turn."""

import argparse
import shutil
import sys
import time

from web_process import harness, long_session, mb, rss_bytes, started, web_pids

TURNS = 200
PIECES = 500
TURN_BYTES = PIECES * 40
SETTLE_S = 10

# The turn's own reply finished at the end of the list, and the turn over.
TURN_DONE = """
const [asked, end] = arguments;
const messages = [...document.querySelectorAll('.message-column > .message')];
const reply = messages[messages.length - 1];
const question = messages[messages.length - 2];
return !!reply && !!question && question.innerText.includes(asked) && reply.className.includes('status-completed')
  && reply.innerText.includes(end) && document.querySelector('.composer-actions button.danger') === null;
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--turns", type=int, default=TURNS)
    options = parser.parse_args()
    session, work = started(options.exe)
    samples = []
    try:
        pids = web_pids(session)
        for turn in range(1, options.turns + 1):
            long_session.send(session, f"/stream {PIECES} turn {turn}")
            harness.wait_until(lambda: session.execute(TURN_DONE, f"turn {turn}", f"[{PIECES}/{PIECES}] end of stream."), 120,
                               f"turn {turn} never finished")
            samples.append(rss_bytes(pids))
        long_session.leave(session)
        time.sleep(SETTLE_S)
        after_switch = rss_bytes(pids)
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
    print(f"  after a new empty session and {SETTLE_S} s: {mb(after_switch):.0f} MB, "
          f"{100 * (after_switch - first) / first:+.1f}% of the figure after the first turn (aim within 10%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
