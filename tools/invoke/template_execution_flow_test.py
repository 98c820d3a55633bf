#!/usr/bin/env python3
"""Template-execution requests that wait: the stand-in holds every
"template.authoring.validate" reply of a local preparation until it is told
to release them, so each request is caught while it runs. One `invoke
--wait-ready --calls` process, its identity switched through the calls:
a duplicate and a cancel for another company change nothing, a matching
cancel answers "template.package.cancelled", an account switch and a
sign-out while the core is asked, a prepare keeps only its snapshot and a
second one under the same snapshot id is refused, and a request whose
stand-in exits is never answered to the stand-in that follows. A second
process with the deadline shortened through the test seam: the request is
cancelled there and answered once its wait ends."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

from invoke_calls import plain_env, report
from template_connector_staging_test import seed as seed_connector_template
from template_execution_test import request

VALIDATE = "template.authoring.validate"
PREVIEW = "template.connector.acceptance.preview"


def identity(revision, user="u1", phase="authenticated"):
    return {"config": {"cloudAuthPhase": phase, "cloudExternalUserId": user, "cloudCompanyId": "c1",
                       "cloudIdentityRevision": revision}}


def cancel(request_id, profile="u1", company="c1"):
    return {"type": "control", "name": "template.execution.cancel", "requestId": request_id, "profileId": profile,
            "companyId": company}


def rid(tag):
    return "texec_" + tag.encode().hex().ljust(32, "0")[:32]


class Run:
    """One invoke process against the stand-in, its cue FIFO and record."""

    def __init__(self, invoke, standin, work, name, extra_env=None):
        """Every authoring validation is held; the connector template's
        package needs the user's consent to run its code."""
        self.home = os.path.join(work, name)
        self.root = os.path.join(self.home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
        self.broker = os.path.join(self.home, ".orvex-enterprise/template-package-broker")
        for file_name, text in (("TEMPLATE.md", "# Weekly\n"),
                                ("template-dependencies.json", json.dumps({"schema_version": 1, "dependencies": []})),
                                ("template-instance.json", json.dumps({"template_instance_id": "tinst_w"}))):
            os.makedirs(os.path.join(self.root, "weekly"), exist_ok=True)
            with open(os.path.join(self.root, "weekly", file_name), "w", encoding="utf-8") as file:
                file.write(text)
        package = seed_connector_template(self.root)
        with open(os.path.join(self.root, "t1", "TEMPLATE.md"), "w", encoding="utf-8") as file:
            file.write("# Calendar\n")
        # Only the connector that has a package, so the copy inspects as complete.
        manifest_path = os.path.join(self.root, "t1", "template-dependencies.json")
        with open(manifest_path, encoding="utf-8") as file:
            manifest = json.load(file)
        manifest["dependencies"] = [entry for entry in manifest["dependencies"] if "package_digest" in entry]
        with open(manifest_path, "w", encoding="utf-8") as file:
            json.dump(manifest, file)
        consent = {"ok": {"ok": True, "packageDigest": hashlib.sha256(package).hexdigest(),
                          "acceptancePlanId": "plan_acceptance_7", "displayName": "Calendar", "accepted": False,
                          "requiredConsent": {"acceptUnverifiedPublisher": False, "acceptExecutableCode": True,
                                              "acceptInsecureHttp": False}}}
        self.record = os.path.join(work, name + ".record")
        self.cues = os.path.join(work, name + ".cues")
        os.mkfifo(self.cues)
        replies = os.path.join(work, name + ".replies.json")
        with open(replies, "w", encoding="utf-8") as file:
            json.dump({"controls": {VALIDATE: [{"hold": True}], PREVIEW: [consent]}}, file)
        env = plain_env(self.home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": self.record, "STANDIN_CONTROL": self.cues,
                    "STANDIN_REPLIES": replies, **(extra_env or {})})
        # Its log goes to a file: a pipe nobody reads would stall it.
        self.log = open(os.path.join(work, name + ".log"), "wb")
        self.calls = subprocess.Popen([invoke, "--wait-ready", "--calls"], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=self.log)
        self.fifo = None
        self.revision = 0

    def call(self, name, args):
        self.calls.stdin.write(f"{name} {json.dumps(args)}\n".encode())
        self.calls.stdin.flush()
        return self.calls.stdout.readline().decode()

    def sign_in(self, user="u1", phase="authenticated"):
        self.revision += 1
        return self.call("set_config_snapshot", identity(self.revision, user, phase)).startswith("0 ")

    def cue(self, line):
        if self.fifo is None:
            # Blocks until a stand-in has the FIFO open.
            self.fifo = open(self.cues, "w", encoding="utf-8")
        self.fifo.write(line + "\n")
        self.fifo.flush()

    def emit(self, frame):
        self.cue(f"emit {json.dumps(frame)}")

    def frames(self):
        if not os.path.exists(self.record):
            return []
        out = []
        with open(self.record, encoding="utf-8") as file:
            for line in file:
                try:
                    frame = json.loads(line)
                except ValueError:
                    continue
                # Commands name themselves inside their payload.
                out.append({**frame, **frame.get("payload", {})} if isinstance(frame.get("payload"), dict) else frame)
        return out

    def results(self, request_id):
        return [f for f in self.frames() if f.get("name") == "template.execution.result" and f.get("requestId") == request_id]

    def held(self):
        return sum(1 for f in self.frames() if f.get("name") == VALIDATE)

    def wait(self, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if what():
                return True
            time.sleep(0.02)
        return False

    def wait_held(self, count):
        return self.wait(lambda: self.held() >= count)

    def answer(self, request_id, count=1):
        """The request's count-th result frame, or None when none came."""
        self.wait(lambda: len(self.results(request_id)) >= count)
        got = self.results(request_id)
        return got[count - 1] if len(got) >= count else None

    def drop_fifo(self):
        if self.fifo:
            try:
                self.fifo.close()
            except BrokenPipeError:
                pass
        self.fifo = None

    def tree_digest(self, template_id):
        """The tree digest an "inspect" request answers for the template."""
        tag = rid("inspect" + template_id)
        self.emit(request(tag, "inspect", params={"templateId": template_id}))
        return (((self.answer(tag) or {}).get("data")) or {}).get("treeDigest")

    def close(self):
        self.drop_fifo()
        self.calls.stdin.close()
        self.calls.wait(timeout=60)
        self.log.close()


def code_of(frame):
    return None if frame is None else (frame.get("data") if frame.get("ok") else frame.get("error", {}).get("code"))


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []

    def expect(what, got, wanted):
        if got != wanted:
            failures.append(f"{what}: got {got!r}, expected {wanted!r}")

    with tempfile.TemporaryDirectory() as work:
        run = Run(invoke, standin, work, "flow")
        try:
            expect("sign-in", run.sign_in(), True)
            digest = run.tree_digest("weekly")
            if not isinstance(digest, str):
                failures.append(f"inspect answered {run.results(rid('inspectweekly'))}")
                return report(failures)
            verify = lambda tag: request(rid(tag), "verify", params={"templateId": "weekly", "expectedTreeDigest": digest})

            # A duplicate and a cancel for another company while the first runs.
            run.emit(verify("dup"))
            expect("the first request asks the core", run.wait_held(1), True)
            run.emit(verify("dup"))
            run.emit(cancel(rid("dup"), company="c2"))
            run.cue(f"release {VALIDATE}")
            expect("the first request", code_of(run.answer(rid("dup"))), {"verified": True})
            run.emit(request(rid("caps")))
            run.answer(rid("caps"))
            expect("results of the duplicated id", len(run.results(rid("dup"))), 1)
            expect("core requests of the duplicated id", run.held(), 1)
            # Answered, the same id is a new request.
            run.emit(verify("dup"))
            expect("the id admitted again", run.wait_held(2), True)
            run.cue(f"release {VALIDATE}")
            expect("the id's second request", code_of(run.answer(rid("dup"), 2)), {"verified": True})

            # A matching cancel ends the wait at once.
            run.emit(verify("cancelled"))
            run.wait_held(3)
            run.emit(cancel(rid("cancelled")))
            expect("a matching cancel", code_of(run.answer(rid("cancelled"))), "template.package.cancelled")
            run.cue(f"release {VALIDATE}")

            # The identity changes while the core is asked.
            for tag, user, phase, code, held in (
                    ("switched", "u2", "authenticated", "template.package.identity_changed", 4),
                    ("signedout", "", "signed-out", "template.package.prepare_failed", 5)):
                run.emit(verify(tag))
                run.wait_held(held)
                expect(f"identity set for {tag}", run.sign_in(user, phase), True)
                run.cue(f"release {VALIDATE}")
                expect(tag, code_of(run.answer(rid(tag))), code)
                expect("signed in again", run.sign_in(), True)

            # A prepare keeps its snapshot and nothing it staged on the way.
            prepare = lambda tag: request(rid(tag), "prepare", params={
                "templateId": "weekly", "expectedTreeDigest": digest, "snapshotId": "snap-1", "templateVersion": "1.0.0"})
            run.emit(prepare("prepared"))
            run.wait_held(6)
            run.cue(f"release {VALIDATE}")
            prepared = run.answer(rid("prepared"))
            reference = ((prepared or {}).get("data") or {}).get("managedPackageRef")
            if not (prepared or {}).get("ok") or not str(reference).startswith("mpr_"):
                failures.append(f"prepare answered {prepared}")
            snapshots = os.path.join(run.broker, "snapshots")
            expect("snapshots", sorted(os.listdir(snapshots)) if os.path.isdir(snapshots) else [], ["snap-1"])
            managed = os.path.join(run.broker, "managed")
            expect("package descriptors", sorted(os.listdir(managed)) if os.path.isdir(managed) else [],
                   [f"{reference}.json"])
            run.emit(prepare("again"))
            run.wait_held(7)
            run.cue(f"release {VALIDATE}")
            expect("a second prepare under the same snapshot id", code_of(run.answer(rid("again"))),
                   "template.package.prepare_failed")
            expect("package descriptors after it", sorted(os.listdir(managed)) if os.path.isdir(managed) else [],
                   [f"{reference}.json"])

            # The Gateway's own staging gives no consent: nothing is staged or handed on.
            tree = run.tree_digest("t1")
            run.emit(request(rid("connector"), "stage-connector", params={
                "templateId": "t1", "dependencyId": "dep_connector_cal", "expectedTreeDigest": tree}))
            expect("a connector needing consent", code_of(run.answer(rid("connector"))), "template.package.prepare_failed")
            names = [f.get("name") for f in run.frames()]
            expect("consent asked of the core", PREVIEW in names, True)
            # Verification and the preview hand the package on too; after the refusal nothing is.
            after = names[len(names) - names[::-1].index(PREVIEW):] if PREVIEW in names else []
            expect("frames after the refused consent",
                   [n for n in after if n in ("template.connector.acceptance.commit", "package.source_ref")], [])
            previews = os.path.join(run.broker, "connector-preview")
            expect("private copies", os.listdir(previews) if os.path.isdir(previews) else [], [])

            # The stand-in exits while a request waits on it.
            run.emit(verify("orphan"))
            run.wait_held(8)
            run.cue("exit")
            run.drop_fifo()
            answered = None
            for attempt in range(100):
                try:
                    run.emit(request(rid(f"next{attempt}")))
                except BrokenPipeError:
                    # The old stand-in still held the FIFO when it was opened.
                    run.drop_fifo()
                    time.sleep(0.1)
                    continue
                if run.wait(lambda: run.results(rid(f"next{attempt}")), timeout=0.5):
                    answered = attempt
                    break
            expect("the next stand-in answered", answered is not None, True)
            time.sleep(1)
            expect("results of the ended stand-in's request", run.results(rid("orphan")), [])
        finally:
            run.close()

        # The deadline, shortened for the test, cancels a request the core never answers.
        late = Run(invoke, standin, work, "deadline", {"ORVEX_TEST_DEADLINE_MS": "1500"})
        try:
            expect("sign-in", late.sign_in(), True)
            digest = late.tree_digest("weekly")
            started = time.monotonic()
            late.emit(request(rid("late"), "verify", params={"templateId": "weekly", "expectedTreeDigest": digest}))
            late.wait_held(1)
            expect("past the deadline", code_of(late.answer(rid("late"))), "template.package.cancelled")
            if time.monotonic() - started < 1.4:
                failures.append("answered before the deadline")
            late.cue(f"release {VALIDATE}")
        finally:
            late.close()
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
