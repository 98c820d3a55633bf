#!/usr/bin/env python3
"""A sign-in outlives the application: signed in with the password form on a
session bus with an unlocked keyring of the test's own, the next start of the
application on the same home comes up signed in, with no sign-in dialog;
the session token is in the keyring, never in the page's storage."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect, wait_until  # noqa: E402
from test_run_events import SessionBus  # noqa: E402

ACCOUNT = os.path.join(harness.ROOT, "tools", "fake-services", "scenarios", "account.json")
STORAGE = "return JSON.stringify(Object.entries(localStorage))"


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "sign-in-kept")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    checks = harness.Checks()
    work = tempfile.mkdtemp(prefix="orvex-sign-in-kept-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    bus = SessionBus()
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"], input=b"test-password",
                   env=dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=bus.address), check=True,
                   capture_output=True, timeout=30)
    fake = harness.FakeServices(work, scenario=ACCOUNT)
    service = fake.ready["service"]
    session = None
    try:
        def start():
            return harness.Session(os.path.abspath(options.exe), work_dir=work, session_bus=bus.address)

        def the_password_sign_in_is_kept_in_the_keyring():
            nonlocal session
            session = start()
            session.sign_in(service, "en", "fake.user")
            kept = wait_until(lambda: (lambda r: r["value"] if r["ok"] and r["value"] else None)(
                session.execute_async(harness.CALL, "get_sign_in_tokens", {})), 20, "nothing kept in the keyring")
            expect(kept == {"token": "fake-local-token"}, f"kept: {kept}")
            expect("fake-local-token" not in session.execute(STORAGE), "the token is in the page's storage")

        def the_next_start_comes_up_signed_in():
            nonlocal session
            session.close()
            session = start()
            session.wait_for_page()
            try:
                session.wait_for("return !!document.querySelector('[data-testid=signed-in-user]')"
                                 " || !!document.querySelector('input[name=password]')", timeout=45)
            finally:
                time.sleep(1)  # the frame on the screen follows the document a moment later
                session.screen_shot(os.path.join(artifacts, "signed-in-again.png"))
            expect(session.execute("return !document.querySelector('input[name=password]')"), "the sign-in dialog is shown")
            user = session.execute("return document.querySelector('[data-testid=signed-in-user]')?.textContent")
            expect(user, "no signed-in user")
            logins = fake.requests("POST", "/api/nemora/auth/local/login")
            expect(len(logins) == 1, f"{len(logins)} password logins")

        def signing_out_forgets_it():
            nonlocal session
            session.click("[data-testid=signed-in-user] + button")
            wait_until(lambda: session.execute_async(harness.CALL, "get_sign_in_tokens", {}) == {"ok": True, "value": None},
                       20, "the keyring still holds the sign-in")
            session.close()
            session = start()
            session.wait_for_page()
            session.wait_for("return !!document.querySelector('input[name=password]')", timeout=45)

        checks.run("the password sign-in is kept in the keyring", the_password_sign_in_is_kept_in_the_keyring)
        checks.run("the next start comes up signed in", the_next_start_comes_up_signed_in)
        checks.run("signing out forgets it, and the next start asks again", signing_out_forgets_it)
    finally:
        if session:
            session.close()
        fake.stop()
        bus.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
