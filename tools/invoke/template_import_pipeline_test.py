#!/usr/bin/env python3
"""The import commit pipeline headless, through one `invoke --wait-ready
--calls` session against the stand-in, on operations seeded in the journal
as a begin leaves them: a package whose connector asks consent to run its
code is committed with that consent in the acceptance frame; a company switch
while the stand-in holds the connector preview ends the commit with
"template.package.identity_changed" and leaves the journal as it was."""

import hashlib
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from enterprise_install_test import IDENTITY, IDENTITY_CHANGED, SWITCHED, build_package, connector_package  # noqa: E402
from invoke_calls import CallsSession, plain_env, report  # noqa: E402

PREVIEW = "template.connector.acceptance.preview"
KEY = '["u1","c1"]'
CONSENT = {"acceptExecutableCode": True, "acceptInsecureHttp": False, "acceptUnverifiedPublisher": False}


def seed_operation(root, hex_digit, archive):
    """A "prepared" operation holding `archive` as its source, as begin writes it."""
    operation_id = "import_" + hex_digit * 32
    directory = os.path.join(root, ".imports", operation_id)
    os.makedirs(directory, mode=0o700)
    source = os.path.join(directory, "source.zip")
    with open(os.open(source, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as file:
        file.write(archive)
    record = {"schemaVersion": 1, "operationId": operation_id, "templateId": "template-" + hex_digit * 32,
              "templateInstanceId": "tinst_" + hex_digit * 32, "identityKey": KEY, "state": "prepared",
              "acknowledged": False, "title": None, "importedAt": None, "importOrdinal": None,
              "archiveSha256": hashlib.sha256(archive).hexdigest(), "baselineDigest": None, "errorCode": None,
              "createdAt": 5}
    with open(os.path.join(directory, "operation.json"), "w", encoding="utf-8") as file:
        file.write(json.dumps(record, sort_keys=True, separators=(",", ":")))
    return record


def recorded_controls(record, name):
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as file:
        frames = [json.loads(line) for line in file if line.strip()]
    return [frame for frame in frames if frame.get("type") == "control" and frame.get("name") == name]


def wait_for(condition, what, limit=60):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def main():
    invoke, standin, builder = sys.argv[1:4]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        connector = connector_package()
        package = build_package(builder, work, "consent", "---\ntitle: Needs consent\nprompt: Go.\n---\nGo.\n", connector)[0]
        home = os.path.join(work, "home")
        root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
        consented = seed_operation(root, "a", package)
        held = seed_operation(root, "b", package)
        preview = {"ok": True, "packageDigest": hashlib.sha256(connector).hexdigest(), "acceptancePlanId": "plan_acceptance_1",
                   "requiredConsent": {"acceptUnverifiedPublisher": False, "acceptExecutableCode": True,
                                       "acceptInsecureHttp": False},
                   "displayName": "Calendar", "accepted": False}
        replies = os.path.join(work, "replies.json")
        with open(replies, "w", encoding="utf-8") as file:
            json.dump({"controls": {PREVIEW: [{"ok": preview}, {"hold": {"ok": dict(preview, acceptancePlanId="plan_2")}}]}},
                      file)
        control = os.path.join(work, "control.fifo")
        os.mkfifo(control)
        record = os.path.join(work, "standin-record")
        env = plain_env(home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": record, "STANDIN_REPLIES": replies,
                    "STANDIN_CONTROL": control})
        with open(os.path.join(work, "stderr"), "wb") as stderr:
            session = CallsSession(invoke, env, stderr)
            send, answer = session.send, session.answer
            try:
                send("set_config_snapshot", IDENTITY)
                if answer() != (True, None):
                    failures.append("the identity was not committed")

                send("template_package_broker_commit_import", {"operationId": consented["operationId"]})
                ok, receipt = answer()
                if not ok or receipt.get("templateId") != consented["templateId"]:
                    failures.append(f"consent row: {ok} {receipt}")
                commits = recorded_controls(record, "template.connector.acceptance.commit")
                if [frame["params"].get("consent") for frame in commits] != [CONSENT] or \
                        commits[0]["params"].get("acceptancePlanId") != "plan_acceptance_1":
                    failures.append(f"consent row: acceptance commits {[frame['params'] for frame in commits]}")
                if not os.path.isdir(os.path.join(root, consented["templateId"])):
                    failures.append("consent row: the template was not committed")

                journal = os.path.join(root, ".imports", held["operationId"], "operation.json")
                before = read_bytes(journal)
                send("&template_package_broker_commit_import", {"operationId": held["operationId"]})
                wait_for(lambda: len(recorded_controls(record, PREVIEW)) == 2, "the second connector preview")
                send("set_config_snapshot", SWITCHED)
                switched = answer()
                with open(control, "w", encoding="utf-8") as cue:
                    cue.write(f"release {PREVIEW}\n")
                committed = answer()
                if switched != (True, None) or committed != (False, IDENTITY_CHANGED):
                    failures.append(f"switch row: switch {switched}, commit {committed}")
                if read_bytes(journal) != before:
                    failures.append(f"switch row: the journal changed to {read_bytes(journal).decode()}")
                if os.path.exists(os.path.join(root, held["templateId"])):
                    failures.append("switch row: the template was committed")
                if len(recorded_controls(record, "template.connector.acceptance.commit")) != 1:
                    failures.append("switch row: consent was committed after the switch")
            except (TimeoutError, ValueError) as error:
                failures.append(f"{error}: {read_bytes(os.path.join(work, 'stderr'))[-2000:].decode(errors='replace')}")
            finally:
                session.close()
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
