#!/usr/bin/env python3
"""Every view as `scripts/run --try` shows it to a new user: the fake
services with the try scenario and the stand-in Gateway, named to the shell
by the same environment variables, a home with a git project under
~/Projects and no user-dirs.dirs. The window starts in Chinese: the walk
signs in, picks the project as workspace, opens each view, switches to
English in Settings and opens each again, using it a little (a chat turn,
the marketplace and an enterprise install, a knowledge folder and an
upload, the update check). Every screen is kept as a screenshot and fails on "does not serve",
an error key with "::" or an untranslated message key."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

TRY_SCENARIO = os.path.join(harness.ROOT, "tools", "fake-services", "scenarios", "try.json")
MESSAGES = os.path.join(harness.ROOT, "frontend", "src", "i18n", "messages.en.json")
VIEWS = ["templates", "knowledge", "connectors", "skills", "tasks", "hooks", "mcp"]

# Clicks the first enabled element matching `css` whose text is `text`
# (trimmed); false when there is none yet.
CLICK_TEXT = """
const [css, text] = arguments;
const found = [...document.querySelectorAll(css)].find(e => e.textContent.trim() === text && !e.disabled);
if (found) found.click();
return !!found;
"""

SCREEN_TEXT = "return document.body.innerText"

# A small text file chosen in the knowledge view's upload field.
UPLOAD = """
const input = document.querySelector('[data-testid="knowledge-upload"]');
const transfer = new DataTransfer();
transfer.items.add(new File(['notes of the week'], 'notes.txt', {type: 'text/plain'}));
input.files = transfer.files;
input.dispatchEvent(new Event('change', {bubbles: true}));
return input.files.length;
"""


def message_keys():
    def flat(tree, prefix=""):
        for key, value in tree.items():
            if isinstance(value, dict):
                yield from flat(value, f"{prefix}{key}.")
            else:
                yield f"{prefix}{key}"
    with open(MESSAGES, encoding="utf-8") as messages:
        return set(flat(json.load(messages)))


def faults_on_screen(text, keys):
    """What must never be on screen: the stand-in refusing, a raw error key
    with its "::" message, or a message key shown as itself."""
    faults = []
    if "does not serve" in text:
        faults.append("does not serve")
    faults += sorted({m.group(0) for m in re.finditer(r"\S*::\S*", text)})
    words = set(re.findall(r"[A-Za-z_][\w.-]*[\w]", text))
    faults += sorted(words & keys)
    return faults


def git(folder, *args):
    subprocess.run(["git", "-C", folder, *args], check=True, capture_output=True, timeout=30)


def make_home(home):
    """A new user's home: a project with a commit under ~/Projects, no user-dirs.dirs."""
    project = os.path.join(home, "Projects", "demo-site")
    os.makedirs(os.path.join(project, "src"))
    for name, text in (("README.md", "# Demo site\n"), ("src/app.py", "print('hello')\n"),
                       ("src/util.py", "X = 1\n"), ("notes.md", "todo\n")):
        with open(os.path.join(project, name), "w", encoding="utf-8") as out:
            out.write(text)
    git(project, "init", "--quiet", "--initial-branch=main")
    git(project, "-c", "user.email=try@example.test", "-c", "user.name=Try", "add", ".")
    git(project, "-c", "user.email=try@example.test", "-c", "user.name=Try", "commit", "--quiet", "-m", "first")
    return project


def try_environment(work, fake):
    """What scripts/run --try exports, for this run's fake and stand-in."""
    service, tls = fake.ready["service"], fake.ready["tls"]
    bundle = os.path.join(work, "ca-bundle.pem")
    with open(bundle, "wb") as out:
        for source in ("/etc/ssl/certs/ca-certificates.crt", fake.ready["ca"]):
            with open(source, "rb") as part:
                out.write(part.read())
    return {
        "ORVEX_AUTH_API_BASE": service, "ORVEX_CLOUD_WEB_URL": service,
        "ORVEX_UPDATE_RESOLVER_BASE": service, "ORVEX_KNOWLEDGE_BASE": service,
        "ORVEX_UPDATE_METADATA_URL": f"{tls}/orvex-app/desktop/v3/enterprise/update-meta-mac.json",
        "SSL_CERT_FILE": bundle, "ORVEX_OSS_PROVIDER_DOMAIN": "oss.localhost",
        "ORVEX_GATEWAY_STDIO_PATH": harness.STANDIN, "STANDIN_STATE_DIR": os.path.join(work, "standin"),
    }


class SessionBus:
    """A private session bus with an unlocked keyring on it, as a desktop
    session has: without one, the first read of an API key makes the keyring
    ask for a new password."""

    def __init__(self, home):
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        runtime = os.path.join(os.path.dirname(home), "keyring-run")
        os.makedirs(home, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=env)
        self.keyring.stdin.write(b"try-keyring")
        self.keyring.stdin.close()

        def served():
            names = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                    "org.freedesktop.secrets"], capture_output=True, text=True, env=env, timeout=10)
            return "true" in names.stdout or self.keyring.poll() is not None
        harness.wait_until(served, 20, "the keyring never served the bus", 0.05)

    def stop(self):
        for process in (self.keyring, self.bus):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "try_everything")
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)
    for key in [key for key in os.environ if key.startswith(("ORVEX_", "STANDIN_", "XDG_CONFIG"))]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="orvex-e2e-try-")
    fake = harness.FakeServices(work, scenario=TRY_SCENARIO, tls=True)
    os.environ.update(try_environment(work, fake))
    checks = harness.Checks()
    bus = SessionBus(os.path.join(work, "app", "home"))
    try:
        session = harness.Session(os.path.abspath(options.exe), work_dir=os.path.join(work, "app"),
                                  session_bus=bus.address)
        try:
            project = make_home(session.home)
            walk(checks, session, fake, project, artifacts)
        finally:
            session.close()
    finally:
        bus.stop()
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def walk(checks, s, fake, project, artifacts):
    keys = message_keys()
    shots = []

    def screen(name):
        """Keeps the screen as `name` and fails on what must never be on it."""
        time.sleep(0.4)  # a notice that follows an answer comes a frame later
        path = s.screenshot(os.path.join(artifacts, f"{len(shots) + 1:02d}-{name}.png"))
        shots.append(path)
        faults = faults_on_screen(s.execute(SCREEN_TEXT), keys)
        expect(not faults, f"on screen in {name}: {faults}")

    def click(css, text, timeout=30):
        s.wait_for(f"return (function() {{ {CLICK_TEXT} }}).apply(null, {json.dumps([css, text])})", timeout=timeout)

    def shows(css, text, timeout=30):
        s.wait_for(f"return (document.querySelector({json.dumps(css)})?.textContent ?? '').includes({json.dumps(text)})",
                   timeout=timeout)

    def wait_gateway():
        harness.wait_until(lambda: s.execute_async(harness.GATEWAY_READY), 45, "the Gateway never became ready", 0.2)

    def signs_in_from_the_chinese_sign_in_view():
        s.wait_for_page()
        s.wait_for("return document.querySelector('#sign-in-title')?.textContent === '登录 Orvex'", timeout=30)
        screen("sign-in-zh")
        s.type_into("input[name=username]", "try.user")
        s.type_into("input[name=password]", "any-password")
        s.execute("document.querySelector('input[name=password]').form.requestSubmit(); return true;")
        shows("[data-testid=signed-in-user]", "Try User", timeout=45)
        wait_gateway()
        screen("start-zh")

    def a_chat_turn_and_the_project_as_workspace():
        field = s.find(".composer-input")
        s._session("POST", f"/element/{field}/value", {"text": "你好\ue007"})
        s.wait_for("return !!document.querySelector('.message.assistant:not([aria-busy=true])')", timeout=45)
        s.wait_for("return [...document.querySelectorAll('.folder-name')].some(n => n.textContent === 'demo-site')",
                   timeout=30)
        screen("conversation-picker-zh")
        s.execute("""[...document.querySelectorAll('.folder-choice')]
            .find(b => b.querySelector('.folder-name')?.textContent === 'demo-site').click(); return true;""")
        s.wait_for("return document.querySelector('[data-testid=\"branches\"] select')?.value === 'main'", timeout=30)
        s.wait_for("return document.querySelectorAll('[data-testid=\"background\"] .task-command').length === 2",
                   timeout=30)
        screen("conversation-workspace-zh")

    def each_view_in_chinese():
        for view in VIEWS:
            s.click(f'[data-testid="open-{view}"]')
            s.wait_for("return !!document.querySelector('main.content section, main.content [data-testid]')", timeout=20)
            time.sleep(1)
            screen(f"{view}-zh")

    def settings_switch_the_language_to_english():
        click(".sidebar-settings", "设置")
        s.wait_for("return !!document.querySelector('#settings-title')", timeout=20)
        screen("settings-zh")
        click(".segmented label", "English")
        s.wait_for("return document.querySelector('#settings-title')?.textContent === 'Settings'", timeout=20)
        screen("settings-en")

    def the_update_check_finds_a_newer_release():
        click(".setting button", "Check for updates", timeout=20)
        shows('[data-testid="update-release"]', "3.15.0", timeout=45)
        s.execute("document.querySelector('[data-testid=\"update-release\"]').scrollIntoView(); return true;")
        screen("settings-update-en")
        s.execute("document.querySelector('.dialog-close').click(); return true;")
        s.wait_for("return !document.querySelector('#settings-title')")

    def the_conversation_in_english():
        s.execute("document.querySelector('.mode-switch button').click(); return true;")
        click(".session-title", "你好")
        s.wait_for("return !!document.querySelector('[data-testid=\"branches\"]')", timeout=20)
        screen("conversation-en")

    def templates_marketplace_and_an_enterprise_install():
        s.click('[data-testid="open-templates"]')
        s.click('[data-testid="templates-tab-marketplace"]')
        # Signed in, the marketplace is there without a click.
        s.wait_for("return document.querySelectorAll('[data-template]').length === 3", timeout=30)
        screen("templates-marketplace-en")
        s.click('[data-template="tpl-ent-1"]')
        click('[data-testid="template-install"]', "Install", timeout=60)
        s.wait_for("return !!document.querySelector('[data-testid=\"template-details-notice\"]')?.textContent", timeout=90)
        screen("templates-installed-en")
        s.click('[data-testid="templates-tab-local"]')
        s.wait_for("return !!document.querySelector('[data-template=\"tpl-ent-1\"]')", timeout=30)
        screen("templates-local-en")

    def knowledge_spaces_and_a_file():
        s.click('[data-testid="open-knowledge"]')
        click(".knowledge-namespace", "Handbooks")
        shows(".knowledge-entries", "welcome.txt")
        # The part goes to the fakes' object storage over HTTPS.
        expect(s.execute(UPLOAD) == 1, "the file is chosen")
        s.wait_for("return document.querySelector('.knowledge-uploads li')?.dataset.state === 'done'", timeout=45)
        screen("knowledge-en")

    def connectors_skills_tasks_hooks_and_mcp_servers():
        s.click('[data-testid="open-connectors"]')
        shows('[data-testid="connectors-list"]', "Calendar")
        screen("connectors-en")
        s.click('[data-testid="open-skills"]')
        shows('[data-testid="skill-list"]', "Release notes")
        screen("skills-en")
        s.click('[data-testid="open-tasks"]')
        shows('[data-testid="task-list"]', "Daily digest")
        screen("tasks-en")
        s.click('[data-testid="open-hooks"]')
        shows('[data-testid="hook-list"]', "Format on edit")
        screen("hooks-en")
        s.click('[data-testid="open-mcp"]')
        s.type_into('[data-testid="mcp-view"] input', "filesystem")
        s.click('[data-testid="mcp-edit"]')
        shows('[data-testid="mcp-config"]', "server-filesystem")
        screen("mcp-en")

    def run(name, check):
        def kept():
            try:
                check()
            except Exception:
                s.screenshot(os.path.join(artifacts, f"failed-{len(shots) + 1:02d}.png"))
                raise
        checks.run(name, kept)

    run("signs in from the Chinese sign-in view", signs_in_from_the_chinese_sign_in_view)
    run("a chat turn, and the project as workspace", a_chat_turn_and_the_project_as_workspace)
    run("each view in Chinese", each_view_in_chinese)
    run("Settings switch the language to English", settings_switch_the_language_to_english)
    run("the update check finds a newer release", the_update_check_finds_a_newer_release)
    run("the conversation in English", the_conversation_in_english)
    run("templates: the marketplace and an enterprise install", templates_marketplace_and_an_enterprise_install)
    run("knowledge: spaces and a file", knowledge_spaces_and_a_file)
    run("connectors, skills, tasks, hooks and MCP servers", connectors_skills_tasks_hooks_and_mcp_servers)
    print(f"screenshots in {artifacts}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
