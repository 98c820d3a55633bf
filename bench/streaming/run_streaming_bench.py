#!/usr/bin/env python3
"""A stand-in turn of 20,000 "message.delta" pieces (40 characters each)
shown in the real page, against the stand-in's own time to write them.

Prints, for the run in the application: the time from the first to the last
piece rendered in the page (seen at animation frames), the application's
main-process CPU time over the turn, the web process's CPU time, the longest
gap between animation frames while the reply streamed (and the longest long
task, where the engine reports them); and for the stand-in: its own time from
writing the first piece to writing the last, in that run and alone with a
reader that only parses the lines (the baseline). With --against, another
build runs in turn with it and the medians are printed side by side."""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
STANDIN = os.path.join(ROOT, "tools", "standin-gateway", "bin", "standin-gateway.js")
ENTER = "\ue007"
TICKS = os.sysconf("SC_CLK_TCK")

# Watches the reply at every animation frame: when its first text shows, when
# its last piece shows, and the longest gap between two frames meanwhile.
WATCH = """
const [marker] = arguments;
const watch = window.__streamWatch = {first: null, last: null, longestGapMs: 0, frames: 0, longTaskMs: null, longestTimerGapMs: 0, gaps: [], timerGaps: [], completedAt: null};
if ((PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
  watch.longTaskMs = 0;
  watch.observer = new PerformanceObserver(list => {
    for (const entry of list.getEntries()) watch.longTaskMs = Math.max(watch.longTaskMs, entry.duration);
  });
  watch.observer.observe({type: 'longtask'});
}
let previous = null;
const frame = now => {
  const replies = document.querySelectorAll('.message.assistant');
  const reply = replies[replies.length - 1];
  if (watch.first === null && reply && reply.textContent.length > 0) watch.first = now;
  if (watch.first !== null) {
    if (previous !== null) watch.longestGapMs = Math.max(watch.longestGapMs, now - previous);
    if (previous !== null && now - previous >= 100 && watch.gaps.length < 100) watch.gaps.push([Math.round(previous), Math.round(now - previous)]);
    if (watch.completedAt === null && reply && !reply.classList.contains('status-streaming')) watch.completedAt = Math.round(now);
    watch.frames += 1;
    const tail = reply && (reply.lastElementChild || reply);
    if (tail && tail.textContent.includes(marker)) {
      watch.last = now;
      return;
    }
  }
  previous = now;
  requestAnimationFrame(frame);
};
window.__streamFrame = frame;
requestAnimationFrame(frame);
// Timers run between scripts but not inside one: a long gap here is the
// page's script thread held, a long gap only between frames is drawing.
let tick = null;
const timer = () => {
  const now = performance.now();
  if (watch.first !== null && tick !== null) watch.longestTimerGapMs = Math.max(watch.longestTimerGapMs, now - tick);
  if (watch.first !== null && tick !== null && now - tick >= 100 && watch.timerGaps.length < 100) watch.timerGaps.push([Math.round(tick), Math.round(now - tick)]);
  tick = now;
  if (watch.last === null) setTimeout(timer, 0);
};
window.__streamTimer = timer;
setTimeout(timer, 0);
"""

# Where the page's script time goes while the reply streams: the page's
# animation-frame callbacks (the batched frames applied and drawn by React),
# its ResizeObserver callbacks and its timers, each summed; the rest of the
# web process's main thread is the native side's batches of events, read by
# the engine as the scripts that carry them, and the engine's own style,
# layout and painting.
BREAKDOWN = """
const spent = window.__streamSpent = {frames: 0, frameCalls: 0, layout: 0, sizes: 0, timers: 0, long: [], completedAt: null};
// script runs of 30 ms or more, by kind, with when they began
const note = (field, start) => {
  const took = performance.now() - start;
  spent[field] += took;
  if (took >= 30 && spent.long.length < 200) spent.long.push([field, Math.round(start), Math.round(took)]);
};
const timed = (field, run) => function (...args) {
  const start = performance.now();
  try { return run.apply(this, args); } finally { note(field, start); }
};
const raf = window.requestAnimationFrame;
window.requestAnimationFrame = function (run) {
  if (run === window.__streamFrame) return raf.call(window, run);
  return raf.call(window, function (now) {
    spent.frameCalls += 1;
    timed('frames', run)(now);
    // the style and layout the frame's changes need, taken here so they can
    // be timed; the engine then finds them done
    const start = performance.now();
    document.documentElement.getBoundingClientRect();
    note('layout', start);
  });
};
const later = window.setTimeout;
window.setTimeout = function (run, ...rest) {
  return later.call(window, typeof run === 'function' && run !== window.__streamTimer ? timed('timers', run) : run, ...rest);
};
const Observer = window.ResizeObserver;
if (Observer) window.ResizeObserver = class extends Observer { constructor(run) { super(timed('sizes', run)); } };
"""

# The display floor, in the same web view: the same pieces coming at the rate
# the stand-in wrote them, each frame putting those due into a plain element
# over the page and keeping its end in view, with no application between.
# Only the last screenful is kept, so a frame costs what drawing a screenful
# of new text costs and nothing that grows with the reply.
DISPLAY_FLOOR = """
const [pieces, emitMs] = arguments;
const done = arguments[arguments.length - 1];
const layer = document.createElement('div');
layer.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#fff;overflow:auto;padding:16px;white-space:pre-wrap';
document.body.appendChild(layer);
const width = String(pieces).length;
let shown = 0, paragraph = null, previous = null, longest = 0, frames = 0, start = null;
const gaps = [];
const frame = now => {
  if (start === null) start = now;
  if (previous !== null) { longest = Math.max(longest, now - previous); gaps.push(now - previous); }
  previous = now;
  frames += 1;
  const due = Math.min(pieces, Math.ceil((now - start) / Math.max(emitMs, 1) * pieces));
  for (; shown < due; shown += 1) {
    if (shown % 10 === 0) { paragraph = document.createElement('p'); layer.appendChild(paragraph); }
    const head = `[${String(shown + 1).padStart(width, '0')}/${pieces}] ${shown + 1 === pieces ? 'end of stream.' : 'streamed piece'} `;
    paragraph.appendChild(document.createTextNode(head.padEnd(39, '.') + ' '));
  }
  // only the last screenful stays, as only it is seen
  while (layer.childElementCount > 24) layer.firstElementChild.remove();
  layer.scrollTop = layer.scrollHeight;
  if (shown < pieces) { requestAnimationFrame(frame); return; }
  layer.remove();
  gaps.sort((a, b) => a - b);
  done({render_ms: now - start, frames, longest_gap_ms: longest, median_gap_ms: gaps.length ? gaps[gaps.length >> 1] : 0});
};
requestAnimationFrame(frame);
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def cpu_now(pids):
    """CPU seconds of each of these processes that still runs."""
    return {pid: cpu_seconds(pid) for pid in pids if os.path.exists(f"/proc/{pid}")}


def cpu_since(before):
    """CPU seconds the processes of `before` (from cpu_now) have spent since."""
    return sum(cpu_seconds(pid) - seconds for pid, seconds in before.items() if os.path.exists(f"/proc/{pid}"))


def thread_cpu(pid):
    """CPU seconds by thread name; threads of one name are added up."""
    seconds = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                head, fields = stat.read().rsplit(")", 1)
            name = head.split("(", 1)[1]
            name = "main thread" if int(task) == pid else re.sub(r"\d+$", "", name)
            seconds[name] = seconds.get(name, 0.0) + (int(fields.split()[11]) + int(fields.split()[12])) / TICKS
        except (OSError, ValueError, IndexError):
            continue
    return seconds


def thread_cpu_since(pid, before):
    now = thread_cpu(pid) if os.path.exists(f"/proc/{pid}") else {}
    spent = {name: seconds - before.get(name, 0.0) for name, seconds in now.items()}
    return sorted(((name, seconds) for name, seconds in spent.items() if seconds >= 0.01), key=lambda entry: -entry[1])


def web_process_pids(parent):
    """The web processes the application started (other runs on the machine have their own)."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as comm:
                    # the kernel keeps 15 characters of the name
                    named = comm.read().strip() == "WebKitWebProcess"[:15]
                with open(f"/proc/{entry}/stat") as stat:
                    ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if named and ppid == parent:
                pids.append(int(entry))
    return pids


def standin_alone(pieces):
    """The stand-in on its own: its reported emit time and the reader's."""
    env = dict(os.environ, STANDIN_DELTA_MS="0")
    child = subprocess.Popen(["node", STANDIN], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    command = {"type": "command", "commandId": "cmd_bench", "payload": {"name": "session.send", "params": {
        "message": f"/stream {pieces}", "mode": "chat", "sessionId": "bench", "turnId": "t1"}}}
    child.stdin.write((json.dumps(command) + "\n").encode())
    child.stdin.flush()
    first = last = None
    count = 0
    for line in child.stdout:
        frame = json.loads(line)
        name = frame.get("payload", {}).get("name")
        if name == "message.delta":
            last = time.monotonic()
            first = first or last
            count += 1
        elif name == "turn.completed":
            break
    child.stdin.close()
    stderr = child.stderr.read().decode()
    child.wait(10)
    return count, emitted_ms(stderr), (last - first) * 1000


def emitted_ms(text):
    # the figure sits inside the log's escaped copy of the stand-in's line
    found = re.findall(r'standin\.stream_emitted[^\n]*?firstToLastMs[\\"]*:\s*(\d+)', text)
    return int(found[-1]) if found else None


def in_the_app(exe, pieces, work, breakdown=False, perf=None, display_floor=True, perf_stat=None):
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=STANDIN, STANDIN_DELTA_MS="0")
    os.environ.pop("STANDIN_STATE_DIR", None)
    session = harness.Session(exe, work_dir=work)
    try:
        session.wait_for_page()
        session.execute("localStorage.setItem('orvex-ui', JSON.stringify({language: 'en'}));" + harness.RELOAD)
        session.wait_for_page()
        session.wait_for("return !!document.querySelector('.composer-input')", timeout=30)
        deadline = time.time() + 30
        while not session.execute_async("""
                const done = arguments[arguments.length - 1];
                window.__ORVEX_BRIDGE__.invoke('get_gateway_diagnostics', {}).then(
                  v => done(String(v && v.status).toLowerCase() === 'ready'), () => done(false));"""):
            if time.time() > deadline:
                raise TimeoutError("the Gateway never became ready")
            time.sleep(0.1)
        main_pid = min(session.browser_pids())
        web_pids = web_process_pids(main_pid)
        marker = f"[{pieces}/{pieces}] end of stream."
        if breakdown:
            session.execute(BREAKDOWN)
        session.execute(WATCH, marker)
        # The command is typed before the turn is timed: each key is a frame
        # of its own (about 35 ms of the web process under llvmpipe), which
        # the display floor does not draw and no piece costs.
        field = session.find(".composer-input")
        session._session("POST", f"/element/{field}/value", {"text": f"/stream {pieces}"})
        time.sleep(1)
        main_before = cpu_now([main_pid])
        web_before = cpu_now(web_pids)
        main_threads = thread_cpu(main_pid)
        web_threads = {pid: thread_cpu(pid) for pid in web_pids}
        recorder = None
        if perf:
            # samples of both processes' threads while the turn streams;
            # STREAM_PERF_CALL_GRAPH=dwarf,8192 unwinds through libraries
            # built without frame pointers; STREAM_PERF_HZ samples more often
            call_graph = os.environ.get("STREAM_PERF_CALL_GRAPH", "fp")
            hertz = os.environ.get("STREAM_PERF_HZ", "499")
            recorder = subprocess.Popen(["perf", "record", "-q", "-F", hertz, "--call-graph", call_graph, "-o", perf, "-p",
                                         ",".join(str(pid) for pid in [main_pid] + web_pids)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        counter = None
        if perf_stat:
            # the main process's context switches and CPU by thread over the turn
            counter = subprocess.Popen(["perf", "stat", "--per-thread", "-e", "context-switches,task-clock", "-o", perf_stat,
                                        "-p", str(main_pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        session._session("POST", f"/element/{field}/value", {"text": ENTER})
        watch = session.wait_for("const w = window.__streamWatch; return w.last !== null ? w : null", timeout=600)
        for watcher in (recorder, counter):
            if watcher:
                watcher.send_signal(signal.SIGINT)
                watcher.wait(60)
        main_cpu = cpu_since(main_before)
        web_cpu = cpu_since(web_before)
        threads = {"main process": thread_cpu_since(main_pid, main_threads)}
        for pid, before in web_threads.items():
            threads[f"web process {pid}"] = thread_cpu_since(pid, before)
        spent = session.execute("return window.__streamSpent || null") if breakdown else None
        logs = ""
        deadline = time.time() + 10
        while emitted_ms(logs) is None and time.time() < deadline:
            time.sleep(0.2)
            logs = "".join(open(path, encoding="utf-8", errors="replace").read()
                           for path in glob.glob(os.path.join(session.home, ".orvex-enterprise", "logs", "*.log")))
        floor = None
        if display_floor:
            main_before, web_before = cpu_now([main_pid]), cpu_now(web_pids)
            floor = session.execute_async(DISPLAY_FLOOR, pieces, emitted_ms(logs) or 1000)
            floor["main_cpu_s"], floor["web_cpu_s"] = cpu_since(main_before), cpu_since(web_before)
        return {
            "floor": floor,
            "render_ms": watch["last"] - watch["first"],
            "frames": watch["frames"],
            "longest_gap_ms": watch["longestGapMs"],
            "longest_timer_gap_ms": watch["longestTimerGapMs"],
            "long_task_ms": watch["longTaskMs"],
            "main_cpu_s": main_cpu,
            "web_cpu_s": web_cpu,
            "emitted_ms": emitted_ms(logs),
            "threads": threads,
            "watch": watch,
            "spent": spent,
        }
    finally:
        session.close()


def report(options, count, alone_emit_ms, alone_read_ms, app):
    print(f"streaming {options.pieces} pieces of 40 characters")
    print(f"  stand-in alone:        emitted in {alone_emit_ms} ms ({count} read in {alone_read_ms:.0f} ms)")
    print(f"  stand-in in the app:   emitted in {app['emitted_ms']} ms")
    print(f"  page, first to last rendered: {app['render_ms']:.0f} ms over {app['frames']} frames")
    emit = app["emitted_ms"] or alone_emit_ms
    print(f"  ratio rendered / emitted (in the app): {app['render_ms'] / max(emit, 1):.2f} (aim <= 1.10)")
    print(f"  ratio rendered / emitted (alone):      {app['render_ms'] / max(alone_emit_ms, 1):.2f}")
    floor = app.get("floor")
    web_aim = f"; aim <= {1.2 * floor['web_cpu_s']:.2f} s, 1.2x the display floor's" if floor else ""
    print(f"  main-process CPU over the turn: {app['main_cpu_s']:.2f} s (aim <= 0.30); web process: {app['web_cpu_s']:.2f} s"
          + (f", {app['web_cpu_s'] / max(floor['web_cpu_s'], 0.01):.2f}x the display floor's {floor['web_cpu_s']:.2f} s" if floor else "")
          + web_aim)
    print(f"  longest gap between frames while streaming: {app['longest_gap_ms']:.0f} ms (aim <= 50)")
    print(f"  longest gap between timers while streaming: {app['longest_timer_gap_ms']:.0f} ms")
    long_task = app["long_task_ms"]
    print(f"  longest long task: {'not reported by this engine' if long_task is None else f'{long_task:.0f} ms'}")
    if floor:
        print(f"  display floor (the same pieces at the stand-in's rate, the last screenful in a plain element, same web view): "
              f"{floor['render_ms']:.0f} ms over {floor['frames']} frames, rendered / emitted "
              f"{floor['render_ms'] / max(emit, 1):.2f}, longest gap {floor['longest_gap_ms']:.0f} ms, "
              f"median gap {floor['median_gap_ms']:.0f} ms, CPU of the main process {floor['main_cpu_s']:.2f} s "
              f"and of the web process {floor['web_cpu_s']:.2f} s")
    if not options.breakdown:
        return
    for process, threads in app["threads"].items():
        print(f"  {process} CPU by thread: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in threads[:6]))
    spent = app["spent"]
    if spent:
        print(f"  page script while streaming: frame callbacks {spent['frames']:.0f} ms ({spent['frameCalls']} calls) "
              f"and the style and layout after them {spent['layout']:.0f} ms, "
              f"resize callbacks {spent['sizes']:.0f} ms, timers {spent['timers']:.0f} ms")
        watch = app["watch"]
        start = watch["first"]
        print(f"  from the first text (ms): frame gaps of 100 ms or more "
              + " ".join(f"{at - start:.0f}+{gap}" for at, gap in watch["gaps"])
              + "; timer gaps " + " ".join(f"{at - start:.0f}+{gap}" for at, gap in watch["timerGaps"])
              + "; script runs of 30 ms or more " + " ".join(f"{kind}@{at - start:.0f}+{took}" for kind, at, took in spent["long"])
              + f"; the reply seen finished at {'-' if watch['completedAt'] is None else round(watch['completedAt'] - start)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--pieces", type=int, default=20000)
    # another build of the application, run in turn with --exe so that both
    # see the same load; the figures are then also printed as ratios
    parser.add_argument("--against")
    parser.add_argument("--rounds", type=int, default=1)
    # prints CPU by thread and the page's script time by kind
    parser.add_argument("--breakdown", action="store_true")
    # records both processes with perf into this file while the turn streams
    parser.add_argument("--perf")
    # writes `perf stat` of the main process's threads over the turn here
    parser.add_argument("--perf-stat")
    options = parser.parse_args()
    builds = [("", options.exe)] + ([("against", options.against)] if options.against else [])
    runs = {name: [] for name, _ in builds}
    for _ in range(options.rounds):
        for name, exe in builds:
            work = tempfile.mkdtemp(prefix="orvex-bench-streaming-")
            try:
                count, alone_emit_ms, alone_read_ms = standin_alone(options.pieces)
                app = in_the_app(os.path.abspath(exe), options.pieces, work, options.breakdown, options.perf,
                                 perf_stat=options.perf_stat)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            app["ratio"] = app["render_ms"] / max(app["emitted_ms"] or alone_emit_ms, 1)
            floor = app.get("floor") or {}
            app["floor_ratio"] = floor.get("render_ms", 0) / max(app["emitted_ms"] or alone_emit_ms, 1)
            app["floor_longest_gap_ms"] = floor.get("longest_gap_ms", 0)
            runs[name].append(app)
            if name:
                print(f"[{name}: {exe}]")
            report(options, count, alone_emit_ms, alone_read_ms, app)
    if options.against:
        def median(name, field):
            values = sorted(run[field] for run in runs[name])
            middle = len(values) // 2
            return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2
        print(f"{options.exe} against {options.against}, medians of {options.rounds} round(s) run in turn:")
        for field, what in (("ratio", "rendered / emitted"), ("floor_ratio", "display floor's rendered / emitted"),
                            ("longest_gap_ms", "longest gap between frames"),
                            ("floor_longest_gap_ms", "display floor's longest gap between frames"),
                            ("longest_timer_gap_ms", "longest gap between timers"), ("web_cpu_s", "web process CPU"),
                            ("main_cpu_s", "main-process CPU")):
            mine, theirs = median("", field), median("against", field)
            print(f"  {what}: {mine:.2f} against {theirs:.2f}, ratio {mine / max(theirs, 1e-9):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
