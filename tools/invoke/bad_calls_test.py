#!/usr/bin/env python3
"""Every call of bad_calls.json through the headless harness: a refusal
exits 1 with the rejection as a JSON text, an accepted call exits 0."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bad_calls  # noqa: E402


def main():
    invoke = sys.argv[1]
    home = tempfile.mkdtemp(prefix="orvex-bad-calls-")
    env = {key: value for key, value in os.environ.items() if not key.startswith("ORVEX_")}
    env.update(HOME=home, ORVEX_DISABLE_GATEWAY_RUNTIME="1")
    failures = 0
    try:
        cases = bad_calls.calls() + [
            # JSON that keeps a fraction's point; the page's JSON.stringify turns 10.0 into 10.
            {"what": "10.0 for an integer", "name": "load_session", "args": {"sessionId": "s", "limit": 10.0},
             "error": "invalid args `limit` for command `load_session`: invalid type: floating point `10.0`, "
                      "expected u32"},
        ]
        for call in cases:
            run = subprocess.run([invoke, call["name"], "-"], input=bad_calls.argument_bytes(call["args"]),
                                 env=env, capture_output=True, timeout=60)
            if run.returncode not in (0, 1):
                problem = f"exit {run.returncode}: {run.stderr[-300:]!r}"
            else:
                value = json.loads(run.stdout)
                problem = bad_calls.mismatch(call, run.returncode == 0, value)
            if problem:
                failures += 1
                print(f"FAIL {call['what']} ({call['name']}): {problem}")
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"{len(cases) - failures} of {len(cases)} calls answered as the table says")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
