#!/usr/bin/env python3
"""The template package dialogs through the real GTK chooser, driven with
xdotool from a script in the page (the page never selects a package
itself): an export to a new path and one over that file, confirmed in the
chooser's replace question, each leaving one whole package; Escape in the
save dialog answers null and writes nothing; the package dialog answers
null on Escape and the managed package's record for the exported file. A
package of exactly 104,857,600 bytes is exported as importable; with one
byte more in the template the build's self-check refuses it and the file
already at the destination stays whole."""

import hashlib
import json
import os
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

START = """
const [name, args] = arguments;
window.__pickerOutcome = undefined;
window.__ORVEX_BRIDGE__.invoke(name, args).then(
  value => { window.__pickerOutcome = {ok: true, value}; },
  error => { window.__pickerOutcome = {ok: false, value: error instanceof Error ? error.message : error}; });
"""
OUTCOME = "return window.__pickerOutcome === undefined ? null : window.__pickerOutcome"
IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
IMPORT_LIMIT = 104_857_600
MANAGED_KEYS = ["managedPackageRef", "formatVersion", "packageDigest", "dependencyManifestDigest", "fileCount",
                "extractedBytes"]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def digest_of(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "template_packages")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_GATEWAY_STDIO_PATH"] = harness.STANDIN
    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe))
    env = dict(os.environ, DISPLAY=session.xvfb.display)
    root = os.path.join(session.home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
    write(f"{root}/weekly/TEMPLATE.md", "---\ntitle: Weekly report\n---\nGather the week.\n")
    write(f"{root}/weekly/attachments/agenda.md", "# Agenda\n" * 200)
    write(f"{root}/weekly/template-dependencies.json", '{"schema_version":1,"dependencies":[]}')
    out_dir = os.path.join(session.work_dir, "exports")
    os.makedirs(out_dir)
    target = os.path.join(out_dir, "weekly-export.zip")

    def chooser(title, keys, shot=None):
        harness.drive_chooser(session, env, title, keys, os.path.join(artifacts, shot) if shot else None)

    def paste(text):
        return harness.paste_keys(env, text)

    def outcome():
        return harness.wait_until(lambda: session.execute(OUTCOME), 60, "the command's answer")

    def call(name, args):
        session.execute(START, name, args)
        return outcome()

    def package_files(path):
        with zipfile.ZipFile(path) as archive:
            return sorted(info.filename for info in archive.infolist())

    def hidden_names():
        return sorted(name for name in os.listdir(out_dir) if name.startswith("."))

    try:
        session.wait_for_page()
        expect(call("set_config_snapshot", IDENTITY) == {"ok": True, "value": None}, "the identity committed")

        def an_export_goes_to_a_new_path():
            session.execute(START, "template_package_broker_export_v2", {"sourceTemplateId": "weekly",
                                                                          "suggestedFileName": "Weekly report"})
            chooser("Export Orvex Template", [["key", "ctrl+a"]] + paste(target) + [["key", "Return"]], shot="export-dialog.png")
            answer = outcome()
            expect(answer["ok"], f"the export: {answer}")
            exported = answer["value"]
            # The page gets the keys without their order; invoke_template_packages holds the order.
            expect(sorted(exported) == ["overImportLimit", "packageDigest", "targetPath"], f"keys {list(exported)}")
            expect(exported["targetPath"] == target and exported["overImportLimit"] is False, f"{exported}")
            expect(package_files(target) == ["TEMPLATE.md", "attachments/agenda.md", "manifest.json",
                                             "template-dependencies.json"], f"entries {package_files(target)}")
            expect(hidden_names() == [], f"left beside it: {hidden_names()}")

        def an_export_over_the_file_replaces_it_whole():
            with open(target, "rb") as file:
                before = hashlib.sha256(file.read()).hexdigest()
            write(f"{root}/weekly/attachments/agenda.md", "# Agenda, revised\n" * 300)
            session.execute(START, "template_package_broker_export_v2", {"sourceTemplateId": "weekly",
                                                                          "suggestedFileName": "weekly"})
            # The chooser asks before replacing a file; Return takes its default, Replace.
            chooser("Export Orvex Template", [["key", "ctrl+a"]] + paste(target)
                    + [["key", "Return"], ["pause", 1.0], ["key", "Return"]])
            answer = outcome()
            expect(answer["ok"] and answer["value"]["targetPath"] == target, f"the export over the file: {answer}")
            with open(target, "rb") as file:
                data = file.read()
            expect(hashlib.sha256(data).hexdigest() != before, "the file was not replaced")
            with zipfile.ZipFile(target) as archive:
                expect(archive.read("attachments/agenda.md").decode().startswith("# Agenda, revised"), "old content")
            expect(hidden_names() == [], f"left beside it: {hidden_names()}")

        def escape_in_the_save_dialog_writes_nothing():
            names = sorted(os.listdir(out_dir))
            session.execute(START, "template_package_broker_export_v2", {"sourceTemplateId": "weekly",
                                                                          "suggestedFileName": "weekly"})
            chooser("Export Orvex Template", [["key", "Escape"]])
            expect(outcome() == {"ok": True, "value": None}, "a cancel answers null")
            expect(sorted(os.listdir(out_dir)) == names, f"a cancel wrote {os.listdir(out_dir)}")
            exports = os.path.join(session.home, ".orvex-enterprise/template-package-broker/exports")
            expect(not os.path.exists(exports) or os.listdir(exports) == [], "an export work area stayed")

        def the_package_dialog_answers_null_on_escape():
            session.execute(START, "template_package_broker_select_and_verify_v2_zip", {})
            chooser("Select Orvex Template Package", [["key", "Escape"]])
            expect(outcome() == {"ok": True, "value": None}, "a cancel answers null")

        def a_selected_package_answers_its_record():
            session.execute(START, "template_package_broker_select_and_verify_v2_zip", {})
            chooser("Select Orvex Template Package", [["key", "ctrl+l"]] + paste(target) + [["key", "Return"]],
                    shot="select-dialog.png")
            answer = outcome()
            expect(answer["ok"], f"the selection: {answer}")
            record = answer["value"]
            expect(sorted(record) == sorted(MANAGED_KEYS), f"keys {list(record)}")
            expect(record["managedPackageRef"].startswith("mpr_") and record["formatVersion"] == 2
                   and record["fileCount"] == 3, f"{record}")
            with zipfile.ZipFile(target) as archive:
                manifest = json.loads(archive.read("manifest.json"))
            expect(record["packageDigest"] == manifest["package_digest"], f"{record} against {manifest['package_digest']}")

        def a_package_at_the_import_limit_is_importable_and_one_byte_more_is_refused():
            large = f"{root}/large"
            write(f"{large}/TEMPLATE.md", "---\ntitle: Large\n---\nA large template.\n")
            write(f"{large}/template-dependencies.json", '{"schema_version":1,"dependencies":[]}')
            os.makedirs(f"{large}/attachments", exist_ok=True)
            data = f"{large}/attachments/zeros.bin"
            target_large = os.path.join(out_dir, "large.zip")
            tried = []

            def export_large():
                before = digest_of(target_large)
                session.execute(START, "template_package_broker_export_v2", {"sourceTemplateId": "large",
                                                                              "suggestedFileName": "large"})
                # The chooser asks before replacing a file; Return takes Replace.
                replace = [["pause", 1.0], ["key", "Return"]] if before else []
                chooser("Export Orvex Template", [["key", "ctrl+a"]] + paste(target_large) + [["key", "Return"]] + replace)
                answer = outcome()
                if answer["ok"]:
                    size = os.path.getsize(target_large)
                    tried.append(("export", size))
                    expect(answer["value"]["overImportLimit"] is (size > IMPORT_LIMIT), f"{size} bytes: {answer}")
                    return size
                tried.append(("export", answer["value"]))
                expect(answer == {"ok": False, "value": "template.package.compressed_size_exceeded"}, f"{answer}")
                expect(digest_of(target_large) == before, "a refused export changed the file at the destination")
                return None

            # Zeros pass 100:1 and are stored, so the package grows byte for
            # byte with the file; manifest.json, which holds the file's digest
            # and the export time, can move it by a byte either way. The
            # publish preparation builds the same package without a dialog.
            size = IMPORT_LIMIT - 65_536
            at_limit = None
            prepared = 0
            for _ in range(12):
                with open(data, "wb") as file:
                    file.truncate(size)
                built = call("template_package_broker_prepare_publish_v2", {"sourceTemplateId": "large"})
                tried.append((size, built["value"]["sizeBytes"] if built["ok"] else built["value"]))
                if not built["ok"]:
                    expect(built["value"] == "template.package.compressed_size_exceeded", f"the preparation: {built}")
                    size -= 2
                    continue
                prepared += 1
                if built["value"]["sizeBytes"] != IMPORT_LIMIT:
                    size += IMPORT_LIMIT - built["value"]["sizeBytes"]
                    continue
                exported = export_large()
                if exported == IMPORT_LIMIT:
                    at_limit = digest_of(target_large)
                    break
                size += IMPORT_LIMIT - (exported or IMPORT_LIMIT + 1)
            expect(at_limit is not None, f"no package of exactly 104,857,600 bytes was exported: {tried}")
            publish = os.path.join(session.home, ".orvex-enterprise/template-package-broker/publish")
            expect(len(os.listdir(publish)) == prepared, f"a refused preparation left its work area: {os.listdir(publish)}")

            refused = False
            for _ in range(4):
                size += 1
                with open(data, "wb") as file:
                    file.truncate(size)
                if export_large() is None:
                    refused = True
                    break
                at_limit = digest_of(target_large)
            expect(refused, f"a package past the limit was exported: {tried}")
            expect(digest_of(target_large) == at_limit, "the file at the destination changed")
            expect(hidden_names() == [], f"left beside it: {hidden_names()}")
            exports = os.path.join(session.home, ".orvex-enterprise/template-package-broker/exports")
            expect(not os.path.exists(exports) or os.listdir(exports) == [], "an export work area stayed")

        checks.run("an export goes to a new path", an_export_goes_to_a_new_path)
        checks.run("an export over the file replaces it whole", an_export_over_the_file_replaces_it_whole)
        checks.run("Escape in the save dialog writes nothing", escape_in_the_save_dialog_writes_nothing)
        checks.run("the package dialog answers null on Escape", the_package_dialog_answers_null_on_escape)
        checks.run("a selected package answers its record", a_selected_package_answers_its_record)
        checks.run("a package at the import limit is importable and one byte more is refused",
                   a_package_at_the_import_limit_is_importable_and_one_byte_more_is_refused)
    finally:
        session.close()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
