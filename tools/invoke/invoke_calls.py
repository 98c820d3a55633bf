"""What the harness's file tests share: a run of calls through one
`invoke --calls` process, the environment without the caller's own Orvex
settings, and the closing report."""

import json
import os
import subprocess


def run_calls(invoke, env, calls, timeout=120):
    """The (accepted, reply) of each (name, args) call, in order."""
    lines = "".join(f"{name} {json.dumps(args)}\n" for name, args in calls)
    run = subprocess.run([invoke, "--calls"], input=lines.encode(), env=env, capture_output=True, timeout=timeout)
    assert run.returncode == 0, run.stderr
    answers = []
    for line in run.stdout.decode().splitlines():
        status, reply = line.split(" ", 1)
        answers.append((status == "0", json.loads(reply)))
    return answers


def plain_env(home=None, drop=("ORVEX_",)):
    """This process's environment without variables starting with `drop`,
    the Gateway off and, when given, HOME set."""
    env = {key: value for key, value in os.environ.items() if not key.startswith(tuple(drop))}
    env["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    if home:
        env["HOME"] = home
    return env


def report(failures):
    """Prints each failure; the exit status."""
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0
