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
from web_process import harness, long_session, started  # noqa: E402

AIM_MS = 200

# The longest gap between frames from now until the turn is over: the
# composer's stop button came (or the message sent has an answer after it)
# and is gone.
WATCH = """
const [sent] = arguments;
const watch = window.__heavyWatch = {start: performance.now(), longestGapMs: 0, frames: 0, begun: false, end: null};
let previous = null;
const frame = now => {
  if (previous !== null) watch.longestGapMs = Math.max(watch.longestGapMs, now - previous);
  previous = now;
  watch.frames += 1;
  const running = document.querySelector('.composer-actions button.danger') !== null;
  const users = document.querySelectorAll('.message.user');
  const user = users[users.length - 1];
  const answered = !!user && user.textContent.includes(sent) && user.nextElementSibling !== null;
  watch.begun = watch.begun || running || answered;
  if (watch.begun && !running) { watch.end = now; return; }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

# What the page shows of the turn, to tell whether all of it came in.
SHOWN = """
const replies = document.querySelectorAll('.message.assistant');
const reply = replies[replies.length - 1];
const calls = document.querySelectorAll('.message-column > .tool-call');
const last = calls[calls.length - 1];
const code = reply && reply.querySelector('pre code');
return {
  paragraphs: reply ? reply.querySelectorAll('p').length : 0,
  firstParagraph: reply && reply.querySelector('p') ? reply.querySelector('p').textContent : '',
  breaks: reply ? reply.querySelectorAll('br').length : 0,
  text: reply ? reply.textContent : '',
  code: code ? code.textContent : null,
  lastCall: last ? last.querySelector('summary').textContent : '',
  lastCallDone: !!last && last.classList.contains('status-completed'),
};
"""

# The floor: the same screenful as static HTML over the page; the gap from
# putting it in to the frame after the one that showed it.
FLOOR = """
const html = arguments[0];
const watch = window.__floorWatch = {start: performance.now(), seen: null, painted: null};
const layer = document.createElement('div');
layer.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#fff;overflow:hidden;display:flex';
layer.innerHTML = html;
document.body.appendChild(layer);
const frame = now => {
  if (watch.seen !== null) { watch.painted = now; layer.remove(); return; }
  watch.seen = now;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""

# Tool calls are drawn in the conversation, as a user who follows them has it.
SHOW_TOOL_CALLS = """
const stored = JSON.parse(localStorage.getItem('orvex-ui') || '{}');
localStorage.setItem('orvex-ui', JSON.stringify({...stored, showToolCalls: true}));
""" + harness.RELOAD

PING = """
const done = arguments[arguments.length - 1];
const start = performance.now();
window.__ORVEX_BRIDGE__.invoke('ping').then(() => done(performance.now() - start), error => done(String(error)));
"""


def paragraph(at):
    return f"Paragraph {at + 1} {'of the single megabyte piece ' * 34}"[:998]


CODE = "abcdefghij" * 10_000
LINES = 10_000
CALLS = 10_000

# kind, what it is, and whether what the page shows is all of it
KINDS = [
    ("piece", "a single piece of 1 MB",
     lambda s: s["paragraphs"] == 1000 and s["firstParagraph"] == paragraph(0)),
    ("lines", "a message of 10,000 lines",
     lambda s: s["breaks"] == LINES - 1 and s["text"].startswith("Line 1 of the long message.")
     and s["text"].endswith(f"Line {LINES} of the long message.")),
    ("code", "a code block of 100,000 characters",
     lambda s: s["code"] == CODE),
    ("tools", "10,000 tool calls",
     lambda s: f"tool_{CALLS - 1}" in s["lastCall"] and s["lastCallDone"]),
]


def one_turn(session, kind, whole):
    long_session.leave(session)
    message = f"/heavy {kind}"
    session.execute(WATCH, message)
    long_session.send(session, message)
    watch = session.wait_for("const w = window.__heavyWatch; return w.end !== null ? w : null", timeout=300)
    shown = session.execute(SHOWN)
    screenful = session.execute("return document.querySelector('.message-list').outerHTML")
    session.execute(FLOOR, screenful)
    floor = session.wait_for("const w = window.__floorWatch; return w.painted !== null ? w : null", timeout=60)
    ping = session.execute_async(PING)
    return {
        "gap": watch["longestGapMs"],
        "took": watch["end"] - watch["start"],
        "floor": floor["painted"] - floor["start"],
        "whole": whole(shown),
        "ping": ping,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    options = parser.parse_args()
    session, work = started(options.exe)
    results = []
    try:
        session.execute(SHOW_TOOL_CALLS)
        session.wait_for_page()
        session.wait_for("return document.querySelector('.composer-input') !== null")
        for kind, what, whole in KINDS:
            results.append((what, one_turn(session, kind, whole)))
            time.sleep(1)
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    print("heavy input in one turn, each in a new conversation (longest gap between frames, aim <= 200 ms)")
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
