#!/usr/bin/env python3
"""Template package download, the dependency manifest preview and the
enterprise connector download, headless against tools/fake-services and the
stand-in Gateway: per row the answer or exact rejection, what the fake
received, the "package.source_ref" frame the stand-in recorded and the staged
file; refusals send nothing."""

import base64
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from connector_publish_test import Calls  # noqa: E402
from service_transport_test import Fake, header  # noqa: E402

TOKEN = "tok-enterprise-1"
LIMIT = 104_857_600
MANIFEST = "template-dependencies.json"
PACKAGE = "/api/talvo/templates/tpl-1/package"
CONNECTOR = "/api/talvo/connectors/c1/download"
PREVIEW = "nemora_talvo_template_dependency_manifest"
ENTERPRISE = "nemora_talvo_enterprise_connector_package"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def package_zip(manifest_bytes):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("TEMPLATE.md", "# Weekly report\n")
        archive.writestr(MANIFEST, manifest_bytes)
    return out.getvalue()


def manifest_text(size):
    """A JSON manifest of exactly `size` bytes."""
    head = '{"schema_version":1,"dependencies":[],"note":"'
    return (head + "n" * (size - len(head) - 2) + '"}').encode()


class Suite:
    def __init__(self, invoke, standin, fake, work):
        self.fake, self.work = fake, work
        self.checks = self.failures = 0
        self.frames = os.path.join(work, "frames.jsonl")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVEX_", "STANDIN_"))}
        self.tmp = os.path.join(work, "tmp")
        env.update(HOME=os.path.join(work, "home"), TMPDIR=self.tmp, ORVEX_GATEWAY_STDIO_PATH=standin,
                   STANDIN_RECORD=self.frames)
        os.makedirs(env["HOME"])
        os.makedirs(self.tmp)
        self.calls = Calls(invoke, env)
        self.no_gateway = Calls(invoke, {**env, "ORVEX_DISABLE_GATEWAY_RUNTIME": "1"}, False)

    def check(self, what, condition, detail=""):
        self.checks += 1
        if not condition:
            self.failures += 1
            print(f"FAIL {what}: {detail}"[:800])

    def run(self, command, args, routes=(), calls=None):
        self.fake.routes(list(routes))
        start = len(self.fake.records())
        full = {"nemoraAuthBase": self.fake.ready["service"], "token": TOKEN, **args}
        ok, value = (calls or self.calls).call(command, full)
        return ok, value, self.fake.records()[start:]

    def expect(self, what, command, args, want_ok, want, routes=(), sent=None, calls=None):
        ok, value, records = self.run(command, args, routes, calls)
        matches = want(value) if callable(want) else value == want
        self.check(what, ok == want_ok and matches, f"{ok} {str(value)[:300]!r}")
        if sent is not None:
            self.check(f"{what}: requests", len(records) == sent, [(r["method"], r["target"]) for r in records])
        return value, records

    def staged(self):
        return sorted(n for n in os.listdir(self.tmp) if n.startswith("orvex-enterprise-"))

    def source_frames(self):
        if not os.path.exists(self.frames):
            return []
        with open(self.frames, encoding="utf-8") as lines:
            return [line.rstrip("\n") for line in lines if '"package.source_ref"' in line]


def route(path, *answers, method="GET"):
    return {"method": method, "path": path, "answers": list(answers)}


def download_rows(s):
    """The download's bounds and checks, seen through the preview command."""
    body = b"x" * LIMIT
    digest = sha(body)
    big = sha(body + b"x")
    preview = {"path": PACKAGE, "expectedDependencyManifestDigest": "sha256:" + "0" * 64}
    accepted = "template.package.invalid_zip"
    too_large = "template.package.total_size_exceeded"
    for what, answer, expected, want in [
        ("exactly 100 MiB with a length", {"body": {"bytes": LIMIT}}, digest, accepted),
        ("exactly 100 MiB chunked", {"body": {"bytes": LIMIT}, "chunked": True, "chunkBytes": 1 << 20}, digest, accepted),
        ("one byte more with a length", {"body": {"bytes": LIMIT + 1}}, big, too_large),
        ("one byte more chunked", {"body": {"bytes": LIMIT + 1}, "chunked": True, "chunkBytes": 1 << 20}, big, too_large),
        ("a declared length of 0", {"body": {"bytes": 10}, "declaredLength": 0}, sha(b"x" * 10), too_large),
        ("an empty chunked body", {"chunked": True}, sha(b""), too_large),
        ("a length that lies upwards", {"body": {"bytes": 10}, "declaredLength": 20}, sha(b"x" * 10),
         "read Talvo template package failed"),
        ("a body cut by a reset", {"body": {"bytes": 4000}, "resetAfterBytes": 100}, sha(b"x" * 4000),
         "read Talvo template package failed"),
        ("upper-case digest", {"body": {"bytes": 10}}, sha(b"x" * 10).upper(), accepted),
        ("padded digest", {"body": {"bytes": 10}}, f"  {sha(b'x' * 10)}\t", accepted),
        ("a digest that differs", {"body": {"bytes": 10}}, "0" * 64, "template.package.digest_mismatch"),
    ]:
        s.expect(what, PREVIEW, {**preview, "expectedSha256": expected}, False, want, [route(PACKAGE, answer)], sent=1)

    for what, args in [
        ("a sha256: prefix", {"expectedSha256": "sha256:" + digest}),
        ("63 hex digits", {"expectedSha256": digest[:63]}),
        ("a blank token", {"token": "   ", "expectedSha256": digest}),
        ("a connector-family path", {"path": "/api/talvo/connectors/c1/download", "expectedSha256": digest}),
        ("an encoded separator", {"path": "/api/talvo/templates/..%2F..%2Fnemora/auth/me", "expectedSha256": digest}),
        ("a backslash", {"path": "/api/talvo/templates/a\\b", "expectedSha256": digest}),
    ]:
        s.expect(what, PREVIEW, {**preview, **args}, False, "invalid Talvo template package install request",
                 [route("*", {"body": {"bytes": 1}})], sent=0)

    _, records = s.expect("a 404 that is not JSON", PREVIEW, {**preview, "expectedSha256": digest}, False,
                          "Nemora Talvo template package request failed: HTTP 404",
                          [route(PACKAGE, {"status": 404, "body": {"text": "<html>nope</html>"}})], sent=1)
    s.expect("a 502 retried once", PREVIEW, {**preview, "expectedSha256": digest}, False,
             "Nemora Talvo template package request failed: HTTP 502", [route(PACKAGE, {"status": 502})], sent=2)
    _, records = s.expect("caller headers filtered", PREVIEW, {**preview, "expectedSha256": sha(b"x"), "headers": {
        "Idempotency-Key": "k", "Authorization": "Bearer other", "X-Other": "1"}}, False, accepted,
        [route(PACKAGE, {"body": {"bytes": 1}})], sent=1)
    if records:
        s.check("bearer and filtered headers", header(records[0], "authorization") == "Bearer " + TOKEN
                and header(records[0], "idempotency-key") == "k" and header(records[0], "x-other") is None, records[0]["headers"])


def manifest_rows(s):
    for what, size, want_ok in [("a 1 MiB manifest", 1 << 20, True), ("1 MiB and one byte", (1 << 20) + 1, False)]:
        manifest = manifest_text(size)
        package = package_zip(manifest)
        path = f"/api/talvo/templates/tpl-{size}/package"
        want = json.loads(manifest) if want_ok else "template.package.manifest_invalid"
        s.expect(what, PREVIEW, {"path": path, "expectedSha256": sha(package),
                                 "expectedDependencyManifestDigest": "sha256:" + sha(manifest)},
                 want_ok, want, [route(path, {"body": {"base64": base64.b64encode(package).decode()}})], sent=1)

    manifest = b'{"schema_version":1,"dependencies":[{"id":"c1","kind":"connector"}]}'
    package = package_zip(manifest)
    served = [route(PACKAGE, {"body": {"base64": base64.b64encode(package).decode()}})]
    args = {"path": PACKAGE, "expectedSha256": sha(package)}
    s.expect("the manifest as parsed", PREVIEW, {**args, "expectedDependencyManifestDigest": "sha256:" + sha(manifest)}, True,
             json.loads(manifest), served)
    s.expect("an upper-case manifest digest", PREVIEW,
             {**args, "expectedDependencyManifestDigest": "sha256:" + sha(manifest).upper()}, False,
             "template.package.digest_mismatch", served)
    s.expect("a padded manifest digest", PREVIEW,
             {**args, "expectedDependencyManifestDigest": " sha256:" + sha(manifest)}, False,
             "template.package.digest_mismatch", served)
    s.expect("another manifest digest", PREVIEW, {**args, "expectedDependencyManifestDigest": "sha256:" + "1" * 64}, False,
             "template.package.digest_mismatch", served)
    nothing = package_zip(b"{}")
    with zipfile.ZipFile(io.BytesIO(nothing)) as archive:
        s.check("fixture has its manifest", MANIFEST in archive.namelist())
    s.expect("a manifest that is not JSON", PREVIEW,
             {"path": PACKAGE, "expectedSha256": sha(package_zip(b"{nope")),
              "expectedDependencyManifestDigest": "sha256:" + sha(b"{nope")}, False, "template.package.manifest_invalid",
             [route(PACKAGE, {"body": {"base64": base64.b64encode(package_zip(b"{nope")).decode()}})])


def enterprise_args(**extra):
    return {"path": CONNECTOR, "expectedDigest": "sha256:" + "ab" * 32, "fileName": "Tool.orvex-connector",
            "resourceId": " res-1 ", "releaseRef": "r:1.0_a-b", **extra}


def connector_answer(size=3000, marker="true", digest="sha256:" + "ab" * 32, **extra):
    headers = []
    if marker is not None:
        headers.append(["X-Orvex-Enterprise-Connector", marker])
    if digest is not None:
        headers.append(["X-Orvex-Package-Digest", digest])
    return {"body": {"bytes": size}, "headers": headers, **extra}


def enterprise_rows(s):
    frames_before = len(s.source_frames())
    value, records = s.expect("an enterprise connector is staged", ENTERPRISE,
                              enterprise_args(expectedDigest=" SHA256:" + "AB" * 32, installedVersionNo=7,
                                              fileName=" Tool.ORVEX-CONNECTOR", headers={"Idempotency-Key": "k"}),
                              True, lambda v: isinstance(v, dict) and list(v) == ["sourceFileRef", "fileName", "byteSize"]
                              and v["fileName"] == " Tool.ORVEX-CONNECTOR" and v["byteSize"] == 3000,
                              [route(CONNECTOR, connector_answer())], sent=1)
    if records:
        s.check("connector request head", header(records[0], "accept") == "application/vnd.orvex.connector-package"
                and header(records[0], "authorization") == "Bearer " + TOKEN and header(records[0], "idempotency-key") == "k",
                records[0]["headers"])
    if isinstance(value, dict):
        reference = value["sourceFileRef"]
        name = f"orvex-enterprise-{s.calls.process.pid}-{reference}.orvex-connector"
        path = os.path.join(s.tmp, name)
        s.check("the staged file holds the bytes with mode 0600", os.path.exists(path)
                and stat.S_IMODE(os.stat(path).st_mode) == 0o600 and open(path, "rb").read() == b"x" * 3000, s.staged())
        # The stand-in records frames in order: a later query answered
        # means the control frame before it has been read.
        s.calls.call("permission_mode_get", {})
        frames = s.source_frames()[frames_before:]
        s.check("one source frame", len(frames) == 1, frames)
        if frames:
            frame = json.loads(frames[0])
            want = {"expectedPackageDigest": "ab" * 32, "expiresAt": frame.get("expiresAt"), "name": "package.source_ref",
                    "originKind": "orvex_enterprise",
                    "packageLineage": {"installedPackageDigest": "ab" * 32, "installedVersionNo": 7, "releaseRef": "r:1.0_a-b",
                                       "resourceId": "res-1"},
                    "path": path, "ref": reference, "type": "control"}
            s.check("the frame byte for byte", frames[0] == json.dumps(want, separators=(",", ":"), sort_keys=True), frames[0])

    frames_before = len(s.source_frames())
    value, _ = s.expect("no installed version", ENTERPRISE, enterprise_args(), True, lambda v: isinstance(v, dict),
                        [route(CONNECTOR, connector_answer())])
    s.calls.call("permission_mode_get", {})
    frames = s.source_frames()[frames_before:]
    s.check("no installedVersionNo in the lineage", len(frames) == 1
            and "installedVersionNo" not in json.loads(frames[0])["packageLineage"], frames)
    s.expect("a query after download", ENTERPRISE, enterprise_args(path=CONNECTOR + "?v=2"), True,
             lambda v: isinstance(v, dict), [route(CONNECTOR, connector_answer())], sent=1)

    staged_before = s.staged()
    wrong_source = "Talvo enterprise connector package source verification failed"
    wrong_digest = "Talvo enterprise connector package digest verification failed"
    for what, answer, want in [
        ("marker TRUE", connector_answer(marker="TRUE"), None),
        ("marker yes", connector_answer(marker="yes"), wrong_source),
        ("marker 1", connector_answer(marker="1"), wrong_source),
        ("marker true1", connector_answer(marker="true1"), wrong_source),
        ("marker missing", connector_answer(marker=None), wrong_source),
        ("marker given twice", connector_answer(headers=[["X-Orvex-Enterprise-Connector", "true"],
                                                         ["X-Orvex-Enterprise-Connector", "true"],
                                                         ["X-Orvex-Package-Digest", "ab" * 32]]), wrong_source),
        ("digest header missing", connector_answer(digest=None), wrong_digest),
        ("digest header without prefix", connector_answer(digest="AB" * 32), None),
        ("digest header differs", connector_answer(digest="sha256:" + "cd" * 32), wrong_digest),
        ("digest header non-ASCII", connector_answer(digest="sha256:" + "ab" * 31 + "\u00e9"), wrong_digest),
        ("digest header given twice", connector_answer(headers=[["X-Orvex-Enterprise-Connector", "true"],
                                                                ["X-Orvex-Package-Digest", "ab" * 32],
                                                                ["X-Orvex-Package-Digest", "ab" * 32]]), wrong_digest),
        ("a declared length of 0", connector_answer(declaredLength=0),
         "Talvo enterprise connector package response size is invalid"),
        ("a declared 64 MiB and one", connector_answer(size=10, declaredLength=67_108_865),
         "Talvo enterprise connector package response size is invalid"),
        ("exactly 64 MiB chunked", connector_answer(size=67_108_864, chunked=True, chunkBytes=1 << 20), None),
        ("64 MiB and one chunked", connector_answer(size=67_108_865, chunked=True, chunkBytes=1 << 20),
         "Talvo enterprise connector package response exceeds the size limit"),
        ("an empty chunked body", connector_answer(size=0, chunked=True), "Talvo enterprise connector package response is empty"),
        ("a body cut short", connector_answer(size=4000, resetAfterBytes=10),
         "read Talvo enterprise connector package response failed"),
        ("a 403 with a message", {"status": 403, "body": {"json": {"message": "not yours"}}},
         "Nemora Talvo enterprise connector package request failed: not yours (HTTP 403)"),
    ]:
        s.expect(what, ENTERPRISE, enterprise_args(), want is None, (lambda v: isinstance(v, dict)) if want is None else want,
                 [route(CONNECTOR, answer)])
    s.check("failed downloads stage nothing", len(s.staged()) == len(staged_before) + 3, s.staged())

    for what, args, want in [
        ("a blank token", {"token": " "}, "Nemora auth token is empty"),
        ("the template family", {"path": "/api/talvo/templates/c1/download"},
         "unsupported Talvo enterprise connector package path: /api/talvo/templates/c1/download"),
        ("an encoded separator", {"path": "/api/talvo/connectors/..%2F/download"},
         "unsupported Talvo enterprise connector package path: /api/talvo/connectors/..%2F/download"),
        ("an empty segment", {"path": "/api/talvo/connectors//download"},
         "unsupported Talvo enterprise connector package path: /api/talvo/connectors//download"),
        ("a bare prefix", {"expectedDigest": "sha256:"}, "Talvo enterprise connector package digest is empty"),
        ("installedVersionNo 0", {"installedVersionNo": 0}, "package.enterprise_lineage_invalid"),
        ("a release with a slash", {"releaseRef": "r/1"}, "package.enterprise_lineage_invalid"),
        ("an empty release", {"releaseRef": "  "}, "package.enterprise_lineage_invalid"),
        ("a resource from '_'", {"resourceId": " _r"}, "package.enterprise_lineage_invalid"),
    ]:
        s.expect(what, ENTERPRISE, enterprise_args(**args), False, want, [route("*", connector_answer())], sent=0)
    s.expect("installedVersionNo -1 refused by the dispatcher", ENTERPRISE, enterprise_args(installedVersionNo=-1), False,
             lambda v: "installedVersionNo" in v, sent=0)
    s.expect("installedVersionNo 1.5 refused by the dispatcher", ENTERPRISE, enterprise_args(installedVersionNo=1.5), False,
             lambda v: "installedVersionNo" in v, sent=0)
    staged_before = s.staged()
    s.expect("a .zip name fails after the download", ENTERPRISE, enterprise_args(fileName="Tool.zip"), False,
             "package.invalid_file_type", [route(CONNECTOR, connector_answer())], sent=1)
    s.expect("a bare extension", ENTERPRISE, enterprise_args(fileName=".orvex-connector"), False,
             "package.invalid_file_type", [route(CONNECTOR, connector_answer())], sent=1)
    s.check("refused names stage nothing", s.staged() == staged_before, s.staged())

    s.expect("no Gateway", ENTERPRISE, enterprise_args(), False, "package.source_ref_dispatch_failed",
             [route(CONNECTOR, connector_answer())], sent=1, calls=s.no_gateway)
    s.check("no Gateway leaves no file", s.staged() == staged_before, s.staged())


def main():
    invoke, standin, fake_script = sys.argv[1], sys.argv[2], sys.argv[3]
    work = tempfile.mkdtemp(prefix="orvex-enterprise-packages-")
    fake = Fake(fake_script, work)
    suite = Suite(invoke, standin, fake, work)
    try:
        download_rows(suite)
        manifest_rows(suite)
        enterprise_rows(suite)
        suite.check("no token in the frames", not os.path.exists(suite.frames) or TOKEN not in open(suite.frames).read())
    finally:
        suite.calls.close()
        suite.no_gateway.close()
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{suite.checks - suite.failures} of {suite.checks} checks passed")
    return 1 if suite.failures else 0


if __name__ == "__main__":
    sys.exit(main())
