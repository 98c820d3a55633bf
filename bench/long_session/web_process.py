"""The web processes of one running application, their resident memory, the
application started under the stand-in for a benchmark, and the static floor
the page's views are measured against."""

import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "streaming"))
import harness  # noqa: E402
import long_session  # noqa: E402
from run_streaming_bench import web_process_pids  # noqa: E402


def rss_bytes(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def started(exe):
    """A session of the application with the stand-in, ready, in English."""
    work = tempfile.mkdtemp(prefix="orvex-bench-long-")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_DELTA_MS="0",
                      STANDIN_STATE_DIR=os.path.join(work, "standin-state"))
    session = harness.Session(os.path.abspath(exe), work_dir=work)
    long_session.start(session)
    return session, work


def web_pids(session):
    return web_process_pids(min(session.browser_pids()))


def mb(value):
    return value / (1024 * 1024)


# The floor: a screenful as static HTML over the page, put in at once; the
# time from then to the frame after the one that showed it.
STATIC_FLOOR = """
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


def static_floor_ms(session, html):
    """Milliseconds from putting `html` in as static HTML to it painted."""
    session.execute(STATIC_FLOOR, html)
    floor = session.wait_for("const w = window.__floorWatch; return w.painted !== null ? w : null", timeout=60)
    return floor["painted"] - floor["start"]


# The page-up floor: static HTML as long as the whole session, in a box of
# the message list's size and place, copies of one screenful of its messages
# in a column of the same class; the same page-up steps, one a frame, from
# its end to its top, and the longest gap between frames meanwhile.
STATIC_READ_UP = """
const [html, height, rect] = arguments;
const watch = window.__floorReadWatch = {done: false};
const layer = document.createElement('div');
layer.className = 'message-list';
layer.style.cssText = `position:fixed;left:${rect.left}px;top:${rect.top}px;width:${rect.width}px;height:${rect.height}px;` +
  'z-index:2147483647;background:#fff;overflow:auto';
const column = document.createElement('div');
column.className = 'message-column';
column.innerHTML = html;
const screenful = [...column.childNodes];
layer.appendChild(column);
document.body.appendChild(layer);
while (layer.scrollHeight < height) for (const node of screenful) column.appendChild(node.cloneNode(true));
layer.scrollTop = layer.scrollHeight;
// the layer's first frames draw it as it came in, which the page's read does
// not pay for: the steps start once two have been drawn
let previous = null, longest = 0, steps = 0, start = null, warm = 2;
const frame = now => {
  if (warm > 0) { warm -= 1; requestAnimationFrame(frame); return; }
  if (start === null) start = now;
  if (previous !== null) longest = Math.max(longest, now - previous);
  previous = now;
  if (layer.scrollTop === 0) {
    const length = layer.scrollHeight;
    layer.remove();
    Object.assign(watch, {done: true, steps, longestGapMs: longest, ms: now - start, height: length});
    return;
  }
  layer.scrollBy(0, -layer.clientHeight * 0.9);
  steps += 1;
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""


def static_read_up(session, html, height, rect):
    """The same page-up steps over static HTML `height` pixels long."""
    session.execute(STATIC_READ_UP, html, height, rect)
    return session.wait_for("const w = window.__floorReadWatch; return w.done ? w : null", timeout=900)
