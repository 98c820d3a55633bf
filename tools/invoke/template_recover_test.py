#!/usr/bin/env python3
"""template_package_broker_recover_authoring through one `invoke --wait-ready
--script` process against the stand-in: seeded templates with their files in
place and moved to the backup, and every refusal before and after the
Gateway core is asked. Nothing on disk changes."""

import json
import os
import subprocess
import sys
import tempfile

from invoke_calls import plain_env, report, tree_snapshot

IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
TRANSACTION = ".template-authoring-transaction.json"
BACKUP = ".template-authoring-backup-b1"


def transaction(instance="tinst_1", **changes):
    record = {"schemaVersion": 1, "state": "prepared", "backup": BACKUP,
              "bindings": [{"identity": {"templateInstanceId": instance}}]}
    record.update(changes)
    return json.dumps(record)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def seed(root):
    """template id → its transaction file path, one template per row."""
    instance = lambda i: json.dumps({"template_instance_id": i})
    write(f"{root}/in_place/template-instance.json", instance("tinst_1"))
    write(f"{root}/in_place/{TRANSACTION}", transaction())
    write(f"{root}/moved/{BACKUP}/template-instance.json", instance("tinst_b"))
    write(f"{root}/moved/{TRANSACTION}", transaction("tinst_b"))
    write(f"{root}/no_file/template-instance.json", instance("tinst_1"))
    write(f"{root}/text_schema/template-instance.json", instance("tinst_1"))
    write(f"{root}/text_schema/{TRANSACTION}", transaction(schemaVersion="1"))
    write(f"{root}/fraction/template-instance.json", instance("tinst_1"))
    write(f"{root}/fraction/{TRANSACTION}", transaction().replace('"schemaVersion": 1', '"schemaVersion": 1.0'))
    write(f"{root}/big/template-instance.json", instance("tinst_1"))
    write(f"{root}/big/{TRANSACTION}", transaction() + " " * (1_048_577 - len(transaction())))
    write(f"{root}/bad_backup/template-instance.json", instance("tinst_1"))
    write(f"{root}/bad_backup/{TRANSACTION}", transaction(backup=".template-authoring-backup-/x"))
    write(f"{root}/backup_file/{BACKUP}", "not a directory")
    write(f"{root}/backup_file/{TRANSACTION}", transaction())
    write(f"{root}/other_instance/template-instance.json", instance("tinst_1"))
    write(f"{root}/other_instance/{TRANSACTION}", transaction("tinst_2"))
    write(f"{root}/unconfirmed/template-instance.json", instance("tinst_u"))
    write(f"{root}/unconfirmed/{TRANSACTION}", transaction("tinst_u"))


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
        seed(root)
        before = tree_snapshot(root)
        record = os.path.join(work, "record")
        replies = os.path.join(work, "replies.json")
        with open(replies, "w", encoding="utf-8") as file:
            # The sixth request sent is the unconfirmed one.
            unconfirmed = {"ok": {"templateId": "unconfirmed", "templateInstanceId": "tinst_u", "recovered": "true"}}
            json.dump({"controls": {"template.authoring.recover": [
                {"ok": {"templateId": "in_place", "templateInstanceId": "tinst_1", "recovered": True}},
                {"ok": {"templateId": "moved", "templateInstanceId": "tinst_b", "recovered": True}},
                unconfirmed]}}, file)
        env = plain_env(home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": record, "STANDIN_REPLIES": replies})

        def recover(template_id, file_path=None):
            path = file_path or os.path.join(root, template_id, TRANSACTION)
            return ("template_package_broker_recover_authoring", {"templateId": template_id, "existingFilePath": path})

        rows = [
            (recover("in_place"), (True, None)),
            (recover("moved"), (True, None)),
            (recover("../in_place"), (False, "template.package.path_invalid")),
            (recover("in_place", os.path.join(root, "in_place", "template-instance.json")), (False, "template.package.path_invalid")),
            (recover("in_place", os.path.join(root, "moved", TRANSACTION)), (False, "template.package.path_invalid")),
            (recover("no_file"), (False, "template.package.authoring_recovery_required")),
            (recover("text_schema"), (False, "template.package.authoring_recovery_required")),
            (recover("fraction"), (False, "template.package.authoring_recovery_required")),
            (recover("big"), (False, "template.package.authoring_recovery_required")),
            (recover("bad_backup"), (False, "template.package.authoring_recovery_required")),
            (recover("backup_file"), (False, "template.package.install_conflict")),
            (recover("other_instance"), (False, "template.package.authoring_recovery_required")),
            (recover("unconfirmed"), (False, "template.package.maintenance_recovery_required")),
        ]
        script = os.path.join(work, "script.json")
        with open(script, "w", encoding="utf-8") as file:
            json.dump([{"name": "set_config_snapshot", "args": IDENTITY}]
                      + [{"name": name, "args": args} for (name, args), _ in rows], file)
        run = subprocess.run([invoke, "--wait-ready", "--script", script], env=env, capture_output=True, timeout=120)
        answers = [(line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1])) for line in run.stdout.decode().splitlines()]
        if len(answers) != len(rows) + 1:
            failures.append(f"{len(answers)} answers for {len(rows) + 1} calls: {run.stderr.decode()[-2000:]}")
        elif answers[0] != (True, None):
            failures.append(f"identity commit: {answers[0]}")
        for ((name, args), expected), got in zip(rows, answers[1:]):
            if got != expected:
                failures.append(f"{args}: got {got}, expected {expected}")

        with open(record, encoding="utf-8") as file:
            sent = [json.loads(line) for line in file if '"template.authoring.recover"' in line]
        params = [frame["params"] for frame in sent]
        expected_params = [{"templateId": "in_place", "templateInstanceId": "tinst_1"},
                           {"templateId": "moved", "templateInstanceId": "tinst_b"},
                           {"templateId": "unconfirmed", "templateInstanceId": "tinst_u"}]
        if params != expected_params:
            failures.append(f"sent {params}")
        if tree_snapshot(root) != before:
            failures.append("the templates changed on disk")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
