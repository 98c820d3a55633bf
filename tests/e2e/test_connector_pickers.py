#!/usr/bin/env python3
"""The connector package pickers through the real GTK chooser, driven with
xdotool: a chosen package goes to the stand-in as "package.source_ref" and
an import preview names that reference; a chosen save location goes as
"package.export_ref" and a build commit makes the stand-in write the file
there; Escape in either dialog answers null and sends nothing. Then the
connector centre: the Local tab lists the stand-in's connectors, a toggle
sends "connector.set_enabled", and an import through its button and the
picker ends in "connector.package.import.commit"."""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

# The call is left running (its dialog waits for the user); its outcome is
# kept for the next script to read.
START = """
const [name, args] = arguments;
window.__pickerOutcome = undefined;
window.__ORVEX_BRIDGE__.invoke(name, args).then(
  value => { window.__pickerOutcome = {ok: true, value}; },
  error => { window.__pickerOutcome = {ok: false, value: error instanceof Error ? error.message : error}; });
"""
OUTCOME = "return window.__pickerOutcome === undefined ? null : window.__pickerOutcome"
CALL = """
const [name, args] = arguments;
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.invoke(name, args).then(
  value => done({ok: true, value}),
  error => done({ok: false, value: error instanceof Error ? error.message : error}));
"""
EXPORT_BYTES = 4096


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "connector_pickers")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_GATEWAY_STDIO_PATH"] = harness.STANDIN
    checks = harness.Checks()
    work_dir = tempfile.mkdtemp(prefix="orvex-e2e-")
    record = os.path.join(work_dir, "standin-record.jsonl")
    os.environ["STANDIN_RECORD"] = record
    session = harness.Session(os.path.abspath(options.exe), work_dir=work_dir)
    env = dict(os.environ, DISPLAY=session.xvfb.display)
    package = os.path.join(session.work_dir, "Tool.orvex-connector")
    with open(package, "wb") as file:
        file.write(b"connector package bytes")
    export_target = os.path.join(session.work_dir, "Exported.orvex-connector")

    def recorded(name):
        if not os.path.exists(record):
            return []
        with open(record, encoding="utf-8") as lines:
            frames = [json.loads(line) for line in lines if line.strip()]
        return [f for f in frames if f.get("name") == name or f.get("payload", {}).get("name") == name]

    def call(name, args):
        reply = session.execute_async(CALL, name, args)
        return reply["ok"], reply["value"]

    def chooser(title, keys, shot=None):
        harness.drive_chooser(session, env, title, keys, os.path.join(artifacts, shot) if shot else None)

    def outcome():
        return harness.wait_until(lambda: session.execute(OUTCOME), 20, "the picker's answer")

    def paste(text):
        return harness.paste_keys(env, text)

    try:
        session.wait_for_page()
        harness.wait_until(lambda: (call("get_gateway_diagnostics", {})[1] or {}).get("status") == "ready", 30,
                           "the stand-in Gateway ready")

        def a_chosen_package_goes_as_a_source_reference():
            session.execute(START, "pick_connector_package_file", {})
            chooser("Select Orvex Connector Package", [["key", "ctrl+l"]] + paste(package) + [["key", "Return"]],
                    shot="open-dialog.png")
            answer = outcome()
            expect(answer["ok"], f"the pick: {answer}")
            selection = answer["value"]
            expect(selection["fileName"] == "Tool.orvex-connector" and selection["byteSize"] == 23, f"{selection}")
            # The frame is queued for the Gateway before the pick answers; the
            # stand-in records it when it reads it.
            frames = harness.wait_until(lambda: recorded("package.source_ref"), 10, "the source frame")
            expect(len(frames) == 1 and frames[0]["ref"] == selection["sourceFileRef"]
                   and frames[0]["path"] == package, f"source frames {frames}")
            ok, command_id = call("connector_package_import_preview",
                                  {"clientOperationId": "op-1", "sourceFileRef": selection["sourceFileRef"]})
            expect(ok and command_id.startswith("cmd_desktop_connector_package_import_preview_"), f"{command_id}")
            preview = harness.wait_until(lambda: recorded("connector.package.import.preview"), 10, "the preview frame")
            expect(preview[0]["payload"]["params"]["sourceFileRef"] == selection["sourceFileRef"], f"{preview}")

        def escape_in_the_open_dialog_sends_nothing():
            before = len(recorded("package.source_ref"))
            session.execute(START, "pick_connector_package_file", {})
            chooser("Select Orvex Connector Package", [["key", "Escape"]])
            expect(outcome() == {"ok": True, "value": None}, "a cancel answers null")
            expect(len(recorded("package.source_ref")) == before, "a cancel sent a frame")

        def a_chosen_save_location_gets_the_built_package():
            session.execute(START, "pick_connector_package_export_file", {"suggestedFileName": " Proposed.orvex-connector "})
            chooser("Save Orvex Connector Package", [["key", "ctrl+a"]] + paste(export_target) + [["key", "Return"]],
                    shot="save-dialog.png")
            answer = outcome()
            expect(answer["ok"] and answer["value"]["fileName"] == "Exported.orvex-connector", f"the save pick: {answer}")
            reference = answer["value"]["exportFileRef"]
            frames = harness.wait_until(lambda: recorded("package.export_ref"), 10, "the export frame")
            expect(len(frames) == 1 and frames[0]["ref"] == reference and frames[0]["path"] == export_target,
                   f"export frames {frames}")
            ok, _ = call("connector_package_build_commit", {"clientOperationId": "op-2", "buildPlanId": "plan",
                                                           "expectedSourceRevision": "rev_1", "exportFileRef": reference})
            expect(ok, "the build commit")
            harness.wait_until(lambda: os.path.exists(export_target) and os.path.getsize(export_target) == EXPORT_BYTES,
                               10, "the stand-in writing the export")

        def escape_in_the_save_dialog_sends_nothing():
            before = len(recorded("package.export_ref"))
            session.execute(START, "pick_connector_package_export_file", {"suggestedFileName": "a.orvex-connector"})
            chooser("Save Orvex Connector Package", [["key", "Escape"]])
            expect(outcome() == {"ok": True, "value": None}, "a cancel answers null")
            expect(len(recorded("package.export_ref")) == before, "a cancel sent a frame")

        def the_connector_centre_lists_toggles_and_imports():
            session.click('[data-testid="open-connectors"]')
            session.wait_for("""return (document.querySelector('[data-testid="connectors-list"]')?.textContent ?? '')
                .includes('Team wiki')""", timeout=20)
            session.screenshot(os.path.join(artifacts, "connector-centre-local.png"))
            before = len(recorded("connector.set_enabled"))
            session.click('[data-testid="connectors-list"] li:nth-child(2) input[type="checkbox"]')
            toggles = harness.wait_until(lambda: recorded("connector.set_enabled")[before:], 10, "the toggle's frame")
            params = toggles[0]["payload"]["params"]
            expect(params["enabled"] is True and params["instanceRef"]["readonlySourceId"] == "src_wiki", f"{params}")
            session.click('[data-testid="connectors-import"]')
            chooser("Select Orvex Connector Package", [["key", "ctrl+l"]] + paste(package) + [["key", "Return"]])
            session.wait_for("return !!document.querySelector('[data-testid=\"connectors-plan\"]')", timeout=20)
            session.screenshot(os.path.join(artifacts, "connector-centre-import.png"))
            session.execute("""Array.from(document.querySelectorAll('[data-testid="connectors-plan"] button'))
                .find((b) => b.textContent.includes('导入') || b.textContent.includes('import')).click()""")
            harness.wait_until(lambda: recorded("connector.package.import.commit"), 10, "the import commit")
            session.wait_for("""return (document.querySelector('[data-testid="connectors-list"]')?.textContent ?? '')
                .includes('Imported connector')""", timeout=20)

        checks.run("a chosen package goes as a source reference", a_chosen_package_goes_as_a_source_reference)
        checks.run("Escape in the open dialog sends nothing", escape_in_the_open_dialog_sends_nothing)
        checks.run("a chosen save location gets the built package", a_chosen_save_location_gets_the_built_package)
        checks.run("Escape in the save dialog sends nothing", escape_in_the_save_dialog_sends_nothing)
        checks.run("the connector centre lists, toggles and imports", the_connector_centre_lists_toggles_and_imports)
    finally:
        session.close()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
