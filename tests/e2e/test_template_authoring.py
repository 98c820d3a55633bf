#!/usr/bin/env python3
"""A local template's package and its edited document in the real window
with the stand-in Gateway. A template written into the identity's templates
root is exported through the GTK chooser and imported through the Templates
view (the view lists what was imported in this session). In its details,
"Prepare package" shows the managed package's digests and sizes; an
attachment chosen in the picker (the GTK chooser of the native picker) is
granted for reading and goes with the edited document into its validation,
whose package sizes are shown. The stand-in's record holds the phases the
native side asked for; no work area stays behind. Screenshots in English and
Chinese."""

import hashlib
import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

START = """
const [name, args] = arguments;
window.__authoringOutcome = undefined;
window.__ORVEX_BRIDGE__.invoke(name, args).then(
  value => { window.__authoringOutcome = {ok: true, value}; },
  error => { window.__authoringOutcome = {ok: false, value: error instanceof Error ? error.message : error}; });
"""
OUTCOME = "return window.__authoringOutcome === undefined ? null : window.__authoringOutcome"
IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
FIELDS = """
return Object.fromEntries([...document.querySelectorAll(`[data-testid="${arguments[0]}"] dd`)]
  .map(dd => [dd.getAttribute('data-field'), dd.textContent]));
"""
TYPE_AREA = """
const area = document.querySelector(arguments[0]);
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, arguments[1]);
area.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""
# The picker answers a synchronous command: the window waits for it, so the
# click that opens it must not be one the driver waits on.
CLICK_LATER = "setTimeout(() => document.querySelector(arguments[0]).click(), 1000); return true;"
# The segmented control draws its label over a hidden radio.
CLICK_NOW = "document.querySelector(arguments[0]).click(); return true;"
SCROLL_TO = "document.querySelector(arguments[0]).scrollIntoView({block: 'end'}); return true;"
TEXT_OF = "return document.querySelector(arguments[0])?.textContent ?? null;"
SOURCE_MARKDOWN = "---\ntitle: Weekly report\nprompt: Gather the week's changes.\n---\nGather the week.\n"
EDITED_MARKDOWN = "---\ntitle: Weekly report\nprompt: Gather the week's changes.\n---\nGather the week, then plan the next one.\n"
DIGEST = re.compile(r"^sha256:[0-9a-f]{64}$")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data.encode() if isinstance(data, str) else data)


def number(text):
    """The figure of a shown size, "1,234 bytes" or "1,234 字节"."""
    return int(text.split(" ")[0].replace(",", ""))


def recorded_validations(record):
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as lines:
        frames = [json.loads(line) for line in lines if line.strip()]
    return [frame["params"] for frame in frames
            if frame.get("type") == "control" and frame.get("name") == "template.authoring.validate"]


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "template_authoring")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="orvex-e2e-authoring-")
    record = os.path.join(work, "standin-record.jsonl")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_RECORD=record)
    checks = harness.Checks()
    try:
        session = harness.Session(os.path.abspath(options.exe), work_dir=os.path.join(work, "app"))
        try:
            run(checks, session, record, artifacts)
        finally:
            session.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run(checks, session, record, artifacts):
    env = dict(os.environ, DISPLAY=session.xvfb.display)
    app_home = os.path.join(session.home, ".orvex-enterprise")
    root = os.path.join(app_home, "companies/c1/users/u1/data/v1/templates")
    write(f"{root}/weekly/TEMPLATE.md", SOURCE_MARKDOWN)
    write(f"{root}/weekly/attachments/agenda.md", "# Agenda\n" * 50)
    write(f"{root}/weekly/template-dependencies.json", '{"schema_version":1,"dependencies":[]}')
    package = os.path.join(session.work_dir, "weekly.zip")
    attachment = os.path.join(session.work_dir, "picked", "minutes.txt")
    write(attachment, "Minutes of the week.\n" * 40)
    imported = {}
    shot = lambda name: session.screenshot(os.path.join(artifacts, f"{name}.png"))

    def chooser(title, keys, name=None):
        harness.drive_chooser(session, env, title, keys, os.path.join(artifacts, name) if name else None)

    def location(path):
        return [["key", "ctrl+l"]] + harness.paste_keys(env, path) + [["key", "Return"]]

    def outcome():
        return harness.wait_until(lambda: session.execute(OUTCOME), 60, "the command's answer")

    def text(css):
        return session.execute(TEXT_OF, css)

    def leftovers():
        areas = [os.path.join(app_home, "template-package-broker", name) for name in ("local-prepare", "authoring-validation")]
        return [os.path.join(area, entry) for area in areas if os.path.isdir(area) for entry in os.listdir(area)]

    session.show_in_english()
    session.execute(START, "set_config_snapshot", IDENTITY)
    expect(outcome() == {"ok": True, "value": None}, "the identity committed")

    def the_template_is_imported_through_the_view():
        session.execute(START, "template_package_broker_export_v2", {"sourceTemplateId": "weekly",
                                                                      "suggestedFileName": "weekly"})
        chooser("Export Orvex Template", [["key", "ctrl+a"]] + harness.paste_keys(env, package) + [["key", "Return"]])
        answer = outcome()
        expect(answer["ok"] and answer["value"]["targetPath"] == package, f"the export: {answer}")
        session.click('[data-testid="open-templates"]')
        session.click('[data-testid="templates-tab-local"]')
        session.click('[data-testid="templates-import"]')
        chooser("Select Orvex Template Package", location(package))
        session.wait_for("return !!document.querySelector('[data-testid=\"template-import-continue\"]')", timeout=30)
        session.click('[data-testid="template-import-continue"]')
        session.wait_for("""return !!document.querySelector('[data-testid="template-import-dismiss"]')
            || !!document.querySelector('[data-testid="templates-local-notice"]')""", timeout=60)
        refused = text('[data-testid="templates-local-notice"]')
        if refused is not None:
            shot("0-import-refused")
        expect(refused is None, f"the import was refused: {refused}")
        session.click('[data-testid="template-import-dismiss"]')
        # Once the view lists the templates root, "weekly" is listed beside the imported copy.
        ids = harness.wait_until(lambda: [name for name in session.execute(
            "return [...document.querySelectorAll('[data-template]')].map(e => e.getAttribute('data-template'))")
            if name.startswith("template-")], 30, "the imported template in the list")
        expect(len(ids) == 1, f"the imported templates listed: {ids}")
        imported["id"] = ids[0]
        imported["dir"] = os.path.join(root, ids[0])
        expect(os.path.isfile(os.path.join(imported["dir"], "TEMPLATE.md")), "the imported copy is in the store")
        session.click(f'[data-template="{ids[0]}"] .template-card')
        session.wait_for("return !!document.querySelector('[data-testid=\"template-authoring\"]')", timeout=20)

    def prepare_package_shows_the_managed_package():
        session.click('[data-testid="template-prepare-local"]')
        session.wait_for("return !!document.querySelector('[data-testid=\"template-prepared\"]')", timeout=60)
        session.execute(SCROLL_TO, '[data-testid="template-prepared"]')
        shot("1-prepared-en")
        shown = session.execute(FIELDS, "template-prepared")
        expect(sorted(shown) == ["dependencyManifestDigest", "extractedBytes", "fileCount", "managedPackageRef",
                                 "packageDigest"], f"the fields shown: {shown}")
        expect(re.match(r"^mpr_[0-9a-f]{32}$", shown["managedPackageRef"]), f"{shown}")
        expect(DIGEST.match(shown["packageDigest"]) and DIGEST.match(shown["dependencyManifestDigest"]), f"{shown}")
        with open(os.path.join(imported["dir"], "template-dependencies.json"), "rb") as file:
            manifest = file.read()
        expect(shown["dependencyManifestDigest"] == "sha256:" + hashlib.sha256(manifest).hexdigest(),
               f"the manifest digest {shown['dependencyManifestDigest']} is not that of the copy's manifest")
        content = [os.path.join(imported["dir"], name) for name in ("TEMPLATE.md", "attachments/agenda.md",
                                                                    "template-dependencies.json")]
        expect(shown["fileCount"] == "3", f"files {shown['fileCount']}")
        expect(number(shown["extractedBytes"]) > sum(os.path.getsize(path) for path in content),
               f"unpacked {shown['extractedBytes']} is less than the template's files")
        phases = recorded_validations(record)
        expect([(p["phase"], p.get("sourceTemplateId")) for p in phases] == [("existing", imported["id"])],
               f"the Gateway was asked {phases}")
        expect("/template-package-broker/local-prepare/local_" in phases[0]["operationRoot"], f"{phases[0]}")
        expect(leftovers() == [], f"work areas left: {leftovers()}")

    def the_edited_document_is_validated_with_a_picked_attachment():
        with open(os.path.join(imported["dir"], "TEMPLATE.md"), encoding="utf-8") as file:
            stored = file.read()
        session.execute(TYPE_AREA, '[data-testid="template-editor"]', EDITED_MARKDOWN)
        session.execute(CLICK_LATER, '[data-testid="template-attachments-add"]')
        chooser("Choose Files", location(attachment), name="2-picker-en.png")
        session.wait_for("return !!document.querySelector('[data-attachment=\"attachments/minutes.txt\"]')", timeout=20)
        session.click('[data-testid="template-validate"]')
        session.wait_for("""return !!document.querySelector('[data-testid="template-validation"]')
            || !!document.querySelector('[data-testid="template-authoring-notice"]')""", timeout=60)
        notice = text('[data-testid="template-authoring-notice"]')
        expect(notice is None, f"the validation was refused: {notice}")
        session.execute(SCROLL_TO, '[data-testid="template-validation"]')
        shot("3-validated-en")
        shown = session.execute(FIELDS, "template-validation")
        expect(sorted(shown) == ["compressedBytes", "extractedBytes", "fileCount"], f"the fields shown: {shown}")
        dependencies = '{"schema_version":1,"dependencies":[]}'
        content = len(EDITED_MARKDOWN.encode()) + len(dependencies) + os.path.getsize(attachment)
        expect(shown["fileCount"] == "3", f"files {shown['fileCount']}")
        expect(number(shown["extractedBytes"]) > content, f"unpacked {shown['extractedBytes']} is less than {content}")
        expect(number(shown["compressedBytes"]) > 0, f"package size {shown['compressedBytes']}")
        phases = recorded_validations(record)[1:]
        expect([p["phase"] for p in phases] == ["prepare", "digest"], f"the Gateway was asked {phases}")
        candidate = phases[0]["candidate"]
        expect(candidate == {"templateInstanceId": candidate["templateInstanceId"], "templateMarkdown": EDITED_MARKDOWN,
                             "templateFilename": "TEMPLATE.md", "dependencies": [],
                             "attachments": [{"path": "attachments/minutes.txt", "sourcePath": attachment,
                                              "expectedSha256": None}]}, f"the candidate {candidate}")
        expect(phases[0]["sourceTemplateId"] == imported["id"], f"{phases[0]}")
        expect("/template-package-broker/authoring-validation/candidate_" in phases[0]["operationRoot"], f"{phases[0]}")
        expect(leftovers() == [], f"work areas left: {leftovers()}")
        with open(os.path.join(imported["dir"], "TEMPLATE.md"), encoding="utf-8") as file:
            expect(file.read() == stored, "the validation changed the template")

    def the_results_read_in_chinese():
        session.click(".sidebar-settings")
        # The settings dialog is fetched when first opened.
        session.wait_for("""return !!document.querySelector('input[name="language"][value="zh"]')""")
        session.execute(CLICK_NOW, 'input[name="language"][value="zh"]')
        session.click(".dialog-close")
        session.wait_for("""return document.querySelector('[data-testid="template-validate"]')?.textContent
            === '校验编辑后的文档'""", timeout=20)
        session.execute(SCROLL_TO, '[data-testid="template-validation"]')
        shot("4-validated-zh")
        sizes = session.execute(FIELDS, "template-validation")
        expect(all(sizes[key].endswith(" 字节") for key in ("extractedBytes", "compressedBytes")), f"{sizes}")
        session.click('[data-testid="template-prepare-local"]')
        session.wait_for("""return document.querySelector('[data-testid="template-prepare-running"]') === null
            && !!document.querySelector('[data-testid="template-prepared"]')""", timeout=60)
        session.execute(SCROLL_TO, '[data-testid="template-prepared"]')
        shot("5-prepared-zh")
        expect(session.execute(FIELDS, "template-prepared")["extractedBytes"].endswith(" 字节"), "the size in Chinese")

    checks.run("the template is imported through the view", the_template_is_imported_through_the_view)
    if imported:
        checks.run("Prepare package shows the managed package", prepare_package_shows_the_managed_package)
        checks.run("the edited document is validated with a picked attachment",
                   the_edited_document_is_validated_with_a_picked_attachment)
        checks.run("the results read in Chinese", the_results_read_in_chinese)


if __name__ == "__main__":
    sys.exit(main())
