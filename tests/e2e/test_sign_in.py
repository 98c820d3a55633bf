#!/usr/bin/env python3
"""Sign-in in the real window, as a new user: the page names the fake
identity service, the system's web browser is headless chromium (a fixture
desktop's default handler) that follows the fake sign-in pages back to the
loopback listener, and the stand-in Gateway records the identity commit.
Cloud sign-in with a token, sign-out through "nemora_logout", an error from
the sign-in page, cancelling while waiting (the port is freed), the
login-centre backend with its code exchange, and local login after a wrong
password. No token or code reaches the log or standard error."""

import json
import os
import shutil
import socket
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_desktop  # noqa: E402
import harness  # noqa: E402
from harness import expect  # noqa: E402

ACCOUNT = os.path.join(harness.ROOT, "tools", "fake-services", "scenarios", "account.json")
BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sign_in_browser.mjs")
SECRETS = ("fake-cloud-token", "fake-exchanged-token", "fake-local-token", "fake-code-1", "right-password")

# The fakes' own sign-in pages answer at once; local login refuses the
# wrong password first.
LOCAL_LOGIN = {"method": "POST", "path": "/api/nemora/auth/local/login", "answers": [
    {"status": 401, "body": {"json": {"message": "invalid username or password"}}},
    {"status": 200, "body": {"json": {"data": {"access_token": "fake-local-token"}}}}]}
# The cloud page once more, as a user who refuses.
REFUSING_SIGN_IN_PAGE = {"method": "GET", "path": "/auth/login", "answers": [
    {"redirect": {"fromQuery": "toClient", "append": {"error": "access_denied"}}}]}

SET_STORAGE = """
const [pairs, drop] = arguments;
for (const [key, value] of Object.entries(pairs)) localStorage.setItem(key, value);
for (const key of drop) localStorage.removeItem(key);
return true;
"""

CLICK_BUTTON = """
const found = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0] && !b.disabled);
if (found) found.click();
return !!found;
"""


def sign_in_routes():
    with open(ACCOUNT, encoding="utf-8") as account:
        return [route for route in json.load(account)["routes"] if route["path"] != LOCAL_LOGIN["path"]] + [LOCAL_LOGIN]


class Browser:
    """The fixture desktop's http(s) handler, replaced by the chromium script."""

    def __init__(self, desktop, work, artifacts):
        self.record = os.path.join(work, "browser.jsonl")
        self.hold = os.path.join(work, "browser-hold")
        config = os.path.join(work, "sign-in-browser.json")
        with open(config, "w", encoding="utf-8") as out:
            json.dump({"record": self.record, "hold": self.hold, "artifacts": artifacts, "prefix": "sign-in"}, out)
        launcher = os.path.join(work, "sign-in-browser")
        with open(launcher, "w", encoding="utf-8") as out:
            out.write(f"#!/bin/sh\nSIGN_IN_BROWSER_CONFIG='{config}' exec node '{BROWSER}' \"$1\"\n")
        os.chmod(launcher, 0o700)
        entry = os.path.join(desktop.root, "data", "applications", "orvex-browser.desktop")
        with open(entry, "w", encoding="utf-8") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Fixture Browser\n"
                      f"Exec={launcher} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n")

    def visits(self):
        try:
            with open(self.record, encoding="utf-8") as lines:
                return [json.loads(line) for line in lines if line.strip()]
        except FileNotFoundError:
            return []


def port_is_free(port):
    with socket.socket() as probe:
        probe.settimeout(2)
        return probe.connect_ex(("127.0.0.1", port)) != 0


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    exe = os.path.abspath(options.exe)
    work = tempfile.mkdtemp(prefix="orvex-e2e-sign-in-")
    fake = harness.FakeServices(work, routes=sign_in_routes())
    service = fake.ready["service"]
    desktop = fixture_desktop.FixtureDesktop(os.path.join(work, "desktop"), keep_system_data=True)
    browser = Browser(desktop, work, options.artifacts)
    standin_record = os.path.join(work, "standin-record.jsonl")
    # The driver starts the application with this environment.
    os.environ.update(desktop.environment)
    os.environ.pop("XDG_CURRENT_DESKTOP", None)
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_STATE_DIR=os.path.join(work, "standin-state"),
                      STANDIN_RECORD=standin_record)
    checks = harness.Checks()
    try:
        session = harness.Session(exe, work_dir=os.path.join(work, "app"))
        try:
            run_checks(checks, session, fake, browser, service, standin_record, options.artifacts)
        finally:
            session.close()
        secrets_stay_out_of_logs(checks, session)
    finally:
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run_checks(checks, session, fake, browser, service, standin_record, artifacts):
    def shot(name):
        session.screenshot(os.path.join(artifacts, f"sign-in-{name}.png"))

    def click(text):
        session.wait_for(CLICK_BUTTON.replace("arguments[0]", json.dumps(text)))

    def signed_in_as():
        return session.wait_for("return document.querySelector('[data-testid=signed-in-user]')?.textContent", timeout=45)

    def identity_commits():
        commits = []
        if os.path.exists(standin_record):
            with open(standin_record, encoding="utf-8") as lines:
                for line in lines:
                    try:
                        frame = json.loads(line)
                    except ValueError:
                        continue
                    payload = (frame.get("payload") if isinstance(frame, dict) else None) or {}
                    params = (payload.get("params") if payload.get("name") == "config.set" else None) or {}
                    config = params.get("config")
                    if isinstance(config, dict) and "cloudAuthPhase" in config:
                        commits.append((config["cloudAuthPhase"], config.get("cloudExternalUserId")))
        return commits

    def last_visit(count):
        harness.wait_until(lambda: len(browser.visits()) >= count, 45, f"browser visit {count}")
        return browser.visits()[count - 1]

    def sign_out():
        click("Sign out")
        session.wait_for("return document.querySelector('#sign-in-title') !== null")

    def a_new_user_meets_the_sign_in_dialog():
        session.wait_for("return document.querySelector('#root') && document.readyState === 'complete'")
        session.execute(SET_STORAGE, {"orvex-ui": json.dumps({"language": "en"}), "orvex_auth_api_base": service,
                                      "orvex_cloud_web_url": service}, [])
        session.execute(harness.RELOAD + " return true;")
        session.wait_for("return document.querySelector('#sign-in-title')?.textContent === 'Sign in to Orvex'", timeout=30)
        session.wait_for("return document.querySelector('[data-phase=signedOut]') !== null")
        shot("1-dialog")

    def the_cloud_sign_in_comes_back_signed_in():
        click("Sign in with the browser")
        visit = last_visit(1)
        expect(visit.get("heading") == "Sign-in complete" and visit.get("lang") == "en", visit)
        expect(urllib.parse.urlsplit(visit["url"]).path == "/auth/login", visit["url"])
        expect(signed_in_as() == "Signed in as Fake User", "the signed-in user is shown")
        session.wait_for("return document.querySelector('.start-heading') !== null")
        harness.wait_until(lambda: ("authenticated", "user-fake-1") in identity_commits(), 20, "identity committed")
        expect("/api/nemora/auth/me" in fake.paths(), fake.paths())
        shot("2-signed-in")

    def signing_out_calls_logout_and_returns_to_the_dialog():
        sign_out()
        harness.wait_until(lambda: "/api/nemora/auth/logout" in fake.paths(), 20, "logout call")
        harness.wait_until(lambda: identity_commits()[-1:] == [("signed_out", "")], 20, "signed-out identity committed")
        shot("3-signed-out")

    def an_error_from_the_sign_in_page_shows_in_the_dialog():
        fake.control("/routes", {"routes": [REFUSING_SIGN_IN_PAGE]})
        click("Sign in with the browser")
        visit = last_visit(2)
        expect(visit.get("heading") == "Sign-in failed", visit)
        text = session.wait_for("return document.querySelector('[data-testid=sign-in-error]')?.textContent", timeout=30)
        expect(text == "Login authorization was cancelled.", text)
        shot("4-error")

    def cancelling_while_waiting_frees_the_port():
        open(browser.hold, "w").close()
        try:
            click("Sign in with the browser")
            visit = last_visit(3)
            expect(visit.get("held"), visit)
            callback = urllib.parse.parse_qs(urllib.parse.urlsplit(visit["url"]).query)["toClient"][0]
            port = urllib.parse.urlsplit(callback).port
            expect(not port_is_free(port), "the callback port listens while the page waits")
            session.wait_for("return document.querySelector('[data-phase=waiting]') !== null")
            shot("5-waiting")
            click("Cancel")
            harness.wait_until(lambda: port_is_free(port), 20, "the callback port freed")
            session.wait_for("return document.querySelector('[data-phase=signedOut]') !== null")
        finally:
            os.remove(browser.hold)

    def the_login_centre_exchanges_its_code():
        session.execute(SET_STORAGE, {"orvex_auth_env": "centre", "orvex_auth_env_cache_v4": json.dumps(
            [{"key": "centre", "authBackend": "nemora", "apiBase": service, "cloudWebUrl": service}])}, [])
        click("Sign in with the browser")
        visit = last_visit(4)
        expect(urllib.parse.urlsplit(visit["url"]).path == "/authorize", visit["url"])
        expect(visit.get("heading") == "Completing sign-in", visit)
        expect(signed_in_as() == "Signed in as Fake User", "signed in after the exchange")
        expect("/api/nemora/auth/desktop/exchange" in fake.paths(), fake.paths())
        shot("6-login-centre")
        sign_out()
        session.execute(SET_STORAGE, {}, ["orvex_auth_env", "orvex_auth_env_cache_v4"])

    def local_login_shows_the_service_message_then_signs_in():
        session.type_into("input[name=username]", "fake.user")
        session.type_into("input[name=password]", "wrong-password")
        click("Sign in")
        text = session.wait_for("return document.querySelector('[data-testid=local-sign-in-error]')?.textContent",
                                timeout=30)
        expect("invalid username or password" in text, text)
        shot("7-local-wrong-password")
        session.type_into("input[name=password]", "right-password")
        click("Sign in")
        expect(signed_in_as() == "Signed in as Fake User", "signed in locally")
        shot("8-local-signed-in")

    checks.run("a new user meets the sign-in dialog", a_new_user_meets_the_sign_in_dialog)
    checks.run("the cloud sign-in comes back signed in", the_cloud_sign_in_comes_back_signed_in)
    checks.run("signing out calls logout and returns to the dialog", signing_out_calls_logout_and_returns_to_the_dialog)
    checks.run("an error from the sign-in page shows in the dialog", an_error_from_the_sign_in_page_shows_in_the_dialog)
    checks.run("cancelling while waiting frees the port", cancelling_while_waiting_frees_the_port)
    checks.run("the login centre exchanges its code", the_login_centre_exchanges_its_code)
    checks.run("local login shows the service message, then signs in", local_login_shows_the_service_message_then_signs_in)


def secrets_stay_out_of_logs(checks, session):
    def no_token_or_code_in_the_log_or_standard_error():
        logs = os.path.join(session.home, ".orvex-enterprise", "logs")
        texts = [session.driver_output()]
        for name in os.listdir(logs) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as log:
                texts.append(log.read())
        expect(len(texts) > 1, "the application wrote a log")
        leaked = [secret for secret in SECRETS if any(secret in text for text in texts)]
        expect(not leaked, f"secrets in the log or on standard error: {leaked}")

    checks.run("no token or code in the log or on standard error", no_token_or_code_in_the_log_or_standard_error)


if __name__ == "__main__":
    sys.exit(main())
