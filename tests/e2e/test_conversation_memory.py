#!/usr/bin/env python3
"""A long streamed conversation left for a new one in the real window: the
web process hands back what the conversation held, a reply then streams into
the new conversation, and the old one reopened still shows its history."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import long_session  # noqa: E402
from harness import expect  # noqa: E402

TURNS = 30
PIECES = 500
END = f"[{PIECES}/{PIECES}] end of stream."
# Of what 30 such turns add to the web process's own memory after the first,
# the engine left alone gives back a third at most once the conversation is
# left; asked to, two thirds or more.
GIVEN_BACK = 0.5

LAST_ASKED = """
const asked = document.querySelectorAll('.message.user');
return asked.length > 0 ? asked[asked.length - 1].innerText.trim() : null;
"""


def web_pids(parent):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as comm, open(f"/proc/{entry}/stat") as stat:
                if comm.read().strip() == "WebKitWebProcess"[:15] and int(stat.read().rsplit(")", 1)[1].split()[1]) == parent:
                    pids.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return pids


def own_mb(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            total += sum(int(line.split()[1]) for line in rollup if line.startswith("Anonymous:"))
    return total / 1024


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="orvex-e2e-memory-")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_STATE_DIR=os.path.join(work, "standin-state"),
                      STANDIN_DELTA_MS="0")
    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe), work_dir=work)
    pids = []

    def memory_comes_back_after_leaving():
        long_session.start(session)
        pids.extend(web_pids(min(session.browser_pids())))
        expect(pids, "no web process found")
        for turn in range(1, TURNS + 1):
            long_session.send(session, f"/stream {PIECES} old turn {turn}")
            harness.wait_until(lambda: session.execute(long_session.TURN_DONE, f"old turn {turn}", END), 120, f"turn {turn} never finished")
            if turn == 1:
                first = own_mb(pids)
        held = own_mb(pids)
        long_session.leave(session)
        seen = []
        try:
            harness.wait_until(lambda: seen.append(round(own_mb(pids))) or held - seen[-1] >= GIVEN_BACK * (held - first), 40, "", 1.0)
        except TimeoutError:
            raise AssertionError(f"the web process kept its memory after the conversation was left: {first:.0f} MB after "
                                 f"the first turn, {held:.0f} MB after the last, then {seen[-5:]} MB") from None
        print(f"web process's own memory: {first:.0f} MB after the first turn, {held:.0f} MB after the last, "
              f"{seen[-1]} MB {len(seen)} s after leaving", flush=True)

    def a_new_conversation_streams_after_it():
        long_session.send(session, f"/stream {PIECES} fresh start")
        harness.wait_until(lambda: session.execute(long_session.TURN_DONE, "fresh start", END), 60, "the new conversation's reply never finished")
        shown = session.execute("return [...document.querySelectorAll('.message')].map(m => m.innerText)")
        expect(len(shown) == 2 and "fresh start" in shown[0], f"the new conversation holds its own turn only: {len(shown)} messages")

    def the_old_conversation_reopens_with_its_history():
        long_session.open_from_sidebar(session, "old turn 1")
        # A long reply comes back from the history as its opening, the rest
        # behind "Show the whole message".
        harness.wait_until(lambda: session.execute(LAST_ASKED) == f"/stream {PIECES} old turn {TURNS}", 30,
                           "the old conversation never showed its last turn")
        reply = long_session.at_end(session)["last"]
        expect(reply.startswith(f"[001/{PIECES}] streamed piece"), f"its last reply is back: {reply[:60]!r}")

    try:
        checks.run("the web process gives back a conversation it left", memory_comes_back_after_leaving)
        checks.run("a new conversation streams right after", a_new_conversation_streams_after_it)
        checks.run("the old conversation reopens with its history", the_old_conversation_reopens_with_its_history)
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
