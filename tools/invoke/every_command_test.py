#!/usr/bin/env python3
"""Every command of the harness's list, called with well-formed arguments
built from the manifest's types: each finds the managed states it declares
(no "state not managed" answer), each reads its arguments (no "invalid
args"), and a command not built yet says so by name. States come from the
registration the application shares with the harness."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

# A value of each page argument type that the argument reader accepts.
PLAIN = {
    "text": "x", "boolean": False, "u32": 0, "u64": 0, "i64": 0, "number": 0,
    "json": {}, "json_object": {}, "json_values": [], "texts": [], "text_map": {},
    "text_pairs": [], "bytes": [0, 255], "records": [],
}


def value_of(arg, records):
    if arg["type"] not in ("record", "records"):
        return PLAIN[arg["type"]]
    record = records[arg["record"]]
    if "choices" in record:
        value = record["choices"][0]
    else:
        value = {field["key"]: value_of(field, records) for field in record["fields"] if not field["optional"]}
    return value if arg["type"] == "record" else [value]


def arguments(command, records):
    # Only the required arguments: an optional one may always be left out.
    return {arg["key"]: value_of(arg, records) for arg in command["args"] if not arg["optional"]}


def main():
    invoke = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="orvex-every-command-")
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    # No Gateway, no display, no desktop handlers: a body that would reach
    # out finds nothing to reach.
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("ORVEX_", "XDG_", "DBUS_")) and key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=os.path.join(work, "home"), ORVEX_DISABLE_GATEWAY_RUNTIME="1",
               XDG_DATA_HOME=empty, XDG_DATA_DIRS=empty, XDG_CONFIG_HOME=empty, XDG_CONFIG_DIRS=empty)
    try:
        listing = subprocess.run([invoke, "--list"], env=env, capture_output=True, text=True, check=True).stdout
        built = {name: state == "built" for name, _, state in (line.split("\t") for line in listing.splitlines())}
        manifest = json.loads(subprocess.run([invoke, "--manifest"], env=env, capture_output=True, text=True,
                                             check=True).stdout)
        records = {record["name"]: record for record in manifest["records"]}
        commands = {command["name"]: command for command in manifest["commands"]}
        if sorted(commands) != sorted(built):
            print(f"FAIL the list and the manifest name different commands: {sorted(set(commands) ^ set(built))}")
            return 1

        def call(name):
            args = json.dumps(arguments(commands[name], records))
            run = subprocess.run([invoke, name, args], env=env, cwd=work, capture_output=True, timeout=60)
            return name, args, run

        failures = []
        with ThreadPoolExecutor(max_workers=8) as pool:
            for name, args, run in pool.map(call, sorted(built)):
                answer = run.stdout.decode(errors="replace").strip()
                text = json.loads(answer) if run.returncode == 1 else None
                if run.returncode not in (0, 1):
                    failures.append(f"{name} {args}: exit {run.returncode}: {run.stderr[-300:]!r}")
                elif "state not managed" in answer:
                    failures.append(f"{name}: {answer}")
                elif isinstance(text, str) and text.startswith("invalid args"):
                    failures.append(f"{name} {args}: the arguments were not well-formed: {answer}")
                elif not built[name] and text != f"{name} is not available in this build yet":
                    failures.append(f"{name} (not built): {answer[:300]}")
        for failure in failures:
            print(f"FAIL {failure}")
        print(f"{len(built) - len(failures)} of {len(built)} commands found their states and read their arguments")
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
