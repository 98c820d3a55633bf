#!/usr/bin/env python3
"""200 turns of "/stream 500" (20,000 characters each) in one session in the
real page, then a new empty session. Prints the web process's resident
memory after the first turn, its growth per turn while streaming against the
turn's text, and where it stands after switching to the new session and a
pause for the engine to give memory back, against the figure after the first
turn; beside each, the part of it that is the process's own (anonymous)
memory rather than its mapped libraries, by kind, and what the page still
shows. The floor: in a new application of its own, the same turns streamed
into plain elements over the page by the page's engine alone, the last 24
messages kept as the page's list keeps them, then all of it removed; the
same figures of it. With --runs, both again in new applications each time
and the medians of the runs."""

import argparse
import os
import shutil
import statistics
import sys
import time

from web_process import harness, long_session, mb, rss_bytes, started, web_pids

TURNS = 200
PIECES = 500
TURN_BYTES = PIECES * 40
SETTLE_S = 10
# The engine checks its memory every few seconds and gives back in steps
# after each check, so one sample at 10 s reads whichever side of a step it
# fell on; the samples over the next 10 s are read as well.
WINDOW_S = 10
SAMPLE_S = 0.5

PAGE_HOLDS = """
return {elements: document.getElementsByTagName('*').length,
        messages: document.querySelectorAll('.message').length};
"""


# One turn of the floor: a question, then the reply's pieces as the stand-in
# words them, some each frame, added to one text in a plain element; only
# the last 24 messages stay, as in the page's list.
FLOOR_TURN = """
const [turn, pieces, perFrame] = arguments;
const done = arguments[arguments.length - 1];
let layer = document.getElementById('soak-floor');
if (!layer) {
  layer = document.createElement('div');
  layer.id = 'soak-floor';
  layer.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#fff;overflow:auto;padding:16px;white-space:pre-wrap';
  document.body.appendChild(layer);
}
const asked = document.createElement('p');
asked.textContent = `/stream ${pieces} turn ${turn}`;
const reply = document.createElement('p');
const text = document.createTextNode('');
reply.appendChild(text);
layer.append(asked, reply);
const width = String(pieces).length;
let shown = 0;
const frame = () => {
  let added = '';
  for (const due = Math.min(pieces, shown + perFrame); shown < due; shown += 1) {
    const head = `[${String(shown + 1).padStart(width, '0')}/${pieces}] ${shown + 1 === pieces ? 'end of stream.' : 'streamed piece'} `;
    added += head.padEnd(39, '.') + ' ';
  }
  text.appendData(added);
  while (layer.childElementCount > 24) layer.firstElementChild.remove();
  layer.scrollTop = layer.scrollHeight;
  if (shown < pieces) requestAnimationFrame(frame); else requestAnimationFrame(() => done(true));
};
requestAnimationFrame(frame);
"""
FLOOR_PER_FRAME = 100
FLOOR_LEAVE = "document.getElementById('soak-floor').remove()"


def own_kinds(pids):
    """The anonymous part of the processes' resident memory, the heaps, the
    engine's caches and buffers, not the libraries' mapped pages: in all, in
    the main thread's malloc heap, in executable (compiled code) mappings,
    and in mappings of 8 MB or more (other threads' malloc arenas, the
    JavaScript heap's and the compositor's blocks)."""
    kinds = {"all": 0, "heap": 0, "code": 0, "large": 0}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps") as smaps:
                kind = None
                for line in smaps:
                    head = line.split(None, 5)
                    if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                        start, end = (int(edge, 16) for edge in head[0].split("-"))
                        name = head[5].strip() if len(head) > 5 else ""
                        kind = ("heap" if name == "[heap]" else None if name else
                                "code" if "x" in head[1] else "large" if end - start >= 8 << 20 else "")
                    elif line.startswith("Anonymous:"):
                        value = int(line.split()[1]) * 1024
                        kinds["all"] += value
                        if kind:
                            kinds[kind] += value
        except OSError:
            pass
    return kinds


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


def kinds_text(kinds):
    return (f"{mb(kinds['all']):.0f} MB (malloc heap {mb(kinds['heap']):.0f}, code {mb(kinds['code']):.0f}, "
            f"8 MB+ mappings {mb(kinds['large']):.0f})")


def app_turn(session, turn):
    long_session.send(session, f"/stream {PIECES} turn {turn}")
    harness.wait_until(lambda: session.execute(long_session.TURN_DONE, f"turn {turn}", f"[{PIECES}/{PIECES}] end of stream."), 120,
                       f"turn {turn} never finished")


def floor_turn(session, turn):
    session.execute_async(FLOOR_TURN, turn, PIECES, FLOOR_PER_FRAME)


def soak(exe, turns, floor=False):
    session, work = started(exe)
    samples = []
    marks = sorted({turn for turn in (1, 10, 25, 50, 100, 150, turns) if turn <= turns})
    shown = {}
    try:
        pids = web_pids(session)
        cpu_before = cpu_seconds(pids)
        for turn in range(1, turns + 1):
            (floor_turn if floor else app_turn)(session, turn)
            samples.append(rss_bytes(pids))
            if turn == 1:
                first_own = own_kinds(pids)
            if turn in marks:
                shown[turn] = session.execute(PAGE_HOLDS)
        cpu = cpu_seconds(pids) - cpu_before
        last_own = own_kinds(pids)
        if floor:
            session.execute(FLOOR_LEAVE)
        else:
            long_session.leave(session)
        left = time.monotonic()
        after = []
        while (since := time.monotonic() - left) < SETTLE_S + WINDOW_S:
            after.append((since, rss_bytes(pids)))
            if since >= SETTLE_S and "settled" not in shown:
                shown["settled"] = own_kinds(pids)
            time.sleep(SAMPLE_S)
        shown["left"] = session.execute(PAGE_HOLDS)
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    return dict(samples=samples, marks=marks, shown=shown, cpu=cpu, first_own=first_own, last_own=last_own, after=after)


def report(run, floor=False):
    samples, first = run["samples"], run["samples"][0]
    growth = (samples[-1] - first) / max(len(samples) - 1, 1)
    left_for = "the floor's elements removed" if floor else "a new empty session"
    if floor:
        print(f"floor: the same {len(samples)} turns into plain elements over the page, the last 24 messages kept, then removed")
    else:
        print(f"soak: {len(samples)} turns of /stream {PIECES} ({TURN_BYTES} bytes of text a turn) in one session")
    print(f"  web process RSS after the first turn: {mb(first):.0f} MB, after the last: {mb(samples[-1]):.0f} MB")
    print(f"  growth per turn: {growth / 1024:.0f} KB, {growth / TURN_BYTES:.2f}x the turn's text (aim <= 2.00)")
    print("  web process RSS by turn: " + ", ".join(f"{turn}: {mb(samples[turn - 1]):.0f} MB" for turn in run["marks"]))
    print("  the page shows by turn (elements, messages): " +
          ", ".join(f"{turn}: {run['shown'][turn]['elements']}, {run['shown'][turn]['messages']}" for turn in run["marks"]))
    # The engine's own caches fill over the first turns and then hold: the
    # later half shows whether memory still grows once they are full.
    half = len(samples) // 2
    late = None
    if half >= 2:
        late = (samples[-1] - samples[half]) / (len(samples) - 1 - half)
        print(f"  over the later {len(samples) - half} turns: {late / 1024:.0f} KB a turn, {late / TURN_BYTES:.2f}x the turn's text")
    print(f"  web process CPU over the turns: {run['cpu']:.1f} s, {1000 * run['cpu'] / len(samples):.0f} ms a turn")
    print(f"  own (anonymous) memory after the first turn: {kinds_text(run['first_own'])}")
    print(f"                          after the last turn: {kinds_text(run['last_own'])}")
    print(f"                         {SETTLE_S} s after leaving: {kinds_text(run['shown']['settled'])}")
    left = run["shown"]["left"]
    print(f"  the page after leaving: {left['elements']} elements, {left['messages']} messages")
    after = run["after"]
    at = min(after, key=lambda sample: abs(sample[0] - SETTLE_S))[1]
    window = statistics.median(value for since, value in after if since >= SETTLE_S)
    print("  web process RSS after leaving by second (MB): " +
          " ".join(f"{mb(value):.0f}" for since, value in after if abs(since - round(since)) < SAMPLE_S / 2))
    back, settled = (at - first) / first, (window - first) / first
    print(f"  after {left_for} and {SETTLE_S} s: {mb(at):.0f} MB against {mb(first):.0f} MB after the first turn "
          f"= {100 * back:+.1f}% (aim within +10%: {'met' if back <= 0.10 else 'not met'})")
    print(f"  median of the samples every {SAMPLE_S} s from {SETTLE_S} to {SETTLE_S + WINDOW_S} s after: {mb(window):.0f} MB "
          f"= {100 * settled:+.1f}% (aim within +10%: {'met' if settled <= 0.10 else 'not met'})")
    return dict(back=back, settled=settled, late=late, cpu_turn=run["cpu"] / len(samples), window=window)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--turns", type=int, default=TURNS)
    parser.add_argument("--runs", type=int, default=1)
    options = parser.parse_args()
    figures, floors = [], []
    for number in range(1, options.runs + 1):
        if options.runs > 1:
            print(f"run {number} of {options.runs}:")
        floors.append(report(soak(options.exe, options.turns, floor=True), floor=True))
        figures.append(report(soak(options.exe, options.turns)))
        figures[-1]["against_floor"] = figures[-1]["window"] / floors[-1]["window"] - 1
        print(f"  settled, the page against the floor: {100 * figures[-1]['settled']:+.1f}% against {100 * floors[-1]['settled']:+.1f}%; "
              f"its memory {100 * figures[-1]['against_floor']:+.1f}% over the floor's")
        sys.stdout.flush()
    if options.runs > 1:
        def each(runs, key, scale, unit, sign="+"):
            values = [scale * figure[key] for figure in runs if figure[key] is not None]
            return (" ".join(f"{value:{sign}.1f}{unit}" for value in values) +
                    f" (median {statistics.median(values):{sign}.1f}{unit})") if values else "-"
        print(f"runs: {options.runs}")
        print(f"  {SETTLE_S} s after the new session: {each(figures, 'back', 100, '%')}")
        print(f"  median over {SETTLE_S}-{SETTLE_S + WINDOW_S} s after: {each(figures, 'settled', 100, '%')}; "
              f"the floor's: {each(floors, 'settled', 100, '%')}")
        print(f"  the page's settled memory over the floor's: {each(figures, 'against_floor', 100, '%')}")
        print(f"  later turns: {each(figures, 'late', 1 / 1024, ' KB', '')} a turn")
        print(f"  web process CPU: {each(figures, 'cpu_turn', 1000, ' ms', '')} a turn; the floor's: {each(floors, 'cpu_turn', 1000, ' ms', '')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
