#!/usr/bin/env python3
"""The harness's event mode against the stand-in's scripted replies: a
fire-and-forget relay answers null, and the Gateway's later frame for its
command id follows as the page event it becomes."""

import json
import os
import subprocess
import sys
import tempfile

REPLIES = {
    "memory.list": [{"error": {"code": "memory.broken", "message": "memory store is unreadable"}}],
    "memory.search": [{"result": {"ok": False, "error": {"code": "memory.bad_query", "message": "bad query"}}}],
    "memory.delete": [{"delayMs": 50}, {"result": {"ok": True, "data": {"deleted": True}}}],
    "connector.detect": [{"error": {"code": "connector.down", "message": "adapter crashed"}}],
    "connector.list": [{"result": {"ok": True, "data": {"connectors": []}}}],
}

CONNECTOR_BINDING = {"instanceRef": {"kind": "binding", "bindingId": "b"}, "adapterKind": "mcp", "adapterSchemaVersion": 1}

# command, args, the event waited for, what its frame must hold
CASES = [
    ("memory_list", {}, "gateway:failed",
     {"type": "error", "error": {"code": "memory.broken", "message": "memory store is unreadable"}}),
    ("memory_search", {"query": "q"}, "gateway:frame",
     {"type": "result", "payload": {"ok": False, "error": {"code": "memory.bad_query", "message": "bad query"}}}),
    ("memory_delete", {"slug": "s"}, "gateway:frame",
     {"type": "result", "payload": {"ok": True, "data": {"deleted": True}}}),
    ("connector_detect", CONNECTOR_BINDING, "gateway:failed",
     {"type": "error", "error": {"code": "connector.down", "message": "adapter crashed"}}),
    ("connector_list", {}, "gateway:frame",
     {"type": "result", "payload": {"ok": True, "data": {"connectors": []}}}),
]


def run(invoke, env, work, *args):
    # stdin stays open until the harness has ended on its own: the wanted
    # event must be what ends it.
    out_path, err_path = os.path.join(work, "out"), os.path.join(work, "err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        process = subprocess.Popen([invoke, *args], env=env, stdin=subprocess.PIPE, stdout=out, stderr=err)
        try:
            rc = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            rc = -1
        process.stdin.close()
        process.wait()
    with open(out_path) as out, open(err_path) as err:
        return rc, out.read(), err.read()


def main():
    invoke, standin = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        replies = os.path.join(work, "replies.json")
        with open(replies, "w", encoding="utf-8") as file:
            json.dump(REPLIES, file)
        env = {**{k: v for k, v in os.environ.items() if not k.startswith(("ORVEX_", "STANDIN_"))},
               "HOME": work, "ORVEX_GATEWAY_STDIO_PATH": standin, "STANDIN_REPLIES": replies}
        for command, args, event, wanted in CASES:
            rc, out, err = run(invoke, env, work, "--wait-ready", "--events", "--until-event", event, command, json.dumps(args))
            lines = out.splitlines()
            printed = [json.loads(line) for line in lines[1:]]
            last = printed[-1] if printed else {}
            frame = last.get("payload", {}).get("frame", {})
            prefix = f"cmd_desktop_{command}_"
            ok = (rc == 0 and lines[:1] == ["null"] and last.get("event") == event
                  and frame.get("commandId", "").startswith(prefix)
                  and all(frame.get(key) == value for key, value in wanted.items()))
            if not ok:
                failures.append(f"{command}: exit {rc}, output {out[:600]!r}, stderr {err[-300:]!r}")

        # Without the event, a closed stdin ends the wait and says so.
        process = subprocess.run([invoke, "--events", "--until-event", "gateway:frame", "memory_list", "{}"],
                                 env={**env, "ORVEX_DISABLE_GATEWAY_RUNTIME": "1"}, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=60)
        if (process.returncode != 3 or process.stdout != '"local Gateway command channel is not ready"\n'
                or "stdin closed before gateway:frame" not in process.stderr):
            failures.append(f"closed stdin: exit {process.returncode}, {process.stdout!r} {process.stderr!r}")
        for usage in (["--until-event", "x", "ping"], ["--events", "--until-event"], ["--events", "--bogus", "ping"]):
            process = subprocess.run([invoke, *usage], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            if process.returncode != 2:
                failures.append(f"usage {usage}: exit {process.returncode}")

    for failure in failures:
        print("FAIL", failure)
    print(f"{len(CASES) + 4 - len(failures)} of {len(CASES) + 4} event-mode checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
