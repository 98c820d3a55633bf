#!/usr/bin/env python3
"""The Gateway's template-execution requests against the stand-in, cued
through its control FIFO while one `invoke --wait-ready --calls` process
holds the application's states: the exact "capabilities" result, the frames
that are never admitted, an identity that is not the signed-in one, the
code every other failure reaches the Gateway as, and an authored template
inspected through the local copy inspection, whose tree a stale digest does
not match. The results are read from the stand-in's record."""

import json
import os
import subprocess
import sys
import tempfile
import time

from invoke_calls import plain_env, report

IDENTITY = {"config": {"cloudAuthPhase": "authenticated", "cloudExternalUserId": "u1", "cloudCompanyId": "c1",
                       "cloudIdentityRevision": 7}}


def request(request_id, operation="capabilities", profile="u1", company="c1", params=None):
    return {"type": "control", "name": "template.execution.request", "requestId": request_id, "operation": operation,
            "profileId": profile, "companyId": company, "params": params if params is not None else {"any": 1}}


def results(record):
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as file:
        return [line.rstrip("\n") for line in file if '"template.execution.result"' in line]


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        root = os.path.join(home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")
        os.makedirs(os.path.join(root, "local"))
        # Two templates: requests run at once, and an inspection holds its
        # template's reservation, so a second one of the same template would
        # be refused while the first runs.
        for template_id, instance in (("weekly", "tinst_w"), ("daily", "tinst_d")):
            os.makedirs(os.path.join(root, template_id))
            for name, text in (("TEMPLATE.md", "# Weekly\n"),
                               ("template-dependencies.json", json.dumps({"schema_version": 1, "dependencies": []})),
                               ("template-instance.json", json.dumps({"template_instance_id": instance}))):
                with open(os.path.join(root, template_id, name), "w", encoding="utf-8") as file:
                    file.write(text)
        record = os.path.join(work, "record")
        cues = os.path.join(work, "cues")
        os.mkfifo(cues)
        env = plain_env(home)
        del env["ORVEX_DISABLE_GATEWAY_RUNTIME"]
        env.update({"ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_RECORD": record, "STANDIN_CONTROL": cues})
        upper = "texec_" + "ABCDEF0123456789" * 2
        lower = lambda digit: "texec_" + digit * 32
        # The ignored frames go first: once the last admitted one is answered,
        # the router has passed them all.
        frames = [
            request("texec_" + "a" * 31),
            request("texec_" + "a" * 33),
            request(lower("b"), operation="Verify"),
            request(lower("c"), operation=7),
            request(upper),
            request(lower("d"), profile=7),
            request(lower("e"), company="c2"),
            request(lower("f"), operation="verify", params={"templateId": "local", "expectedTreeDigest": "sha256:x"}),
            request(lower("0"), operation="inspect", params={"templateId": "../x"}),
            request(lower("1"), operation="inspect", params={"templateId": "weekly"}),
            request(lower("2"), operation="verify", params={"templateId": "daily", "expectedTreeDigest": "sha256:" + "0" * 64}),
        ]
        expected = {
            upper: {"data": {"templatePackageFormats": [1, 2]}, "name": "template.execution.result", "ok": True,
                    "requestId": upper, "type": "control"},
        }
        for request_id, code in ((lower("d"), "template.package.identity_changed"),
                                 (lower("e"), "template.package.identity_changed"),
                                 (lower("f"), "template.package.prepare_failed"),
                                 (lower("0"), "template.package.prepare_failed"),
                                 (lower("2"), "template.package.prepare_failed")):
            expected[request_id] = {"error": {"code": code}, "name": "template.execution.result", "ok": False,
                                    "requestId": request_id, "type": "control"}

        calls = subprocess.Popen([invoke, "--wait-ready", "--calls"], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            calls.stdin.write(f"set_config_snapshot {json.dumps(IDENTITY)}\n".encode())
            calls.stdin.flush()
            answered = calls.stdout.readline().decode()
            if not answered.startswith("0 "):
                failures.append(f"identity commit: {answered!r}")
            with open(cues, "w", encoding="utf-8") as fifo:
                for frame in frames:
                    fifo.write(f"emit {json.dumps(frame)}\n")
            deadline = time.monotonic() + 60
            while len(results(record)) < len(expected) + 1 and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            calls.stdin.close()
            calls.wait(timeout=60)
        lines = results(record)
        got = {json.loads(line)["requestId"]: line for line in lines}
        inspected = json.loads(got.pop(lower("1"), "null") or "null")
        copy = (inspected or {}).get("data") or {}
        if not (inspected or {}).get("ok") or [copy.get(key) for key in ("state", "copyOrigin", "templateInstanceId")] != [
                "complete", "authored", "tinst_w"]:
            failures.append(f"inspect of an authored template: {inspected}")
        lines = [line for line in lines if json.loads(line)["requestId"] != lower("1")]
        if len(lines) != len(expected):
            failures.append(f"{len(lines)} results for {len(expected)} admitted requests: {lines}")
        for request_id, frame in expected.items():
            # Compact, keys sorted: the exact line the Gateway reads.
            line = json.dumps(frame, separators=(",", ":"), sort_keys=True)
            if got.get(request_id) != line:
                failures.append(f"{request_id}: got {got.get(request_id)}, expected {line}")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
