#!/usr/bin/env python3
"""Undo of agent file changes through the harness on a real temporary
workspace: one row per case with the files before, the call, the answer or
the exact refusal, the files after byte for byte and the log lines it wrote.
No log line may hold the workspace path or any content. Then the restore
killed at each of its crash points, and, where the machine lets us mount one,
a restore onto a full tmpfs."""

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

from invoke_calls import plain_env, report, run_calls

MISMATCH = "文件已在 Orvex 外部被修改。为了避免覆盖你的修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。"
UNREADABLE = "无法读取当前文件，暂时无法撤回。请刷新变更或手动处理该文件后再试。"
NO_BEFORE = "缺少撤回所需的原始文件内容，暂时无法自动恢复。"
NO_AFTER = "无法确认生成文件是否被外部修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。"
IS_FOLDER = "生成路径是文件夹，暂时无法自动撤回。请手动处理该路径。"
UNKNOWN = "未知的文件变更类型，暂时无法撤回。"
NEEDS_PATH = "Undo change requires filePath."
ESCAPES = "Undo blocked: relative file path escapes workspace."
NEEDS_WS = "Undo failed: workspace path is required for relative file path."
NOT_ABS = "Undo failed: workspace path must be absolute."
MARK = "CONTENT-MARK-"


def fnv(text):
    h = 0x811c9dc5
    for b in text.encode():
        h = ((h ^ b) * 0x01000193) & 0xffffffff
    return f"{h:08x}"


def file_name(path):
    parts = [part for part in path.split("/") if part not in ("", ".")]
    if not parts or parts[-1] == ".." or not parts[-1].strip():
        return "unknown"
    return parts[-1]


def summary(path, typ, before, after):
    return (f"file={file_name(path)} pathHash={fnv(path)} "
            f"type={typ if typ is not None else 'unknown'} hasBefore={'true' if before is not None else 'false'} "
            f"beforeChars={len(before.encode()) if before is not None else 0} "
            f"hasAfter={'true' if after is not None else 'false'} afterChars={len(after.encode()) if after is not None else 0}")


def undo_lines(home):
    logs = os.path.join(home, ".orvex-enterprise", "logs")
    lines = []
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), encoding="utf-8") as f:
            for raw in f:
                entry = json.loads(raw)
                if entry.get("component") == "workspace-undo":
                    lines.append((entry.get("event"), entry.get("message"), raw))
    return lines


def tree(root):
    """Every file, link and folder below root: bytes, link target or a mark."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                out[rel] = ("dir",)
            else:
                with open(full, "rb") as f:
                    out[rel] = f.read()
    return out


def lay_out(root, files):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for rel, content in files.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(content, tuple) and content[0] == "link":
            os.symlink(content[1], full)
        elif isinstance(content, tuple) and content[0] == "dir":
            os.makedirs(full, exist_ok=True)
        else:
            with open(full, "wb") as f:
                f.write(content)


def rows(ws):
    a = MARK + "after\n"
    b = MARK + "before\n"
    sid = "sess-1"
    long_sid = "".join(chr(ord("a") + i % 26) for i in range(200))
    abs_f = os.path.join(ws, "abs.txt")
    ok = lambda path, typ: (True, {"ok": True, "status": "success", "filePath": path, "type": typ})
    # (what, files before, command, args, answer, files after (None: unchanged), log lines after the start line)
    return [
        ("blank path", {}, "undo_change", {"sessionId": sid, "filePath": "  \t", "workDir": ws},
         (False, NEEDS_PATH), None, [("undo.warn", f"undo_change failed sessionId={sid} file=unknown error={NEEDS_PATH}")]),
        ("relative escape without workDir", {"notes.txt": b"n"}, "undo_change", {"sessionId": sid, "filePath": "src/../notes.txt", "before": "x"},
         (False, ESCAPES), None, [("undo.warn", f"undo_change failed sessionId={sid} file=notes.txt error={ESCAPES}")]),
        ("dot components are kept", {"src/a.txt": a.encode()}, "undo_change",
         {"sessionId": sid, "filePath": " ./src/a.txt ", "before": b, "workDir": ws + "  "},
         ok("./src/a.txt", "edit"), {"src": ("dir",), "src/a.txt": b.encode()},
         [("undo.info", f"undo_change success sessionId={sid} file=a.txt")]),
        ("blank workDir", {}, "undo_change", {"sessionId": sid, "filePath": "a.txt", "before": b, "workDir": "   "},
         (False, NEEDS_WS), None, [("undo.warn", f"undo_change failed sessionId={sid} file=a.txt error={NEEDS_WS}")]),
        ("relative workDir", {}, "undo_change", {"sessionId": sid, "filePath": "a.txt", "before": b, "workDir": "w"},
         (False, NOT_ABS), None, [("undo.warn", f"undo_change failed sessionId={sid} file=a.txt error={NOT_ABS}")]),
        ("absolute path ignores workDir", {"abs.txt": b"now"}, "undo_change",
         {"sessionId": sid, "filePath": abs_f, "before": b, "type": " EDIT ", "workDir": "/nowhere"},
         ok(abs_f, "edit"), {"abs.txt": b.encode()}, []),
        ("edit without after writes without comparing", {"e.txt": b"changed since"}, "undo_change",
         {"sessionId": sid, "filePath": "e.txt", "before": b, "workDir": ws}, ok("e.txt", "edit"), {"e.txt": b.encode()}, []),
        ("edit of a missing file with an empty after recreates it", {}, "undo_change",
         {"sessionId": sid, "filePath": "gone.txt", "before": b, "after": "", "workDir": ws},
         ok("gone.txt", "edit"), {"gone.txt": b.encode()}, []),
        ("edit of a missing file with an after is a mismatch", {}, "undo_change",
         {"sessionId": sid, "filePath": "gone.txt", "before": b, "after": a, "workDir": ws}, (False, MISMATCH), None,
         [("undo.warn", f"undo blocked current mismatch file=gone.txt pathHash={fnv('gone.txt')} currentBytes=0 expectedAfterBytes={len(a)}")]),
        ("edit changed outside", {"m.txt": b"someone else"}, "undo_change",
         {"sessionId": sid, "filePath": "m.txt", "before": b, "after": a, "workDir": ws}, (False, MISMATCH), None,
         [("undo.warn", f"undo blocked current mismatch file=m.txt pathHash={fnv('m.txt')} currentBytes=12 expectedAfterBytes={len(a)}")]),
        ("edit with a matching after", {"m.txt": a.encode()}, "undo_change",
         {"sessionId": sid, "filePath": "m.txt", "before": b, "after": a, "workDir": ws}, ok("m.txt", "edit"), {"m.txt": b.encode()}, []),
        ("edit without before", {"m.txt": a.encode()}, "undo_change",
         {"sessionId": sid, "filePath": "m.txt", "after": a, "workDir": ws}, (False, NO_BEFORE), None,
         [("undo.warn", f"undo missing previous content file=m.txt pathHash={fnv('m.txt')} type=edit")]),
        ("create with an empty after and no file", {}, "undo_change",
         {"sessionId": sid, "filePath": "c.txt", "type": "create", "after": "", "workDir": ws}, ok("c.txt", "create"), {}, []),
        ("create with an after and no file", {}, "undo_change",
         {"sessionId": sid, "filePath": "c.txt", "type": "create", "after": a, "workDir": ws}, (False, MISMATCH), None, []),
        ("create removes the matching file", {"c.txt": a.encode()}, "undo_change",
         {"sessionId": sid, "filePath": "c.txt", "type": "Create", "after": a, "workDir": ws}, ok("c.txt", "create"), {}, []),
        ("create of binary content removes it whatever after says", {"bin.dat": b"\xff\xfe\x00\x01"}, "undo_change",
         {"sessionId": sid, "filePath": "bin.dat", "type": "create", "after": "text", "workDir": ws}, ok("bin.dat", "create"), {}, []),
        ("create of a folder fails at the read", {"d": ("dir",)}, "undo_change",
         {"sessionId": sid, "filePath": "d", "type": "create", "after": "", "workDir": ws}, (False, UNREADABLE), None,
         [("undo.warn", f"undo current read failed file=d pathHash={fnv('d')} error=Is a directory")]),
        ("edit of a folder fails at the read", {"d": ("dir",)}, "undo_change",
         {"sessionId": sid, "filePath": "d", "before": b, "after": "", "workDir": ws}, (False, UNREADABLE), None, []),
        ("create without after", {"c.txt": a.encode()}, "undo_change",
         {"sessionId": sid, "filePath": "c.txt", "type": "create", "workDir": ws}, (False, NO_AFTER), None,
         [("undo.warn", f"undo create rejected missing after guard file=c.txt pathHash={fnv('c.txt')}")]),
        ("create of a link removes the link only", {"real.txt": a.encode(), "l.txt": ("link", "real.txt")}, "undo_change",
         {"sessionId": sid, "filePath": "l.txt", "type": "create", "after": a, "workDir": ws}, ok("l.txt", "create"),
         {"real.txt": a.encode()}, []),
        ("delete recreates the file and its folders", {}, "undo_change",
         {"sessionId": sid, "filePath": "new/deep/x.txt", "before": b, "type": "delete", "after": "", "workDir": ws},
         ok("new/deep/x.txt", "delete"), {"new": ("dir",), "new/deep": ("dir",), "new/deep/x.txt": b.encode()}, []),
        ("an unknown type after a passing guard", {"m.txt": a.encode()}, "undo_change",
         {"sessionId": sid, "filePath": "m.txt", "before": b, "type": "rename", "after": a, "workDir": ws}, (False, UNKNOWN), None, []),
        ("an empty type is unknown too", {}, "undo_change",
         {"sessionId": sid, "filePath": "m.txt", "before": b, "type": "  ", "workDir": ws}, (False, UNKNOWN), None, []),
        ("an unknown type with a mismatch reports the mismatch", {"m.txt": b"x"}, "undo_change",
         {"sessionId": sid, "filePath": "m.txt", "before": b, "type": "rename", "after": a, "workDir": ws}, (False, MISMATCH), None, []),
        ("a restore through a link keeps the link", {"t/real.txt": a.encode(), "l.txt": ("link", "t/real.txt")}, "undo_change",
         {"sessionId": sid, "filePath": "l.txt", "before": b, "after": a, "workDir": ws}, ok("l.txt", "edit"),
         {"t": ("dir",), "t/real.txt": b.encode(), "l.txt": ("link", "t/real.txt")}, []),
        ("a NUL in the path is refused, not cut", {"cut": a.encode()}, "undo_change",
         {"sessionId": sid, "filePath": "cut\u0000.txt", "before": b, "workDir": ws}, (False, "恢复文件失败：Invalid argument"), None, []),
        ("a NUL in the guarded path", {"cut": a.encode()}, "undo_change",
         {"sessionId": sid, "filePath": "cut\u0000", "before": b, "after": a, "workDir": ws}, (False, UNREADABLE), None, []),
        ("a NUL in workDir", {"cut": a.encode()}, "undo_change",
         {"sessionId": sid, "filePath": "x.txt", "before": b, "workDir": os.path.join(ws, "cut") + "\u0000/"},
         (False, "创建父目录失败：Invalid argument"), None, []),
        ("a name longer than the system allows", {}, "undo_change",
         {"sessionId": sid, "filePath": "n" * 300, "before": b, "workDir": ws}, (False, "恢复文件失败：File name too long"), None, []),
        ("a long session id is shortened", {}, "undo_change",
         {"sessionId": long_sid, "filePath": "s.txt", "before": "", "workDir": ws}, ok("s.txt", "edit"), {"s.txt": b""},
         [("undo.info", f"undo_change success sessionId={long_sid[:48]}\u2026{long_sid[-16:]} file=s.txt")]),
        ("undo_all stops at the failing element", {"one.txt": a.encode(), "two.txt": b"outside", "three.txt": a.encode()}, "undo_all",
         {"sessionId": sid, "workDir": ws, "changes": [
             {"filePath": "one.txt", "before": b, "after": a},
             {"filePath": "two.txt", "before": b, "after": a, "workDir": "/elsewhere"},
             {"filePath": "three.txt", "before": b, "after": a}]},
         (False, MISMATCH), {"one.txt": b.encode(), "two.txt": b"outside", "three.txt": a.encode()},
         [("undo.info", f"undo_all item success sessionId={sid} index=0 file=one.txt"),
          ("undo.warn", f"undo_all item failed sessionId={sid} index=1 file=two.txt error={MISMATCH}")]),
        ("undo_all reads file_path only without filePath", {"fp.txt": a.encode()}, "undo_all",
         {"sessionId": sid, "workDir": ws, "changes": [{"file_path": "fp.txt", "before": b, "after": a, "type": 3}]},
         (True, {"ok": True, "status": "success", "reverted": 1}), {"fp.txt": b.encode()},
         [("undo.info", f"undo_all item start sessionId={sid} index=0 {summary('fp.txt', None, b, a)}"),
          ("undo.info", f"undo_all success sessionId={sid} reverted=1")]),
        ("undo_all with a null filePath does not fall back", {"fp.txt": a.encode()}, "undo_all",
         {"sessionId": sid, "workDir": ws, "changes": [{"filePath": None, "file_path": "fp.txt", "before": b}]},
         (False, NEEDS_PATH), None, [("undo.warn", f"undo_all item missing filePath sessionId={sid} index=0")]),
        ("undo_all of nothing", {}, "undo_all", {"sessionId": sid, "changes": []},
         (True, {"ok": True, "status": "success", "reverted": 0}), None,
         [("undo.info", f"undo_all success sessionId={sid} reverted=0")]),
        ("undo_all elements of every JSON kind", {}, "undo_all",
         {"sessionId": sid, "workDir": ws, "changes": [{"filePath": "k.txt", "before": ""}, 1, "x", None, True, [], {}]},
         (False, NEEDS_PATH), {"k.txt": b""}, [("undo.warn", f"undo_all item missing filePath sessionId={sid} index=1")]),
    ]


def check_rows(invoke, env, ws, failures):
    home = env["HOME"]
    for what, before, name, args, want, after, logs in rows(ws):
        lay_out(ws, before)
        start_state = tree(ws)
        seen = len(undo_lines(home))
        got = run_calls(invoke, env, [(name, args)])
        if got != [want]:
            failures.append(f"{what}: answered {json.dumps(got, ensure_ascii=False)[:300]}")
        state = tree(ws)
        expected = start_state if after is None else after
        if state != expected:
            failures.append(f"{what}: files {state!r}, expected {expected!r}")
        lines = undo_lines(home)[seen:]
        messages = [message for _, message, _ in lines]
        if name == "undo_change" and len(args["sessionId"]) <= 96:
            want_start = (f"undo_change start sessionId={args['sessionId']} "
                          + summary(args["filePath"], args.get("type"), args.get("before"), args.get("after")))
            if not messages or messages[0] != want_start:
                failures.append(f"{what}: start line {messages[:1]}, expected {want_start!r}")
        for event, text in logs:
            if not any(e == event and m == text for e, m, _ in lines):
                failures.append(f"{what}: no {event} line {text!r} in {messages}")
    for _, _, raw in undo_lines(home):
        if ws in raw or MARK in raw:
            failures.append(f"a log line holds the workspace path or content: {raw[:200]}")


def check_files_kept(invoke, env, ws, failures):
    # Permission bits and hard links survive a restore.
    lay_out(ws, {"run.sh": b"#!/bin/sh\nnew\n"})
    os.chmod(os.path.join(ws, "run.sh"), 0o750)
    os.link(os.path.join(ws, "run.sh"), os.path.join(ws, "other-name"))
    got = run_calls(invoke, env, [("undo_all", {"sessionId": "s", "workDir": ws, "changes": [
        {"filePath": "run.sh", "before": "#!/bin/sh\nold\n", "after": "#!/bin/sh\nnew\n"}]})])
    if got != [(True, {"ok": True, "status": "success", "reverted": 1})]:
        failures.append(f"hard link restore answered {got}")
    for name in ("run.sh", "other-name"):
        with open(os.path.join(ws, name), "rb") as f:
            if f.read() != b"#!/bin/sh\nold\n":
                failures.append(f"{name} does not show the restored content")
    lay_out(ws, {"mode.txt": b"new"})
    os.chmod(os.path.join(ws, "mode.txt"), 0o604)
    run_calls(invoke, env, [("undo_change", {"sessionId": "s", "filePath": "mode.txt", "before": "old", "workDir": ws})])
    if stat.S_IMODE(os.stat(os.path.join(ws, "mode.txt")).st_mode) != 0o604:
        failures.append("a restored file lost its permission bits")
    # Many elements in one call: creations already gone cost no write, and the
    # last one puts a file back.
    lay_out(ws, {})
    changes = [{"filePath": f"gone{i}.txt", "type": "create", "after": ""} for i in range(99999)]
    changes.append({"filePath": "many.txt", "before": "99999"})
    got = run_calls(invoke, env, [("undo_all", {"sessionId": "s", "workDir": ws, "changes": changes})])
    if got != [(True, {"ok": True, "status": "success", "reverted": 100000})]:
        failures.append(f"100,000 changes answered {str(got)[:200]}")
    with open(os.path.join(ws, "many.txt")) as f:
        if f.read() != "99999":
            failures.append("the last of 100,000 changes is not what the file holds")


def check_crash_points(invoke, env, ws, failures):
    for point in ("file_restore.temp_synced", "file_restore.renamed"):
        lay_out(ws, {"doc.txt": b"agent version"})
        run_env = dict(env, ORVEX_TEST_CRASH_AT=point)
        args = {"sessionId": "s", "filePath": "doc.txt", "before": "user version " * 1000, "after": "agent version", "workDir": ws}
        killed = subprocess.run([invoke, "undo_change", json.dumps(args)], env=run_env, capture_output=True, timeout=60)
        if killed.returncode != -signal.SIGKILL:
            failures.append(f"{point}: exit {killed.returncode}, not killed")
        with open(os.path.join(ws, "doc.txt"), "rb") as f:
            now = f.read()
        if now not in (b"agent version", ("user version " * 1000).encode()):
            failures.append(f"{point}: doc.txt holds {len(now)} torn bytes")
        again = run_calls(invoke, env, [("undo_change", args)])
        if point == "file_restore.temp_synced" and again != [(True, {"ok": True, "status": "success", "filePath": "doc.txt", "type": "edit"})]:
            failures.append(f"{point}: the undo after the kill answered {again}")


def check_full_tmpfs(invoke, env, work, failures):
    mnt = os.path.join(work, "small")
    os.makedirs(mnt)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mnt], capture_output=True).returncode != 0:
        print("SKIP the full tmpfs: this machine does not let us mount one")
        return
    try:
        original = b"the user's file\n" * 100
        with open(os.path.join(mnt, "f.txt"), "wb") as f:
            f.write(original)
        filler = os.open(os.path.join(mnt, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        got = run_calls(invoke, env, [("undo_change", {"sessionId": "s", "filePath": os.path.join(mnt, "f.txt"),
                                                        "before": "x" * 200000})])
        if got != [(False, "恢复文件失败：No space left on device")]:
            failures.append(f"full tmpfs answered {got}")
        with open(os.path.join(mnt, "f.txt"), "rb") as f:
            if f.read() != original:
                failures.append("a failed restore on a full disk changed the file")
        if sorted(os.listdir(mnt)) != ["f.txt", "filler"]:
            failures.append(f"a failed restore left {sorted(os.listdir(mnt))}")
    finally:
        subprocess.run(["umount", mnt])


def main():
    invoke = os.path.abspath(sys.argv[1])
    work = os.path.realpath(tempfile.mkdtemp(prefix="orvex-undo-"))
    env = plain_env(home=os.path.join(work, "home"))
    os.makedirs(env["HOME"])
    ws = os.path.join(work, "workspace")
    failures = []
    try:
        check_rows(invoke, env, ws, failures)
        check_files_kept(invoke, env, ws, failures)
        check_crash_points(invoke, env, ws, failures)
        check_full_tmpfs(invoke, env, work, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures)


if __name__ == "__main__":
    sys.exit(main())
