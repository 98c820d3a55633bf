#!/usr/bin/env python3
"""The application as a user installs it: `cmake --install` into a fresh
prefix, which is then moved elsewhere, with the file picker beside the
executable (as in the bundle layout of the build tree); the stand-in Gateway
copied into the resource directory and built-in skills beside it; the
installed executable started in its window from an unrelated working
directory without ORVEX_GATEWAY_STDIO_PATH, finding both from its own
location. The desktop entry validates, and `cpack -G DEB` packages the same
tree."""

import argparse
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import expect  # noqa: E402

APP_ID = "io.orvex.enterprise"
EXECUTABLE = os.path.join("bin", "orvex-desktop")
PICKER = os.path.join("bin", "native-picker")
BUNDLE_PICKER = os.path.join("bundle", "Orvex.app", "Contents", "MacOS", "native-picker")
RESOURCES = os.path.join("share", "orvex-enterprise")
DESKTOP_ENTRY = os.path.join("share", "applications", f"{APP_ID}.desktop")
ICON = os.path.join("share", "icons", "hicolor", "512x512", "apps", f"{APP_ID}.png")
STANDIN_PACKAGE = os.path.dirname(os.path.dirname(harness.STANDIN))

# The diagnostics once the Gateway is ready, else null.
READY_DIAGNOSTICS = """
const done = arguments[arguments.length - 1];
window.__ORVEX_BRIDGE__.invoke('get_gateway_diagnostics', {})
  .then(value => done(value && value.status === 'ready' ? value : null), () => done(null));
"""


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


def put_standin_gateway(resources):
    """The stand-in's entry as R/gateway/stdio.js; it loads ../lib and
    ../package.json, so those go to R."""
    os.makedirs(os.path.join(resources, "gateway"), exist_ok=True)
    shutil.copy(harness.STANDIN, os.path.join(resources, "gateway", "stdio.js"))
    shutil.copytree(os.path.join(STANDIN_PACKAGE, "lib"), os.path.join(resources, "lib"))
    shutil.copy(os.path.join(STANDIN_PACKAGE, "package.json"), resources)


def put_bundled_skills(resources):
    skills = os.path.join(resources, "runtime", "bundled-skills")
    os.makedirs(skills)
    with open(os.path.join(skills, "README.md"), "w") as readme:
        readme.write("# Built-in skills\n")
    return skills


def png_size(path):
    with open(path, "rb") as png:
        head = png.read(24)
    expect(head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


def desktop_entry_keys(path):
    with open(path) as entry:
        return dict(line.rstrip("\n").split("=", 1) for line in entry if "=" in line)


def child_environment(pid):
    with open(f"/proc/{pid}/environ", "rb") as environ:
        pairs = [item.split(b"=", 1) for item in environ.read().split(b"\0") if b"=" in item]
    return {key.decode(): value.decode() for key, value in pairs}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    # The executable learns its place with links resolved.
    work = os.path.realpath(tempfile.mkdtemp(prefix="orvex-install-"))
    checks = harness.Checks()

    installed = run(["cmake", "--install", build, "--prefix", os.path.join(work, "staged")])
    if installed.returncode != 0:
        print(f"FAIL cmake --install: {installed.stdout}{installed.stderr}", flush=True)
        return 1
    # Moved after the install: nothing may depend on the prefix it was given.
    prefix = os.path.join(work, "moved", "prefix")
    os.makedirs(os.path.dirname(prefix))
    os.rename(os.path.join(work, "staged"), prefix)
    resources = os.path.join(prefix, RESOURCES)

    def every_part_is_in_its_place():
        expect(os.access(os.path.join(prefix, EXECUTABLE), os.X_OK), "no executable in bin")
        # The pickers look for it beside the executable, in either layout.
        expect(os.access(os.path.join(prefix, PICKER), os.X_OK), "no native-picker beside the executable")
        expect(os.access(os.path.join(build, BUNDLE_PICKER), os.X_OK), "no native-picker in the bundle")
        usage = run([os.path.join(prefix, PICKER)])
        expect(usage.returncode == 1 and usage.stderr.startswith("usage: native-picker"),
               f"the installed native-picker does not run: {usage.returncode} {usage.stderr}")
        expect(os.path.isdir(resources), "no resource directory")
        expect(os.path.isfile(os.path.join(prefix, DESKTOP_ENTRY)), "no desktop entry")
        expect(png_size(os.path.join(prefix, ICON)) == (512, 512), "the icon is not 512 x 512")

    def desktop_entry_validates_and_names_what_is_installed():
        path = os.path.join(prefix, DESKTOP_ENTRY)
        validated = run(["desktop-file-validate", path])
        expect(validated.returncode == 0 and not validated.stdout.strip(), validated.stdout + validated.stderr)
        keys = desktop_entry_keys(path)
        expect(keys.get("Exec") == os.path.basename(EXECUTABLE), f"Exec={keys.get('Exec')}")
        expect(keys.get("Icon") == APP_ID, f"Icon={keys.get('Icon')}")

    def installed_application_finds_its_gateway_and_skills():
        put_standin_gateway(resources)
        skills = put_bundled_skills(resources)
        elsewhere = os.path.join(work, "elsewhere")
        os.makedirs(elsewhere)
        os.environ.pop("ORVEX_GATEWAY_STDIO_PATH", None)
        os.environ.pop("ORVEX_DISABLE_GATEWAY_RUNTIME", None)
        os.chdir(elsewhere)
        session = harness.Session(os.path.join(prefix, EXECUTABLE), work_dir=os.path.join(work, "session"))
        try:
            session.wait_for("return window.__ORVEX_BRIDGE__ !== undefined", timeout=30)
            try:
                ready = harness.wait_until(lambda: session.execute_async(READY_DIAGNOSTICS), 30,
                                           "the Gateway never became ready")
            except TimeoutError:
                last = session.execute_async(
                    "arguments[0](window.__ORVEX_BRIDGE__.invoke('get_gateway_diagnostics', {}))")
                raise AssertionError(f"the Gateway never became ready: {last}") from None
            expect(ready["gatewayPath"] == os.path.join(resources, "gateway", "stdio.js"), ready["gatewayPath"])
            environment = child_environment(ready["pid"])
            for name in ("ORVEX_BUNDLED_SKILLS_ROOT", "ORVEX_GATEWAY_BUNDLED_SKILLS_ROOT"):
                expect(environment.get(name) == skills, f"{name}={environment.get(name)}")
        finally:
            session.close()
            os.chdir(work)

    def debian_package_holds_the_same_tree():
        packaged = run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                        "-B", os.path.join(work, "deb")])
        expect(packaged.returncode == 0, packaged.stdout + packaged.stderr)
        debs = glob.glob(os.path.join(work, "deb", "*.deb"))
        expect(len(debs) == 1, f"packages: {debs}")
        listing = run(["dpkg-deb", "--contents", debs[0]]).stdout
        names = {line.split()[-1].rstrip("/") for line in listing.splitlines()}
        for part in (EXECUTABLE, PICKER, RESOURCES, DESKTOP_ENTRY, ICON):
            expect(f"./usr/{part}" in names, f"{part} is not in the package")
        fields = run(["dpkg-deb", "--field", debs[0], "Package", "Depends"]).stdout
        expect("Package: orvex-enterprise" in fields, fields)
        expect("libwebkit2gtk-4.1" in fields, f"the libraries are not among its dependencies: {fields}")
        expect("libgtk-3-0" in fields, f"the picker's toolkit is not among its dependencies: {fields}")

    checks.run("every part is in its place", every_part_is_in_its_place)
    checks.run("the desktop entry validates and names what is installed",
               desktop_entry_validates_and_names_what_is_installed)
    checks.run("the installed application finds its Gateway and built-in skills",
               installed_application_finds_its_gateway_and_skills)
    checks.run("the Debian package holds the same tree", debian_package_holds_the_same_tree)
    status = checks.finish()
    if status == 0:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
