#!/usr/bin/env python3
"""The update install end to end on this desktop, through the harness run
from inside a bundle: tools/fake-services serves 3.15.0 as a Linux image
(made by scripts/make-update-image) with its digests; the harness installs
and ends, the upgrade script waits for it, the helper copies the new bundle
over the old, detaches the image and starts the new bundle; the same with
another user's folder and log made first at the fixed names. Then a failed
copy (a file where the new bundle has a folder) with its notice read once,
an image refused for its digest before mounting, and a harness killed at
each crash point of the install followed by an install that succeeds."""

import json
import os
import shutil
import stat
import subprocess
import sys
import time

from service_transport_test import Suite, run_against_fake

META = "/orvex-app/desktop/v3/enterprise/update-meta-mac.json"
IMAGE = "/orvex-app/desktop/v3/enterprise/Orvex-3.15.0.dmg"
MAKE_IMAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "make-update-image")
WAIT_LIMIT = 90


def write_program(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def started_script(version):
    # The bundle's executable: one line per start, into the file the test names.
    return f'#!/bin/sh\necho "{version}" >> "$STARTED_LOG"\n'


class InstallSuite(Suite):
    def setup(self, work, helper):
        self.work = work
        self.helper = helper
        self.tmp = os.path.join(work, "tmp")
        self.started = os.path.join(work, "started.log")
        os.makedirs(self.tmp)
        new = os.path.join(work, "new", "Orvex.app")
        write_program(os.path.join(new, "Contents", "MacOS", "orvex-desktop"), started_script("3.15.0"))
        os.makedirs(os.path.join(new, "Contents", "Resources"))
        with open(os.path.join(new, "Contents", "Resources", "marker.txt"), "w") as f:
            f.write("3.15.0\n")
        self.image = os.path.join(work, "Orvex-3.15.0.dmg")
        made = subprocess.run([sys.executable, MAKE_IMAGE, new, self.image], capture_output=True, text=True, check=True)
        self.digests = json.loads(made.stdout)

    def bundle(self, where):
        """A running bundle at `where`: the harness and the helper inside it."""
        macos = os.path.join(where, "Contents", "MacOS")
        os.makedirs(macos, exist_ok=True)
        shutil.copy2(self.invoke, os.path.join(macos, "invoke"))
        shutil.copy2(self.helper, os.path.join(macos, "orvex-update-helper"))
        write_program(os.path.join(macos, "orvex-desktop"), started_script("3.14.0"))
        return os.path.join(macos, "invoke")

    def serve(self, artifact=None):
        artifact = artifact or {"relativePath": "Orvex-3.15.0.dmg", **self.digests}
        self.fake.routes([
            {"method": "GET", "path": META, "answers": [{"body": {"json": {"releaseVersion": "3.15.0", "artifacts": [artifact]}}}]},
            {"method": "GET", "path": IMAGE, "answers": [{"artifact": {"file": self.image}}]},
        ])

    def install_env(self, extra=None):
        return {**self.env, "SSL_CERT_FILE": self.fake.ready["ca"], "ORVEX_UPDATE_METADATA_URL": self.fake.ready["tls"] + META,
                "TMPDIR": self.tmp, "ORVEX_TEST_APPLICATIONS_DIR": os.path.join(self.work, "Applications"),
                "STARTED_LOG": self.started, **(extra or {})}

    def install(self, harness, args=None, extra_env=None, before_start=None):
        """Runs the install; its output goes to files so that the script,
        which inherits them, never holds the test's pipes. `before_start`
        gets the harness's process id before it runs."""
        out, err = os.path.join(self.work, "out.txt"), os.path.join(self.work, "err.txt")
        argv = [harness, "install_update_and_restart", json.dumps(args or {})]
        env = self.install_env(extra_env)
        go_read, go_write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(go_write)
                os.read(go_read, 1)
                stdin = os.open(os.devnull, os.O_RDONLY)
                o = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                e = os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                for fd, target in ((stdin, 0), (o, 1), (e, 2)):
                    os.dup2(fd, target)
                os.closerange(3, 1024)
                os.execve(harness, argv, env)
            finally:
                os._exit(127)
        os.close(go_read)
        if before_start:
            before_start(pid)
        os.write(go_write, b"x")
        os.close(go_write)
        deadline = time.monotonic() + 240
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                raise TimeoutError("the install did not end")
            time.sleep(0.05)
        status = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
        with open(out) as o, open(err) as e:
            return status, o.read(), e.read(), pid

    def own_files(self, pid, suffix):
        """This install's files: "orvex-update-<pid>-XXXXXX" (suffix None)
        or "orvex-upgrade-<pid>-XXXXXX<suffix>"."""
        prefix = f"orvex-update-{pid}-" if suffix is None else f"orvex-upgrade-{pid}-"
        return sorted(os.path.join(self.tmp, name) for name in os.listdir(self.tmp) if name.startswith(prefix)
                      and len(name) == len(prefix) + 6 + len(suffix or ""))

    def started_lines(self, count):
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            if os.path.exists(self.started):
                with open(self.started) as f:
                    lines = f.read().split()
                if len(lines) >= count:
                    return lines
            time.sleep(0.1)
        return None

    def script_ended(self, pid):
        """The script's log once the script is done (its last line is written
        before it starts a bundle or exits)."""
        logs = self.own_files(pid, ".log")
        return open(logs[0]).read() if len(logs) == 1 else None

    def mount_trees(self):
        """Mount points still holding an image."""
        return sorted(name for name in os.listdir(self.tmp) if name.startswith("orvex-update-")
                      and name[len("orvex-update-"):].split("-")[0].isdigit()
                      and os.path.isdir(os.path.join(self.tmp, name)) and os.listdir(os.path.join(self.tmp, name)))


def success_rows(s):
    target = os.path.join(s.work, "Applications", "Orvex.app")
    harness = s.bundle(target)
    s.serve()
    status, out, err, pid = s.install(harness)
    s.check("the install answers null and the harness ends", status == 0 and json.loads(out) is None, f"{status} {out} {err}")
    lines = s.started_lines(1)
    s.check("the new bundle is started", lines == ["3.15.0"], lines)
    s.check("the image's marker is in place",
            open(os.path.join(target, "Contents", "Resources", "marker.txt")).read() == "3.15.0\n")
    s.check("the old bundle's other files stay", os.path.exists(os.path.join(target, "Contents", "MacOS", "invoke")))
    s.check("the image is detached", s.mount_trees() == [], s.mount_trees())
    scripts, logs, helpers = s.own_files(pid, ".sh"), s.own_files(pid, ".log"), s.own_files(pid, "-helper")
    s.check("the script and its log stay", len(scripts) == 1 and len(logs) == 1
            and scripts[0][:-len(".sh")] == logs[0][:-len(".log")], os.listdir(s.tmp))
    s.check("no notice", not os.path.exists(os.path.join(s.home, ".orvex", "update-failure.json")))
    s.check("the helper copy is beside the script", len(helpers) == 1 and os.access(helpers[0], os.X_OK)
            and helpers[0][:-len("-helper")] == scripts[0][:-len(".sh")], os.listdir(s.tmp))
    mounts = s.own_files(pid, None)
    s.check("the mount point is this user's alone", len(mounts) == 1
            and stat.S_IMODE(os.lstat(mounts[0]).st_mode) == 0o700 and os.lstat(mounts[0]).st_uid == os.geteuid(), mounts)


def other_user_rows(s):
    """Another local user ("nobody", as root can make it) made the fixed names
    of this install in a shared temporary folder before it ran: a folder for
    the image and, in place of the log, a folder the script cannot append to.
    The install uses names of its own and the new bundle starts."""
    os.remove(s.started) if os.path.exists(s.started) else None
    os.chmod(s.tmp, 0o1777)
    target = os.path.join(s.work, "two-users", "Orvex.app")
    harness = s.bundle(target)
    s.serve()
    planted = {}

    def plant(pid):
        planted["mount"] = os.path.join(s.tmp, f"orvex-update-{pid}")
        planted["log"] = os.path.join(s.tmp, f"orvex-upgrade-{pid}.log")
        for path in planted.values():
            os.mkdir(path)
            os.chmod(path, 0o777)
            if os.geteuid() == 0:
                os.chown(path, 65534, 65534)
    status, out, err, pid = s.install(harness, before_start=plant)
    s.check("the install beside another user's names answers null", status == 0 and json.loads(out) is None,
            f"{status} {out} {err}")
    lines = s.started_lines(1)
    s.check("the new bundle starts", lines == ["3.15.0"], lines)
    s.check("the new bundle is in place", open(os.path.join(target, "Contents", "Resources", "marker.txt")).read() == "3.15.0\n")
    s.check("nothing was unpacked into the other user's folder", os.listdir(planted["mount"]) == [])
    s.check("the other user's log is left alone", os.listdir(planted["log"]) == [])
    s.check("the install's own log is there", s.script_ended(pid) is not None, os.listdir(s.tmp))
    os.chmod(s.tmp, 0o755)


def failure_rows(s):
    os.remove(s.started) if os.path.exists(s.started) else None
    target = os.path.join(s.work, "o'neil \"apps\"", "Orvex.app")
    harness = s.bundle(target)
    with open(os.path.join(target, "Contents", "Resources"), "w") as f:
        f.write("a file where the new bundle has a folder")
    s.serve()
    status, out, err, pid = s.install(harness)
    s.check("the failing install still answers null", status == 0 and json.loads(out) is None, f"{status} {out} {err}")
    lines = s.started_lines(1)
    s.check("the running bundle is started again", lines is not None and len(lines) == 1, lines)
    notice_path = os.path.join(s.home, ".orvex", "update-failure.json")
    text = open(notice_path).read() if os.path.exists(notice_path) else ""
    try:
        notice = json.loads(text)
    except ValueError:
        notice = None
    s.check("the notice is valid JSON for a path with quotes", isinstance(notice, dict) and text.endswith("}\n"), text)
    if isinstance(notice, dict):
        s.check("its seven fields in order", list(notice) == ["message", "currentVersion", "expectedVersion", "installerPath",
                                                               "logPath", "targetApp", "createdAtMs"], notice)
        s.check("its target", notice.get("targetApp") == target, notice)
        s.check("its versions", notice.get("currentVersion") == "3.14.0" and notice.get("expectedVersion") == "3.15.0", notice)
    log = s.script_ended(pid) or ""
    s.check("the log holds the helper's failure", "ditto" in log, log)
    s.check("the image is detached after a failure", s.mount_trees() == [], s.mount_trees())
    answered = subprocess.run([harness, "consume_update_failure_notice", "{}"], capture_output=True, text=True,
                              env=s.install_env(), timeout=60)
    s.check("the page reads the notice", answered.returncode == 0 and json.loads(answered.stdout) == notice, answered.stdout)
    again = subprocess.run([harness, "consume_update_failure_notice", "{}"], capture_output=True, text=True,
                           env=s.install_env(), timeout=60)
    s.check("once", json.loads(again.stdout) is None, again.stdout)


def refusal_rows(s):
    target = os.path.join(s.work, "refused", "Orvex.app")
    harness = s.bundle(target)
    s.serve({"relativePath": "file://" + s.image, "sha256": "0" * 64})
    status, out, err, pid = s.install(harness)
    s.check("a local image failing its digest is refused", status == 1
            and json.loads(out) == f"installer digest mismatch: expected={'0' * 64} actual={s.digests['sha256']}", out)
    s.check("nothing was mounted", s.own_files(pid, None) == [], os.listdir(s.tmp))

    zipped = s.image.replace(".dmg", ".zip")
    shutil.copy2(s.image, zipped)
    s.serve({"relativePath": "file://" + zipped})
    status, out, _, _ = s.install(harness)
    s.check("another format fails with its text",
            status == 1 and json.loads(out) == f"unsupported artifact format: {zipped} (supported: .dmg/.exe)", out)

    outside = os.path.join(s.work, "bin")
    os.makedirs(outside)
    shutil.copy2(s.invoke, os.path.join(outside, "invoke"))
    s.serve()
    status, out, _, _ = s.install(os.path.join(outside, "invoke"))
    s.check("a run outside a bundle", status == 1
            and json.loads(out) == "current process is not running from a .app bundle; cannot perform real upgrade", out)


def crash_rows(s):
    for point in ("update.install.mounted", "update.install.script_written"):
        os.remove(s.started) if os.path.exists(s.started) else None
        target = os.path.join(s.work, "crash-" + point, "Orvex.app")
        harness = s.bundle(target)
        s.serve()
        status, _, _, dead = s.install(harness, extra_env={"ORVEX_TEST_CRASH_AT": point})
        s.check(f"killed at {point}", status == -9, status)
        status, out, err, _ = s.install(harness)
        s.check(f"the next install after {point} succeeds", status == 0 and json.loads(out) is None, f"{out} {err}")
        s.check(f"the new bundle starts after {point}", s.started_lines(1) == ["3.15.0"])
        s.check(f"no extracted tree of the killed install ({point})",
                all(os.listdir(tree) == [] for tree in s.own_files(dead, None)), os.listdir(s.tmp))


def main():
    helper = sys.argv.pop(3)

    def rows(suite):
        suite.setup(os.path.dirname(suite.home), helper)
        success_rows(suite)
        other_user_rows(suite)
        failure_rows(suite)
        refusal_rows(suite)
        crash_rows(suite)
    return run_against_fake("orvex-update-install-", rows, InstallSuite)


if __name__ == "__main__":
    sys.exit(main())
