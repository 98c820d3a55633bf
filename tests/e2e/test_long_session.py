#!/usr/bin/env python3
"""A session of 2,000 turns in the real window with the stand-in Gateway:
opened from the sidebar it shows its end at once, scrolls page by page to
its first message and back, and a new message streams in at its end."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import long_session  # noqa: E402
from harness import expect  # noqa: E402

TURNS = 2000
LAST = f"The session now holds {TURNS} earlier turns."


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="orvex-e2e-long-session-")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_STATE_DIR=os.path.join(work, "standin-state"),
                      STANDIN_DELTA_MS="5")
    checks = harness.Checks()
    shot = lambda name: session.screenshot(os.path.join(options.artifacts, f"long-session-{name}.png"))  # noqa: E731
    session = harness.Session(os.path.abspath(options.exe), work_dir=work)
    title = []

    def opens_at_its_end():
        long_session.start(session)
        title.append(long_session.make_session(session, TURNS))
        long_session.leave(session)
        long_session.open_from_sidebar(session, title[0])
        seen = harness.wait_until(lambda: (lambda end: end if end and LAST in end["last"] and end["fromEnd"] < 2 else None)(
            long_session.at_end(session)), 30, "the session never showed its end")
        drawn = session.execute("return document.querySelectorAll('.message-column > .message').length")
        expect(drawn < 50, f"only a window of the session is drawn: {drawn}")
        shot("1-end")
        return seen

    def scrolls_to_the_top_and_back():
        long_session.scroll_to_top(session)
        first = session.execute("return document.querySelector('.message-column > .message').innerText")
        expect(first.startswith(f"Turn 1 of {TURNS}:"), f"the first message: {first[:80]!r}")
        loaded = session.execute("return document.querySelectorAll('.message-column > .message').length")
        expect(loaded < 60, f"only a window is drawn at the top too: {loaded}")
        shot("2-top")
        session.click(".jump-latest")
        harness.wait_until(lambda: (lambda end: end and LAST in end["last"] and end["fromEnd"] < 2)(long_session.at_end(session)),
                           30, "the jump never reached the end")
        shot("3-back")

    def a_new_message_streams_in_at_the_end():
        long_session.send(session, "/long after all that")
        session.wait_for("""
            const replies = document.querySelectorAll('.message.assistant');
            const last = replies[replies.length - 1];
            return !!last && last.getAttribute('aria-busy') === 'true' && last.innerText.includes('(2)');""", timeout=30)
        streaming = long_session.at_end_drawn(session)
        expect(streaming["fromEnd"] < 2, f"the list follows the reply: {streaming['fromEnd']}")
        long_session.last_reply_has(session, "(25)")
        # The finished text may show before the list has kept to it, which
        # its resize observer does before the frame is painted.
        done = long_session.at_end_drawn(session)
        expect(done["fromEnd"] < 2 and "(25)" in done["last"], f"the finished reply is at the end: {done['fromEnd']}")
        shot("4-streamed")

    try:
        checks.run("a long session opens at its end", opens_at_its_end)
        checks.run("it scrolls to its first message and back", scrolls_to_the_top_and_back)
        checks.run("a new message streams in at its end", a_new_message_streams_in_at_the_end)
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
