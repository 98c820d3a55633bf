#!/usr/bin/env python3
"""A stand-in turn of 20,000 "message.delta" pieces (40 characters each)
shown in the real page, against the stand-in's own time to write them.

Prints, for the run in the application: the time from the first to the last
piece rendered in the page (seen at animation frames), the application's
main-process CPU time over the turn, the web process's CPU time, the longest
gap between animation frames while the reply streamed (and the longest long
task, where the engine reports them); and for the stand-in: its own time from
writing the first piece to writing the last, in that run and alone with a
reader that only parses the lines (the baseline)."""

import argparse
import glob
import json
import os
import re
import shutil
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
const watch = window.__streamWatch = {first: null, last: null, longestGapMs: 0, frames: 0, longTaskMs: null, longestTimerGapMs: 0};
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
requestAnimationFrame(frame);
// Timers run between scripts but not inside one: a long gap here is the
// page's script thread held, a long gap only between frames is drawing.
let tick = null;
const timer = () => {
  const now = performance.now();
  if (watch.first !== null && tick !== null) watch.longestTimerGapMs = Math.max(watch.longestTimerGapMs, now - tick);
  tick = now;
  if (watch.last === null) setTimeout(timer, 0);
};
setTimeout(timer, 0);
"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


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


def in_the_app(exe, pieces, work):
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=STANDIN, STANDIN_DELTA_MS="0")
    os.environ.pop("STANDIN_STATE_DIR", None)
    session = harness.Session(exe, work_dir=work)
    try:
        session.wait_for("return window.__ORVEX_BOOTSTRAP_RENDERED__ === true", timeout=30)
        session.execute("localStorage.setItem('orvex-ui', JSON.stringify({language: 'en'})); location.reload();")
        session.wait_for("return window.__ORVEX_BOOTSTRAP_RENDERED__ === true && !!document.querySelector('.composer-input')",
                         timeout=30)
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
        session.execute(WATCH, marker)
        main_before = cpu_seconds(main_pid)
        web_before = {pid: cpu_seconds(pid) for pid in web_pids}
        field = session.find(".composer-input")
        session._session("POST", f"/element/{field}/value", {"text": f"/stream {pieces}{ENTER}"})
        watch = session.wait_for("const w = window.__streamWatch; return w.last !== null ? w : null", timeout=600)
        main_cpu = cpu_seconds(main_pid) - main_before
        web_cpu = sum(cpu_seconds(pid) - before for pid, before in web_before.items() if os.path.exists(f"/proc/{pid}"))
        logs = ""
        deadline = time.time() + 10
        while emitted_ms(logs) is None and time.time() < deadline:
            time.sleep(0.2)
            logs = "".join(open(path, encoding="utf-8", errors="replace").read()
                           for path in glob.glob(os.path.join(session.home, ".orvex-enterprise", "logs", "*.log")))
        return {
            "render_ms": watch["last"] - watch["first"],
            "frames": watch["frames"],
            "longest_gap_ms": watch["longestGapMs"],
            "longest_timer_gap_ms": watch["longestTimerGapMs"],
            "long_task_ms": watch["longTaskMs"],
            "main_cpu_s": main_cpu,
            "web_cpu_s": web_cpu,
            "emitted_ms": emitted_ms(logs),
        }
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--pieces", type=int, default=20000)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orvex-bench-streaming-")
    try:
        count, alone_emit_ms, alone_read_ms = standin_alone(options.pieces)
        app = in_the_app(os.path.abspath(options.exe), options.pieces, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"streaming {options.pieces} pieces of 40 characters")
    print(f"  stand-in alone:        emitted in {alone_emit_ms} ms ({count} read in {alone_read_ms:.0f} ms)")
    print(f"  stand-in in the app:   emitted in {app['emitted_ms']} ms")
    print(f"  page, first to last rendered: {app['render_ms']:.0f} ms over {app['frames']} frames")
    emit = app["emitted_ms"] or alone_emit_ms
    print(f"  ratio rendered / emitted (in the app): {app['render_ms'] / max(emit, 1):.2f} (aim <= 1.20)")
    print(f"  ratio rendered / emitted (alone):      {app['render_ms'] / max(alone_emit_ms, 1):.2f}")
    print(f"  main-process CPU over the turn: {app['main_cpu_s']:.2f} s; web process: {app['web_cpu_s']:.2f} s")
    print(f"  longest gap between frames while streaming: {app['longest_gap_ms']:.0f} ms (aim <= 50)")
    print(f"  longest gap between timers while streaming: {app['longest_timer_gap_ms']:.0f} ms")
    long_task = app["long_task_ms"]
    print(f"  longest long task: {'not reported by this engine' if long_task is None else f'{long_task:.0f} ms'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
