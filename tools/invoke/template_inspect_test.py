#!/usr/bin/env python3
"""template_package_broker_inspect_local_copy through one `invoke --wait-ready
--script` process against the stand-in (which commits the identity), for the
signed-in identity's
templates: an authored copy with and without "allowAuthored", an installed
copy of that identity and one of another author, a missing copy and a bad id.
Nothing on disk changes."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile

from invoke_calls import plain_env, report, tree_snapshot

IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
DEPENDENCIES = '{"dependencies":[],"schema_version":1}'


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def entry(path, text):
    data = text.encode()
    return {"path": path, "size": len(data), "sha256": "sha256:" + hashlib.sha256(data).hexdigest()}


def seed_installed(root, template_id, author):
    files = {"TEMPLATE.md": "# Installed\n", "template-dependencies.json": DEPENDENCIES}
    listed = [entry(path, text) for path, text in sorted(files.items())]
    canonical = json.dumps({"format_version": 2, "dependency_layout_version": 1, "files": listed},
                           separators=(",", ":"), ensure_ascii=False)
    digest = "sha256:" + hashlib.sha256(canonical.encode()).hexdigest()
    for path, text in files.items():
        write(f"{root}/{template_id}/{path}", text)
    write(f"{root}/{template_id}/manifest.json", json.dumps(
        {"format_version": 2, "exported_at": 1, "template_dependencies_manifest": "template-dependencies.json",
         "dependency_layout_version": 1, "files": listed, "package_digest": digest}))
    write(f"{root}/{template_id}/template-instance.json", json.dumps({"template_instance_id": "tinst_i"}))
    write(f"{root}/{template_id}/template-local-metadata.json", json.dumps(
        {"metadata": {"authorUserId": author, "enterpriseCompanyId": "c1"}, "package_digest": digest, "schema_version": 1}))


def seed(root):
    write(f"{root}/weekly/TEMPLATE.md", "# Weekly\n")
    write(f"{root}/weekly/template-dependencies.json", DEPENDENCIES)
    write(f"{root}/weekly/template-instance.json", json.dumps({"template_instance_id": "tinst_w"}))
    seed_installed(root, "installed", "u1")
    seed_installed(root, "foreign", "u2")


def summary(answer):
    ok, value = answer
    if not ok or value is None:
        return answer
    return (ok, [value["state"], value["copyOrigin"], value["templateInstanceId"], value["packageUnmodified"],
                 value["metadata"], list(value)[:3]])


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
        seed(root)
        before = tree_snapshot(root)
        keys = ["state", "copyOrigin", "templateId"]
        own = {"authorUserId": "u1", "enterpriseCompanyId": "c1"}
        rows = [
            ({"templateId": "weekly", "allowAuthored": True}, (True, ["complete", "authored", "tinst_w", False, own, keys])),
            ({"templateId": "weekly"}, (False, "template.package.install_conflict")),
            ({"templateId": "installed"}, (True, ["complete", "installed", "tinst_i", True, own, keys])),
            ({"templateId": "foreign", "allowAuthored": True}, (False, "template.package.install_conflict")),
            ({"templateId": "missing", "allowAuthored": True}, (True, None)),
            ({"templateId": "a/b", "allowAuthored": True}, (False, "template.package.path_invalid")),
        ]
        env = plain_env(home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env["ORVEX_GATEWAY_STDIO_PATH"] = standin
        script = os.path.join(work, "script.json")
        with open(script, "w", encoding="utf-8") as file:
            json.dump([{"name": "set_config_snapshot", "args": IDENTITY}]
                      + [{"name": "template_package_broker_inspect_local_copy", "args": args} for args, _ in rows], file)
        run = subprocess.run([invoke, "--wait-ready", "--script", script], env=env, capture_output=True, timeout=120)
        answers = [(line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1])) for line in run.stdout.decode().splitlines()]
        if len(answers) != len(rows) + 1:
            failures.append(f"{len(answers)} answers for {len(rows) + 1} calls: {run.stderr.decode()[-2000:]}")
        elif answers[0] != (True, None):
            failures.append(f"identity commit: {answers[0]}")
        for (args, expected), got in zip(rows, answers[1:]):
            if summary(got) != expected:
                failures.append(f"{args}: got {summary(got)}, expected {expected}")
        if tree_snapshot(root) != before:
            failures.append("the templates changed on disk")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
