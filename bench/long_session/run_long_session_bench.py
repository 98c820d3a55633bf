#!/usr/bin/env python3
"""A 2,000-turn session (about 4 MB of text) opened from the sidebar in the
real page, against a floor in the same web view: the same last screenful put
in as static HTML. Prints the time to the last message painted on both sides,
the longest gap between frames while the session is read from its end to its
top by page-up steps, and the web process's resident memory before and after
opening (when its last message is painted, and once the engine has had 10 s
to collect what opening left behind) and once the whole session is loaded,
against the session's text."""

import argparse
import shutil
import subprocess
import sys
import time

from web_process import harness, long_session, mb, rss_bytes, started, static_floor_ms, static_read_up, web_pids

TURNS = 2000
LAST = f"The session now holds {TURNS} earlier turns."
# Opening parses a page of history and renders it; what that leaves behind is
# collected within seconds, so the memory the open session holds is read
# after this long.
SETTLE_S = 10

# Clicks the session and watches frames until its last message is painted:
# the frame after the one in which it is in the page at the end of the list.
OPEN = """
const [title, last] = arguments;
const watch = window.__openWatch = {start: performance.now(), seen: null, painted: null};
const frame = now => {
  const box = document.querySelector('.message-list');
  const messages = document.querySelectorAll('.message-column > .message');
  const tail = messages[messages.length - 1];
  if (watch.seen !== null) { watch.painted = now; return; }
  if (box && tail && tail.innerText.includes(last) && box.scrollHeight - box.scrollTop - box.clientHeight < 2) watch.seen = now;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
[...document.querySelectorAll('.session-open')].find(b => b.innerText.includes(title)).click();
"""

# Page-up steps from the end to the top, one a frame; the longest gap between
# frames meanwhile. Older pages load on the way.
READ_UP = """
const watch = window.__readWatch = {steps: 0, longestGapMs: 0, done: false, start: performance.now(), end: null};
let previous = null;
const frame = now => {
  if (previous !== null) watch.longestGapMs = Math.max(watch.longestGapMs, now - previous);
  previous = now;
  const box = document.querySelector('.message-list');
  if (box.scrollTop === 0 && document.querySelector('.older') === null) { watch.done = true; watch.end = now; return; }
  box.scrollBy(0, -box.clientHeight * 0.9);
  watch.steps += 1;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    options = parser.parse_args()
    session, work = started(options.exe)
    try:
        title = long_session.make_session(session, TURNS)
        long_session.leave(session)
        pids = web_pids(session)
        rss_before = rss_bytes(pids)
        session.execute(OPEN, title, LAST)
        opened = session.wait_for("const w = window.__openWatch; return w.painted !== null ? w : null", timeout=60)
        rss_open = rss_bytes(pids)
        time.sleep(SETTLE_S)
        rss_settled = rss_bytes(pids)
        screenful = session.execute("return document.querySelector('.message-list').outerHTML")
        floor_ms = static_floor_ms(session, screenful)
        messages = session.execute("return [...document.querySelectorAll('.message-column > .message')].map(m => m.outerHTML).join('')")
        session.execute(READ_UP)
        read = session.wait_for("const w = window.__readWatch; return w.done ? w : null", timeout=900)
        rss_all = rss_bytes(pids)
        box = session.execute("const b = document.querySelector('.message-list'); const r = b.getBoundingClientRect(); "
                              "return {height: b.scrollHeight, rect: {left: r.left, top: r.top, width: r.width, height: r.height}}")
        read_floor = static_read_up(session, messages, box["height"], box["rect"])
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    session_bytes = stand_in_text_bytes(TURNS)
    open_ms = opened["painted"] - opened["start"]
    print(f"long session: {TURNS} turns, {mb(session_bytes):.1f} MB of text")
    print(f"  opened from the sidebar to its last message painted: {open_ms:.0f} ms")
    print(f"  floor, the same screenful as static HTML:            {floor_ms:.0f} ms")
    print(f"  ratio: {open_ms / max(floor_ms, 1):.2f} (aim <= 1.50)")
    print(f"  read from the end to the top in {read['steps']} page-up steps over {(read['end'] - read['start']) / 1000:.1f} s; "
          f"longest gap between frames: {read['longestGapMs']:.0f} ms")
    print(f"  floor, the same page-up steps over static HTML {read_floor['height']} px long ({read_floor['steps']} steps over "
          f"{read_floor['ms'] / 1000:.1f} s): longest gap {read_floor['longestGapMs']:.0f} ms; "
          f"ratio {read['longestGapMs'] / max(read_floor['longestGapMs'], 1):.2f} (aim <= 1.20)")
    allowance = rss_before + 3 * session_bytes
    print(f"  web process RSS: {mb(rss_before):.0f} MB before opening (floor), {mb(rss_open):.0f} MB when painted, "
          f"{mb(rss_settled):.0f} MB {SETTLE_S} s after opening (aim <= {mb(allowance):.0f} MB), "
          f"{mb(rss_all):.0f} MB with the whole session loaded")
    return 0


def stand_in_text_bytes(turns):
    """The text of the stand-in's made-up turns, counted as it makes them."""
    script = ("const {historyMessages}=require(process.argv[1]);"
              "process.stdout.write(String(historyMessages('/history '+process.argv[2]).reduce((a,m)=>a+Buffer.byteLength(m.text),0)))")
    out = subprocess.run(["node", "-e", script, f"{harness.ROOT}/tools/standin-gateway/lib/scenarios.js", str(turns)],
                         capture_output=True, text=True, check=True).stdout
    return int(out)


if __name__ == "__main__":
    sys.exit(main())
