#!/usr/bin/env python3
"""parse_attachment_for_context through the harness against the stand-in:
the frame it records, byte for byte; a ready record answered unchanged; the
failure texts of replies that are not ready and of error frames; the
time-out from ATTACHMENT_PARSER_TIMEOUT_MS; no Gateway; and the provider's
token in no log file."""

import json
import os
import subprocess
import sys
import tempfile

TOKEN = "tok-e2e-4f1c9a"

REPORT = {"name": "report.pdf", "kind": "file", "path": "/report.pdf", "authApiBase": " https://api.example ",
          "authToken": TOKEN, "userId": " ", "companyId": "acme"}

# What the frame must hold besides its ids, as the native side writes it:
# keys sorted, no spaces.
REPORT_PARAMS = ('{"attachment":{"kind":"file","localFile":{"path":"/report.pdf"},"name":"report.pdf","source":"composer"},'
                 '"context":{"attachmentProvider":{"authApiBase":"https://api.example","authToken":"' + TOKEN
                 + '","companyId":"acme"},"workDir":"/"}}')
RELATIVE_PARAMS = ('{"attachment":{"kind":"file","localFile":{"path":"docs/notes.txt"},"name":"notes.txt","source":"composer"},'
                   '"sessionId":"s-1"}')

READY = {"status": "ready", "parseStatus": "ready", "name": "report.pdf", "text": "Parsed text of report.pdf",
         "pages": 1, "workDir": "/"}


def frame_text(command_id, params):
    return ('{"commandId":"' + command_id + '","id":"frame_' + command_id + '","payload":{"id":"' + command_id
            + '","name":"attachment.parse","params":' + params + ',"protocolVersion":"1"},"protocolVersion":"1",'
            '"type":"command"}')


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        record = os.path.join(work, "frames.jsonl")
        env = {**{k: v for k, v in os.environ.items() if not k.startswith(("ORVEX_", "STANDIN_", "ATTACHMENT_"))},
               "HOME": work, "ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": record}

        def parse(args, extra_env=None, ready=True):
            run = subprocess.run([invoke, *(["--wait-ready"] if ready else []), "parse_attachment_for_context",
                                  json.dumps(args)], env={**env, **(extra_env or {})}, capture_output=True, text=True,
                                 timeout=60)
            return run.returncode, json.loads(run.stdout) if run.stdout.strip() else None, run.stderr

        def recorded_parses():
            if not os.path.exists(record):
                return []
            with open(record, encoding="utf-8") as file:
                return [line.rstrip("\n") for line in file if '"name":"attachment.parse"' in line]

        def check(name, condition, detail):
            if not condition:
                failures.append(f"{name}: {detail}")

        rc, answer, err = parse({"attachment": REPORT, "sessionId": " "})
        check("ready", (rc, answer) == (0, READY), f"exit {rc}, {answer!r}, {err[-400:]!r}")
        sent = recorded_parses()
        command_id = json.loads(sent[-1])["commandId"] if sent else ""
        check("frame", command_id.startswith("cmd_desktop_attachment_parse_")
              and sent[-1] == frame_text(command_id, REPORT_PARAMS), f"recorded {sent[-1:]!r}")

        rc, answer, err = parse({"attachment": {"name": "notes.txt", "kind": "file", "path": "docs/notes.txt",
                                                "authApiBase": "https://api.example", "authToken": " "},
                                 "sessionId": "s-1"})
        sent = recorded_parses()
        command_id = json.loads(sent[-1])["commandId"] if sent else ""
        check("relative path", rc == 0 and sent[-1] == frame_text(command_id, RELATIVE_PARAMS), f"recorded {sent[-1:]!r}")

        cases = [
            ("processing", "a[parse-processing].pdf", "Gateway attachment.parse failed"),
            ("ok false", "a[parse-failed].pdf", "cannot parse a[parse-failed].pdf"),
            ("error frame", "a[parse-error].pdf", "unsupported document a[parse-error].pdf"),
            ("bare error frame", "a[parse-error-bare].pdf", "Gateway attachment.parse failed"),
            ("ok without data", "a[parse-empty].pdf", "Gateway attachment.parse returned an empty result"),
        ]
        for name, file_name, text in cases:
            rc, answer, err = parse({"attachment": {"name": file_name, "kind": "file", "path": "/tmp/" + file_name}})
            check(name, rc != 0 and answer == text, f"exit {rc}, {answer!r}, {err[-300:]!r}")

        rc, answer, err = parse({"attachment": {"name": "x[parse-silent].pdf", "kind": "file"}},
                                {"ATTACHMENT_PARSER_TIMEOUT_MS": "1500"})
        check("time-out", rc != 0 and answer == "timed out waiting for Gateway attachment.parse", f"{rc} {answer!r}")
        rc, answer, err = parse({"attachment": {"name": "late[parse-slow-300].pdf", "kind": "file"}},
                                {"ATTACHMENT_PARSER_TIMEOUT_MS": " +20000 "})
        check("slow reply in time", rc == 0 and answer.get("status") == "ready", f"{rc} {answer!r}")

        count = len(recorded_parses())
        rc, answer, err = parse({"attachment": REPORT}, {"ORVEX_DISABLE_GATEWAY_RUNTIME": "1"}, ready=False)
        check("no Gateway", rc != 0 and answer == "local Gateway command channel is not ready", f"{rc} {answer!r}")
        rc, answer, err = parse({"attachment": None})
        check("null attachment", rc != 0 and answer == "attachment.parse attachment is required", f"{rc} {answer!r}")
        check("nothing sent for refusals", len(recorded_parses()) == count, f"{recorded_parses()[count:]!r}")

        for folder, _, files in os.walk(work):
            for file_name in files:
                path = os.path.join(folder, file_name)
                if path == record:
                    continue
                with open(path, "rb") as file:
                    check("token in a log", TOKEN.encode() not in file.read(), path)

    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
