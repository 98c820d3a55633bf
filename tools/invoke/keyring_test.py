#!/usr/bin/env python3
"""The five API-key commands through the headless harness against a private
gnome-keyring on a private session bus (run under dbus-run-session): the
environment-key table, what is stored and read back, both write failures,
and that the key reaches no command line, no log and no stderr."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

KEY = "sk-keyring-secret-2468"
SECRETS_BUS_NAME = "org.freedesktop.secrets"


def gdbus(*args, env):
    run = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, env=env, timeout=30)
    return run.stdout.decode()


class Keyring:
    def __init__(self, work):
        self.env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
                        XDG_DATA_HOME=os.path.join(work, "home", ".local", "share"))
        for folder in (self.env["HOME"], self.env["XDG_RUNTIME_DIR"]):
            os.makedirs(folder, mode=0o700)
        self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=self.env)
        self.daemon.stdin.write(b"keyring-password")
        self.daemon.stdin.close()
        # Waits until the keyring serves the bus (or the daemon is gone).
        while self.daemon.poll() is None and "true" not in gdbus(
                "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.NameHasOwner", SECRETS_BUS_NAME, env=self.env):
            time.sleep(0.05)

    def lock_default(self):
        alias = gdbus("--dest", SECRETS_BUS_NAME, "--object-path", "/org/freedesktop/secrets",
                      "--method", "org.freedesktop.Secret.Service.ReadAlias", "default", env=self.env)
        path = alias.split("'")[1]
        gdbus("--dest", SECRETS_BUS_NAME, "--object-path", "/org/freedesktop/secrets",
              "--method", "org.freedesktop.Secret.Service.Lock", f"['{path}']", env=self.env)

    def stop(self):
        self.daemon.terminate()
        self.daemon.wait(timeout=10)


class Suite:
    def __init__(self, invoke, keyring, work):
        self.invoke, self.keyring = invoke, keyring
        self.home = keyring.env["HOME"]
        self.failures = self.checks = 0
        self.stderrs = []
        # Programs that would carry the key on a command line write down how
        # they were called.
        self.tools = os.path.join(work, "tools")
        self.tool_calls = os.path.join(work, "tool-calls")
        os.makedirs(self.tools)
        for name in ("secret-tool", "security"):
            script = os.path.join(self.tools, name)
            with open(script, "w", encoding="utf-8") as file:
                file.write(f"#!/bin/sh\necho \"$0 $*\" >> {self.tool_calls}\n")
            os.chmod(script, 0o755)
        self.env = {k: v for k, v in keyring.env.items() if not k.startswith("ORVEX_")}
        self.env.update(ORVEX_DISABLE_GATEWAY_RUNTIME="1", ORVEX_DEBUG="1", PATH=self.tools + os.pathsep + os.environ.get("PATH", ""))

    def call(self, name, args, env=None):
        run = subprocess.run([self.invoke, name, "-"], input=json.dumps(args).encode(), capture_output=True,
                             env=env or self.env, timeout=60)
        self.stderrs.append(run.stderr.decode())
        return run.returncode == 0, json.loads(run.stdout)

    def check(self, what, condition, detail=""):
        self.checks += 1
        if not condition:
            self.failures += 1
            print(f"FAIL {what}: {detail}"[:600])


def env_key_rows(s):
    # (envKey as saved, envKey that reads the same account)
    rows = [("", "prod"), ("   ", " PROD "), (" PROD ", ""), ("Staging 2", "staging_2"), ("QA", "qa"), ("dev.eu", "DEV_EU"),
            ("Ünïcode", "_n_code")]
    for number, (saved, read) in enumerate(rows):
        value = f"{KEY}-{number}"
        ok, answer = s.call("save_api_key_for_env", {"envKey": saved, "key": value})
        s.check(f"save under {saved!r}", ok and answer is None, answer)
        ok, answer = s.call("get_api_key_for_env", {"envKey": read})
        s.check(f"{saved!r} and {read!r} name one account", ok and answer == value, answer)
    ok, answer = s.call("get_api_key", {})
    s.check("the prod pair is the plain pair", ok and answer == f"{KEY}-2", answer)
    ok, answer = s.call("get_api_key_for_env", {"envKey": "staging 2 "})
    s.check("other environments keep their own", ok and answer == f"{KEY}-3", answer)
    ok, answer = s.call("get_api_key_for_env", {"envKey": "a" * 10_000})
    s.check("a 10,000-character envKey reads as no key", ok and answer == "", answer)
    ok, answer = s.call("save_api_key_for_env", {"envKey": "nul\u0000env", "key": value})
    ok2, answer2 = s.call("get_api_key_for_env", {"envKey": "nul_env"})
    s.check("an envKey holding NUL names nul_env", ok and ok2 and answer2 == value, (answer, answer2))
    ok, answer = s.call("save_api_key_for_env", {"key": "x"})
    s.check("envKey is required", not ok and answer.startswith("invalid args `envKey`"), answer)


def value_rows(s):
    s.call("save_api_key", {"key": "first"})
    s.call("save_api_key", {"key": "second"})
    ok, answer = s.call("get_api_key", {})
    s.check("saving twice keeps the second", ok and answer == "second", answer)
    s.call("save_api_key", {"key": f"  {KEY}  "})
    ok, answer = s.call("get_api_key", {})
    s.check("read back trimmed", ok and answer == KEY, answer)
    ok, answer = s.call("has_api_key", {})
    s.check("has a key", ok and answer is True, answer)
    s.call("save_api_key", {"key": "    "})
    ok, answer = s.call("get_api_key", {})
    ok2, has = s.call("has_api_key", {})
    s.check("a value of spaces reads as none", ok and answer == "" and ok2 and has is False, (answer, has))
    big = "k" * (1 << 20)
    ok, answer = s.call("save_api_key_for_env", {"envKey": "big", "key": big})
    ok2, read = s.call("get_api_key_for_env", {"envKey": "big"})
    s.check("a 1 MB key round-trips", ok and ok2 and read == big, (answer, len(read) if isinstance(read, str) else read))
    ok, answer = s.call("get_api_key_for_env", {"envKey": "never-saved"})
    s.check("no item reads as empty", ok and answer == "", answer)


def failure_rows(s, keyring):
    unreachable = dict(s.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(s.home, "no-bus"))
    ok, answer = s.call("save_api_key", {"key": KEY}, env=unreachable)
    s.check("no bus: write failed", not ok and answer.startswith("keychain write failed: ") and KEY not in answer, answer)
    ok, answer = s.call("has_api_key", {}, env=unreachable)
    s.check("no bus: reading never fails", ok and answer is False, answer)
    ok, answer = s.call("get_api_key_for_env", {"envKey": "qa"}, env=unreachable)
    s.check("no bus: reads empty", ok and answer == "", answer)
    keyring.lock_default()
    ok, answer = s.call("save_api_key_for_env", {"envKey": "qa", "key": KEY})
    s.check("locked, no prompter: write error", not ok and answer == "keychain write error", answer)
    ok, answer = s.call("get_api_key_for_env", {"envKey": "qa"})
    s.check("locked: reads empty", ok and answer == "", answer)


def secrets_check(s):
    s.check("no program got the key on its command line", not os.path.exists(s.tool_calls))
    texts = list(s.stderrs)
    for folder, _, names in os.walk(os.path.join(s.home, ".orvex-enterprise")):
        for name in names:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as file:
                texts.append(file.read())
    s.check("the key is in no log and on no stderr", not any(KEY in text for text in texts))


def main():
    invoke = sys.argv[1]
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("run under dbus-run-session")
        return 1
    work = tempfile.mkdtemp(prefix="orvex-keyring-")
    keyring = Keyring(work)
    suite = Suite(invoke, keyring, work)
    try:
        env_key_rows(suite)
        value_rows(suite)
        failure_rows(suite, keyring)
        secrets_check(suite)
    finally:
        keyring.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{suite.checks - suite.failures} of {suite.checks} checks passed")
    return 1 if suite.failures else 0


if __name__ == "__main__":
    sys.exit(main())
