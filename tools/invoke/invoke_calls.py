"""What the harness's file tests share: a run of calls through one
`invoke --calls` or `--script` process, the environment without the caller's own Orvex
settings, a tree's files for before-and-after checks, and the closing
report."""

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


def run_script(invoke, env, calls, script, timeout=120):
    """The (accepted, reply) of each (name, args) call of one `--wait-ready
    --script` process, whose script is written to the path `script`, and
    its standard error."""
    with open(script, "w", encoding="utf-8") as file:
        json.dump([{"name": name, "args": args} for name, args in calls], file)
    run = subprocess.run([invoke, "--wait-ready", "--script", script], env=env, capture_output=True, timeout=timeout)
    answers = [(line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1])) for line in run.stdout.decode().splitlines()]
    return answers, run.stderr.decode()


def plain_env(home=None, drop=("ORVEX_",)):
    """This process's environment without variables starting with `drop`,
    the Gateway off and, when given, HOME set."""
    env = {key: value for key, value in os.environ.items() if not key.startswith(tuple(drop))}
    env["ORVEX_DISABLE_GATEWAY_RUNTIME"] = "1"
    if home:
        env["HOME"] = home
    return env


def tree_snapshot(root):
    """Every file below `root` by its path, with its bytes."""
    files = {}
    for base, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(base, name), "rb") as file:
                files[os.path.join(base, name)] = file.read()
    return files


def report(failures):
    """Prints each failure; the exit status."""
    for failure in failures:
        print(f"FAIL {failure}")
    return 1 if failures else 0


class CallsSession:
    """One `invoke --wait-ready --calls` process: calls are sent as lines and
    each answer read as (ok, value), so a row can act between a call and its
    answer (a call named "&NAME" is answered when it ends, not in order)."""

    def __init__(self, invoke, env, stderr):
        self.process = subprocess.Popen([invoke, "--wait-ready", "--calls"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=stderr, env=env)

    def send(self, name, args):
        self.process.stdin.write(f"{name} {json.dumps(args)}\n".encode())
        self.process.stdin.flush()

    def answer(self):
        status, reply = self.process.stdout.readline().decode().split(" ", 1)
        return status == "0", json.loads(reply)

    def close(self, timeout=60):
        self.process.stdin.close()
        self.process.wait(timeout=timeout)
