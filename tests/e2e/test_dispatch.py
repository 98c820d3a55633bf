#!/usr/bin/env python3
"""The page's commands end to end, from page script through the shell to the
dispatcher and back: the table of bad calls the headless harness also runs,
synchronous commands one at a time in the order sent, asynchronous ones that
never hold the page's other calls up, and the log commands on the files the
running application writes."""

import json
import os
import signal
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "invoke"))
import bad_calls  # noqa: E402
import harness  # noqa: E402
from harness import expect  # noqa: E402

STANDIN = harness.STANDIN

DEFAULT_LEVELS = ["audit", "error", "warn", "info"]
PAGE_MESSAGE_REFUSED = "the page message is not a JSON object"
PAGE_MESSAGE_TOO_DEEP = "the page message has nesting deeper than 128 levels"

# Builds the table's generated arguments in the page, so a 10 MB text or
# 10,000 levels of nesting never cross the driver.
CALL = """
const [name, args] = arguments;
const done = arguments[arguments.length - 1];
function build(value) {
  if (Array.isArray(value)) return value.map(build);
  if (value === null || typeof value !== 'object') return value;
  if ('$string' in value) return 'x'.repeat(value.$string);
  if ('$nested' in value) { let nested = []; for (let i = 1; i < value.$nested; i++) nested = [nested]; return nested; }
  if ('$ill_formed' in value) return 'a\\uD800b';
  return Object.fromEntries(Object.entries(value).map(([key, member]) => [key, build(member)]));
}
window.__ORVEX_BRIDGE__.invoke(name, build(args)).then(
  value => done({ok: true, value}),
  error => done({ok: false, value: error instanceof Error ? 'Error: ' + error.message : error}));
"""

# Sets and reads the log levels 100 times without waiting in between: each
# read must see the set just before it, and the answers must come back in the
# order sent, which holds only while every call runs to its end before the
# next is taken.
IN_ORDER = """
const done = arguments[arguments.length - 1];
const bridge = window.__ORVEX_BRIDGE__;
const levels = [['error'], ['warn'], ['error', 'info'], ['audit', 'debug']];
const settled = [];
const calls = [];
for (let i = 0; i < 100; i++) {
  const wanted = levels[i % levels.length];
  calls.push(bridge.invoke('set_runtime_log_config', {logToFile: true, logLevels: wanted}).then(() => {
    settled.push(2 * i);
    return null;
  }));
  calls.push(bridge.invoke('get_runtime_log_config').then(config => {
    settled.push(2 * i + 1);
    return JSON.stringify(config.logLevels) === JSON.stringify(wanted) ? null : {i, wanted, got: config.logLevels};
  }));
}
Promise.all(calls).then(results => done({
  wrong: results.filter(result => result !== null && result !== undefined).slice(0, 3),
  inOrder: settled.every((value, index) => value === index),
  count: settled.length,
}), error => done({error: String(error)}));
"""

START_SLOW = """
const done = arguments[arguments.length - 1];
window.__slowCall = {settled: false};
window.__ORVEX_BRIDGE__.invoke('list_sessions', {}).then(
  value => Object.assign(window.__slowCall, {settled: true, ok: true, value}),
  error => Object.assign(window.__slowCall, {settled: true, ok: false, value: String(error)}));
done(true);
"""

PINGS_WHILE_SLOW = """
const done = arguments[arguments.length - 1];
const bridge = window.__ORVEX_BRIDGE__;
(async () => {
  const answers = [];
  for (let i = 0; i < 20; i++) answers.push(await bridge.invoke('ping'));
  const logs = await bridge.invoke('get_runtime_log_config');
  done({answers, logs: !!logs, slowSettled: window.__slowCall.settled});
})().catch(error => done({error: String(error)}));
"""


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "dispatch")
    os.makedirs(artifacts, exist_ok=True)

    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    os.environ["ORVEX_GATEWAY_STDIO_PATH"] = STANDIN
    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe))
    logs_dir = os.path.join(session.home, ".orvex-enterprise", "logs")
    try:
        def call(name, args=None):
            reply = session.execute_async(CALL, name, args or {})
            return reply["ok"], reply["value"]

        session.wait_for_page()
        session.screenshot(os.path.join(artifacts, "started.png"))

        def gateway_ready():
            deadline = time.time() + 30
            while time.time() < deadline:
                ok, value = call("get_gateway_diagnostics")
                if ok and value.get("status") == "ready":
                    return value
                time.sleep(0.2)
            raise AssertionError(f"the Gateway never became ready: {value}")

        diagnostics = {}

        def the_gateway_starts():
            diagnostics.update(gateway_ready())

        def ping_answers_pong_whatever_the_arguments():
            for args in [{}, {"pid": 1}, {"nested": [[{"a": None}]]}]:
                expect(call("ping", args) == (True, "pong"), args)

        def the_table_of_bad_calls():
            wrong = []
            for entry in bad_calls.calls():
                ok, value = call(entry["name"], entry["args"])
                if "$ill_formed" in json.dumps(entry["args"]):
                    # Page text is UTF-16: the nearest to ill-formed UTF-8 is a
                    # lone surrogate. The shell's reader of the page's message
                    # refuses it before any command is looked up.
                    entry = {"what": entry["what"], "error": PAGE_MESSAGE_REFUSED}
                elif "$nested" in json.dumps(entry["args"]):
                    # The shell reads the page's message with its depth bounded,
                    # so a value deeper than that is refused before the command.
                    entry = {"what": entry["what"], "error": PAGE_MESSAGE_TOO_DEEP}
                problem = bad_calls.mismatch(entry, ok, value)
                if problem:
                    wrong.append(f"{entry['what']} ({entry['name']}): {problem}")
            expect(not wrong, "\n  ".join([""] + wrong))
            # The page still works after the largest calls.
            expect(call("ping") == (True, "pong"), "ping after the table")

        def synchronous_calls_run_one_at_a_time_in_order():
            result = session.execute_async(IN_ORDER)
            expect(result.get("count") == 200 and result.get("inOrder") and not result.get("wrong"), result)

        def a_slow_asynchronous_call_holds_nothing_up():
            # The Gateway is stopped, so the relayed session list waits for its
            # answer on a task thread while the page goes on calling.
            pid = diagnostics.get("pid")
            expect(isinstance(pid, int) and pid > 0, f"no Gateway pid in {diagnostics}")
            os.kill(pid, signal.SIGSTOP)
            try:
                session.execute_async(START_SLOW)
                time.sleep(0.5)
                result = session.execute_async(PINGS_WHILE_SLOW)
                expect(result.get("answers") == ["pong"] * 20 and result.get("logs"), result)
                expect(result.get("slowSettled") is False, f"the session list did not wait: {result}")
            finally:
                os.kill(pid, signal.SIGCONT)
            slow = session.wait_for("return window.__slowCall.settled ? window.__slowCall : null", timeout=20)
            expect(slow["ok"] and isinstance(slow["value"].get("sessions"), list), slow)

        def the_log_commands_read_what_the_writer_wrote():
            ok, value = call("set_runtime_log_config", {"logToFile": True, "logLevels": DEFAULT_LEVELS})
            expect(ok and value == {"logToFile": True, "logLevels": DEFAULT_LEVELS}, value)
            events = [f"dispatch.e2e.{i}" for i in range(5)]
            ok, value = call("append_logs", {"entries": [
                {"level": "info", "source": "dispatch-e2e", "event": event, "data": {"apiKey": "sk-secret"}}
                for event in events]})
            expect(ok and value == {"accepted": 5}, value)
            ok, value = call("append_log", {"entry": ["warn", "dispatch-e2e", None, "dispatch.e2e.single", "one"]
                                                      + [None] * 10})
            expect(ok and value is None, value)

            def written():
                ok, files = call("get_recent_runtime_logs", {"limit": 500})
                expect(ok and files, files)
                text = b"".join(bytes(file["bytes"]) for file in files).decode()
                return files if all(f'"event":"{event}"' in text for event in events + ["dispatch.e2e.single"]) else None

            deadline = time.time() + 20
            files = written()
            while files is None and time.time() < deadline:
                time.sleep(0.1)
                files = written()
            expect(files, "the appended entries never showed in the recent logs")
            for file in files:
                path = os.path.join(logs_dir, file["fileName"])
                with open(path, "rb") as log:
                    on_disk = log.read()
                # The file may have grown since it was read.
                expect(on_disk.startswith(bytes(file["bytes"])), f"{file['fileName']} differs from the file")
                lines = [line for line in bytes(file["bytes"]).split(b"\n") if line.strip()]
                expect(file["lineCount"] == len(lines), f"{file['fileName']}: {file['lineCount']} vs {len(lines)}")
                for line in lines:
                    entry = json.loads(line)
                    if entry.get("source") == "dispatch-e2e" and "data" in entry:
                        expect(entry["data"] == {"apiKey": "[REDACTED]"}, entry)

            ok, paths = call("get_log_paths")
            expect(ok, paths)
            expect(os.path.realpath(paths["logDir"]) == os.path.realpath(logs_dir), paths)
            expect(os.path.realpath(paths["appHome"]) == os.path.realpath(os.path.dirname(logs_dir)), paths)
            expect(os.path.basename(paths["appLogPath"]) == files[-1]["fileName"], (paths, files[-1]["fileName"]))
            expect(os.path.isfile(paths["appLogPath"]), paths)

            ok, bundle = call("create_recent_logs_zip", {"limit": 500})
            expect(ok, bundle)
            expect(bundle["mimeType"] == "application/zip" and bundle["fileName"].startswith("recent-logs-")
                   and bundle["fileName"].endswith(".zip"), {k: v for k, v in bundle.items() if k != "bytes"})
            archive = os.path.join(artifacts, bundle["fileName"])
            with open(archive, "wb") as out:
                out.write(bytes(bundle["bytes"]))
            tested = subprocess.run(["unzip", "-t", archive], capture_output=True, text=True, timeout=30)
            expect(tested.returncode == 0, tested.stdout + tested.stderr)
            ok, again = call("get_recent_runtime_logs", {"limit": 500})
            with zipfile.ZipFile(archive) as opened:
                names = opened.namelist()
                # Entries written after the listing only grow the newest file.
                for file in again[:-1]:
                    expect(opened.read(file["fileName"]) == bytes(file["bytes"]), file["fileName"])
            expect(names == [file["fileName"] for file in again], (names, [file["fileName"] for file in again]))
            expect(bundle["lineCount"] <= sum(file["lineCount"] for file in again), bundle["lineCount"])

        checks.run("the Gateway starts", the_gateway_starts)
        checks.run("ping answers pong whatever the arguments", ping_answers_pong_whatever_the_arguments)
        checks.run("the table of bad calls", the_table_of_bad_calls)
        checks.run("synchronous calls run one at a time in the order sent", synchronous_calls_run_one_at_a_time_in_order)
        checks.run("a slow asynchronous call holds nothing up", a_slow_asynchronous_call_holds_nothing_up)
        checks.run("the log commands read what the writer wrote", the_log_commands_read_what_the_writer_wrote)
        session.screenshot(os.path.join(artifacts, "after-calls.png"))
    finally:
        session.close()
        session.remove_work_dir()
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
