"""Driving a long conversation in the real window, for the end-to-end test
and the benchmark: the stand-in makes a session of many turns, the sidebar
opens it, and the message list is scrolled to its top page by page."""

import harness

ENTER = "\ue007"

# How far the list is from its end, and the text of its last message.
AT_END = """
const box = document.querySelector('.message-list');
const messages = document.querySelectorAll('.message-column > .message');
const last = messages[messages.length - 1];
return box && last ? {fromEnd: box.scrollHeight - box.scrollTop - box.clientHeight, last: last.innerText} : null;
"""

# To the top of what is loaded, where older pages come in; true once the top
# of the whole session is in view.
TO_TOP = """
const box = document.querySelector('.message-list');
box.scrollTo(0, 0);
return box.scrollTop === 0 && document.querySelector('.older') === null;
"""


def start(session):
    session.show_in_english()
    session.wait_for("return document.querySelector('.composer-input') !== null")
    harness.wait_until(lambda: session.execute_async(harness.GATEWAY_READY), 30, "the Gateway never became ready", 0.1)


def send(session, text):
    field = session.find(".composer-input")
    session._session("POST", f"/element/{field}/value", {"text": text + ENTER})


LAST_REPLY_HAS = """
const replies = document.querySelectorAll('.message.assistant');
const last = replies[replies.length - 1];
return !!last && last.className.includes('status-completed') && last.innerText.includes(arguments[0]);
"""


def last_reply_has(session, text, timeout=60):
    harness.wait_until(lambda: session.execute(LAST_REPLY_HAS, text), timeout, f"no finished reply with {text!r}")


# The reply to `asked` is the last message, finished with `end`, and the
# turn over (no stop button): a reply seen finished while the next question
# is still being sent is not taken for that question's.
TURN_DONE = """
const [asked, end] = arguments;
const messages = [...document.querySelectorAll('.message-column > .message')];
const reply = messages[messages.length - 1];
const question = messages[messages.length - 2];
return !!reply && !!question && question.innerText.includes(asked) && reply.className.includes('status-completed')
  && reply.innerText.includes(end) && document.querySelector('.composer-actions button.danger') === null;
"""


def make_session(session, turns):
    """A new conversation of `turns` earlier turns; its title is the request."""
    send(session, f"/history {turns}")
    last_reply_has(session, f"The session now holds {turns} earlier turns.")
    return f"/history {turns}"


def leave(session):
    """Shows no conversation: the new-conversation screen."""
    session.execute("[...document.querySelectorAll('button')].find(b => b.innerText.trim() === '+ New conversation').click()")
    session.wait_for("return document.querySelector('.message-list') === null")


OPEN = """
const row = [...document.querySelectorAll('.session-open')].find(b => b.innerText.includes(arguments[0]));
row.click();
"""


def open_from_sidebar(session, title):
    session.execute(OPEN, title)


def at_end(session):
    return session.execute(AT_END)


# The same as the next drawn frame shows it: the list keeps to the end from
# its resize observer, which runs after layout and before paint, so a probe
# observer made after it reads the place the frame is painted with.
AT_END_DRAWN = """
const done = arguments[arguments.length - 1];
const probe = new ResizeObserver(() => {
  probe.disconnect();
  done((() => {""" + AT_END + """})());
});
probe.observe(document.querySelector('.message-column'));
"""


def at_end_drawn(session):
    return session.execute_async(AT_END_DRAWN)


def scroll_to_top(session, timeout=120):
    """Up to the first message, older pages loading on the way."""
    harness.wait_until(lambda: session.execute(TO_TOP), timeout, "the top of the session was never reached", 0.02)
