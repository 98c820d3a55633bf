#!/usr/bin/env python3
"""The import page commands through one `invoke --wait-ready --script`
process against the stand-in, with operations seeded in the journal as a
commit, a cancel or a crash left them: the list without a root and with a
bad cursor, commit and retry of cancelled and committed operations, cancel
and acknowledge by state, the comparison's refusals, and begin without a
file dialog."""

import json
import os
import subprocess
import sys
import tempfile

from invoke_calls import plain_env, report


def identity(user, company, revision):
    return {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": user, "cloudCompanyId": company,
                       "cloudIdentityRevision": revision}}


def templates_root(home, user, company):
    return os.path.join(home, f".orvex-enterprise/companies/{company}/users/{user}/data/v1/templates")


def operation(hex_digit, state, **fields):
    """A journal record of u2/c2 in canonical form, every optional key null."""
    record = {"schemaVersion": 1, "operationId": "import_" + hex_digit * 32, "templateId": "template-" + hex_digit * 32,
              "templateInstanceId": "tinst_" + hex_digit * 32, "identityKey": '["u2","c2"]', "state": state,
              "acknowledged": False, "title": None, "importedAt": None, "importOrdinal": None, "archiveSha256": None,
              "baselineDigest": None, "errorCode": None, "createdAt": 5}
    record.update(fields)
    return record


COMMITTED = operation("c", "committed", title="Weekly", importedAt=1700000000000, importOrdinal=1,
                      archiveSha256="a" * 64, baselineDigest="sha256:" + "b" * 64)
CANCELLED = operation("d", "cancelled")
PREPARED = operation("e", "prepared", archiveSha256="a" * 64)

RECEIPT = {key: COMMITTED[key] for key in
           ("operationId", "templateId", "templateInstanceId", "importedAt", "importOrdinal", "baselineDigest")}


def seed(root):
    for record in (COMMITTED, CANCELLED, PREPARED):
        directory = os.path.join(root, ".imports", record["operationId"])
        os.makedirs(directory, mode=0o700)
        with open(os.path.join(directory, "operation.json"), "w", encoding="utf-8") as file:
            file.write(json.dumps(record, sort_keys=True, separators=(",", ":")))
    os.makedirs(os.path.join(root, "never_imported"))


def call(name, **args):
    return {"name": name, "args": args}


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        root = templates_root(home, "u2", "c2")
        seed(root)
        committed_id, cancelled_id, prepared_id = (r["operationId"] for r in (COMMITTED, CANCELLED, PREPARED))
        committed_page = json.loads(json.dumps(COMMITTED))
        prepared_page = json.loads(json.dumps(PREPARED))
        rows = [
            (call("set_config_snapshot", **identity("u1", "c1", 1)), (True, None)),
            (call("template_package_broker_list_imports"), (True, {"operations": [], "nextCursor": None})),
            (call("template_package_broker_begin_import"), (False, "template.package.dialog_unavailable")),
            (call("set_config_snapshot", **identity("u2", "c2", 2)), (True, None)),
            (call("template_package_broker_list_imports", cursor="import_" + "A" * 32), (False, "template.package.path_invalid")),
            (call("template_package_broker_list_imports", cursor="../x"), (False, "template.package.path_invalid")),
            (call("template_package_broker_list_imports"), (True, {"operations": [committed_page, prepared_page], "nextCursor": None})),
            (call("template_package_broker_commit_import", operationId=cancelled_id), (False, "template.package.cancelled")),
            (call("template_package_broker_retry_import", operationId=committed_id), (True, RECEIPT)),
            (call("template_package_broker_commit_import", operationId=committed_id), (True, RECEIPT)),
            (call("template_package_broker_cancel_import", operationId=committed_id), (True, committed_page)),
            (call("template_package_broker_acknowledge_import", operationId=prepared_id),
             (False, "template.package.import_recovery_required")),
            (call("template_package_broker_commit_import", operationId="import_" + "1" * 31), (False, "template.package.path_invalid")),
            (call("template_package_broker_cancel_import", operationId="import_" + "1" * 33), (False, "template.package.path_invalid")),
            (call("template_package_broker_compare_import", templateId="../x"), (False, "template.package.path_invalid")),
            (call("template_package_broker_compare_import", templateId="CON"), (False, "template.package.path_invalid")),
            (call("template_package_broker_compare_import", templateId="a" * 256), (False, "template.package.path_invalid")),
            (call("template_package_broker_acknowledge_import", operationId="import_" + "C" * 32),
             (False, "template.package.path_invalid")),
            (call("template_package_broker_compare_import", templateId="never_imported"),
             (False, "template.package.import_recovery_required")),
            (call("template_package_broker_acknowledge_import", operationId=committed_id),
             (True, dict(committed_page, acknowledged=True))),
            (call("template_package_broker_cancel_import", operationId=prepared_id), (True, dict(prepared_page, state="cancelled"))),
            (call("template_package_broker_list_imports"), (True, {"operations": [], "nextCursor": None})),
        ]
        script = os.path.join(work, "script.json")
        with open(script, "w", encoding="utf-8") as file:
            json.dump([row for row, _ in rows], file)
        # The identity is committed through the Gateway, so the stand-in runs.
        env = plain_env(home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env["ORVEX_GATEWAY_STDIO_PATH"] = standin
        run = subprocess.run([invoke, "--wait-ready", "--script", script], env=env, capture_output=True, timeout=120)
        answers = [(line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1])) for line in run.stdout.decode().splitlines()]
        if len(answers) != len(rows):
            failures.append(f"{len(answers)} answers for {len(rows)} calls: {run.stderr.decode()[-2000:]}")
        for (sent, expected), got in zip(rows, answers):
            if got != expected:
                failures.append(f"{sent}: got {got}, expected {expected}")
        if os.path.exists(os.path.join(root, COMMITTED["templateId"])):
            failures.append("a committed operation's retry wrote a template")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
