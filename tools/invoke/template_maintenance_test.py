#!/usr/bin/env python3
"""Template delete, maintenance retry and the pending-maintenance list through
`invoke --wait-ready --script` processes against the stand-in. The first run
grants whatever is asked: a delete end to end, its refusals, the list before
and after, and the stages the install trace logged. The second run scripts the
Gateway core's answers for markers left by an earlier run: rejections, a
differing token, every retry outcome and the merged list. The third holds a
delete's begin, so a second delete, a retry and the list meet the template
reserved."""

import glob
import json
import os
import subprocess
import sys
import tempfile
import time

from invoke_calls import plain_env, report

IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
RECOVERY = "template.package.maintenance_recovery_required"
KEY, TOKEN = "standin_identity_key", "standin_maintenance_token"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def seed_template(root, template_id, instance=None):
    write(f"{root}/{template_id}/template-instance.json",
          json.dumps({"template_instance_id": instance or f"tinst_{template_id}"}))
    write(f"{root}/{template_id}/TEMPLATE.md", "# A template\n")
    write(f"{root}/{template_id}/skills/a/SKILL.md", "a skill\n")


def op_id(template_id):
    return "maint_" + (template_id.encode().hex() + "0" * 32)[:32]


def grant(template_id, operation, state, token=TOKEN, **extra):
    record = {"operationId": op_id(template_id), "templateId": template_id, "templateInstanceId": f"tinst_{template_id}",
              "operation": operation, "identityKey": KEY, "maintenanceToken": token, "state": state}
    record.update(extra)
    return record


def leave_marker(root, template_id, operation, phase, granted=True, token=TOKEN, proof=None):
    marker = {"schemaVersion": 1, "operationId": op_id(template_id), "templateId": template_id,
              "templateInstanceId": f"tinst_{template_id}", "operation": operation, "externalUserId": "u1",
              "companyId": "c1", "phase": phase,
              "grant": grant(template_id, operation, "active", token) if granted else None, "installProof": proof}
    path = f"{root}/.{template_id}.maintenance.json"
    write(path, json.dumps(marker, separators=(",", ":")))
    os.chmod(path, 0o600)


def run_script(invoke, env, calls):
    """The (accepted, reply) of each call after the identity commit."""
    script = os.path.join(env["HOME"], "..", f"script-{len(calls)}.json")
    with open(script, "w", encoding="utf-8") as file:
        json.dump([{"name": "set_config_snapshot", "args": IDENTITY}]
                  + [{"name": name, "args": args} for name, args in calls], file)
    run = subprocess.run([invoke, "--wait-ready", "--script", script], env=env, capture_output=True, timeout=120)
    answers = [(line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1])) for line in run.stdout.decode().splitlines()]
    assert len(answers) == len(calls) + 1 and answers[0] == (True, None), (answers, run.stderr.decode()[-2000:])
    return answers[1:]


def delete(root, template_id, name="TEMPLATE.md"):
    return ("template_package_broker_delete_v2",
            {"templateId": template_id, "existingFilePath": os.path.join(root, template_id, name)})


def retry(template_id, revision=7):
    return ("template_package_broker_retry_maintenance",
            {"operationId": op_id(template_id), "templateId": template_id, "templateInstanceId": f"tinst_{template_id}",
             "expectedIdentityRevision": revision})


LIST = ("template_package_broker_list_pending_maintenance", {})


def check_rows(failures, rows, answers):
    for (call, expected), got in zip(rows, answers):
        if got != expected:
            failures.append(f"{call}: got {got}, expected {expected}")


def trace_stages(home):
    """(outcome, stage) of every install-trace entry, oldest first."""
    entries = []
    for path in sorted(glob.glob(os.path.join(home, ".orvex-enterprise/logs/*"))):
        with open(path, encoding="utf-8") as file:
            for line in file:
                entry = json.loads(line)
                if entry.get("event") == "template.package.install.stage":
                    entries.append((entry["outcome"], entry["data"]["stage"], entry["data"].get("errorCode")))
    return entries


def granting_run(invoke, standin, work, failures):
    home = os.path.join(work, "granting")
    root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
    seed_template(root, "t1")
    seed_template(root, "linked_target")
    os.symlink(os.path.join(root, "linked_target"), os.path.join(root, "linked"))
    write(f"{root}/t1/manifest.json", "{}")
    env = plain_env(home)
    del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
    env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": os.path.join(work, "granting-record")})
    rows = [
        (delete(root, "t1"), (True, None)),
        (LIST, (True, {"identityRevision": 7, "operations": []})),
        (delete(root, "t1"), (False, "template.package.ref_invalid")),
        (delete(root, "linked_target", "manifest.json"), (False, "template.package.path_invalid")),
        (delete(root, "linked"), (False, "template.package.install_conflict")),
        (retry("t1", 6), (False, RECOVERY)),
    ]
    check_rows(failures, rows, run_script(invoke, env, [call for call, _ in rows]))
    if os.path.exists(f"{root}/t1") or os.path.exists(f"{root}/.t1.maintenance.json"):
        failures.append("the deleted template or its marker is still there")
    with open(f"{root}/.t1.maintenance-completed.json", encoding="utf-8") as file:
        receipt = json.load(file)
    if receipt.get("operation") != "delete" or receipt.get("requiresReinstall") is not False:
        failures.append(f"receipt {receipt}")
    if not os.path.isfile(f"{root}/linked_target/TEMPLATE.md"):
        failures.append("the linked template was touched")

    begin = [("started", f"maintenance.begin.{stage}", None)
             for stage in ("reserve", "core_request", "validate_receipt", "persist_grant")]
    begin.append(("succeeded", "maintenance.begin.persist_grant", None))
    finish = [("started", f"maintenance.finish.{stage}", None)
              for stage in ("validate", "core_request", "validate_receipt", "persist_completion", "remove_marker",
                            "sync_parent")]
    finish.append(("succeeded", "maintenance.finish.sync_parent", None))
    refused = [("started", "maintenance.begin.reserve", None),
               ("failed", "maintenance.begin.reserve", "template.package.ref_invalid")]
    stages = trace_stages(home)
    if stages != begin + finish + refused:
        failures.append(f"trace {stages}")


def scripted_run(invoke, standin, work, failures):
    home = os.path.join(work, "scripted")
    root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
    for template_id in ("busy", "closed", "tokened", "resumed", "settled", "closing", "retired"):
        seed_template(root, template_id)
    leave_marker(root, "busy", "delete", "requested", granted=False)
    leave_marker(root, "closed", "delete", "requested", granted=False)
    leave_marker(root, "tokened", "delete", "active", token="old_token")
    leave_marker(root, "resumed", "delete", "mutating")
    leave_marker(root, "settled", "delete", "settled")
    leave_marker(root, "gone", "install", "mutating", granted=True)
    leave_marker(root, "closing", "delete", "active")
    leave_marker(root, "retired", "delete", "requested", granted=False)
    # An install stopped before its tree went in: nothing at the target and
    # no previous tree, so the proof settles it at "active".
    leave_marker(root, "proven", "install", "mutating",
                 proof={"previousTreeDigest": None, "stagedTreeDigest": "sha256:" + "ab" * 32})
    replies = os.path.join(work, "replies.json")
    with open(replies, "w", encoding="utf-8") as file:
        json.dump({"controls": {
            "template.maintenance.list": [
                {"ok": {"operations": [
                    {"operationId": op_id("core"), "templateId": "core", "templateInstanceId": "tinst_core",
                     "operation": "delete", "state": "active"},
                    {"operationId": op_id("resumed"), "templateId": "resumed", "templateInstanceId": "tinst_resumed",
                     "operation": "delete", "state": "active"},
                    {"operationId": "maint_other", "templateId": "tokened", "templateInstanceId": "tinst_tokened",
                     "operation": "delete", "state": "active"}]}},
                {"ok": {"operations": [{"operationId": op_id("x"), "templateId": "x", "templateInstanceId": "tinst_x",
                                        "operation": "delete", "state": "finished"}]}},
                {"ok": {"operations": []}},
            ],
            "template.maintenance.begin": [
                {"ok": grant("busy", "delete", "finished", rejectionCode="agent-core.template_lifecycle.task_occupied")},
                {"ok": grant("closed", "delete", "finished")},
                {"ok": grant("tokened", "delete", "active", token="new_token")},
                {"ok": grant("resumed", "delete", "active")},
                {"ok": grant("settled", "delete", "active")},
                {"ok": grant("closing", "delete", "finished")},
                {"ok": grant("retired", "delete", "finished", rejectionCode="agent-core.template_lifecycle.task_occupied")},
                {"ok": grant("proven", "install", "active")},
            ]}}, file)
    env = plain_env(home)
    del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
    env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_REPLIES": replies,
                "STANDIN_RECORD": os.path.join(work, "scripted-record")})

    def entry(template_id, operation, phase, recoverable, operation_id=None):
        return {"operationId": operation_id or op_id(template_id), "templateId": template_id,
                "templateInstanceId": f"tinst_{template_id}", "operation": operation, "phase": phase,
                "recoverable": recoverable, "running": False}

    receipt = {"status": "recovered", "operation": "delete", "requiresReinstall": False}
    rows = [
        (LIST, (True, {"identityRevision": 7, "operations": [
            entry("busy", "delete", "requested", True), entry("closed", "delete", "requested", True),
            entry("closing", "delete", "active", True),
            entry("core", "delete", "core_pending", False), entry("gone", "install", "mutating", False),
            entry("proven", "install", "mutating", True),
            entry("resumed", "delete", "mutating", True), entry("retired", "delete", "requested", True),
            entry("settled", "delete", "settled", True),
            entry("tokened", "delete", "active", False),
            entry("tokened", "delete", "core_pending", False, "maint_other")]})),
        (LIST, (False, RECOVERY)),
        (delete(root, "busy"), (False, "agent-core.template_lifecycle.task_occupied")),
        (delete(root, "closed"), (False, RECOVERY)),
        (delete(root, "tokened"), (False, RECOVERY)),
        (retry("gone"), (False, RECOVERY)),
        (retry("resumed"), (True, receipt)),
        (retry("settled"), (True, receipt)),
        (retry("resumed"), (True, receipt)),
        (retry("closed"), (True, receipt)),
        (retry("closing"), (True, receipt)),
        (retry("retired"), (True, receipt)),
        (retry("proven"), (True, {"status": "recovered", "operation": "install", "requiresReinstall": True})),
        (LIST, (True, {"identityRevision": 7, "operations": [entry("gone", "install", "mutating", False),
                                                             entry("tokened", "delete", "active", True)]})),
    ]
    check_rows(failures, rows, run_script(invoke, env, [call for call, _ in rows]))
    left = sorted(name for name in os.listdir(root) if name.endswith(".maintenance.json"))
    if left != [".gone.maintenance.json", ".tokened.maintenance.json"]:
        failures.append(f"markers left {left}")
    with open(f"{root}/.tokened.maintenance.json", encoding="utf-8") as file:
        if json.load(file)["grant"]["maintenanceToken"] != "old_token":
            failures.append("the stored grant changed")
    names = ("busy", "closed", "tokened", "resumed", "settled", "closing", "retired")
    present = {name: os.path.isdir(f"{root}/{name}") for name in names}
    if present != {name: name != "resumed" for name in names}:
        failures.append(f"directories {present}")
    with open(os.path.join(work, "scripted-record"), encoding="utf-8") as file:
        finishes = [json.loads(line)["params"] for line in file if '"template.maintenance.finish"' in line]
    if [(p["templateId"], p["identityKey"], p["maintenanceToken"]) for p in finishes] != [
            ("resumed", KEY, TOKEN), ("settled", KEY, TOKEN), ("proven", KEY, TOKEN)]:
        failures.append(f"finish requests {finishes}")
    # The refused begins log their codes, never a text.
    failed = [(stage, code) for outcome, stage, code in trace_stages(home) if outcome == "failed"]
    if failed != [("maintenance.begin.validate_receipt", "agent-core.template_lifecycle.task_occupied"),
                  ("maintenance.begin.validate_receipt", RECOVERY), ("maintenance.begin.validate_receipt", RECOVERY)]:
        failures.append(f"failed stages {failed}")


def held_run(invoke, standin, work, failures):
    """Two begins at once: the first delete's begin is held by the stand-in,
    so a second delete, a retry and the list meet the template reserved."""
    home = os.path.join(work, "held")
    root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
    seed_template(root, "held")
    record, cues, replies = (os.path.join(work, name) for name in ("held-record", "held-cues", "held-replies.json"))
    os.mkfifo(cues)
    with open(replies, "w", encoding="utf-8") as file:
        json.dump({"controls": {"template.maintenance.begin": [{"hold": True}]}}, file)
    env = plain_env(home)
    del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
    env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": record, "STANDIN_REPLIES": replies,
                "STANDIN_CONTROL": cues})
    calls = subprocess.Popen([invoke, "--wait-ready", "--calls"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def call(name, args, wait=True):
        calls.stdin.write(f"{'' if wait else '&'}{name} {json.dumps(args)}\n".encode())
        calls.stdin.flush()
        return answer() if wait else None

    def answer():
        line = calls.stdout.readline().decode()
        return (line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1])) if line else None

    def begins_seen():
        if not os.path.exists(record):
            return 0
        with open(record, encoding="utf-8") as file:
            return sum('"template.maintenance.begin"' in line for line in file)

    try:
        if call("set_config_snapshot", IDENTITY) != (True, None):
            failures.append("identity commit refused")
        name, args = delete(root, "held")
        call(name, args, wait=False)
        deadline = time.monotonic() + 30
        while begins_seen() < 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(f"{root}/.held.maintenance.json", encoding="utf-8") as file:
            marker = json.load(file)
        held = {"operationId": marker["operationId"], "templateId": "held", "templateInstanceId": "tinst_held",
                "operation": "delete", "phase": "requested", "recoverable": False, "running": True}
        rows = [
            (delete(root, "held"), (False, "template.package.maintenance_active")),
            (("template_package_broker_retry_maintenance",
              {"operationId": marker["operationId"], "templateId": "held", "templateInstanceId": "tinst_held",
               "expectedIdentityRevision": 7}), (False, "template.package.maintenance_active")),
            (LIST, (True, {"identityRevision": 7, "operations": [held]})),
        ]
        check_rows(failures, rows, [call(*row[0]) for row in rows])
        if begins_seen() != 1:
            failures.append(f"{begins_seen()} begin requests while the template was reserved")
        if not os.path.isfile(f"{root}/held/TEMPLATE.md"):
            failures.append("the template changed while its begin was held")
        with open(cues, "w", encoding="utf-8") as fifo:
            fifo.write("release template.maintenance.begin\n")
        check_rows(failures, [("the held delete", (True, None))], [answer()])
        check_rows(failures, [(LIST, (True, {"identityRevision": 7, "operations": []}))], [call(*LIST)])
    finally:
        calls.stdin.close()
        calls.wait(timeout=60)
    if os.path.exists(f"{root}/held") or os.path.exists(f"{root}/.held.maintenance.json"):
        failures.append("the held delete left its template or marker")


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        granting_run(invoke, standin, work, failures)
        scripted_run(invoke, standin, work, failures)
        held_run(invoke, standin, work, failures)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
