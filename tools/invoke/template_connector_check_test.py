#!/usr/bin/env python3
"""template_package_broker_check_connectors and the live connector preview of
template_package_broker_preview_dependency through one `invoke --wait-ready
--script` process against the stand-in: what the Gateway core is sent, the
answers it may give, and a connector dependency listed after the stand-in
verified its package."""

import hashlib
import io
import json
import os
import subprocess
import sys
import tempfile
import zipfile

from invoke_calls import plain_env, report

IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
CONFIG = b'{"schema_version":1,"config":{}}'
DEP = "dependencies/dep_connector_cal"
UNAVAILABLE = "template.package.connector_verifier_unavailable"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data if isinstance(data, bytes) else data.encode())


def connector_package():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("connector.json", '{"name":"cal"}')
    return buffer.getvalue()


def seed(root):
    package = connector_package()
    write(f"{root}/t1/template-instance.json", json.dumps({"template_instance_id": "tinst_1"}))
    write(f"{root}/t1/{DEP}/package.orvex-connector", package)
    write(f"{root}/t1/{DEP}/config.snapshot.json", CONFIG)
    entry = {"id": "dep_connector_cal", "kind": "connector", "display_name": "Calendar",
             "package_digest": "sha256:" + hashlib.sha256(package).hexdigest(),
             "config_snapshot_path": f"{DEP}/config.snapshot.json",
             "config_snapshot_digest": "sha256:" + hashlib.sha256(CONFIG).hexdigest()}
    write(f"{root}/t1/template-dependencies.json", json.dumps({"schema_version": 1, "dependencies": [entry]}))
    return len(package)


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
        package_size = seed(root)
        record = os.path.join(work, "record")
        replies = os.path.join(work, "replies.json")
        with open(replies, "w", encoding="utf-8") as file:
            json.dump({"controls": {"template.connector.check": [
                {"ok": {"accepted": True}}, {"ok": {"accepted": False}}, {"ok": {"accepted": "true"}},
                {"ok": {}}]}}, file)
        env = plain_env(home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": record, "STANDIN_REPLIES": replies})

        def check(template_id="t1", instance="tinst_1"):
            return ("template_package_broker_check_connectors",
                    {"templateId": template_id, "templateInstanceId": instance})

        def preview(**args):
            return ("template_package_broker_preview_dependency",
                    dict({"templateId": "t1", "dependencyId": "dep_connector_cal"}, **args))

        rows = [
            (check(), (True, None)),
            (check(instance="tinst_other"), (False, "template.package.install_conflict")),
            (check(template_id="../t1"), (False, "template.package.install_conflict")),
            (check(), (False, UNAVAILABLE)),
            (check(), (False, UNAVAILABLE)),
            (check(), (False, UNAVAILABLE)),
            (preview(), "listing"),
            (preview(path=f"{DEP}/package.orvex-connector", entry="connector.json"), "entry"),
            (preview(path=f"{DEP}/package.orvex-connector"), (False, "template.preview.binary")),
            (preview(packageDigest="sha256:" + "0" * 64), (False, "template.preview.changed")),
            (preview(dependencyId="dep/x"), (False, "template.package.path_invalid")),
        ]
        script = os.path.join(work, "script.json")
        with open(script, "w", encoding="utf-8") as file:
            json.dump([{"name": "set_config_snapshot", "args": IDENTITY}]
                      + [{"name": name, "args": args} for (name, args), _ in rows], file)
        run = subprocess.run([invoke, "--wait-ready", "--script", script], env=env, capture_output=True, timeout=120)
        answers = [(line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1]))
                   for line in run.stdout.decode().splitlines()]
        if len(answers) != len(rows) + 1:
            failures.append(f"{len(answers)} answers for {len(rows) + 1} calls: {run.stderr.decode()[-2000:]}")
        rows_files = [{"path": f"{DEP}/config.snapshot.json", "entry": None, "size": len(CONFIG)},
                      {"path": f"{DEP}/package.orvex-connector", "entry": None, "size": package_size},
                      {"path": f"{DEP}/package.orvex-connector", "entry": "connector.json", "size": 14}]
        for ((name, args), expected), got in zip(rows, answers[1:]):
            if expected == "listing":
                ok = got[0] and got[1]["files"] == rows_files and got[1]["text"] is None \
                    and list(got[1]) == ["packageDigest", "files", "text", "nextOffset", "totalBytes"]
            elif expected == "entry":
                ok = got[0] and got[1]["text"] == '{"name":"cal"}' and got[1]["nextOffset"] == 14
            else:
                ok = got == expected
            if not ok:
                failures.append(f"{name} {args}: got {got}, expected {expected}")

        with open(record, encoding="utf-8") as file:
            frames = [json.loads(line) for line in file]
        checks = [frame["params"] for frame in frames if frame.get("name") == "template.connector.check"]
        if len(checks) != 4 or any(set(p) != {"operationId", "templateId", "templateInstanceId"} for p in checks):
            failures.append(f"check requests {checks}")
        names = [frame.get("name") or frame.get("payload", {}).get("name") for frame in frames]
        verifies = [frame for frame in frames if frame.get("payload", {}).get("name") == "connector.package.verify"]
        # One verification: the later previews find the verified snapshot in the cache.
        if len(verifies) != 1 or not verifies[0]["commandId"].startswith("cmd_template_connector_verify_"):
            failures.append(f"verify frames {verifies}")
        elif names.index("package.source_ref") > names.index("connector.package.verify"):
            failures.append(f"frame order {names}")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
