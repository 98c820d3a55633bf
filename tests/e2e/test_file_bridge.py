#!/usr/bin/env python3
"""The page file bridge end to end: every byte value 0 to 255 written by the
page with "renderer_fs_write_file" into the application data directory and
read back with "renderer_fs_read_file" and "renderer_fs_read_file_range",
the names and arguments the page's generated wrappers send, across the real
shell and dispatcher; a template's main document saved with
"template_commit_update" and a save after an outside change refused with
nothing written. Runs without a Gateway."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

CALL = """
const [name, args] = arguments;
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.invoke(name, args).then(
  value => done({ok: true, value}),
  error => done({ok: false, value: error instanceof Error ? 'Error: ' + error.message : error}));
"""


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "file_bridge")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe))
    target = os.path.join(os.path.realpath(session.home), ".orvex-enterprise", "bridge", "all-bytes.bin")
    every_byte = list(range(256))
    try:
        def call(name, args):
            reply = session.execute_async(CALL, name, args)
            return reply["ok"], reply["value"]

        session.wait_for_page()

        def every_byte_value_goes_there_and_back():
            expect(call("renderer_fs_write_file", {"path": target, "bytes": every_byte}) == (True, None), "write")
            with open(target, "rb") as written:
                expect(written.read() == bytes(every_byte), "the file holds other bytes")
            ok, value = call("renderer_fs_read_file", {"path": target})
            expect(ok and value == every_byte, f"read: {ok} {str(value)[:200]}")
            ok, value = call("renderer_fs_read_file_range", {"path": target, "offset": 250, "length": 10})
            expect(ok and value == every_byte[250:], f"range: {ok} {value}")

        def outside_the_roots_the_page_is_refused():
            outside = os.path.join(session.work_dir, "outside.bin")
            expect(call("renderer_fs_write_file", {"path": outside, "bytes": [1]})
                   == (False, "renderer fs write access denied"), "write outside")
            expect(not os.path.exists(outside), "a refused write created the file")

        def a_template_save_is_refused_after_an_outside_change():
            document = os.path.join(os.path.dirname(target), "weekly", "TEMPLATE.md")
            os.makedirs(os.path.dirname(document))
            with open(document, "w", encoding="utf-8") as file:
                file.write("old\n")
            save = lambda expected, content: call("template_commit_update", {
                "path": document, "expected": expected, "content": content, "dependencies": []})
            ok, backup = save("old\n", "new\n")
            expect(ok and backup.endswith(".backup") and os.path.dirname(backup) == os.path.dirname(document),
                   f"save: {ok} {backup}")
            with open(document, "w", encoding="utf-8") as file:
                file.write("changed outside\n")
            expect(save("new\n", "lost\n") == (False, "template changed during synchronization"), "stale save")
            with open(document, encoding="utf-8") as file:
                expect(file.read() == "changed outside\n", "a refused save wrote the document")

        checks.run("every byte value goes there and back", every_byte_value_goes_there_and_back)
        checks.run("a template save is refused after an outside change", a_template_save_is_refused_after_an_outside_change)
        checks.run("outside the roots the page is refused", outside_the_roots_the_page_is_refused)
        session.screenshot(os.path.join(artifacts, "after-calls.png"))
    finally:
        session.close()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
