#!/usr/bin/env python3
"""The folder scan and the Desktop folder commands through the harness, under
a temporary HOME whose user-dirs.dirs names the standard folders: the roots
the platform reports (and only those), the answer's records with their keys
in order, the array form of the input, the cloud-storage roots, and the
workspace and project folders made on the Desktop."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from invoke_calls import plain_env, report, run_calls
import time

KEYS = ["path", "name", "score", "primary_count", "secondary_count", "dominant_type", "most_recent_mtime_ms",
        "recent_7d", "recent_30d", "recent_90d"]


def files(folder, names, age_days):
    os.makedirs(folder, exist_ok=True)
    when = time.time() - age_days * 86400
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("x")
        os.utime(path, (when, when))


def home_with(work, name, user_dirs):
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, ".config"))
    with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
        f.write("".join(f'XDG_{key}_DIR="$HOME/{value}"\n' for key, value in user_dirs.items()))
    return home


def check_scan(invoke, base_env, work, failures):
    home = home_with(work, "home", {"DESKTOP": "Desk top", "DOCUMENTS": "Papers", "DOWNLOAD": "Downloads"})
    env = dict(base_env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    files(os.path.join(home, "Desk top", "proj"), ["a.pdf", "b.PDF", "c.doc", "n.txt"], 1)
    files(os.path.join(home, "Papers", "old"), ["a.txt"], 100)
    files(os.path.join(home, "Papers", "thesis"), ["t.txt"], 20)
    files(os.path.join(home, "Downloads", "node_modules"), ["a.pdf"], 1)
    files(os.path.join(home, "Documents", "unreported"), ["a.pdf"], 1)
    files(os.path.join(home, "Library", "CloudStorage", "Drive", "shared"), ["a.pdf"], 200)
    desk = os.path.join(home, "Desk top")
    proj = {"path": os.path.join(desk, "proj"), "name": "proj", "score": 2 * 3 + 1 + 3 * 4, "primary_count": 3,
            "secondary_count": 1, "dominant_type": ".pdf", "recent_7d": 4, "recent_30d": 0, "recent_90d": 0}
    thesis = {"path": os.path.join(home, "Papers", "thesis"), "name": "thesis", "score": 2.5, "primary_count": 0,
              "secondary_count": 1, "dominant_type": "mixed", "recent_7d": 0, "recent_30d": 1, "recent_90d": 0}
    shared = {"path": os.path.join(home, "Library", "CloudStorage", "Drive", "shared"), "name": "shared", "score": 2.0,
              "primary_count": 1, "secondary_count": 0, "dominant_type": ".pdf", "recent_7d": 0, "recent_30d": 0,
              "recent_90d": 0}
    exts = {"primary_exts": [".pdf", ".doc"], "secondary_exts": [".txt"]}
    calls = [
        ("scan_workspace_folders", {"input": exts}),
        ("scan_workspace_folders", {"input": dict(exts, scan_cloud=True)}),
        ("scan_workspace_folders", {"input": [[".pdf", ".doc"], [".txt"]]}),
        ("scan_workspace_folders", {"input": {"primary_exts": [], "secondary_exts": []}}),
        ("scan_workspace_folders", {"input": {"primary_exts": [1], "secondary_exts": []}}),
        ("scan_workspace_folders", {"input": {"primary_exts": [".pdf"]}}),
    ]
    answers = run_calls(invoke, env, calls)
    expect = [[proj, thesis], [proj, thesis, shared], [proj, thesis], []]
    for (name, args), (ok, got), want in zip(calls, answers, expect):
        if not ok:
            failures.append(f"scan {json.dumps(args)} rejected: {got}")
            continue
        trimmed = [{k: v for k, v in r.items() if k != "most_recent_mtime_ms"} for r in got]
        if trimmed != want:
            failures.append(f"scan {json.dumps(args)}: {json.dumps(got)[:600]}")
        for record in got:
            if list(record) != KEYS:
                failures.append(f"record keys out of order: {list(record)}")
            if not isinstance(record["most_recent_mtime_ms"], int):
                failures.append(f"no newest time in {record}")
    for (name, args), (ok, got) in zip(calls[4:], answers[4:]):
        if ok:
            failures.append(f"scan {json.dumps(args)} was not refused: {got}")


def check_folders(invoke, base_env, work, failures):
    home = home_with(work, "home2", {"DESKTOP": "Schreibtisch"})
    env = dict(base_env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    desk = os.path.join(home, "Schreibtisch")
    ws = os.path.join(desk, "Orvex Workspace")
    bad = "invalid project folder name"
    rows = [
        ("create_workspace_folder", {}, (True, ws)),
        ("create_workspace_folder", {}, (True, ws)),
        ("create_desktop_project_folder", {"name": "  Quarterly Report  "}, (True, os.path.join(desk, "Quarterly Report"))),
        ("create_desktop_project_folder", {"name": "a/b"}, (False, bad)),
        ("create_desktop_project_folder", {"name": "draft."}, (False, bad)),
        ("create_desktop_project_folder", {"name": ".."}, (False, bad)),
        ("create_desktop_project_folder", {"name": "   "}, (False, bad)),
        ("create_desktop_project_folder", {"name": "a\tb"}, (False, bad)),
        ("create_desktop_project_folder", {"name": ".notes"}, (True, os.path.join(desk, ".notes"))),
        ("create_desktop_project_folder", {"name": "Quarterly Report"}, (False, "failed to create folder: File exists")),
        ("create_desktop_project_folder", {"name": "n" * 300}, (False, "failed to create folder: File name too long")),
    ]
    answers = run_calls(invoke, env, [(name, args) for name, args, _ in rows])
    for (name, args, want), got in zip(rows, answers):
        if got != want:
            failures.append(f"{name} {json.dumps(args)[:80]}: {got}, expected {want}")
    made = sorted(os.listdir(desk))
    if made != [".notes", "Orvex Workspace", "Quarterly Report"]:
        failures.append(f"the Desktop holds {made}")


def main():
    invoke = os.path.abspath(sys.argv[1])
    work = os.path.realpath(tempfile.mkdtemp(prefix="orvex-folders-"))
    env = plain_env(drop=("ORVEX_", "XDG_"))
    failures = []
    try:
        check_scan(invoke, env, work, failures)
        check_folders(invoke, env, work, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
