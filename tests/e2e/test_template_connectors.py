#!/usr/bin/env python3
"""The Connectors section of a local template's details in the real window,
signed in against the fake services with the stand-in Gateway, in Chinese
and then in English: the connector dependency is listed by its display name;
"Check again" sends one "template.connector.check" for the template and the
update the stand-in then emits reloads the rows; "Set up" shows the page's
own confirmation with the consent sentence, whose Cancel sends nothing; its
confirm stages the dependency once and the import preview names the
reference of the staged copy. The stand-in's record is the oracle; each step
is a screenshot.

The template is written into the signed-in identity's templates root, which
the Local tab lists once the Templates view is given that root."""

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

CONFIG = b'{"schema_version":1,"config":{}}'
DEP = "dependencies/dep_connector_cal"
ROUTES = [
    {"method": "POST", "path": "/api/nemora/auth/local/login", "answers": [
        {"status": 200, "body": {"json": {"data": {"access_token": "fake-local-token"}}}}]},
    {"method": "GET", "path": "/api/nemora/auth/me", "answers": [
        {"status": 200, "body": {"json": {"id": "u1", "name": "Calendar Owner", "company_id": "c1"}}}]},
]
TEXTS = {
    "zh": {"name": "日历", "setUp": "设置", "checkAgain": "重新检查", "checked": "连接器检查已更新。",
           "confirm": "设置连接器 日历？", "consent": "继续表示接受上述连接器包；使用模板时仍需填写自己的连接器配置。",
           "continue": "继续", "cancel": "取消", "import": "导入 package.orvex-connector？"},
    "en": {"name": "Calendar", "setUp": "Set up", "checkAgain": "Check again",
           "checked": "The connector check was updated.", "confirm": "Set up the connector Calendar?",
           "consent": "Continuing accepts the connector packages above; you still fill in your own connector "
                      "configuration when you use the template.",
           "continue": "Continue", "cancel": "Cancel", "import": "Import package.orvex-connector?"},
}
TEXT_OF = "return document.querySelector(arguments[0])?.textContent ?? null"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data if isinstance(data, bytes) else data.encode())


def seed(root, display_name):
    """One template with one connector dependency, as an import leaves it."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("connector.json", '{"name":"calendar"}')
    package = buffer.getvalue()
    shutil.rmtree(f"{root}/t1", ignore_errors=True)
    write(f"{root}/t1/TEMPLATE.md", "---\ntitle: Weekly planning\n---\nPlan the week with the calendar.\n")
    write(f"{root}/t1/template-instance.json", json.dumps({"template_instance_id": "tinst_1"}))
    write(f"{root}/t1/{DEP}/package.orvex-connector", package)
    write(f"{root}/t1/{DEP}/config.snapshot.json", CONFIG)
    entry = {"id": "dep_connector_cal", "kind": "connector", "display_name": display_name,
             "package_digest": "sha256:" + hashlib.sha256(package).hexdigest(),
             "config_snapshot_path": f"{DEP}/config.snapshot.json",
             "config_snapshot_digest": "sha256:" + hashlib.sha256(CONFIG).hexdigest()}
    write(f"{root}/t1/template-dependencies.json", json.dumps({"schema_version": 1, "dependencies": [entry]}))


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "template_connectors")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="orvex-e2e-template-connectors-")
    record = os.path.join(work, "standin-record.jsonl")
    cue = os.path.join(work, "standin-cue")
    os.mkfifo(cue)
    # Held open for writing so the stand-in's reader never sees the end.
    cue_fd = os.open(cue, os.O_RDWR)
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_RECORD=record, STANDIN_CONTROL=cue,
                      STANDIN_STATE_DIR=os.path.join(work, "standin-state"))
    fake = harness.FakeServices(work, routes=ROUTES)
    service = fake.ready["service"]
    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe), work_dir=os.path.join(work, "app"))
    root = os.path.join(session.home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")

    def frames(name):
        return harness.standin_frames(record, name)

    def text_of(css):
        return session.execute(TEXT_OF, css)

    def click_button(css, label):
        session.wait_for(f"""const b = document.querySelector({json.dumps(css)});
            return !!b && !b.disabled && b.textContent.trim() === {json.dumps(label)}""", timeout=20)
        session.click(css)

    def open_details(language):
        texts = TEXTS[language]
        seed(root, texts["name"])
        session.sign_in(service, language, "calendar.owner")
        session.click('[data-testid="open-templates"]')
        session.click('[data-testid="templates-tab-local"]')
        session.wait_for("return !!document.querySelector('[data-template=\"t1\"] button.template-card')", timeout=30)
        session.click('[data-template="t1"] button.template-card')
        session.wait_for("return !!document.querySelector('[data-testid=\"template-connectors\"]')", timeout=30)

    def the_section(language):
        texts = TEXTS[language]

        def lists_the_connector_by_its_name():
            open_details(language)
            name = text_of('[data-testid="template-connectors"] [data-connector="dep_connector_cal"] '
                           '.template-connector-name')
            expect(name == texts["name"], f"the row shows {name!r}")
            expect(text_of('[data-testid="template-connector-setup"]') == texts["setUp"], "the Set up button")
            session.screenshot(os.path.join(artifacts, f"{language}-1-connectors.png"))

        def check_again_asks_for_a_check_and_the_update_reloads():
            before = len(frames("template.connector.check"))
            click_button('[data-testid="template-connectors-check"]', texts["checkAgain"])
            sent = harness.wait_until(lambda: frames("template.connector.check")[before:], 20, "the check request")
            params = sent[0]["params"]
            expect(len(sent) == 1 and params["templateId"] == "t1" and params["templateInstanceId"] == "tinst_1",
                   f"check requests {sent}")
            update = {"type": "control", "name": "template.connector.check.updated",
                      "data": {"templateId": "t1", "templateInstanceId": "tinst_1"}}
            os.write(cue_fd, ("emit " + json.dumps(update) + "\n").encode())
            session.wait_for(f"""return document.querySelector('[data-testid="template-connectors-notice"]')
                ?.textContent === {json.dumps(texts["checked"])}""", timeout=20)
            session.screenshot(os.path.join(artifacts, f"{language}-2-checked.png"))

        def set_up_asks_first_and_cancel_sends_nothing():
            before = {name: len(frames(name)) for name in ("package.source_ref", "template.connector.acceptance.preview")}
            click_button('[data-testid="template-connector-setup"]', texts["setUp"])
            session.wait_for("return !!document.querySelector('[data-testid=\"template-connector-confirm\"]')")
            shown = text_of('[data-testid="template-connector-confirm"]')
            expect(texts["confirm"] in shown and texts["consent"] in shown, f"the confirmation says {shown!r}")
            session.screenshot(os.path.join(artifacts, f"{language}-3-confirm.png"))
            click_button('[data-testid="template-connector-cancel"]', texts["cancel"])
            session.wait_for("return !document.querySelector('[data-testid=\"template-connector-confirm\"]')")
            # The next call the page makes is answered after anything the cancel sent.
            session.execute_async("""const done = arguments[arguments.length - 1];
                window.__ORVEX_BRIDGE__.invoke('get_gateway_diagnostics', {}).then(done, done);""")
            after = {name: len(frames(name)) for name in before}
            expect(after == before, f"a cancel sent {after} after {before}")

        def confirm_stages_once_and_previews_the_staged_reference():
            before = {name: len(frames(name)) for name in ("package.source_ref", "template.connector.acceptance.preview",
                                                           "connector.package.import.preview")}
            click_button('[data-testid="template-connector-setup"]', texts["setUp"])
            click_button('[data-testid="template-connector-continue"]', texts["continue"])
            session.wait_for("return !!document.querySelector('[data-testid=\"template-connector-import\"]')", timeout=60)
            expect(texts["import"] in text_of('[data-testid="template-connector-import"]'), "the import question")
            session.screenshot(os.path.join(artifacts, f"{language}-4-import.png"))
            previews = frames("connector.package.import.preview")[before["connector.package.import.preview"]:]
            acceptances = frames("template.connector.acceptance.preview")[before["template.connector.acceptance.preview"]:]
            sources = frames("package.source_ref")[before["package.source_ref"]:]
            expect(len(acceptances) == 1, f"stagings {acceptances}")
            expect(len(previews) == 1 and sources, f"import previews {previews}, references {sources}")
            staged = sources[-1]
            expect("/connector-preview/connector-configuration_" in staged["path"], f"the staged copy {staged}")
            reference = previews[0]["payload"]["params"]["sourceFileRef"]
            expect(reference == staged["ref"], f"the preview names {reference}, the staging {staged['ref']}")
            click_button('[data-testid="template-connector-import-cancel"]', texts["cancel"])

        checks.run(f"{language}: the connector is listed by its name", lists_the_connector_by_its_name)
        checks.run(f"{language}: Check again asks for a check and the update reloads",
                   check_again_asks_for_a_check_and_the_update_reloads)
        checks.run(f"{language}: Set up asks first and Cancel sends nothing", set_up_asks_first_and_cancel_sends_nothing)
        checks.run(f"{language}: confirming stages once and previews the staged reference",
                   confirm_stages_once_and_previews_the_staged_reference)

    try:
        session.wait_for_page()
        the_section("zh")
        the_section("en")
    finally:
        session.close()
        os.close(cue_fd)
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
