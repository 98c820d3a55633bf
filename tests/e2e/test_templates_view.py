#!/usr/bin/env python3
"""The Templates view's Local tab as a new user, in the real window against
the fake services and the stand-in Gateway: signed in through the fake's
local login, so the page commits the identity whose templates root the tab
lists. An import left at its confirmation across a restart commits nothing;
a version 2 package goes through its four phases, is acknowledged when the
result is dismissed and is found again after a restart; a legacy zip imports
the same way and a corrupt one is refused in clear words. The details show
the copy state and the changes since import; a save goes through and a
second one after the file changed outside the app is refused without a
write. A delete asks first; a delete left half way (its marker on disk) is
listed in the pending-maintenance panel and its Retry finishes it. Every
view is a screenshot in English and in Chinese. A signed-out import is
refused in clear words before any dialog; a local template's skill file of
about 300 KiB pages through the dependency preview whole, an archive beside
it shows as binary, and a window asked after the file changed reloads the
listing, with no staged package left."""

import hashlib
import io
import json
import os
import shutil
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

USER, COMPANY = "user-fake-1", "acme"
ROUTES = [
    {"method": "GET", "path": "/api/nemora/auth/me", "answers": [
        {"status": 200, "body": {"json": {"data": {"id": USER, "name": "Fake User", "company_id": COMPANY}}}}]},
    {"method": "POST", "path": "/api/nemora/auth/local/login", "answers": [
        {"status": 200, "body": {"json": {"data": {"access_token": "fake-local-token"}}}}]},
]
PHASES = ["checking", "awaiting_confirmation", "saving", "completed"]
KEY, TOKEN = "standin_identity_key", "standin_maintenance_token"
TEXTS = {
    "en": {"invalid": "This file is not a valid template package.", "saved": "Saved",
           "outside": "The file was changed outside the app; nothing was saved.",
           "consent": "Continuing accepts the connector packages above", "signed_out": "Sign in to import templates.",
           "binary": "This is a binary file; it cannot be previewed.",
           "preview_changed": "The template changed; the preview was reloaded."},
    "zh": {"invalid": "这个文件不是有效的模板包。", "saved": "已保存", "outside": "文件已在应用外被修改，未保存。",
           "consent": "继续表示接受上述连接器包；使用模板时仍需填写自己的连接器配置。", "signed_out": "请先登录再导入模板。",
           "binary": "这是二进制文件，无法预览。", "preview_changed": "模板已更改，预览已重新加载。"},
}

SET_STORAGE = """
for (const [key, value] of Object.entries(arguments[0])) localStorage.setItem(key, value);
""" + harness.RELOAD + """
return true;
"""

# Every "template-import-progress" phase the page is sent, and every phase
# its list marks reached, in the order seen.
RECORD_PHASES = """
window.__sentPhases = [];
window.__shownPhases = [];
window.__ORVEX_BRIDGE__.listen('template-import-progress', (message) => window.__sentPhases.push(message.payload.phase));
const seen = () => document.querySelectorAll('[data-testid="template-import-phases"] li[data-reached="true"]').forEach((item) => {
  if (!window.__shownPhases.includes(item.dataset.phase)) window.__shownPhases.push(item.dataset.phase);
});
new MutationObserver(seen).observe(document.body, {subtree: true, childList: true, attributes: true});
return true;
"""

NOTICE = '[data-testid="local-template-notice"]'
SKILL_MANIFEST = json.dumps({"schema_version": 1, "dependencies": [
    {"id": "dep_skill_a", "kind": "skill", "display_name": "Alpha"}]})
SKILL_PATH = "dependencies/dep_skill_a/SKILL.md"
ARCHIVE_PATH = "dependencies/dep_skill_a/assets.zip"
# About 300 KiB of two-, three- and four-byte characters.
SKILL_TEXT = "# Alpha\n" + "技能 – ünïcode 😀 line\n" * 9910
SHOWN_TEXT = "document.querySelector('[data-testid=\"template-preview-text\"]')?.textContent"
PREVIEW_TEXT = f"return {SHOWN_TEXT} ?? null"
EDITOR_VALUE = "return document.querySelector('[data-testid=\"template-editor\"]')?.value ?? null"
SAVE_ENABLED = "return document.querySelector('[data-testid=\"template-save\"]')?.disabled === false"
LIST_SETTLED = "return !!document.querySelector('[data-testid=\"templates-local-list\"]:not([aria-busy=\"true\"])')"

TYPE_AREA = """
const area = document.querySelector(arguments[0]);
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, arguments[1]);
area.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def version_2_package(files):
    """A version 2 package of `files` (path → text) with its manifest and digest."""
    listed = []
    for path in sorted(files):
        data = files[path].encode()
        listed.append({"path": path, "size": len(data), "sha256": "sha256:" + hashlib.sha256(data).hexdigest()})
    canonical = json.dumps({"format_version": 2, "dependency_layout_version": 1, "files": listed},
                           separators=(",", ":"), ensure_ascii=False)
    manifest = {"format_version": 2, "exported_at": 1700000000000, "app_version": "3.14.0",
                "template_dependencies_manifest": "template-dependencies.json", "dependency_layout_version": 1,
                "files": listed, "package_digest": "sha256:" + hashlib.sha256(canonical.encode()).hexdigest()}
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("manifest.json", json.dumps(manifest, indent=2, ensure_ascii=False))
        for path in sorted(files):
            archive.writestr(path, files[path])
    return buffer.getvalue()


def legacy_package():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("Workflow.MD", "---\ntitle: Legacy checklist\nprompt: Walk the checklist.\n---\nWalk the checklist.\n")
        archive.writestr("attachments/steps.txt", "one\ntwo\n")
    return buffer.getvalue()


class App:
    """The application, started again on the same home for every restart."""

    def __init__(self, exe, work, service, artifacts):
        self.exe, self.work, self.service, self.artifacts = exe, work, service, artifacts
        self.session = None
        self.lang = "en"
        self.root = os.path.join(work, "home", f".orvex-enterprise/companies/{COMPANY}/users/{USER}/data/v1/templates")

    def start(self, signed_in=True):
        self.session = harness.Session(self.exe, work_dir=self.work)
        self.env = dict(os.environ, DISPLAY=self.session.xvfb.display)
        if signed_in:
            self.sign_in()

    def restart(self):
        self.session.close()
        self.start()

    def close(self):
        if self.session:
            self.session.close()

    def wait(self, script, timeout=30):
        return self.session.wait_for(script, timeout=timeout)

    def click(self, css):
        self.wait(f"return !!document.querySelector({json.dumps(css)})")
        self.session.click(css)

    def text(self, css):
        return self.session.execute(f"return document.querySelector({json.dumps(css)})?.textContent ?? null")

    def shot(self, name):
        self.session.screenshot(os.path.join(self.artifacts, f"{name}-{self.lang}.png"))

    def sign_in(self):
        """A reload in the language, the local login (the token lives in the page only), the Local tab."""
        s = self.session
        s.wait_for_page()
        s.execute(SET_STORAGE, {"orvex-ui": json.dumps({"language": self.lang}), "orvex_auth_api_base": self.service,
                                "orvex_cloud_web_url": self.service, "orvex_template_space_tab_v1": "local"})
        self.wait("return !window.__beforeReload && !!document.querySelector('input[name=username]')", timeout=45)
        s.type_into("input[name=username]", "fake.user")
        s.type_into("input[name=password]", "right-password")
        self.click("form.sign-in-local button[type=submit]")
        self.wait("return !!document.querySelector('[data-testid=signed-in-user]')", timeout=45)
        # The page shows the account before the Gateway has taken the identity.
        harness.wait_until(lambda: s.execute_async(harness.CALL, "template_package_broker_list_pending_maintenance", {})["ok"],
                           45, "the identity committed")
        self.click('[data-testid="open-templates"]')
        self.wait("return !!document.querySelector('[data-testid=\"templates-local-list\"]')")

    def choose(self, path):
        harness.drive_chooser(self.session, self.env, "Select Orvex Template Package",
                              [["key", "ctrl+l"]] + harness.paste_keys(self.env, path) + [["key", "Return"]])

    def begin_import(self, path):
        self.click('[data-testid="templates-import"]')
        self.choose(path)

    def listed(self):
        return self.session.execute("""return [...document.querySelectorAll('[data-testid="templates-local-list"] li[data-template]')]
            .map((row) => [row.dataset.template, row.querySelector('.template-name')?.textContent ?? ''])""")

    def wait_listed(self, template_id, present=True):
        harness.wait_until(lambda: (template_id in [row[0] for row in self.listed()]) == present, 30,
                           f"{template_id} {'listed' if present else 'gone'}: {self.listed()}")

    def open_details(self, template_id):
        self.wait_listed(template_id)
        self.click(f'[data-template="{template_id}"] button.template-card')
        self.wait("return !!document.querySelector('[data-testid=\"local-template-details\"]')")

    def reload_tab(self):
        """The Local tab mounted again, which loads its lists afresh."""
        self.click('[data-testid="templates-tab-marketplace"]')
        self.click('[data-testid="templates-tab-local"]')
        self.wait("return !!document.querySelector('[data-testid=\"templates-local-list\"]')")

    def operations(self):
        journal = os.path.join(self.root, ".imports")
        found = []
        for name in sorted(os.listdir(journal)) if os.path.isdir(journal) else []:
            path = os.path.join(journal, name, "operation.json")
            if os.path.isfile(path):
                found.append(json.loads(read(path)))
        return found

    def staged_packages(self):
        home = os.path.join(self.work, "home")
        return [name for base, dirs, _ in os.walk(home) if base.endswith("template-package-broker/staged") for name in dirs]

    def preview_file(self, path):
        self.click(f'[data-testid="template-preview"] button[data-path="{path}"]')

    def templates(self):
        return sorted(name for name in os.listdir(self.root) if not name.startswith(".")) if os.path.isdir(self.root) else []

    def leave_delete_marker(self, template_id):
        """A delete granted by the core and stopped before it changed anything."""
        write(f"{self.root}/{template_id}/template-instance.json", json.dumps({"template_instance_id": f"tinst_{template_id}"}))
        write(f"{self.root}/{template_id}/TEMPLATE.md", "---\ntitle: Stuck\n---\nHalf deleted.\n")
        operation_id = "maint_" + hashlib.sha256(template_id.encode()).hexdigest()[:32]
        grant = {"operationId": operation_id, "templateId": template_id, "templateInstanceId": f"tinst_{template_id}",
                 "operation": "delete", "identityKey": KEY, "maintenanceToken": TOKEN, "state": "active"}
        marker = {"schemaVersion": 1, "operationId": operation_id, "templateId": template_id,
                  "templateInstanceId": f"tinst_{template_id}", "operation": "delete", "externalUserId": USER,
                  "companyId": COMPANY, "phase": "active", "grant": grant, "installProof": None}
        path = f"{self.root}/.{template_id}.maintenance.json"
        write(path, json.dumps(marker, separators=(",", ":")))
        os.chmod(path, 0o600)
        return path


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "templates_view")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="orvex-e2e-templates-")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_STATE_DIR=os.path.join(work, "standin-state"))
    packages = os.path.join(work, "packages")
    write(f"{packages}/weekly.zip", version_2_package({
        "TEMPLATE.md": "---\ntitle: Weekly report\nprompt: Gather the week.\n---\nGather the week.\n",
        "template-dependencies.json": '{"schema_version":1,"dependencies":[]}',
        "attachments/agenda.md": "# Agenda\n",
        "attachments/old-notes.md": "old notes\n"}))
    write(f"{packages}/legacy.zip", legacy_package())
    write(f"{packages}/broken.zip", b"PK\x03\x04 this is no archive at all")
    fake = harness.FakeServices(work, routes=ROUTES)
    checks = harness.Checks()
    app = App(os.path.abspath(options.exe), os.path.join(work, "app"), fake.ready["service"], artifacts)
    try:
        app.start(signed_in=False)
        run(checks, app, packages)
    finally:
        app.close()
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run(checks, app, packages):
    imported = {}

    def import_and_continue(path):
        app.begin_import(path)
        app.wait("return !!document.querySelector('[data-testid=\"template-import-confirm\"]')")
        app.session.execute(RECORD_PHASES)
        app.click('[data-testid="template-import-continue"]')

    def result_of_import():
        app.wait("""return !!document.querySelector('[data-testid="template-import-result"]')
            && !document.querySelector('[data-testid="template-import-result"] button[disabled]')""", timeout=60)
        return app.session.execute("return [window.__sentPhases, window.__shownPhases]")

    def a_signed_out_import_is_refused_in_clear_words():
        try:
            app.session.wait_for_page()
            # The language only: without a sign-in service the page opens without an account.
            app.session.execute(SET_STORAGE, {"orvex-ui": json.dumps({"language": app.lang})})
            app.wait(harness.PAGE_RENDERED, timeout=45)
            app.click('[data-testid="open-templates"]')
            app.click('[data-testid="templates-tab-local"]')
            app.click('[data-testid="templates-import"]')
            notice = app.wait("return document.querySelector('[data-testid=\"templates-local-notice\"]')?.textContent")
            expect(notice.startswith(TEXTS[app.lang]["signed_out"]) and "Current identity is not ready" in notice, notice)
            app.shot("0-import-signed-out")
            expect(not os.path.exists(app.root), "a signed-out import wrote the templates root")
        finally:
            # The other checks run signed in.
            app.sign_in()

    def a_new_users_local_tab_is_empty():
        expect(app.listed() == [], f"listed {app.listed()}")
        expect(app.text('[data-testid="templates-local-notice"]') is None, app.text('[data-testid="templates-local-notice"]'))
        expect(not os.path.exists(app.root), "the root was made before any import")
        app.shot("1-local-empty")

    def an_import_left_at_its_confirmation_commits_nothing_across_a_restart():
        app.begin_import(f"{packages}/weekly.zip")
        app.wait("return !!document.querySelector('[data-testid=\"template-import-confirm\"]')")
        consent = app.text('[data-testid="template-import-confirm"]')
        expect(TEXTS[app.lang]["consent"] in consent, consent)
        app.shot("2-import-confirm")
        expect([op["state"] for op in app.operations()] == ["prepared"], f"{app.operations()}")
        app.restart()
        expect(app.templates() == [] and app.listed() == [], f"committed: {app.templates()} {app.listed()}")

    def a_version_2_import_shows_its_phases_and_is_acknowledged_on_dismiss():
        import_and_continue(f"{packages}/weekly.zip")
        sent, shown = result_of_import()
        expect(sent == PHASES, f"phases sent {sent}")
        expect(shown == PHASES[:len(shown)], f"phases shown {shown}")
        app.shot("3-import-result")
        committed = [op for op in app.operations() if op["state"] == "committed"]
        expect(len(committed) == 1 and committed[0]["acknowledged"] is False, f"{app.operations()}")
        imported["weekly"] = committed[0]["templateId"]
        app.click('[data-testid="template-import-dismiss"]')
        harness.wait_until(lambda: [op["acknowledged"] for op in app.operations() if op["state"] == "committed"] == [True],
                           20, "the import acknowledged")
        app.wait_listed(imported["weekly"])
        expect(app.templates() == [imported["weekly"]], f"{app.templates()}")

    def the_imported_template_is_found_again_after_a_restart():
        app.restart()
        app.wait_listed(imported["weekly"])
        expect([name for _, name in app.listed()] == ["Weekly report"], f"{app.listed()}")
        app.shot("4-local-list")

    def a_legacy_zip_imports_the_same_way():
        before = set(app.templates())
        import_and_continue(f"{packages}/legacy.zip")
        sent, _ = result_of_import()
        expect(sent == PHASES, f"phases sent {sent}")
        app.click('[data-testid="template-import-dismiss"]')
        added = sorted(set(harness.wait_until(lambda: len(app.templates()) == len(before) + 1 and app.templates(), 20,
                                              "the legacy template")) - before)
        imported["legacy"] = added[0]
        directory = os.path.join(app.root, added[0])
        expect(read(f"{directory}/TEMPLATE.md").endswith("Walk the checklist.\n"), read(f"{directory}/TEMPLATE.md"))
        expect(read(f"{directory}/attachments/steps.txt") == "one\ntwo\n", "the attachment")
        app.wait_listed(added[0])
        expect("Legacy checklist" in [name for _, name in app.listed()], f"{app.listed()}")

    def a_corrupt_zip_is_refused_in_clear_words():
        before = app.templates()
        app.begin_import(f"{packages}/broken.zip")
        app.wait("""return !!document.querySelector('[data-testid="template-import-confirm"]')
            || !!document.querySelector('[data-testid="templates-local-notice"]')""")
        if app.text('[data-testid="template-import-confirm"]') is not None:
            app.click('[data-testid="template-import-continue"]')
        notice = app.wait("return document.querySelector('[data-testid=\"templates-local-notice\"]')?.textContent")
        expect(notice.startswith(TEXTS[app.lang]["invalid"]) and "template.package." in notice, notice)
        app.shot("5-import-corrupt")
        expect(app.templates() == before, f"{app.templates()}")

    def the_details_show_the_changes_since_import():
        directory = os.path.join(app.root, imported["weekly"])
        write(f"{directory}/attachments/agenda.md", "# Agenda, revised\n")
        write(f"{directory}/attachments/added.md", "new\n")
        os.remove(f"{directory}/attachments/old-notes.md")
        app.open_details(imported["weekly"])
        state = app.text('[data-testid="template-copy-state"]')
        expect(state and ("Imported" in state or "导入" in state), state)
        app.click('[data-testid="template-compare"]')
        app.wait("return !!document.querySelector('[data-testid=\"template-changes\"]')")
        lists = app.session.execute("""return Object.fromEntries([...document.querySelectorAll('[data-testid="template-changes"] [data-list]')]
            .map((list) => [list.dataset.list, [...list.querySelectorAll('code')].map((code) => code.textContent)]))""")
        expect(lists == {"templates.local.changed": ["attachments/agenda.md"], "templates.local.added": ["attachments/added.md"],
                         "templates.local.deleted": ["attachments/old-notes.md"]}, f"{lists}")
        app.shot("6-details-changes")

    def a_save_after_a_change_outside_is_refused_without_a_write():
        document = os.path.join(app.root, imported["weekly"], "TEMPLATE.md")
        edited = "---\ntitle: Weekly report\nprompt: Gather the week.\n---\nGather the week, then plan the next.\n"
        app.session.execute(TYPE_AREA, '[data-testid="template-editor"]', edited)
        app.click('[data-testid="template-save"]')
        notice = app.wait("return document.querySelector('[data-testid=\"local-template-notice\"]')?.textContent")
        expect(notice == TEXTS[app.lang]["saved"], notice)
        expect(read(document) == edited, read(document))
        # The save reloads the list; landing mid-click, that reload moves Save
        # away between the press and the release, and the click is lost.
        app.wait(LIST_SETTLED)
        write(document, "changed in another program\n")
        app.session.execute(TYPE_AREA, '[data-testid="template-editor"]', edited + "One more line.\n")
        try:
            app.wait(SAVE_ENABLED)
            app.click('[data-testid="template-save"]')
            app.wait(f"""return (document.querySelector('[data-testid="local-template-notice"]')?.textContent ?? '')
                .startsWith({json.dumps(TEXTS[app.lang]["outside"])})""")
        except TimeoutError:
            shown = app.text(NOTICE)
            editor = app.session.execute(EDITOR_VALUE)
            raise TimeoutError(f"no conflict shown; the notice is {shown!r}, the editor holds {editor!r}") from None
        expect(read(document) == "changed in another program\n", read(document))
        app.shot("7-editor-conflict")

    def the_dependency_preview_pages_a_skill_file_whole():
        skilled = os.path.join(app.root, "skilled")
        write(f"{skilled}/TEMPLATE.md", "---\ntitle: Skilled\nprompt: Use the skill.\n---\nUse the skill.\n")
        write(f"{skilled}/template-instance.json", json.dumps({"template_instance_id": "tinst_skilled"}))
        write(f"{skilled}/template-dependencies.json", SKILL_MANIFEST)
        write(f"{skilled}/{SKILL_PATH}", SKILL_TEXT)
        archive = io.BytesIO()
        with zipfile.ZipFile(archive, "w") as packed:
            packed.writestr("data.bin", bytes(range(256)) * 4)
        write(f"{skilled}/{ARCHIVE_PATH}", archive.getvalue())
        app.reload_tab()
        app.open_details("skilled")
        app.click('[data-dependency="dep_skill_a"]')
        # A window asked after the file changed outside reloads the listing.
        app.preview_file(SKILL_PATH)
        app.wait("return !!document.querySelector('[data-testid=\"template-preview-more\"]')")
        changed = SKILL_TEXT + "changed outside\n"
        write(f"{skilled}/{SKILL_PATH}", changed)
        app.click('[data-testid="template-preview-more"]')
        notice = app.wait(f"return document.querySelector({json.dumps(NOTICE)})?.textContent")
        expect(notice == TEXTS[app.lang]["preview_changed"], notice)
        # The notice shows first, then the listing asked afresh replaces the window.
        app.wait("return !document.querySelector('[data-testid=\"template-preview-text\"]')")
        # The reloaded listing pages the file whole.
        app.preview_file(SKILL_PATH)
        app.wait(f"return ({SHOWN_TEXT})?.length > 0")
        windows = 1
        while app.session.execute("return !!document.querySelector('[data-testid=\"template-preview-more\"]')"):
            # Lengths in the page's own UTF-16 units, which Python's count of code points is not.
            shown = app.session.execute(f"return ({SHOWN_TEXT})?.length ?? 0")
            app.click('[data-testid="template-preview-more"]')
            app.wait(f"return ({SHOWN_TEXT})?.length > {shown}")
            windows += 1
        joined = app.session.execute(PREVIEW_TEXT)
        expect(joined == changed, f"{len(joined)} characters joined of {len(changed)} in {windows} windows")
        expect(windows == 5, f"{windows} windows for {len(changed.encode())} bytes")
        app.shot("11-dependency-preview")
        app.preview_file(ARCHIVE_PATH)
        binary = app.wait("return document.querySelector('[data-testid=\"template-preview-binary\"]')?.textContent")
        expect(binary == TEXTS[app.lang]["binary"], binary)
        expect(app.staged_packages() == [], f"staged packages left: {app.staged_packages()}")

    def a_delete_asks_first_and_removes_the_template():
        app.reload_tab()
        app.open_details(imported["legacy"])
        app.click('[data-testid="template-delete"]')
        app.wait("return !!document.querySelector('[data-testid=\"template-delete-confirm\"]')")
        app.shot("8-delete-confirm")
        app.click('[data-testid="template-delete-decline"]')
        expect(imported["legacy"] in app.templates(), "declined, yet deleted")
        app.click('[data-testid="template-delete"]')
        app.click('[data-testid="template-delete-continue"]')
        app.wait_listed(imported["legacy"], present=False)
        expect(imported["legacy"] not in app.templates(), f"{app.templates()}")

    def a_delete_left_half_way_is_listed_and_its_retry_finishes_it():
        marker = app.leave_delete_marker("stuck")
        app.reload_tab()
        app.wait("return !!document.querySelector('[data-testid=\"template-maintenance\"] li[data-template=\"stuck\"]')")
        row = app.text('[data-testid="template-maintenance"] li[data-template="stuck"]')
        app.shot("9-maintenance-pending")
        app.click('[data-testid="template-maintenance"] li[data-template="stuck"] [data-testid="template-maintenance-retry"]')
        app.wait("return !document.querySelector('[data-testid=\"template-maintenance\"] li[data-template=\"stuck\"]')")
        notice = app.text('[data-testid="template-maintenance-notice"]')
        app.shot("10-maintenance-retried")
        expect(row and "stuck" in row, row)
        expect(not os.path.exists(marker) and "stuck" not in app.templates(), f"left: {app.templates()}")
        expect(notice and "stuck" in notice, notice)

    def the_views_in_chinese():
        app.lang = "zh"
        app.restart()
        app.wait_listed(imported["weekly"])
        app.shot("4-local-list")
        app.begin_import(f"{packages}/weekly.zip")
        app.wait("return !!document.querySelector('[data-testid=\"template-import-confirm\"]')")
        expect(TEXTS["zh"]["consent"] in app.text('[data-testid="template-import-confirm"]'), "the consent sentence")
        app.shot("2-import-confirm")
        cancelled = [op for op in app.operations() if op["state"] == "cancelled"]
        app.click('[data-testid="template-import-decline"]')
        # Declining ends the operation on disk, not only on the page.
        harness.wait_until(lambda: len([op for op in app.operations() if op["state"] == "cancelled"]) == len(cancelled) + 1,
                           20, f"the declined import cancelled: {app.operations()}")
        a_corrupt_zip_is_refused_in_clear_words()
        app.open_details(imported["weekly"])
        app.click('[data-testid="template-compare"]')
        app.wait("return !!document.querySelector('[data-testid=\"template-changes\"]')")
        app.shot("6-details-changes")
        app.click('[data-testid="template-delete"]')
        app.wait("return !!document.querySelector('[data-testid=\"template-delete-confirm\"]')")
        app.shot("8-delete-confirm")
        app.click('[data-testid="template-delete-decline"]')
        app.reload_tab()
        app.open_details("skilled")
        app.click('[data-dependency="dep_skill_a"]')
        app.preview_file(SKILL_PATH)
        app.wait(f"return ({SHOWN_TEXT})?.length > 0")
        app.shot("11-dependency-preview")
        app.leave_delete_marker("stuck_zh")
        app.reload_tab()
        app.wait("return !!document.querySelector('[data-testid=\"template-maintenance\"] li[data-template=\"stuck_zh\"]')")
        app.shot("9-maintenance-pending")

    def run_check(name, check):
        def shot_on_failure():
            try:
                check()
            except Exception:
                app.shot(f"failed-{name.replace(' ', '-')}")
                raise
        checks.run(name, shot_on_failure)

    run_check("a signed-out import is refused in clear words", a_signed_out_import_is_refused_in_clear_words)
    run_check("a new user's Local tab is empty", a_new_users_local_tab_is_empty)
    run_check("an import left at its confirmation commits nothing across a restart",
               an_import_left_at_its_confirmation_commits_nothing_across_a_restart)
    run_check("a version 2 import shows its phases and is acknowledged on dismiss",
               a_version_2_import_shows_its_phases_and_is_acknowledged_on_dismiss)
    run_check("the imported template is found again after a restart", the_imported_template_is_found_again_after_a_restart)
    run_check("a legacy zip imports the same way", a_legacy_zip_imports_the_same_way)
    run_check("a corrupt zip is refused in clear words", a_corrupt_zip_is_refused_in_clear_words)
    run_check("the details show the changes since import", the_details_show_the_changes_since_import)
    run_check("a save after a change outside is refused without a write",
               a_save_after_a_change_outside_is_refused_without_a_write)
    run_check("the dependency preview pages a skill file whole", the_dependency_preview_pages_a_skill_file_whole)
    run_check("a delete asks first and removes the template", a_delete_asks_first_and_removes_the_template)
    run_check("a delete left half way is listed and its retry finishes it",
               a_delete_left_half_way_is_listed_and_its_retry_finishes_it)
    run_check("the views in Chinese", the_views_in_chinese)


if __name__ == "__main__":
    sys.exit(main())
