#!/usr/bin/env python3
"""A template delete through `invoke --script` against the stand-in, killed
with SIGKILL at each maintenance crash point, then started again: the pending
list shows the phase the delete was left at, a retry under the renewed grant
completes it with the right receipt, and the template is untouched before
"mutating", gone after "removed", and never reported deleted while on disk."""

import json
import os
import signal
import subprocess
import sys
import tempfile

from invoke_calls import plain_env, report

IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
FILES = 10
RECEIPT = {"status": "recovered", "operation": "delete", "requiresReinstall": False}

# point → (marker phase left or None, what is left of the template)
POINTS = {
    "maintenance.marker.temp_synced": (None, "whole"),
    "maintenance.marker.published": ("requested", "whole"),
    "maintenance.begin.granted": ("active", "whole"),
    "maintenance.delete.mutating": ("mutating", "whole"),
    "maintenance.delete.removing:5": ("mutating", "part"),
    "maintenance.delete.removed": ("mutating", "gone"),
    "maintenance.finish.receipt_written": ("settled", "gone"),
    "maintenance.finish.marker_removed": (None, "gone"),
}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def seed(root):
    write(f"{root}/t1/template-instance.json", json.dumps({"template_instance_id": "tinst_1"}))
    write(f"{root}/t1/TEMPLATE.md", "# A template\n")
    for n in range(FILES - 2):
        write(f"{root}/t1/files/f{n}.txt", f"file {n}\n")


def left_of(root):
    if not os.path.isdir(f"{root}/t1"):
        return "gone"
    count = sum(len(names) for _, _, names in os.walk(f"{root}/t1"))
    return "whole" if count == FILES else "part"


def run_script(invoke, env, calls, crash=None):
    script = os.path.join(env["HOME"], "..", "script.json")
    with open(script, "w", encoding="utf-8") as file:
        json.dump([{"name": "set_config_snapshot", "args": IDENTITY}]
                  + [{"name": name, "args": args} for name, args in calls], file)
    run_env = dict(env)
    if crash:
        run_env["ORVEX_TEST_CRASH_AT"] = crash
    run = subprocess.run([invoke, "--wait-ready", "--script", script], env=run_env, capture_output=True, timeout=120)
    answers = [(line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1])) for line in run.stdout.decode().splitlines()]
    return run.returncode, answers[1:]


def check_point(invoke, standin, work, point, expected, failures):
    phase, left = expected
    home = os.path.join(work, point.replace(":", "_"), "home")
    root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
    seed(root)
    env = plain_env(home)
    del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
    env["ORVEX_GATEWAY_STDIO_PATH"] = standin
    marker = f"{root}/.t1.maintenance.json"
    receipt = f"{root}/.t1.maintenance-completed.json"

    delete = ("template_package_broker_delete_v2",
              {"templateId": "t1", "existingFilePath": os.path.join(root, "t1", "TEMPLATE.md")})
    status, _ = run_script(invoke, env, [delete], crash=point)
    if status != -signal.SIGKILL:
        failures.append(f"{point}: the delete ended with {status}, not killed")
        return
    on_disk = None
    if os.path.exists(marker):
        with open(marker, encoding="utf-8") as file:
            on_disk = json.load(file)
    if (on_disk or {}).get("phase") != phase:
        failures.append(f"{point}: marker {on_disk}, expected phase {phase}")
    if left_of(root) != left:
        failures.append(f"{point}: template {left_of(root)}, expected {left}")
    if os.path.exists(receipt) and left_of(root) != "gone":
        failures.append(f"{point}: a receipt while the template is on disk")

    listed = ("template_package_broker_list_pending_maintenance", {})
    calls = [listed]
    operation_id = (on_disk or {}).get("operationId")
    if not operation_id and os.path.exists(receipt):
        with open(receipt, encoding="utf-8") as file:
            operation_id = json.load(file)["operationId"]
    if operation_id:
        calls += [("template_package_broker_retry_maintenance",
                   {"operationId": operation_id, "templateId": "t1", "templateInstanceId": "tinst_1",
                    "expectedIdentityRevision": 7}), listed]
    status, answers = run_script(invoke, env, calls)
    if status != 0 or len(answers) != len(calls):
        failures.append(f"{point}: the restart ended with {status}: {answers}")
        return
    ok, listing = answers[0]
    phases = [(entry["phase"], entry["recoverable"], entry["running"]) for entry in listing["operations"]] if ok else listing
    if phases != ([(phase, True, False)] if phase else []):
        failures.append(f"{point}: listed {listing}")
    if operation_id:
        if answers[1] != (True, RECEIPT):
            failures.append(f"{point}: retry answered {answers[1]}")
        if answers[2] != (True, {"identityRevision": 7, "operations": []}):
            failures.append(f"{point}: listed after the retry {answers[2]}")
        if left_of(root) != "gone" or os.path.exists(marker):
            failures.append(f"{point}: after the retry the template is {left_of(root)}")
    elif left_of(root) != "whole":
        failures.append(f"{point}: nothing to retry but the template is {left_of(root)}")


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for point, expected in POINTS.items():
            check_point(invoke, standin, work, point, expected, failures)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
