#!/usr/bin/env python3
"""Connector publish and update end to end, headless: a publish file is
prepared, the stand-in Gateway writes it on a build commit, and the publish
or update command uploads it to tools/fake-services in three POSTs. Per row:
the answer, what the fake received, and that the publish file is gone."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_transport_test import Fake, header  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIO = os.path.join(HERE, "..", "fake-services", "scenarios", "connectors.json")
EXPORT_BYTES = 3000
UPLOADS = "/api/talvo/connector-package-upload-sessions"


def standin_bytes(size):
    return bytes(i % 251 for i in range(size))


class Calls:
    """One harness process after the Gateway is ready: a call per line."""

    def __init__(self, invoke, env, wait_ready=True):
        # Standard error is not read, so it must not be a pipe that can fill.
        argv = [invoke, "--wait-ready", "--calls"] if wait_ready else [invoke, "--calls"]
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)

    def call(self, name, args):
        self.process.stdin.write(f"{name} {json.dumps(args)}\n")
        self.process.stdin.flush()
        status, _, reply = self.process.stdout.readline().rstrip("\n").partition(" ")
        return status == "0", json.loads(reply)

    def close(self):
        self.process.stdin.close()
        return self.process.wait(timeout=30)


class Suite:
    def __init__(self, invoke, standin, fake, work):
        self.fake, self.work = fake, work
        self.checks = self.failures = 0
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVEX_", "STANDIN_"))}
        env.update(HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"), ORVEX_GATEWAY_STDIO_PATH=standin,
                   STANDIN_EXPORT_BYTES=str(EXPORT_BYTES))
        os.makedirs(env["HOME"])
        os.makedirs(env["TMPDIR"])
        self.tmp = env["TMPDIR"]
        self.calls = Calls(invoke, env)
        with open(SCENARIO, encoding="utf-8") as file:
            self.scenario = json.load(file)["routes"]

    def check(self, what, condition, detail=""):
        self.checks += 1
        if not condition:
            self.failures += 1
            print(f"FAIL {what}: {detail}"[:800])

    def publish_file(self, write=True):
        """A prepared publish file, written by the stand-in's build commit."""
        ok, selection = self.calls.call("prepare_connector_package_publish_file",
                                        {"suggestedFileName": " Tool.orvex-connector "})
        self.check("the publish file is prepared", ok and selection.get("fileName") == "Tool.orvex-connector", selection)
        reference = selection["exportFileRef"]
        if write:
            ok, command_id = self.calls.call("connector_package_build_commit", {
                "clientOperationId": "op", "buildPlanId": "plan", "expectedSourceRevision": "rev_1",
                "exportFileRef": reference})
            self.check("the build commit is relayed", ok and command_id.startswith("cmd_desktop_connector_package_build_commit_"),
                       command_id)
            self.wait_for_file(reference)
        return reference

    def path_of(self, reference):
        return next((os.path.join(self.tmp, n) for n in os.listdir(self.tmp) if n.endswith("-" + reference)), None)

    def wait_for_file(self, reference):
        # The stand-in serves frames in order: once a later query is answered,
        # the build commit before it has written the file.
        ok, _ = self.calls.call("permission_mode_get", {})
        path = self.path_of(reference)
        self.check("the stand-in wrote the publish file", ok and path and os.path.getsize(path) == EXPORT_BYTES, reference)

    def run(self, command, args, routes=()):
        self.fake.routes(list(routes) + self.scenario)
        start = len(self.fake.records())
        full = {"nemoraAuthBase": self.fake.ready["service"], "token": "tok", **args}
        ok, value = self.calls.call(command, full)
        return ok, value, self.fake.records()[start:]


def publish_args(reference, **extra):
    return {"exportFileRef": f"  {reference} ", "spaceId": " space-1 ", "title": " My tool ", **extra}


def update_args(reference, **extra):
    return {"exportFileRef": reference, "resourceId": "conn:abc.1_x-2", "baseLiveVersionId": "",
            "expectedResourceRevision": 3, "title": "T", **extra}


def session_route(answer, status=200):
    return {"method": "POST", "path": UPLOADS, "answers": [{"status": status, "body": {"json": answer}}]}


def publish_rows(s):
    reference = s.publish_file()
    path = s.path_of(reference)
    ok, value, records = s.run("nemora_talvo_connector_publish_from_export_ref",
                               publish_args(reference, headers={"idempotency-key": "page", "X-Nemora-User-Id": "u1"}))
    s.check("publish answers the publication", ok and value == {"resource_id": "res-fake-2", "version_no": 1}, value)
    s.check("three POSTs", [(r["method"], r["target"]) for r in records] == [
        ("POST", UPLOADS), ("POST", UPLOADS + "/upl-fake-1/finalize"), ("POST", "/api/talvo/connector-packages")],
        records)
    if len(records) == 3:
        keys = [[v for k, v in r["headers"] if k.lower() == "idempotency-key"] for r in records]
        base = f"connector-build-publish-{reference}"
        s.check("one command key per call", keys == [[base + "-upload"], [base + "-finalize"], [base + "-publish"]], keys)
        s.check("the page's other header goes along", all(header(r, "x-nemora-user-id") == "u1" for r in records))
        upload = records[0]
        content = standin_bytes(EXPORT_BYTES)
        s.check("the upload body", upload["json"] == {
            "content_base64": base64.b64encode(content).decode(), "mime_type": "application/vnd.orvex.connector-package+zip",
            "name": "generated.orvex-connector"}, upload.get("json"))
        s.check("the Base64 is the stand-in's bytes",
                upload.get("content") == {"size": EXPORT_BYTES, "sha256": hashlib.sha256(content).hexdigest()})
        s.check("keys in byte order", list(upload["json"]) == sorted(upload["json"]))
        s.check("the finalisation body", records[1]["json"] == {})
        s.check("the publication body", records[2]["json"] == {
            "space_id": "space-1", "summary": "", "title": "My tool", "upload_session_id": "upl-fake-1"}, records[2]["json"])
    s.check("the publish file is gone", path is not None and not os.path.exists(path), path)
    ok, value, records = s.run("nemora_talvo_connector_publish_from_export_ref", publish_args(reference))
    s.check("a second call finds the reference taken", not ok and value == "package.publish_ref_unavailable"
            and records == [], value)

    reference = s.publish_file()
    path = s.path_of(reference)
    ok, value, records = s.run("nemora_talvo_connector_update_from_export_ref",
                               update_args(reference, summary=" s ", changeLog=" c "))
    s.check("update answers the new version", ok and value == {"version_no": 2}, value)
    if len(records) == 3:
        base = f"connector-build-update-{reference}"
        s.check("update keys", [header(r, "idempotency-key") for r in records]
                == [base + "-upload", base + "-finalize", base + "-publish"])
        s.check("the new-version path and body", records[2]["target"] == "/api/talvo/connector-packages/conn:abc.1_x-2/versions"
                and records[2]["json"] == {"base_live_version_id": "", "change_log": "c", "expected_resource_revision": 3,
                                           "summary": "s", "title": "T", "upload_session_id": "upl-fake-1"}, records[2])
    s.check("the update's file is gone", not os.path.exists(path))


def refusal_rows(s):
    # Refused before the take: the reference stays and a good call follows.
    reference = s.publish_file()
    for what, command, args in [
        ("blank space", "nemora_talvo_connector_publish_from_export_ref", publish_args(reference, spaceId="  ")),
        ("blank title", "nemora_talvo_connector_publish_from_export_ref", publish_args(reference, title="")),
        ("resource id from '-'", "nemora_talvo_connector_update_from_export_ref", update_args(reference, resourceId="-a")),
        ("resource id with '/'", "nemora_talvo_connector_update_from_export_ref", update_args(reference, resourceId="a/b")),
        ("resource id of 257", "nemora_talvo_connector_update_from_export_ref", update_args(reference, resourceId="a" * 257)),
        ("live version from '_'", "nemora_talvo_connector_update_from_export_ref",
         update_args(reference, baseLiveVersionId="_x")),
        ("revision 0", "nemora_talvo_connector_update_from_export_ref", update_args(reference, expectedResourceRevision=0)),
        ("revision -1", "nemora_talvo_connector_update_from_export_ref", update_args(reference, expectedResourceRevision=-1)),
    ]:
        ok, value, records = s.run(command, args)
        want = "connector.publish.invalid_request" if "publish_from" in command else "connector.publish_update.invalid_request"
        s.check(what, not ok and value == want and records == [], value)
    ok, value, _ = s.run("nemora_talvo_connector_update_from_export_ref",
                         update_args(reference, expectedResourceRevision=2 ** 63))
    s.check("2^63 is refused by the dispatcher", not ok and "expectedResourceRevision" in value, value)
    ok, value, _ = s.run("nemora_talvo_connector_publish_from_export_ref", publish_args(reference))
    s.check("the reference survived the refusals", ok, value)

    # From the take on, every failure consumes the reference and the file.
    for what, routes, want, calls in [
        ("session id under data.id", [session_route({"data": {"id": "s1"}})], None, 3),
        ("session id from upload_session_id", [session_route({"upload_session_id": "s2", "id": "x"})], None, 3),
        ("an empty session id", [session_route({"upload_session_id": "", "id": "s1"})],
         "connector.publish_upload_session_missing", 1),
        ("a numeric session id", [session_route({"upload_session_id": 7})], "connector.publish_upload_session_missing", 1),
        ("a finalisation answered 409", [{"method": "POST", "path": "/^\\/api\\/talvo\\/connector-package-upload-sessions\\/[^/]+\\/finalize$/",
                                         "answers": [{"status": 409, "body": {"json": {"message": "busy"}}}]}],
         "Nemora Talvo connector request failed: busy (HTTP 409)", 2),
        ("a session id with '#'", [session_route({"upload_session_id": "a#b"})], None, 3),
        ("a session id with an encoded separator", [session_route({"upload_session_id": "..%2F.."})],
         "unsupported Talvo connector path or method: POST " + UPLOADS + "/..%2F../finalize", 1),
    ] + [(f"session id {bad!r}", [session_route({"upload_session_id": bad})],
          "unsupported Talvo connector path or method: POST " + UPLOADS + f"/{bad}/finalize", 1)
         for bad in ["a/b", "?", "\\", ".", ".."]]:
        reference = s.publish_file()
        path = s.path_of(reference)
        ok, value, records = s.run("nemora_talvo_connector_publish_from_export_ref", publish_args(reference), routes)
        s.check(what, (ok if want is None else (not ok and value == want)) and len(records) == calls, (value, len(records)))
        if what == "a session id with '#'" and len(records) > 1:
            # Kept inside the path, so encoded on the wire rather than cut off as a fragment.
            s.check("'#' stays in the finalize path", records[1]["target"] == UPLOADS + "/a%23b/finalize", records[1]["target"])
        s.check(f"{what}: the file is gone", not os.path.exists(path))

    for what, size in [("an empty file", 0), ("a file over 64 MiB", 67_108_865)]:
        reference = s.publish_file(write=False)
        path = os.path.join(s.tmp, f"orvex-publish-{s.calls.process.pid}-{reference}")
        with open(path, "wb") as file:
            file.truncate(size)
        ok, value, records = s.run("nemora_talvo_connector_publish_from_export_ref", publish_args(reference))
        s.check(what, not ok and value == "connector.publish_export_invalid" and records == [], value)
        s.check(f"{what}: deleted", not os.path.exists(path))

    reference = s.publish_file()
    path = s.path_of(reference)
    ok, value, records = s.run("nemora_talvo_connector_publish_from_export_ref", {**publish_args(reference), "token": " "})
    s.check("a blank token consumes the reference", not ok and value == "Nemora auth token is empty" and records == [], value)
    s.check("a blank token deletes the file", not os.path.exists(path))


def main():
    invoke, standin, fake_script = sys.argv[1], sys.argv[2], sys.argv[3]
    work = tempfile.mkdtemp(prefix="orvex-connector-publish-")
    fake = Fake(fake_script, work)
    suite = Suite(invoke, standin, fake, work)
    try:
        publish_rows(suite)
        refusal_rows(suite)
        ok, value = suite.calls.call("pick_connector_package_file", {})
        suite.check("headless, the chooser is unavailable", not ok and value == "package.file_dialog_unavailable", value)
    finally:
        suite.calls.close()
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{suite.checks - suite.failures} of {suite.checks} checks passed")
    return 1 if suite.failures else 0


if __name__ == "__main__":
    sys.exit(main())
