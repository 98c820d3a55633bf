#!/usr/bin/env python3
"""template_package_broker_check_connectors and the live connector preview of
template_package_broker_preview_dependency through one `invoke --wait-ready
--script` process against the stand-in: what the Gateway core is sent, the
answers it may give, and a connector dependency listed after the stand-in
verified its package. A second run with --events: the updates the stand-in
sends later give one page event with the two keys, for the template's
current instance only."""

import hashlib
import io
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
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


def check_updates(invoke, env, work, failures):
    """The check is answered, then the stand-in sends updates on cue while a
    second, held check keeps the run open; only the update naming t1 with
    its current instance reaches the page."""
    cue = os.path.join(work, "cue")
    os.mkfifo(cue)
    replies = os.path.join(work, "update-replies.json")
    with open(replies, "w", encoding="utf-8") as file:
        json.dump({"controls": {"template.connector.check": [
            {"ok": {"accepted": True}}, {"hold": {"ok": {"accepted": True}}}]}}, file)
    env = dict(env, STANDIN_REPLIES=replies, STANDIN_CONTROL=cue, STANDIN_RECORD=os.path.join(work, "update-record"))
    check = {"templateId": "t1", "templateInstanceId": "tinst_1"}
    script = [{"name": "set_config_snapshot", "args": IDENTITY},
              {"name": "template_package_broker_check_connectors", "args": check},
              {"name": "&template_package_broker_check_connectors", "args": check}]
    run = subprocess.Popen([invoke, "--wait-ready", "--events", "--script", "-"], env=env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    run.stdin.write(json.dumps(script).encode())
    run.stdin.close()
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.decode()) for line in run.stdout] + [lines.put(None)],
                     daemon=True).start()
    seen = []

    def until(done, limit=60):
        while not done():
            line = lines.get(timeout=limit)
            if line is None:
                return False
            seen.append(line.rstrip("\n"))
        return True

    answers = lambda: [line for line in seen if not line.startswith("E ")]
    events = lambda: [json.loads(line[2:]) for line in seen if line.startswith("E ")
                      and json.loads(line[2:])["event"] == "template-connector-check-updated"]
    try:
        if not until(lambda: len(answers()) >= 2) or answers()[1] != "0 null":
            failures.append(f"the check before the updates: {seen}")
            return
        updates = [{"templateId": "t1", "templateInstanceId": "tinst_0"}, {"templateId": "../x", "templateInstanceId": "tinst_1"},
                   {"templateId": 5, "templateInstanceId": "tinst_1"}, {"templateId": "", "templateInstanceId": "tinst_1"},
                   {"templateId": "t" * 10_000_000, "templateInstanceId": "tinst_1"},
                   {"templateId": "t1", "templateInstanceId": "tinst_1", "status": "ok"}]
        with open(cue, "w", encoding="utf-8") as channel:
            for data in updates:
                channel.write("emit " + json.dumps({"type": "control", "name": "template.connector.check.updated",
                                                    "data": data}) + "\n")
        if not until(lambda: events()):
            failures.append("no template-connector-check-updated event")
            return
        with open(cue, "w", encoding="utf-8") as channel:
            channel.write("release template.connector.check\n")
        until(lambda: False)
        run.wait(timeout=60)
        got = events()
        if len(got) != 1 or json.dumps(got[0]["payload"]) != json.dumps(check):
            failures.append(f"update events {got}")
        if answers()[2:] != ["0 null"]:
            failures.append(f"the held check: {answers()}")
    except queue.Empty:
        failures.append(f"the run stopped answering: {seen[-5:]}")
    finally:
        if run.poll() is None:
            run.kill()
        run.wait()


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
        check_updates(invoke, env, work, failures)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
