#!/usr/bin/env python3
"""Chatting as a new user does it, in the real window with the stand-in
Gateway: a message typed and its reply streaming in, a permission asked and
granted in place, a long reply stopped half-way, then the application
restarted and the conversation opened again from the sidebar with its
history. Screenshots of every step go to the artefacts."""

import os
import sys
import shutil
import signal
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

STANDIN = harness.STANDIN
ENTER = "\ue007"
FIRST = "Hello from a new user"
LOST = ("Backend connection was lost (Runtime Gateway exited or restarted). "
        "The current stream was stopped automatically.")

# English, with the agent's thinking and tool calls shown.
PREFERENCES = """
const stored = JSON.parse(localStorage.getItem('orvex-ui') || '{}');
if (stored.language === 'en' && stored.showThinking && stored.showToolCalls) return false;
localStorage.setItem('orvex-ui', JSON.stringify({...stored, language: 'en', showThinking: true, showToolCalls: true}));
""" + harness.RELOAD + """
return true;
"""

GATEWAY_READY = harness.GATEWAY_READY

WATCH_STREAMING = """
window.__e2eStreamingSeen = null;
const note = () => {
  const replies = document.querySelectorAll('.message.assistant');
  const last = replies[replies.length - 1];
  if (!last || last.getAttribute('aria-busy') !== 'true' || last.innerText.length === 0) return;
  window.__e2eStreamingSeen = {text: last.innerText, status: last.className, busy: 'true'};
  observer.disconnect();
};
const observer = new MutationObserver(note);
observer.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
"""


class Chat:
    """The conversation view of one running application."""

    def __init__(self, session, artifacts):
        self.session = session
        self.artifacts = artifacts

    def start(self):
        self.session.wait_for_page()
        if self.session.execute(PREFERENCES):
            self.session.wait_for_page()
        self.session.wait_for("return document.querySelector('.composer-input') !== null")
        deadline = time.time() + 30
        while not self.session.execute_async(GATEWAY_READY):
            if time.time() > deadline:
                raise TimeoutError("the Gateway never became ready")
            time.sleep(0.1)

    def shot(self, name):
        return self.session.screenshot(os.path.join(self.artifacts, f"chat-{name}.png"))

    def type(self, text):
        field = self.session.find(".composer-input")
        self.session._session("POST", f"/element/{field}/value", {"text": text + ENTER})

    def count(self, css):
        return self.session.execute("return document.querySelectorAll(arguments[0]).length", css)

    def last_reply(self):
        """Text, status and whether it still streams, of the last reply."""
        return self.session.execute("""
            const replies = document.querySelectorAll('.message.assistant');
            const last = replies[replies.length - 1];
            return last ? {text: last.innerText, status: last.className, busy: last.getAttribute('aria-busy')} : null;""")

    def watch_streaming(self):
        """From now on the page notes the first state of the last reply that
        streams with text, as the DOM changes: a state between two polls is
        not missed, however loaded the machine."""
        self.session.execute(WATCH_STREAMING)

    def seen_streaming(self, timeout=20):
        return self.session.wait_for("return window.__e2eStreamingSeen || null", timeout=timeout)

    def wait_reply(self, condition, timeout=20):
        return self.session.wait_for(f"""
            const replies = document.querySelectorAll('.message.assistant');
            const last = replies[replies.length - 1];
            if (!last) return null;
            const reply = {{text: last.innerText, status: last.className, busy: last.getAttribute('aria-busy')}};
            return ({condition}) ? reply : null;""", timeout=timeout)


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    exe = os.path.abspath(options.exe)

    work = tempfile.mkdtemp(prefix="orvex-e2e-chat-")
    # The driver starts the application with this environment.
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=STANDIN, STANDIN_STATE_DIR=os.path.join(work, "standin-state"),
                      STANDIN_DELTA_MS="30")
    checks = harness.Checks()
    steps_done = []
    try:
        session = harness.Session(exe, work_dir=work)
        try:
            first_life(checks, Chat(session, options.artifacts), steps_done)
        finally:
            session.close()
        if steps_done:
            session = harness.Session(exe, work_dir=work)
            try:
                second_life(checks, Chat(session, options.artifacts))
            finally:
                session.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def first_life(checks, chat, steps_done):
    def starts_on_the_start_screen():
        chat.start()
        expect(chat.session.text("h1.start-heading") == "What should we work on?", "start heading")
        chat.shot("1-start")

    def a_message_streams_in():
        chat.watch_streaming()
        chat.type(FIRST)
        chat.session.wait_for(f"return [...document.querySelectorAll('.message.user')].some(m => m.innerText.includes({FIRST!r}))")
        streaming = chat.seen_streaming()
        chat.shot("2-streaming")
        done = chat.wait_reply("reply.busy !== 'true' && reply.status.includes('status-completed')")
        expect(len(done["text"]) > len(streaming["text"]), "the reply grew while it streamed")
        expect(f'You said: "{FIRST}"' in done["text"], done)
        title = chat.session.execute("return document.querySelector('.conversation-head h2').textContent")
        expect(title == FIRST, f"the conversation is named by its first message: {title!r}")
        chat.session.wait_for(f"return [...document.querySelectorAll('.session-title')].some(t => t.innerText.includes({FIRST!r}))")
        chat.shot("3-replied")
        steps_done.append("chat")

    def a_permission_is_answered_in_place():
        chat.type("/permission to list the files")
        chat.session.wait_for("return document.querySelector('.request-card.permission.state-open') !== null")
        expect("ls -la" in chat.session.text(".request-card.permission .permission-command"), "the command asked for")
        expect(chat.count("details.thinking") >= 1, "the agent's thinking is shown")
        chat.shot("4-permission")
        chat.session.click(".request-card.permission.state-open .request-actions button.primary")
        chat.session.wait_for("return document.querySelector('.request-card.permission.state-resolved') !== null")
        done = chat.wait_reply("reply.busy !== 'true' && reply.text.includes('Ran ls -la')")
        expect("3 files" in done["text"], done)
        expect(chat.count(".tool-call.status-completed") == 1, "the shell tool call is shown as done")
        chat.shot("5-permission-answered")

    def a_long_reply_is_stopped_half_way():
        replies = chat.count(".message.assistant")
        chat.type("/long reply please")
        chat.session.wait_for(f"return document.querySelectorAll('.message.assistant').length > {replies}")
        chat.wait_reply("reply.busy === 'true' && reply.text.includes('(3)')")
        chat.shot("6-long-streaming")
        chat.session.click(".composer-actions button.danger")
        stopped = chat.wait_reply("reply.status.includes('status-aborted')")
        expect("(25)" not in stopped["text"], "the reply stopped before its end")
        expect(chat.session.execute("return document.querySelector('.composer-actions button.danger') === null"),
               "no stop button once the turn ended")
        # nothing more arrives after the stop
        chat.session.execute_async("setTimeout(arguments[arguments.length - 1], 500)")
        expect(chat.last_reply()["text"] == stopped["text"], "the reply went on after the stop")
        chat.shot("7-long-stopped")

    checks.run("starts on the start screen", starts_on_the_start_screen)
    checks.run("a message streams in", a_message_streams_in)
    checks.run("a permission is answered in place", a_permission_is_answered_in_place)
    checks.run("a long reply is stopped half-way", a_long_reply_is_stopped_half_way)


def second_life(checks, chat):
    def the_conversation_comes_back_after_a_restart():
        chat.start()
        expect(chat.count(".message") == 0, "a fresh start shows no conversation")
        chat.session.wait_for(f"return [...document.querySelectorAll('.session-title')].some(t => t.innerText.includes({FIRST!r}))")
        chat.shot("8-restarted")
        chat.session.execute("""
            const row = [...document.querySelectorAll('.session-open')].find(b => b.innerText.includes(arguments[0]));
            row.click();""", FIRST)
        chat.session.wait_for("return document.querySelectorAll('.message').length >= 6")
        users = chat.session.execute(
            "return [...document.querySelectorAll('.message.user .bubble')].map(m => m.textContent)")
        expect(users == [FIRST, "/permission to list the files", "/long reply please"], users)
        replies = chat.session.execute(
            "return [...document.querySelectorAll('.message.assistant')].map(m => [m.className, m.innerText])")
        expect(len(replies) == 3, replies)
        expect(f'You said: "{FIRST}"' in replies[0][1], replies[0])
        expect("3 files" in replies[1][1], replies[1])
        expect("status-aborted" in replies[2][0] and "(25)" not in replies[2][1], replies[2])
        title = chat.session.execute("return document.querySelector('.conversation-head h2').textContent")
        expect(title == FIRST, f"title: {title!r}")
        chat.shot("9-history")

    def a_lost_gateway_ends_the_stream_with_a_message():
        replies = chat.count(".message.assistant")
        chat.type("/long once more")
        chat.wait_reply("reply.busy === 'true' && reply.text.includes('(2)')")
        expect(chat.count(".message.assistant") == replies + 1, "a new reply streams")
        gateway = standin_pid(chat.session)
        expect(gateway is not None, "the stand-in runs under the application")
        os.kill(gateway, signal.SIGKILL)
        cut = chat.wait_reply("reply.status.includes('status-interrupted')")
        expect(cut["text"].rstrip().endswith(LOST), cut)
        expect(chat.session.execute("return document.querySelector('.composer-actions button.danger') === null"),
               "no stop button once the stream was ended")
        chat.shot("10-connection-lost")
        # the application starts the Gateway again and the view goes on
        chat.session.wait_for("return document.querySelector('[data-testid=connection-state]') === null", timeout=30)
        chat.type("Are you back?")
        back = chat.wait_reply("reply.status.includes('status-completed') && reply.text.includes('Are you back?')",
                               timeout=30)
        expect("This is the stand-in Gateway" in back["text"], back)
        kept = chat.session.execute(
            "return [...document.querySelectorAll('.message.assistant.status-interrupted')].map(m => m.innerText)")
        expect(len(kept) == 1 and kept[0].rstrip().endswith(LOST), f"the cut-off reply stays with its message: {kept}")
        chat.shot("11-reconnected")

    checks.run("the conversation comes back after a restart", the_conversation_comes_back_after_a_restart)
    checks.run("a lost Gateway ends the stream with a message", a_lost_gateway_ends_the_stream_with_a_message)


def standin_pid(session):
    """The stand-in Gateway that the application started."""
    return harness.standin_child(set(session.browser_pids()))


if __name__ == "__main__":
    sys.exit(main())
