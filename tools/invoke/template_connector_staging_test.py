#!/usr/bin/env python3
"""template_package_broker_stage_connector_dependency through one `invoke
--wait-ready --script` process against the stand-in: the staged answer, the
verification and acceptance the Gateway core is asked for, the commit with
the nested consent for a package it asks consent for, and the package handed on under a
source reference naming the private copy in "connector-preview", which no
copy of an ended run is left in; refused ids and entries send nothing."""

import hashlib
import io
import json
import os
import sys
import tempfile
import zipfile

from invoke_calls import plain_env, report, run_script

IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
CONFIG = b'{"schema_version":1,"config":{}}'
DEP = "dependencies/dep_connector_cal"
KEYS = ["sourceFileRef", "fileName", "byteSize", "preparationId"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data if isinstance(data, bytes) else data.encode())


def seed(root):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("connector.json", '{"name":"cal"}')
    package = buffer.getvalue()
    write(f"{root}/t1/template-instance.json", json.dumps({"template_instance_id": "tinst_1"}))
    write(f"{root}/t1/{DEP}/package.orvex-connector", package)
    write(f"{root}/t1/{DEP}/config.snapshot.json", CONFIG)
    entries = [{"id": "dep_connector_cal", "kind": "connector", "display_name": "Calendar",
                "package_digest": "sha256:" + hashlib.sha256(package).hexdigest(),
                "config_snapshot_path": f"{DEP}/config.snapshot.json",
                "config_snapshot_digest": "sha256:" + hashlib.sha256(CONFIG).hexdigest()},
               {"id": "dep_connector_bare", "kind": "connector", "display_name": "Bare"}]
    write(f"{root}/t1/template-dependencies.json", json.dumps({"schema_version": 1, "dependencies": entries}))
    return package


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
        package = seed(root)
        # A copy an ended run left behind: the setup step empties the work area.
        copies = os.path.join(home, ".orvex-enterprise/template-package-broker/connector-preview")
        leftover = os.path.join(copies, "connector-configuration_" + "0" * 32)
        write(os.path.join(leftover, DEP, "package.orvex-connector"), package)
        record = os.path.join(work, "record")
        replies = os.path.join(work, "replies.json")
        with open(replies, "w", encoding="utf-8") as file:
            # The core has not accepted the package and asks for consent to run its code.
            json.dump({"controls": {"template.connector.acceptance.preview": [{"ok": {
                "ok": True, "packageDigest": hashlib.sha256(package).hexdigest(), "acceptancePlanId": "plan_acceptance_7",
                "requiredConsent": {"acceptUnverifiedPublisher": False, "acceptExecutableCode": True, "acceptInsecureHttp": False},
                "displayName": "Calendar", "accepted": False}}]}}, file)
        env = plain_env(home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": record, "STANDIN_REPLIES": replies})

        def stage(dependency_id, template_id="t1"):
            return ("template_package_broker_stage_connector_dependency",
                    {"templateId": template_id, "dependencyId": dependency_id})

        rows = [
            (stage("dep_connector_cal"), "staged"),
            (stage("dep/connector"), (False, "template.package.path_invalid")),
            (stage("x" * 129), (False, "template.package.path_invalid")),
            (stage("dep_connector_bare"), (False, "template.package.manifest_invalid")),
            (stage("dep_connector_gone"), (False, "template.package.manifest_invalid")),
        ]
        answers, errors = run_script(invoke, env, [("set_config_snapshot", IDENTITY)] + [call for call, _ in rows],
                                     os.path.join(work, "script.json"))
        if len(answers) != len(rows) + 1:
            failures.append(f"{len(answers)} answers for {len(rows) + 1} calls: {errors[-2000:]}")
            return report(failures)
        staged = None
        for ((name, args), expected), got in zip(rows, answers[1:]):
            if expected == "staged":
                ok = got[0] and list(got[1]) == KEYS and got[1]["fileName"] == "package.orvex-connector" \
                    and got[1]["byteSize"] == len(package) and got[1]["preparationId"].startswith("connector-config_")
                staged = got[1] if ok else None
            else:
                ok = got == expected
            if not ok:
                failures.append(f"{name} {args}: got {got}, expected {expected}")
        if staged is None:
            return report(failures)

        with open(record, encoding="utf-8") as file:
            frames = [{**frame, **frame.get("payload", {})} for frame in (json.loads(line) for line in file)]
        names = [frame.get("name") for frame in frames]
        sources = [frame for frame in frames if frame.get("name") == "package.source_ref"]
        handed = [frame for frame in sources if frame.get("ref") == staged["sourceFileRef"]]
        if os.path.exists(leftover):
            failures.append("the copy of an ended run is still in the work area")
        if len(handed) != 1:
            failures.append(f"source references {sources}")
        else:
            path = handed[0]["path"]
            parent = os.path.relpath(path, copies).split(os.sep)
            if not parent[0].startswith("connector-configuration_") or "/".join(parent[1:]) != f"{DEP}/package.orvex-connector":
                failures.append(f"the reference names {path}")
            elif not os.path.isfile(path):
                failures.append("the private copy is gone while its reference lives")
        commits = [frame.get("params", {}) for frame in frames if frame.get("name") == "template.connector.acceptance.commit"]
        consent = {"acceptExecutableCode": True, "acceptInsecureHttp": False, "acceptUnverifiedPublisher": False}
        if len(commits) != 1 or commits[0].get("acceptancePlanId") != "plan_acceptance_7" or commits[0].get("consent") != consent:
            failures.append(f"acceptance commits {commits}")
        def first(name):
            return names.index(name) if name in names else None
        steps = [first("connector.package.verify"), first("template.connector.acceptance.preview"),
                 first("template.connector.acceptance.commit"), frames.index(handed[0]) if len(handed) == 1 else None]
        if None in steps or steps != sorted(steps):
            failures.append(f"frame order {names}")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
