#!/usr/bin/env python3
"""Runs bench_page_cost on a private Xvfb (inside dbus-run-session) and
prints what it prints."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--react-floor", required=True)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orvex-page-cost-")
    xvfb = harness.Xvfb()
    env = dict(os.environ, DISPLAY=xvfb.display, HOME=work)
    env.pop("WAYLAND_DISPLAY", None)
    try:
        return subprocess.run([options.bench, options.react_floor], env=env, timeout=600).returncode
    finally:
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
