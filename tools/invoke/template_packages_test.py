#!/usr/bin/env python3
"""The version 2 package commands through one `invoke --wait-ready --script`
process against the stand-in, which answers the template control requests
and the connector verification: a template with a skill and a connector is
prepared for publishing, its local dependencies are checked before the
(absent) export dialog, and each guard and each refusal of the Gateway core
reaches the page with its code."""

import glob
import hashlib
import json
import os
import subprocess
import sys
import tempfile

from invoke_calls import plain_env, report

IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
SNAPSHOT = '{"schema_version":1,"config":{}}'
CONNECTOR_BYTES = b"connector package bytes"


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data if isinstance(data, bytes) else data.encode())


def seed_template(root, template_id, connector_digest=None):
    """A template with one skill and one connector dependency."""
    base = os.path.join(root, template_id)
    write(f"{base}/TEMPLATE.md", "# Weekly\n")
    write(f"{base}/dependencies/dep_skill_notes/SKILL.md", "# Notes\n")
    write(f"{base}/dependencies/dep_skill_notes/assets/a.txt", "a\n")
    write(f"{base}/dependencies/dep_connector_cal/package.orvex-connector", CONNECTOR_BYTES)
    write(f"{base}/dependencies/dep_connector_cal/config.snapshot.json", SNAPSHOT)
    manifest = {"schema_version": 1, "dependencies": [
        {"id": "dep_skill_notes", "kind": "skill", "display_name": "Notes"},
        {"id": "dep_connector_cal", "kind": "connector", "display_name": "Calendar",
         "package_digest": connector_digest or digest(CONNECTOR_BYTES),
         "config_snapshot_path": "dependencies/dep_connector_cal/config.snapshot.json",
         "config_snapshot_digest": digest(SNAPSHOT.encode())}]}
    write(f"{base}/template-dependencies.json", json.dumps(manifest))


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
        for template_id in ("weekly", "refused_skill", "refused_connector", "authoring", "maintained"):
            seed_template(root, template_id)
        write(f"{root}/plain/TEMPLATE.md", "# Plain\n")
        write(f"{root}/authoring/.template-authoring-transaction.json", "{}")
        write(f"{root}/.maintained.maintenance.json", "{}")
        record = os.path.join(work, "record")
        replies = os.path.join(work, "replies.json")
        other = "f" * 64
        with open(replies, "w", encoding="utf-8") as file:
            # One skill check and one connector verification per build or
            # export, in row order; refused_skill stops at its skill.
            valid = {"ok": {"valid": True, "diagnostic": None}}
            verified = lambda hex_digest: [{"result": {"ok": True, "data": {"ok": True, "packageDigest": hex_digest}}}]
            good = hashlib.sha256(CONNECTOR_BYTES).hexdigest()
            json.dump({"controls": {"template.skill.references.validate": [
                           valid, valid, {"ok": {"valid": False, "diagnostic": None}}, valid]},
                       "connector.package.verify": {"calls": [verified(good), verified(good), verified(other)]}}, file)
        env = plain_env(home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": record, "STANDIN_REPLIES": replies})

        publish = lambda template_id: ("template_package_broker_prepare_publish_v2", {"sourceTemplateId": template_id})
        rows = [
            publish("weekly"),
            ("template_package_broker_export_v2", {"sourceTemplateId": "weekly", "suggestedFileName": "Weekly"}),
            publish("refused_skill"),
            publish("refused_connector"),
            publish("plain"),
            publish("authoring"),
            publish("maintained"),
            ("template_package_broker_select_and_verify_v2_zip", {}),
            ("template_package_broker_copy_snapshot", {"managedPackageRef": "mpr_unknown", "snapshotId": "s1",
                                                       "templateId": "weekly"}),
        ]
        script = os.path.join(work, "script.json")
        with open(script, "w", encoding="utf-8") as file:
            json.dump([{"name": "set_config_snapshot", "args": IDENTITY}]
                      + [{"name": name, "args": args} for name, args in rows], file)
        run = subprocess.run([invoke, "--wait-ready", "--script", script], env=env, capture_output=True, timeout=120)
        answers = [(line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1])) for line in run.stdout.decode().splitlines()]
        expected = [
            None,
            (False, "template.package.dialog_unavailable"),
            (False, "template.skill.resources_invalid"),
            (False, "template.package.digest_mismatch"),
            (True, None),
            (False, "template.package.authoring_recovery_required"),
            (False, "template.package.maintenance_recovery_required"),
            (False, "template.package.dialog_unavailable"),
            (False, "template.package.ref_invalid"),
        ]
        if len(answers) != len(rows) + 1:
            failures.append(f"{len(answers)} answers for {len(rows) + 1} calls: {run.stderr.decode()[-2000:]}")
            return report(failures)
        if answers[0] != (True, None):
            failures.append(f"identity commit: {answers[0]}")
        for (name, args), want, got in zip(rows, expected, answers[1:]):
            if want is not None and got != want:
                failures.append(f"{name} {args}: got {got}, expected {want}")

        ok, upload = answers[1]
        keys = ["uploadRef", "fileName", "sizeBytes", "sha256", "packageDigest", "dependencyManifestDigest"]
        if not ok or list(upload) != keys or upload["fileName"] != "weekly.zip":
            failures.append(f"weekly's upload: {upload}")
        else:
            area = os.path.join(home, ".orvex-enterprise/template-package-broker/publish")
            zips = glob.glob(f"{area}/*/template-package-v2.zip")
            if len(zips) != 1:
                failures.append(f"prepared packages {zips}")
            else:
                with open(zips[0], "rb") as file:
                    data = file.read()
                if len(data) != upload["sizeBytes"] or hashlib.sha256(data).hexdigest() != upload["sha256"]:
                    failures.append("the prepared package differs from its record")
                if os.listdir(os.path.dirname(zips[0])) != ["template-package-v2.zip"]:
                    failures.append(f"publish area kept {os.listdir(os.path.dirname(zips[0]))}")

        with open(record, encoding="utf-8") as file:
            sent = [json.loads(line) for line in file]
        # Control frames are flat; a command's name and params sit in its payload.
        frames = [{**frame, **frame.get("payload", {})} for frame in sent]
        refs = {frame.get("ref"): frame.get("path") for frame in frames if frame.get("name") == "package.source_ref"}
        verifies = [frame for frame in frames if frame.get("name") == "connector.package.verify"]
        connector_file = "dependencies/dep_connector_cal/package.orvex-connector"
        if len(verifies) != 3:
            failures.append(f"{len(verifies)} connector verifications")
        for frame in verifies:
            ref = frame.get("params", {}).get("sourceFileRef")
            if not frame.get("commandId", "").startswith("cmd_template_connector_verify_verify_") \
                    or not str(refs.get(ref, "")).endswith(connector_file):
                failures.append(f"verification {frame} without its reference {refs}")
        skills = [frame["params"] for frame in frames if frame.get("name") == "template.skill.references.validate"]
        if len(skills) != 4 or any(p.get("displayName") != "Notes" or p.get("files") != ["SKILL.md", "assets/a.txt"]
                                   or p.get("content") != "# Notes\n" for p in skills):
            failures.append(f"skill checks {skills}")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
