#!/usr/bin/env python3
"""The page file bridge through the harness, as the page calls it: grants, then
reads, a write, a copy, deletions and a hash of a small tree in one process
(grants live as long as the process), answers compared as JSON; then a real
process killed with SIGKILL at each crash point of the write and the copy,
after which the target holds its old or its new bytes and the next write
succeeds without leaving "<name>.tmp"."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from invoke_calls import plain_env, report, run_calls


def sha256sum(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout.split()[0]


def check_tree(invoke, env, work, failures):
    tree = os.path.join(work, "tree")
    ws = os.path.join(work, "ws")
    os.makedirs(os.path.join(tree, "sub"))
    os.makedirs(ws)
    with open(os.path.join(tree, "a.txt"), "wb") as f:
        f.write(b"hello\n")
    with open(os.path.join(tree, "sub", "b.bin"), "wb") as f:
        f.write(bytes(range(256)) * 5000)
    with open(os.path.join(work, "secret.txt"), "w") as f:
        f.write("s")
    a = os.path.join(tree, "a.txt")
    b = os.path.join(tree, "sub", "b.bin")
    rows = [
        ("renderer_fs_read_file", {"path": a}, (False, "renderer fs access denied")),
        ("renderer_fs_allow_paths", {"items": [{"path": tree, "recursive": True}, [os.path.join(work, "secret.txt"), None]]},
         (True, None)),
        ("renderer_fs_set_workspace_root", {"path": ws}, (True, None)),
        ("renderer_fs_stat", {"path": a}, (True, {"isFile": True, "isDirectory": False, "size": 6})),
        ("renderer_fs_exists", {"path": os.path.join(tree, "none")}, (True, False)),
        ("renderer_fs_read_file", {"path": a}, (True, list(b"hello\n"))),
        ("renderer_fs_read_text_file", {"path": " " + a + "\n"}, (True, "hello\n")),
        ("renderer_fs_read_file_range", {"path": b, "offset": 254, "length": 4}, (True, [254, 255, 0, 1])),
        ("renderer_fs_read_file_range", {"path": b, "offset": 0, "length": 0},
         (False, "range length must be between 1 and 8388608 bytes")),
        ("renderer_fs_read_dir", {"path": os.path.join(tree, "sub")},
         (True, [{"name": "b.bin", "path": b, "isDirectory": False}])),
        ("renderer_fs_write_file", {"path": os.path.join(ws, "new", "w.bin"), "bytes": [0, 1, 255]}, (True, None)),
        ("renderer_fs_read_file", {"path": os.path.join(ws, "new", "w.bin")}, (False, "renderer fs access denied")),
        ("renderer_fs_write_file", {"path": os.path.join(tree, "x.txt"), "bytes": []}, (False, "renderer fs write access denied")),
        ("renderer_fs_copy_file", {"from": b, "to": os.path.join(ws, "copy.bin")}, (True, None)),
        ("renderer_fs_sha256_file", {"path": b}, (True, sha256sum(b))),
        ("renderer_fs_delete_paths", {"paths": [os.path.join(ws, "new"), a, ""]},
         (True, [{"path": os.path.join(ws, "new"), "ok": True, "error": None},
                 {"path": a, "ok": False, "error": "renderer fs write access denied"},
                 {"path": "", "ok": False, "error": "path is required"}])),
    ]
    answers = run_calls(invoke, env, [(name, args) for name, args, _ in rows])
    if len(answers) != len(rows):
        failures.append(f"{len(answers)} answers to {len(rows)} calls")
    for (name, args, want), got in zip(rows, answers):
        if got != want:
            failures.append(f"{name} {json.dumps(args)[:120]}: {json.dumps(got)[:300]}")
    if os.path.exists(os.path.join(ws, "new")):
        failures.append("the deleted directory is still there")
    with open(os.path.join(ws, "copy.bin"), "rb") as copy, open(b, "rb") as source:
        if copy.read() != source.read():
            failures.append("the copy differs from its source")


def check_crash_points(invoke, env, work, failures):
    data = os.path.join(env["HOME"], ".orvex-enterprise")
    os.makedirs(data, exist_ok=True)
    target = os.path.join(data, "doc.txt")
    source = os.path.join(data, "source.txt")
    with open(source, "wb") as f:
        f.write(b"new bytes")

    def call(name, args, crash=None):
        run_env = dict(env)
        if crash:
            run_env["ORVEX_TEST_CRASH_AT"] = crash
        return subprocess.run([invoke, name, json.dumps(args)], env=run_env, capture_output=True, timeout=60)

    write = ("renderer_fs_write_file", {"path": target, "bytes": list(b"new bytes")})
    copy = ("renderer_fs_copy_file", {"from": source, "to": target})
    for point, (name, args) in [("fs_bridge.write.tmp_synced", write), ("fs_bridge.write.renamed", write),
                                ("fs_bridge.copy.tmp_synced", copy)]:
        with open(target, "wb") as f:
            f.write(b"old bytes")
        killed = call(name, args, crash=point)
        if killed.returncode != -signal.SIGKILL:
            failures.append(f"{point}: exit {killed.returncode}, not killed")
        with open(target, "rb") as f:
            after = f.read()
        if after not in (b"old bytes", b"new bytes"):
            failures.append(f"{point}: the target holds {after!r}")
        again = call(*write)
        if again.returncode != 0 or again.stdout.strip() != b"null":
            failures.append(f"{point}: the next write answered {again.returncode} {again.stdout!r}")
        with open(target, "rb") as f:
            if f.read() != b"new bytes":
                failures.append(f"{point}: the next write did not land")
        if os.path.exists(target + ".tmp"):
            failures.append(f"{point}: doc.txt.tmp is left after the next write")


def main():
    invoke = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="orvex-renderer-fs-")
    env = plain_env(home=os.path.join(work, "home"))
    os.makedirs(env["HOME"])
    failures = []
    try:
        check_tree(invoke, env, os.path.realpath(work), failures)
        check_crash_points(invoke, env, work, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
