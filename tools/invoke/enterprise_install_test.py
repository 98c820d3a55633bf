#!/usr/bin/env python3
"""The enterprise template install headless, against tools/fake-services and
the stand-in Gateway, one row per edge case: a first and a replacing install,
metadata for another user or company, a maintenance marker or a dangling link
in its place, a recheck that finds another version, and a company switch
while the fake holds the download. Per row: the answer, what the fake was
asked, the "template.maintenance.check" the stand-in recorded, the stages the
install trace logged, and no staging directory left behind."""

import base64
import glob
import hashlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from invoke_calls import plain_env, report, run_script  # noqa: E402
from service_transport_test import Fake  # noqa: E402

COMMAND = "nemora_talvo_template_package_install_v2"
TOKEN = "tok-install-1"
IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}
SWITCHED = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c2",
                       "cloudIdentityRevision": 8}}
IDENTITY_CHANGED = "template.package.identity_changed"
RECOVERY = "template.package.maintenance_recovery_required"
CONFIG = '{"schema_version":1,"config":{}}'
STAGES = ["native.validate_request", "native.download_admission", "native.download_zip", "native.preflight_archive",
          "native.maintenance_begin", "native.verify_and_install", "native.maintenance_finish", "native.receipt_ready"]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def connector_package():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("connector.json", '{"name":"cal"}')
    return buffer.getvalue()


def build_package(builder, work, name, markdown, connector=None):
    """(zip bytes, sha256, package digest, manifest digest) of a template,
    with no dependencies or with one connector package."""
    source = os.path.join(work, "sources", name)
    write(os.path.join(source, "TEMPLATE.md"), markdown)
    entries = []
    if connector:
        dep = "dependencies/dep_connector_cal"
        with open(os.path.join(work, "connector.bin"), "wb") as file:
            file.write(connector)
        os.makedirs(os.path.join(source, dep))
        with open(os.path.join(source, dep, "package.orvex-connector"), "wb") as file:
            file.write(connector)
        write(os.path.join(source, dep, "config.snapshot.json"), CONFIG)
        entries.append({"id": "dep_connector_cal", "kind": "connector", "display_name": "Calendar",
                        "package_digest": "sha256:" + hashlib.sha256(connector).hexdigest(),
                        "config_snapshot_path": f"{dep}/config.snapshot.json",
                        "config_snapshot_digest": "sha256:" + hashlib.sha256(CONFIG.encode()).hexdigest()})
    write(os.path.join(source, "template-dependencies.json"), json.dumps({"dependencies": entries, "schema_version": 1}))
    archive = os.path.join(work, f"{name}.zip")
    run = subprocess.run([builder, source, archive, os.path.join(work, "build-" + name)], capture_output=True, check=True)
    digests = json.loads(run.stdout)
    with open(archive, "rb") as file:
        data = file.read()
    return data, hashlib.sha256(data).hexdigest(), digests["packageDigest"], digests["dependencyManifestDigest"]


class Rows:
    def __init__(self, fake, packages):
        self.fake, self.packages = fake, packages
        self.routes = []

    def serve(self, segment, package, hold=None):
        answer = {"body": {"base64": base64.b64encode(package[0]).decode()}}
        if hold:
            answer["hold"] = hold
        self.routes.append({"method": "GET", "path": f"/api/talvo/templates/{segment}/package", "answers": [answer]})

    def recheck(self, enterprise_id, package, **changes):
        answer = {"template_id": enterprise_id, "version_id": "ver-1", "company_id": "c1", "content_hash": "hash-1",
                  "source_state": "published",
                  "package_blob": {"sha256": package[1], "package_digest": package[2],
                                   "dependency_manifest_digest": package[3]}}
        answer.update(changes)
        self.routes.append({"method": "POST", "path": f"/api/talvo/templates/{enterprise_id}/download",
                            "answers": [{"body": {"json": {"data": answer}}}]})

    def install(self, target, segment, package, enterprise_id, **extra):
        metadata = {"authorUserId": "u1", "enterpriseTemplateId": enterprise_id, "enterpriseVersionId": "ver-1",
                    "enterpriseCompanyId": "c1", "enterpriseContentHash": "hash-1"}
        metadata.update(extra.pop("metadata", {}))
        args = {"nemoraAuthBase": self.fake.ready["service"], "token": TOKEN,
                "path": f"/api/talvo/templates/{segment}/package", "targetTemplateId": target,
                "expectedSha256": package[1], "expectedPackageDigest": package[2],
                "expectedDependencyManifestDigest": package[3], "localMetadata": metadata,
                "executionId": f"exec-{segment}"}
        args.update(extra)
        return (COMMAND, args)


def trace_runs(home):
    """The install traces' entries, one list of (outcome, stage, errorCode)
    per install, oldest first."""
    runs = []
    for path in sorted(glob.glob(os.path.join(home, ".orvex-enterprise/logs/*"))):
        with open(path, encoding="utf-8") as file:
            for line in file:
                entry = json.loads(line)
                if entry.get("event") != "template.package.install.stage":
                    continue
                stage = entry["data"]["stage"]
                if not stage.startswith("native."):
                    continue
                if stage == STAGES[0] and entry["outcome"] == "started":
                    runs.append([])
                runs[-1].append((entry["outcome"], stage, entry["data"].get("errorCode")))
    return runs


def expected_trace(last_stage, outcome, code=None):
    started = [("started", stage, None) for stage in STAGES[:STAGES.index(last_stage) + 1]]
    return started + [(outcome, last_stage, code)]


def checks_recorded(record):
    if not os.path.exists(record):
        return []
    frames = []
    with open(record, encoding="utf-8") as file:
        for line in file:
            frame = json.loads(line)
            if frame.get("type") == "control" and frame.get("name") == "template.maintenance.check":
                frames.append(frame["params"])
    return frames


def staging_left(cache):
    remote = os.path.join(cache, "io.orvex.enterprise", "template-package-broker", "remote")
    return os.listdir(remote) if os.path.isdir(remote) else []


def requested(fake, segment):
    return sum(1 for record in fake.records() if record["target"] == f"/api/talvo/templates/{segment}/package")


def scripted_rows(invoke, env, fake, packages, root, home, work, failures):
    first, second, consent = packages
    rows = Rows(fake, packages)
    for segment, package in (("first", first), ("replace", second), ("changed", first), ("user", first),
                             ("company", first), ("marked", first), ("dangling", first), ("consent", consent)):
        rows.serve(segment, package)
    rows.recheck("e-first", first)
    rows.recheck("e-replace", second)
    rows.recheck("e-changed", first, version_id="ver-9")
    fake.routes(rows.routes)
    write(os.path.join(root, ".marked.maintenance.json"), "{}")
    os.symlink(os.path.join(work, "nowhere"), os.path.join(root, ".dangling.maintenance.json"))
    existing = os.path.join(root, "weekly", "TEMPLATE.md")

    calls = [
        ("set_config_snapshot", IDENTITY),
        rows.install("weekly", "first", first, "e-first"),
        rows.install("weekly", "replace", second, "e-replace", existingFilePath=existing),
        rows.install("other", "user", first, "e-first", metadata={"authorUserId": "u2"}),
        rows.install("other", "company", first, "e-first", metadata={"enterpriseCompanyId": "c2"}),
        rows.install("marked", "marked", first, "e-first"),
        rows.install("dangling", "dangling", first, "e-first"),
        rows.install("weekly", "changed", first, "e-changed", existingFilePath=existing),
        rows.install("consent", "consent", consent, "e-first"),
    ]
    answers, stderr = run_script(invoke, env, calls, os.path.join(work, "script.json"), timeout=240)
    if len(answers) != len(calls):
        failures.append(f"{len(answers)} answers for {len(calls)} calls: {stderr[-2000:]}")
        return
    if answers[0] != (True, None):
        failures.append(f"identity commit: {answers[0]}")

    ok, installed = answers[1]
    if not ok or list(installed) != ["templateId", "templateInstanceId", "filePath", "templateMarkdown",
                                     "dependencyManifest"] or installed["templateMarkdown"] != "# Weekly v1\n" \
            or installed["filePath"] != existing:
        failures.append(f"first install: {answers[1]}")
        return
    instance = installed["templateInstanceId"]
    ok, replaced = answers[2]
    if not ok or replaced["templateInstanceId"] != instance or replaced["templateMarkdown"] != "# Weekly v2\n":
        failures.append(f"replacing install: {answers[2]}")
    for index, name, error in ((3, "another user", IDENTITY_CHANGED), (4, "another company", IDENTITY_CHANGED),
                               (5, "a marker file", RECOVERY), (6, "a dangling marker link", RECOVERY),
                               (7, "a changed version", "template.package.authorization_changed"),
                               (8, "consent missing", "template.package.connector_confirmation_required")):
        if answers[index] != (False, error):
            failures.append(f"{name}: got {answers[index]}, expected {error}")
    with open(existing, encoding="utf-8") as file:
        if file.read() != "# Weekly v2\n":
            failures.append("the refused recheck changed the local copy")
    for template_id in ("weekly", "consent"):
        if os.path.exists(os.path.join(root, f".{template_id}.maintenance.json")):
            failures.append(f"maintenance left open on {template_id}")
    if os.path.exists(os.path.join(root, "consent")):
        failures.append("the template that needs consent was installed")
    for segment, times in (("first", 1), ("replace", 1), ("changed", 1), ("user", 0), ("company", 0), ("marked", 0),
                           ("dangling", 0), ("consent", 1)):
        if requested(fake, segment) != times:
            failures.append(f"the package {segment} was asked for {requested(fake, segment)} times, not {times}")

    checks = checks_recorded(env["STANDIN_RECORD"])
    if len(checks) != 4:
        failures.append(f"{len(checks)} maintenance checks recorded: {checks}")
    else:
        fresh, stored, changed, _ = checks
        if not (fresh["templateInstanceId"].startswith("tinst_") and len(fresh["templateInstanceId"]) == 38
                and fresh["operation"] == "install" and fresh["templateId"] == "weekly"
                and fresh["operationId"].startswith("check_") and len(fresh) == 4):
            failures.append(f"the first install's check: {fresh}")
        if stored["templateInstanceId"] != instance or changed["templateInstanceId"] != instance:
            failures.append(f"the replacing checks: {stored} {changed}, stored {instance}")

    done = expected_trace("native.receipt_ready", "succeeded")
    wanted = [done, done, expected_trace("native.download_admission", "failed", IDENTITY_CHANGED),
              expected_trace("native.download_admission", "failed", IDENTITY_CHANGED),
              expected_trace("native.download_admission", "failed", RECOVERY),
              expected_trace("native.download_admission", "failed", RECOVERY),
              expected_trace("native.verify_and_install", "failed", "template.package.authorization_changed"),
              expected_trace("native.preflight_archive", "failed", "template.package.connector_confirmation_required")]
    runs = trace_runs(home)
    if runs != wanted:
        failures.append(f"traces: {runs}")


def bad_input_rows(invoke, env, fake, package, home, work, failures):
    """Refused before anything is downloaded: by the dispatcher (its
    message naming the argument), by the recheck record, or by the id
    rule; a CJK id passes the rule."""
    rows = Rows(fake, None)
    rows.serve("bad", package)
    fake.routes(rows.routes)
    refused = "invalid args `{}` for command `" + COMMAND + "`"
    sys.setrecursionlimit(40_000)  # the JSON writer recurses once per level
    deep = [[]]
    for _ in range(10_000):
        deep = [deep]

    def bad(target="weekly", **extra):
        return rows.install(target, "bad", package, "e-bad", **extra)

    cases = [
        (bad(localMetadata=[1]), (False, "template.package.revalidation_invalid")),
        (bad(localMetadata="text"), (False, "template.package.revalidation_invalid")),
        # The whole call is refused before any argument is read.
        (bad(localMetadata=deep), lambda got: not got[0] and got[1].endswith("nesting deeper than 128 levels")),
        (bad(expectedDependencies=[["only-one"]]), refused.format("expectedDependencies")),
        (bad(expectedDependencies=[["a", "b", "c"]]), refused.format("expectedDependencies")),
        (bad(expectedModifiedAt=-1), refused.format("expectedModifiedAt")),
        (bad(expectedModifiedAt=1.5), refused.format("expectedModifiedAt")),
        (bad("con"), (False, "template.package.path_invalid")),
        (bad("LPT9"), (False, "template.package.path_invalid")),
        (bad("../x"), (False, "template.package.path_invalid")),
        (bad("a" * 256), (False, "template.package.path_invalid")),
        (bad("周报", metadata={"authorUserId": "u9"}), (False, IDENTITY_CHANGED)),
    ]
    before = len(fake.records())
    answers, stderr = run_script(invoke, env, [("set_config_snapshot", IDENTITY)] + [call for call, _ in cases],
                                 os.path.join(work, "bad-script.json"), timeout=240)
    if len(answers) != len(cases) + 1:
        failures.append(f"bad input: {len(answers)} answers for {len(cases) + 1} calls: {stderr[-2000:]}")
        return
    for ((_, args), expected), got in zip(cases, answers[1:]):
        if callable(expected):
            ok = expected(got)
        elif isinstance(expected, tuple):
            ok = got == expected
        else:
            ok = not got[0] and got[1].startswith(expected)
        if not ok:
            failures.append(f"bad input {json.dumps(args)[:160]}: got {str(got)[:300]}, expected {expected}")
    if len(fake.records()) != before:
        failures.append("bad input reached the fake")


def company_switch_row(invoke, env, fake, package, root, home, failures):
    """The install waits on the held download while the company switches;
    it fails after the download, before the preflight."""
    rows = Rows(fake, None)
    rows.serve("held", package, hold="held-package")
    fake.routes(rows.routes)
    before = len(trace_runs(home))
    with open(os.path.join(home, "..", "switch-stderr"), "wb") as stderr:
        session = subprocess.Popen([invoke, "--wait-ready", "--calls"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=stderr, env=env)

        def send(name, args):
            session.stdin.write(f"{name} {json.dumps(args)}\n".encode())
            session.stdin.flush()

        def read():
            status, reply = session.stdout.readline().decode().split(" ", 1)
            return status == "0", json.loads(reply)

        send("set_config_snapshot", IDENTITY)
        if read() != (True, None):
            failures.append("switch row: the identity was not committed")
        name, args = rows.install("held", "held", package, "e-first")
        send("&" + name, args)
        deadline = time.monotonic() + 60
        while requested(fake, "held") == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        send("set_config_snapshot", SWITCHED)
        switched = read()
        fake.control("/release", {"name": "held-package"})
        answer = read()
        session.stdin.close()
        session.wait(timeout=60)
    if switched != (True, None) or answer != (False, IDENTITY_CHANGED):
        failures.append(f"switch row: switch {switched}, install {answer}")
    runs = trace_runs(home)[before:]
    if runs != [expected_trace("native.download_zip", "failed", IDENTITY_CHANGED)]:
        failures.append(f"switch row traces: {runs}")
    if os.path.exists(os.path.join(root, "held")):
        failures.append("switch row: the template was installed")


def main():
    invoke, standin, fake_script, builder = sys.argv[1:5]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        fake = Fake(fake_script, work)
        try:
            first = build_package(builder, work, "v1", "# Weekly v1\n")
            second = build_package(builder, work, "v2", "# Weekly v2\n")
            connector = connector_package()
            consent = build_package(builder, work, "v3", "# Needs consent\n", connector)
            replies = os.path.join(work, "replies.json")
            with open(replies, "w", encoding="utf-8") as file:
                # The core asks for consent to run the connector's code.
                json.dump({"controls": {"template.connector.acceptance.preview": [{"ok": {
                    "ok": True, "packageDigest": hashlib.sha256(connector).hexdigest(),
                    "acceptancePlanId": "plan_acceptance_1",
                    "requiredConsent": {"acceptUnverifiedPublisher": False, "acceptExecutableCode": True,
                                        "acceptInsecureHttp": False},
                    "displayName": "Calendar", "accepted": False}}]}}, file)
            home = os.path.join(work, "home")
            cache = os.path.join(work, "cache")
            root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
            os.makedirs(root)
            env = plain_env(home)
            del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
            env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": os.path.join(work, "standin-record"),
                        "XDG_CACHE_HOME": cache, "STANDIN_REPLIES": replies})
            scripted_rows(invoke, env, fake, (first, second, consent), root, home, work, failures)
            company_switch_row(invoke, env, fake, first, root, home, failures)
            bad_input_rows(invoke, env, fake, first, home, work, failures)
            if staging_left(cache):
                failures.append(f"staging left behind: {staging_left(cache)}")
        finally:
            fake.stop()
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
