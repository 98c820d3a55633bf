#!/usr/bin/env python3
"""Heavy input in one turn in the real window with the stand-in Gateway: a
single piece of a megabyte, a message of 10,000 lines, a code block of
100,000 characters without a line break and 10,000 tool calls each come in
whole, and the window still takes a message afterwards."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import heavy_input  # noqa: E402
import long_session  # noqa: E402
from harness import expect  # noqa: E402


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="orvex-e2e-heavy-input-")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_STATE_DIR=os.path.join(work, "standin-state"),
                      STANDIN_DELTA_MS="0")
    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe), work_dir=work)

    def comes_in_whole(kind, wrong):
        def check():
            _, shown = heavy_input.one_turn(session, kind)
            problem = wrong(shown)
            expect(problem is None, f"/heavy {kind}: {problem}")
            session.screenshot(os.path.join(options.artifacts, f"heavy-input-{kind}.png"))
        return check

    def still_answers():
        long_session.send(session, "Still here?")
        long_session.last_reply_has(session, 'You said: "Still here?"', timeout=30)

    try:
        long_session.start(session)
        heavy_input.show_tool_calls(session)
        for kind, what, wrong in heavy_input.KINDS:
            checks.run(f"{what} comes in whole", comes_in_whole(kind, wrong))
        checks.run("the window still takes a message", still_answers)
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
