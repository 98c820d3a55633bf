#!/usr/bin/env python3
"""The update install's commands that need no disk image, through the
harness: the failure notice read once (under HOME, or in the temporary
folder without one), and restart_app starting the executable again."""

import json
import os
import subprocess
import sys
import tempfile


def call(invoke, name, env):
    run = subprocess.run([invoke, name, "{}"], capture_output=True, text=True, timeout=60, env=env)
    return run.returncode, json.loads(run.stdout), run.stderr


def main():
    invoke = sys.argv[1]
    failures = []

    def expect(label, got, wanted):
        if got != wanted:
            failures.append(f"{label}: got {got!r}, wanted {wanted!r}")

    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        tmp = os.path.join(work, "tmp")
        os.makedirs(os.path.join(home, ".orvex"))
        os.makedirs(tmp)
        env = {key: value for key, value in os.environ.items() if not key.startswith("ORVEX_")}
        env.update(HOME=home, TMPDIR=tmp, ORVEX_DISABLE_GATEWAY_RUNTIME="1")
        notice = {"message": "ditto copy failed; target may be read-only or permission denied", "currentVersion": "3.14.0",
                  "expectedVersion": "3.15.0", "installerPath": "/t/a'b.dmg", "logPath": "/t/l.log",
                  "targetApp": "/t/Orvex.app", "createdAtMs": 1765000000000}
        with open(os.path.join(home, ".orvex", "update-failure.json"), "w") as f:
            f.write(json.dumps(notice) + "\n")
        expect("notice", call(invoke, "consume_update_failure_notice", env)[:2], (0, notice))
        expect("notice once", call(invoke, "consume_update_failure_notice", env)[:2], (0, None))

        without_home = {key: value for key, value in env.items() if key != "HOME"}
        with open(os.path.join(tmp, "orvex-update-failure.json"), "w") as f:
            f.write("[1]")
        expect("notice without HOME", call(invoke, "consume_update_failure_notice", without_home)[:2], (0, [1]))
        expect("temporary notice gone", os.path.exists(os.path.join(tmp, "orvex-update-failure.json")), False)

        # The new process is the harness again, without arguments: it prints
        # its usage on the standard error it inherited.
        status, reply, stderr = call(invoke, "restart_app", env)
        expect("restart answer", (status, reply), (0, None))
        if "usage:" not in stderr:
            failures.append(f"restart started nothing: {stderr!r}")

    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
