"""The picker program and the keyboard check on a real X display: the
dialog driven with xdotool (a typed path and Enter, Escape, several files,
the Chinese texts), and get_keyboard_input_status through tools/invoke with
real XKB layouts and stub ibus and fcitx5 programs on PATH."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

expect = harness.expect


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)


def wait_for_window(env, name):
    def found():
        out = xdotool(env, "search", "--name", f"^{name}$").stdout.split()
        return out[0] if out else None
    return harness.wait_until(found, 20, f"a window named {name!r}", interval=0.1)


def pick(env, picker, language, multiple, title, keys, screenshot=None):
    """Runs the picker, waits for its window, sends `keys` (lists of xdotool
    arguments, or ["pause", seconds]) and answers its exit status and output."""
    process = subprocess.Popen([picker, "files", language, "1" if multiple else "0"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_window(env, title)
        time.sleep(0.5)  # the chooser takes the focus once it has mapped its entry
        if screenshot:
            subprocess.run(["import", "-window", "root", screenshot], env=env, timeout=30)
        for key in keys:
            if key[0] == "pause":
                time.sleep(key[1])
                continue
            xdotool(env, *key)
            time.sleep(0.3)
        out, err = process.communicate(timeout=30)
        return process.returncode, out, err
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def paste_path(env, path):
    """Keys that enter `path` in the location bar. Pasted, not typed: the
    chooser's inline completion would interleave with typed keys."""
    subprocess.run(["xclip", "-selection", "clipboard"], input=path, env=env, text=True, check=True, timeout=30)
    return [["key", "ctrl+l"], ["key", "ctrl+v"], ["key", "Return"]]


def check_picker(env, picker, files, artifacts):
    code, out, _ = pick(env, picker, "en", False, "Choose a File", paste_path(env, files[0]))
    expect(code == 0 and out.splitlines() == [files[0]], f"a typed path answers it: {code} {out!r}")

    code, out, _ = pick(env, picker, "en", False, "Choose a File", [["key", "Escape"]])
    expect(code == 0 and out == "", f"Escape answers nothing: {code} {out!r}")

    # The folder's list fills in after the location is entered, with nothing
    # outside the dialog to wait on: a loaded machine gets longer pauses.
    folder = os.path.dirname(files[0])
    for pause in (0.5, 2, 5):
        code, out, _ = pick(env, picker, "en", True, "Choose Files",
                            paste_path(env, folder + "/") + [["pause", pause], ["key", "ctrl+a"], ["key", "Return"]])
        if code == 0 and sorted(out.splitlines()) == sorted(files):
            break
    expect(code == 0 and sorted(out.splitlines()) == sorted(files), f"several files: {code} {out!r}")

    shot = os.path.join(artifacts, "native-picker-zh.png")
    code, out, _ = pick(env, picker, "ZH", False, "选择文件", [["key", "Escape"]], screenshot=shot)
    expect(code == 0 and out == "", f"the Chinese dialog opens and closes: {code} {out!r}")


def invoke(env, tool, command, args="{}"):
    run = subprocess.run([tool, command, args], env=env, capture_output=True, text=True, timeout=60)
    expect(run.returncode == 0, f"{command}: {run.returncode} {run.stdout} {run.stderr[-300:]}")
    return json.loads(run.stdout)


def stub(bin_dir, name, script):
    path = os.path.join(bin_dir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)


def check_keyboard(env, tool, bin_dir):
    for layout in ("us", "de"):
        subprocess.run(["setxkbmap", layout], env=env, check=True, timeout=30)
        status = invoke(env, tool, "get_keyboard_input_status")
        expect(status == {"sourceId": f"org.freedesktop.xkb.keylayout.{layout}", "isEnglish": True, "needsWarning": False},
               f"layout {layout}: {status}")

    rows = [
        ("ibus composing pinyin", {"ibus": 'echo libpinyin\n'}, False),
        ("ibus on a keyboard engine", {"ibus": 'echo "xkb:us::eng"\n'}, True),
        ("fcitx5 composing", {"fcitx5-remote": '[ "$1" = "-n" ] && echo pinyin || echo 2\n'}, False),
        ("fcitx5 on a keyboard", {"fcitx5-remote": '[ "$1" = "-n" ] && echo keyboard-de || echo 2\n'}, True),
        ("ibus that hangs", {"ibus": 'exec sleep 30\n'}, True),
    ]
    for name, stubs, english in rows:
        for program in ("ibus", "fcitx5-remote"):
            path = os.path.join(bin_dir, program)
            if os.path.exists(path):
                os.remove(path)
        for program, script in stubs.items():
            stub(bin_dir, program, script)
        status = invoke(env, tool, "get_keyboard_input_status")
        expect(status["isEnglish"] is english and status["needsWarning"] is not english, f"{name}: {status}")

    no_display = {k: v for k, v in env.items() if k != "DISPLAY"}
    status = invoke(no_display, tool, "get_keyboard_input_status")
    expect(status == {"sourceId": "unknown", "isEnglish": False, "needsWarning": True}, f"no display: {status}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--picker", required=True)
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--artifacts", required=True)
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="orvex-pickers-")
    xvfb = harness.Xvfb()
    try:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORVEX_", "XDG_", "LC_", "LANG"))}
        env.update(DISPLAY=xvfb.display, HOME=home, PATH=bin_dir + ":" + os.environ["PATH"],
                   ORVEX_DISABLE_GATEWAY_RUNTIME="1", GTK_A11Y="none", NO_AT_BRIDGE="1")
        files = []
        for name in ("a.txt", "b.txt"):
            path = os.path.join(work, "docs", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
            files.append(path)
        checks = [("picker", lambda: check_picker(env, options.picker, files, options.artifacts)),
                  ("keyboard", lambda: check_keyboard(env, options.invoke, bin_dir))]
        failed = 0
        for name, check in checks:
            try:
                check()
                print(f"ok {name}")
            except (AssertionError, TimeoutError, subprocess.TimeoutExpired) as error:
                failed += 1
                print(f"FAIL {name}: {error}")
        return 1 if failed else 0
    finally:
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
