"""One turn of heavy input in the real window, for the end-to-end test and
the benchmark: the stand-in's "/heavy" turns (a single piece of a megabyte,
a message of 10,000 lines, a code block of 100,000 characters without a line
break, 10,000 tool calls), each sent in a new conversation, and whether the
page then shows all of it."""

import harness
import long_session

LINES = 10_000
CALLS = 10_000
CODE = "abcdefghij" * 10_000

# Tool calls are drawn in the conversation, as a user who follows them has it.
SHOW_TOOL_CALLS = """
const stored = JSON.parse(localStorage.getItem('orvex-ui') || '{}');
localStorage.setItem('orvex-ui', JSON.stringify({...stored, showToolCalls: true}));
""" + harness.RELOAD

# Watches every frame from now until the turn is over: the composer's stop
# button came (or the message sent has an answer after it) and is gone. Keeps
# the longest gap between frames.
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

# What the page shows of the turn.
SHOWN = """
const replies = document.querySelectorAll('.message.assistant');
const reply = replies[replies.length - 1];
const calls = document.querySelectorAll('.message-column > .tool-call');
const last = calls[calls.length - 1];
const code = reply && reply.querySelector('pre code');
return {
  paragraphs: reply ? reply.querySelectorAll('p').length : 0,
  firstParagraph: reply && reply.querySelector('p') ? reply.querySelector('p').textContent : '',
  lastParagraph: reply && reply.querySelector('p:last-of-type') ? reply.querySelector('p:last-of-type').textContent : '',
  breaks: reply ? reply.querySelectorAll('br').length : 0,
  text: reply ? reply.textContent : '',
  code: code ? code.textContent : null,
  calls: calls.length,
  lastCall: last ? last.querySelector('summary').textContent : '',
  lastCallDone: !!last && last.classList.contains('status-completed'),
};
"""


def paragraph(at):
    return f"Paragraph {at + 1} {'of the single megabyte piece ' * 34}"[:998]


# kind, what it is, and what is wrong with what the page shows of it (None: all of it is there)
KINDS = [
    ("piece", "a single piece of 1 MB",
     lambda s: None if s["paragraphs"] == 1000 and s["firstParagraph"] == paragraph(0) and s["lastParagraph"] == paragraph(999)
     else f"{s['paragraphs']} paragraphs, the first {s['firstParagraph'][:40]!r}"),
    ("lines", "a message of 10,000 lines",
     lambda s: None if s["breaks"] == LINES - 1 and s["text"].startswith("Line 1 of the long message.Line 2 of")
     and s["text"].endswith(f"Line {LINES} of the long message.") else f"{s['breaks']} line breaks, ending {s['text'][-40:]!r}"),
    ("code", "a code block of 100,000 characters",
     lambda s: None if s["code"] == CODE else f"a code block of {len(s['code'] or '')} characters"),
    # the calls are drawn as a window over them, so only the last are in the page
    ("tools", "10,000 tool calls",
     lambda s: None if f"tool_{CALLS - 1}" in s["lastCall"] and s["lastCallDone"] and s["calls"] < 500
     else f"{s['calls']} calls drawn, the last {s['lastCall']!r}, finished: {s['lastCallDone']}"),
]


def show_tool_calls(session):
    session.execute(SHOW_TOOL_CALLS)
    session.wait_for_page()
    session.wait_for("return document.querySelector('.composer-input') !== null")


def one_turn(session, kind):
    """Sends "/heavy KIND" in a new conversation and waits for the turn to be
    over; gives the watch (start, end, longest gap) and what the page shows."""
    long_session.leave(session)
    message = f"/heavy {kind}"
    session.execute(WATCH, message)
    long_session.send(session, message)
    watch = session.wait_for("const w = window.__heavyWatch; return w.end !== null ? w : null", timeout=120)
    return watch, session.execute(SHOWN)
