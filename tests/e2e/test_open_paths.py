#!/usr/bin/env python3
"""Opening files with other programs, called from the real window's page:
the open-with list comes from the desktop's registered applications,
choices and the default open what they name, and bad input (NUL, empty,
missing file, a choice never listed, malformed Base64, an option-like path)
is refused with a clear error while nothing is started, and the log folder
opens even before there is one. The desktop is a fixture whose
applications only record their launch."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture_desktop  # noqa: E402
import harness  # noqa: E402
from harness import expect  # noqa: E402

CALL = """
const [name, args] = arguments;
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.invoke(name, args)
  .then(value => done({ok: true, value}), error => done({ok: false, error: String(error && error.message || error)}));
"""

EMPTY = "a path or URL must not be empty"
NUL = "a path or URL must not contain a NUL character"
DASH = 'a path or URL must not begin with "-"'
GONE = "open-with option is no longer available"
REVEAL = {"id": "reveal", "label": "Open in folder", "kind": "folder", "isDefault": False}


def main():
    options = harness.parse_options()
    checks = harness.Checks()

    work = tempfile.mkdtemp(prefix="orvex-open-paths-")
    desktop = fixture_desktop.FixtureDesktop(os.path.join(work, "desktop"), keep_system_data=True)
    os.environ.update(desktop.environment)
    os.environ.pop("XDG_CURRENT_DESKTOP", None)
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    note = desktop.document("plan" + fixture_desktop.NOTE_EXTENSION)
    # Spaces and shell syntax: one argument all the way, never a command.
    tricky = desktop.document("a b; touch pwned $(touch pwned2) `id`" + fixture_desktop.NOTE_EXTENSION)
    missing = os.path.join(desktop.documents, "gone" + fixture_desktop.NOTE_EXTENSION)
    session = harness.Session(os.path.abspath(options.exe), work_dir=work)

    def call(name, **args):
        return session.execute_async(CALL, name, args)

    def opened(name, launch, **args):
        before = len(desktop.launches())
        answer = call(name, **args)
        expect(answer == {"ok": True, "value": None}, f"{name} {args}: {answer}")
        launches = desktop.wait_launches(before + 1)
        expect(launches[before:] == [launch], f"{name} {args}: launched {launches[before:]}")

    try:
        def page_is_up():
            session.wait_for("return !!window.__ORVEX_BRIDGE__ && !!document.getElementById('root')", timeout=30)

        def the_list_comes_from_the_registered_applications():
            answer = call("list_open_with_options", path=note)
            expect(answer["ok"], answer)
            expect(answer["value"] == [
                {"id": "macos:bundle:orvex-viewer.desktop", "label": "Fixture Viewer", "kind": "application",
                 "isDefault": True},
                {"id": "macos:bundle:orvex-editor.desktop", "label": "Fixture Editor", "kind": "application",
                 "isDefault": False},
                REVEAL,
            ], answer["value"])
            for path in (missing, "", "bad\u0000path"):
                answer = call("list_open_with_options", path=path)
                expect(answer == {"ok": True, "value": [REVEAL]}, f"{path!r}: {answer}")

        def choices_open_what_they_name():
            opened("open_path", f"viewer {note}", path=note)
            opened("open_path_with", f"editor {note}", path=note, optionId="macos:bundle:orvex-editor.desktop")
            opened("open_path_with", f"viewer {note}", path=note, optionId="default")
            opened("open_path_with", f"files {desktop.documents}", path=note, optionId="reveal")
            opened("open_path_with", f"editor {tricky}", path=tricky, optionId="macos:bundle:orvex-editor.desktop")
            for folder in (os.getcwd(), desktop.documents, session.home, work):
                for name in ("pwned", "pwned2"):
                    expect(not os.path.exists(os.path.join(folder, name)), "a shell ran part of the path")

        def bad_input_is_refused_and_starts_nothing():
            launched = desktop.launches()
            cases = [
                ("open_path", {"path": "bad\u0000path"}, NUL),
                ("open_path", {"path": note + "\u0000.txt"}, NUL),
                ("open_path", {"path": ""}, EMPTY),
                ("open_path", {"path": missing}, f"The file {missing} does not exist."),
                ("open_path", {"path": "-a"}, DASH),
                ("open_path_with", {"path": "", "optionId": "reveal"}, EMPTY),
                ("open_path_with", {"path": "bad\u0000path", "optionId": "default"}, NUL),
                ("open_path_with", {"path": missing, "optionId": "macos:bundle:orvex-editor.desktop"},
                 f"The file {missing} does not exist."),
                ("open_path_with", {"path": missing, "optionId": "reveal"}, f"The file {missing} does not exist."),
                ("open_path_with", {"path": note, "optionId": "macos:bundle:org.example.never"}, GONE),
                ("open_path_with", {"path": note, "optionId": "macos:path:%%not*base64=="}, GONE),
                ("open_path_with", {"path": note, "optionId": "macos:path:L3Vzci9iaW4vZW52"}, GONE),
                ("open_path_with", {"path": note, "optionId": "something-else"}, GONE),
                ("open_path_with", {"path": note, "optionId": ""}, GONE),
            ]
            for name, args, error in cases:
                answer = call(name, **args)
                expect(answer == {"ok": False, "error": error}, f"{name} {args!r}: {answer}")
            # Started after them, this one's launch is the only new one once
            # it is recorded.
            opened("open_path", f"viewer {note}", path=note)
            expect(desktop.launches() == launched + [f"viewer {note}"],
                   f"bad input launched {desktop.launches()[len(launched):]}")

        def the_log_folder_opens_before_any_log_file():
            logs = os.path.join(session.home, ".orvex-enterprise", "logs")
            shutil.rmtree(logs, ignore_errors=True)
            opened("open_log_folder", f"files {logs}")
            expect(os.path.isdir(logs), "the log folder was not made")

        checks.run("the page is up", page_is_up)
        checks.run("the open-with list comes from the desktop's registered applications",
                   the_list_comes_from_the_registered_applications)
        checks.run("the default, a listed application and the reveal open what they name", choices_open_what_they_name)
        checks.run("bad paths and choices are refused and nothing starts", bad_input_is_refused_and_starts_nothing)
        checks.run("the log folder opens in the file manager when it is not there yet",
                   the_log_folder_opens_before_any_log_file)
    finally:
        session.close()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
