#!/usr/bin/env python3
"""The guarded save of a template's main document through one `invoke
--script` process, as the page's editor calls it: the workspace granted, a
save from the text on disk, a save from a stale text (the conflict, nothing
written), a FIFO attachment refused at once and the next save done, a linked
TEMPLATE.md refused with its target untouched, another file name refused."""

import errno
import hashlib
import json
import os
import subprocess
import sys
import tempfile

from invoke_calls import plain_env, report

OLD = "---\ntitle: Weekly\n---\nold\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data.encode() if isinstance(data, str) else data)


def read(path):
    with open(path, "rb") as file:
        return file.read().decode()


def os_error(number):
    return f"{os.strerror(number)} (os error {number})"


def main():
    invoke = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        work = os.path.realpath(work)
        ws = os.path.join(work, "ws")
        doc = os.path.join(ws, "weekly", "TEMPLATE.md")
        attachment = os.path.join(ws, "weekly", "attachments", "a.txt")
        write(doc, OLD)
        write(attachment, "attached")
        os.mkfifo(os.path.join(ws, "weekly", "attachments", "pipe"))
        write(os.path.join(ws, "linked", "real.md"), OLD)
        os.symlink("real.md", os.path.join(ws, "linked", "TEMPLATE.md"))
        write(os.path.join(ws, "weekly", "README.md"), OLD)
        pairs = [[attachment, hashlib.sha256(b"attached").hexdigest()]]
        pipe = [[os.path.join(ws, "weekly", "attachments", "pipe"), "0" * 64]]
        save = lambda path, expected, content, dependencies=pairs: (
            "template_commit_update", {"path": path, "expected": expected, "content": content, "dependencies": dependencies})
        rows = [
            (("renderer_fs_set_workspace_root", {"path": ws}), (True, None)),
            (("renderer_fs_allow_paths", {"items": [{"path": ws, "recursive": True}]}), (True, None)),
            (save(doc, OLD, "first\n"), None),
            (save(doc, OLD, "stale\n"), (False, "template changed during synchronization")),
            (save(doc, "first\n", "x", pipe), (False, os_error(errno.EINVAL))),
            (save(doc, "first\n", "second\n"), None),
            (save(os.path.join(ws, "linked", "TEMPLATE.md"), OLD, "x"), (False, "template symlink rejected")),
            (save(os.path.join(ws, "weekly", "README.md"), OLD, "x"), (False, "template manifest required")),
            (save(os.path.join(work, "TEMPLATE.md"), OLD, "x"), (False, "renderer fs write access denied")),
        ]
        script = os.path.join(work, "script.json")
        with open(script, "w", encoding="utf-8") as file:
            json.dump([{"name": name, "args": args} for (name, args), _ in rows], file)
        run = subprocess.run([invoke, "--script", script], env=plain_env(os.path.join(work, "home")),
                             capture_output=True, timeout=60)
        answers = [(line.split(" ", 1)[0] == "0", json.loads(line.split(" ", 1)[1]))
                   for line in run.stdout.decode().splitlines()]
        if len(answers) != len(rows):
            failures.append(f"{len(answers)} answers for {len(rows)} calls: {run.stderr.decode()[-2000:]}")
            return report(failures)
        for ((name, args), want), got in zip(rows, answers):
            if want is not None and got != want:
                failures.append(f"{name} {json.dumps(args)[:160]}: got {got}, expected {want}")
        first, second = answers[2], answers[5]
        for answer, text in ((first, OLD), (second, "first\n")):
            ok, backup = answer
            if not ok or os.path.dirname(backup) != os.path.dirname(doc) or not backup.endswith(".backup"):
                failures.append(f"save answered {answer}")
        if second[0] and read(second[1]) != "first\n":
            failures.append("the last backup does not hold the text before the last save")
        if read(doc) != "second\n":
            failures.append(f"the document holds {read(doc)!r}")
        left = sorted(name for name in os.listdir(os.path.dirname(doc)) if name.startswith(".template-sync-"))
        if second[0] and left != [os.path.basename(second[1])]:
            failures.append(f"sync files left: {left}")
        if read(os.path.join(ws, "linked", "real.md")) != OLD or not os.path.islink(os.path.join(ws, "linked", "TEMPLATE.md")):
            failures.append("the linked document's target changed")
        if os.path.exists(os.path.join(work, "TEMPLATE.md")):
            failures.append("a document was written outside the write areas")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
