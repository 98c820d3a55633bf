#!/usr/bin/env python3
"""An update installed through the page in the real shell: the built bundle
copied to $T/Applications/Orvex.app with the stand-in Gateway, the fake
services serving 3.15.0 as an image made by scripts/make-update-image with
its digests, `install_update_and_restart_async` called from the page; the
application ends, the upgrade script puts the image's marker in place and
starts the new bundle, and no notice is left."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect, wait_until  # noqa: E402

META = "/orvex-app/desktop/v3/enterprise/update-meta-mac.json"
IMAGE = "/orvex-app/desktop/v3/enterprise/Orvex-3.15.0.dmg"
FAKE = os.path.join(harness.ROOT, "tools", "fake-services", "bin", "fake-services.js")
MAKE_IMAGE = os.path.join(harness.ROOT, "scripts", "make-update-image")


def control(ready, path, body):
    request = urllib.request.Request(ready["control"] + path, data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(request) as reply:
        return json.load(reply)


def processes_running(executable):
    """Pids whose executable is `executable` (not zombies)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != executable:
                continue
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        found.append(int(entry))
    return found


def main():
    options = harness.parse_options()
    build = os.path.dirname(os.path.dirname(os.path.abspath(options.exe)))
    built_bundle = os.path.join(build, "bundle", "Orvex.app")
    artifacts = os.path.join(options.artifacts, "update_install")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="orvex-update-e2e-")
    target = os.path.join(work, "Applications", "Orvex.app")
    shutil.copytree(built_bundle, target, symlinks=True)
    new = os.path.join(work, "new", "Orvex.app")
    shutil.copytree(built_bundle, new, symlinks=True)
    marker = os.path.join(work, "marker.txt")
    with open(marker, "w") as f:
        f.write("3.15.0\n")
    image = os.path.join(work, "Orvex-3.15.0.dmg")
    made = subprocess.run([sys.executable, MAKE_IMAGE, new, image, "--add", "Contents/update-marker.txt=" + marker],
                          capture_output=True, text=True, check=True)
    digests = json.loads(made.stdout)
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp)

    fake = subprocess.Popen(["node", FAKE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready = json.loads(fake.stdout.readline())
    control(ready, "/routes", {"routes": [
        {"method": "GET", "path": META, "answers": [{"body": {"json": {
            "releaseVersion": "3.15.0", "artifacts": [{"relativePath": "Orvex-3.15.0.dmg", **digests}]}}}]},
        {"method": "GET", "path": IMAGE, "answers": [{"artifact": {"file": image}}]},
    ]})
    os.environ.update(SSL_CERT_FILE=ready["ca"], ORVEX_UPDATE_METADATA_URL=ready["tls"] + META, TMPDIR=tmp,
                      ORVEX_TEST_APPLICATIONS_DIR=os.path.join(work, "Applications"),
                      ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN)

    executable = os.path.join(target, "Contents", "MacOS", "orvex-desktop")
    checks = harness.Checks()
    session = harness.Session(executable)
    started = []
    try:
        def the_page_starts_the_install_and_the_application_goes():
            session.wait_for_page()
            session.show_in_english()
            session.wait_for("return document.querySelector('.start-heading') !== null", timeout=30)
            session.screenshot(os.path.join(artifacts, "before-install.png"))
            first = session.browser_pids()[0]
            reply = session.execute_async(harness.CALL, "install_update_and_restart_async", {})
            expect(reply == {"ok": True, "value": True}, reply)
            wait_until(lambda: first not in processes_running(executable), 120, "the application did not end")

        def the_new_bundle_is_in_place_and_started():
            placed = os.path.join(target, "Contents", "update-marker.txt")
            try:
                wait_until(lambda: os.path.exists(placed), 150, "the image's marker is not in place")
            except TimeoutError:
                logs = [open(os.path.join(tmp, name)).read() for name in os.listdir(tmp) if name.endswith(".log")]
                raise TimeoutError(f"the image's marker is not in place: {os.listdir(tmp)} {logs}")
            expect(open(placed).read() == "3.15.0\n", "the marker's text")
            started.extend(wait_until(lambda: processes_running(executable), 30, "the new bundle was not started"))
            mounts = [name for name in os.listdir(tmp) if name.startswith("orvex-update-")
                      and name[len("orvex-update-"):].split("-")[0].isdigit() and os.listdir(os.path.join(tmp, name))]
            expect(mounts == [], f"the image is still attached: {mounts}")
            expect(not os.path.exists(os.path.join(session.home, ".orvex", "update-failure.json")), "a notice was left")

        checks.run("the page starts the install and the application goes", the_page_starts_the_install_and_the_application_goes)
        checks.run("the new bundle is in place and started", the_new_bundle_is_in_place_and_started)
    finally:
        for pid in started:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        session.close()
        fake.stdin.close()
        fake.wait(10)
        session.remove_work_dir()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
