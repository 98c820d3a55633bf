#!/usr/bin/env python3
"""The current-user commands and "test_api" through the headless harness
against tools/fake-services: answers and exact texts, what the fake received,
the JSON-lines log and standard error; at the end no secret anywhere."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

TOKEN = "tok-secret-4711"
API_KEY = "sk-secret-0815"


class Fake:
    def __init__(self, script, work):
        self.record = os.path.join(work, "record.jsonl")
        self.process = subprocess.Popen(["node", script], env={**os.environ, "FAKE_RECORD": self.record},
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ready = json.loads(self.process.stdout.readline())

    def control(self, path, body=None):
        request = urllib.request.Request(self.ready["control"] + path, data=json.dumps(body or {}).encode(), method="POST")
        with urllib.request.urlopen(request) as reply:
            return json.load(reply)

    def routes(self, routes):
        self.control("/reset")
        self.control("/routes", {"routes": routes})

    def records(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as lines:
            return [json.loads(line) for line in lines if line.strip()]

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def files_under(root, suffix):
    """Every file below root (hidden folders included) whose name ends so."""
    return [os.path.join(folder, name) for folder, _, names in os.walk(root) for name in names if name.endswith(suffix)]


def header(record, name):
    return next((value for key, value in record["headers"] if key.lower() == name), None)


class Suite:
    def __init__(self, invoke, fake, home):
        self.invoke, self.fake, self.home = invoke, fake, home
        self.failures = 0
        self.checks = 0
        self.outputs = []  # every stdout and stderr, for the secrets check
        self.stderrs = []  # standard error alone, for secrets that answers may carry
        self.env = {key: value for key, value in os.environ.items() if not key.startswith("ORVEX_")}
        self.env.update(HOME=home, ORVEX_DISABLE_GATEWAY_RUNTIME="1")

    # Generous: an 8 MiB byte list is read as JSON numbers, which takes tens
    # of seconds on a loaded two-core machine.
    def call(self, name, args, env=None):
        run = subprocess.run([self.invoke, name, "-"], input=json.dumps(args).encode(), capture_output=True,
                             env={**self.env, **(env or {})}, timeout=240)
        stdout, stderr = run.stdout.decode(), run.stderr.decode()
        self.outputs += [stdout, stderr]
        self.stderrs.append(stderr)
        return run.returncode == 0, json.loads(stdout), stderr

    def check(self, what, condition, detail=""):
        self.checks += 1
        if not condition:
            self.failures += 1
            print(f"FAIL {what}: {detail}"[:600])

    def log_entries(self):
        entries = []
        for path in files_under(self.home, ".log"):
            with open(path, encoding="utf-8") as lines:
                entries += [json.loads(line) for line in lines if line.strip()]
        return entries

    def user(self, args, command="nemora_current_user"):
        return self.call(command, {"nemoraAuthBase": self.fake.ready["service"], "token": TOKEN, **args})


def current_user_rows(s):
    fake = s.fake
    fake.routes([])
    me = "/api/nemora/auth/me"
    ok, value, stderr = s.user({})
    s.check("current user answers the fake's JSON in its order", ok and list(value) == ["id", "name", "email"], value)
    s.check("current user endpoint line",
            f"[auth] Nemora current user endpoint={fake.ready['service']}{me}\n" in stderr, stderr)
    ok, value, stderr = s.user({}, "nemora_current_user_access")
    s.check("access answers the fake's JSON", ok and value["userId"] == "user-fake-1", value)
    s.check("access endpoint line",
            f"[auth] Nemora current user access endpoint={fake.ready['service']}{me}/access\n" in stderr, stderr)
    rows = [
        ("401 with a message", [{"status": 401, "body": {"json": {"message": "bad token"}}}],
         False, "Nemora current user request failed: bad token (HTTP 401)"),
        ("502 with a message, twice", [{"status": 502, "body": {"json": {"message": "edge down"}}}],
         False, "Nemora current user request failed: HTTP 502"),
        ("409 storage migration", [{"status": 409, "body": {"json": {"error": {"code": "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS"}}}}],
         False, '{"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","status":409}'),
        ("500 storage credentials", [{"status": 500, "body": {"json": {"error": {"code": "ENTERPRISE_STORAGE_CREDENTIALS_INVALID"}}}}],
         False, '{"code":"ENTERPRISE_STORAGE_CREDENTIALS_INVALID","status":503}'),
        ("200 empty", [{"status": 200}], True, None),
        ("200 not JSON", [{"status": 200, "body": {"text": "<html>"}}], True, None),
    ]
    for what, answers, want_ok, want in rows:
        fake.routes([{"method": "GET", "path": me, "answers": answers}])
        ok, value, _ = s.user({})
        s.check(what, ok == want_ok and value == want, f"{ok} {value!r}")
    fake.routes([{"method": "GET", "path": me + "/access", "answers": [{"status": 403, "body": {"json": {"error": "no access"}}}]}])
    ok, value, _ = s.user({}, "nemora_current_user_access")
    s.check("access label in the text", value == "Nemora current user access request failed: no access (HTTP 403)", value)

    before_records, before_log = len(fake.records()), len(s.log_entries())
    ok, value, stderr = s.call("nemora_current_user", {"nemoraAuthBase": fake.ready["service"], "token": "   "})
    s.check("blank token", not ok and value == "Nemora auth token is empty" and stderr == "", f"{value!r} {stderr!r}")
    s.check("blank token sends and logs nothing",
            len(fake.records()) == before_records and len(s.log_entries()) == before_log)

    # A retry: the same id in both attempts, the log's entries under that id.
    fake.routes([{"method": "GET", "path": me, "answers": [{"status": 503, "retryAfter": 1}, {"status": 200, "body": {"json": {"id": "u2"}}}]}])
    start = len(fake.records())
    ok, value, _ = s.user({"executionId": "  retry-id-1  "})
    sent = fake.records()[start:]
    s.check("retried answer", ok and value == {"id": "u2"}, value)
    s.check("two attempts with the trimmed caller id", [header(r, "x-execution-id") for r in sent] == ["retry-id-1"] * 2, sent)
    entries = [e for e in s.log_entries() if e.get("requestId") == "retry-id-1"]
    retry = next((e for e in entries if e["event"] == "auth.network.request_retry"), None)
    s.check("retry entry", retry is not None and retry["data"]["retryDelayMs"] == 1000
            and retry["data"]["retryDelaySource"] == "retry-after" and retry["data"]["maxAttempts"] == 2, entries)
    complete = next((e for e in entries if e["event"] == "auth.network.request_complete"), None)
    s.check("completion entry of the second attempt", complete is not None and complete["data"]["attempt"] == 2, entries)

    fake.routes([{"method": "GET", "path": me, "answers": [{"status": 200, "body": {"json": {}}, "executionId": "someone-else"}]}])
    start = len(fake.records())
    ok, value, _ = s.user({"executionId": "line\nfeed"})
    received = header(fake.records()[start], "x-execution-id")
    s.check("an id holding a line feed is replaced", received.startswith("orvex-") and "\n" not in received, received)
    complete = [e for e in s.log_entries() if e.get("requestId") == received and e["event"] == "auth.network.request_complete"]
    s.check("mismatch flag", complete and complete[0]["data"]["executionIdMismatch"] is True
            and complete[0]["data"]["responseExecutionId"] == "someone-else", complete)

    # Redirects keep the token on its origin and never leave http(s).
    fake.routes([
        {"method": "GET", "path": me, "listener": "service", "answers": [
            {"redirect": {"status": 302, "to": "same", "path": "/landing/same"}},
            {"redirect": {"status": 302, "to": "second", "path": "/landing/second"}},
            {"redirect": {"status": 302, "to": "file:///etc/passwd"}}]},
        {"path": "/landing/*", "answers": [{"status": 200, "body": {"json": {"landed": True}}}]},
    ])
    start = len(fake.records())
    s.check("same-origin redirect followed", s.user({})[1] == {"landed": True})
    s.check("cross-origin redirect followed", s.user({})[1] == {"landed": True})
    ok, value, _ = s.user({})
    s.check("redirect to file: fails", not ok and value.startswith(
        "Nemora current user request failed: redirect to unsupported scheme file @ "), value)
    landed = {r["target"]: r for r in fake.records()[start:] if r["target"].startswith("/landing/")}
    s.check("token kept on the same origin", header(landed["/landing/same"], "authorization") == "Bearer " + TOKEN)
    s.check("no token on the second origin", header(landed["/landing/second"], "authorization") is None
            and landed["/landing/second"]["listener"] == "second")

    start = len(fake.records())
    ok, value, _ = s.user({"token": TOKEN + "\r\nX-Injected: 1"})
    s.check("CR LF in the token sends nothing", not ok and len(fake.records()) == start
            and "invalid header value for Authorization" in value, value)


def sentence_rows():
    # (answer, English, Chinese)
    rows = [(400, "Request error (400). The model may not support this input type. Try a different approach.",
             "请求错误 (400)。该模型可能不支持当前输入类型，请调整后重试。"),
            (401, "Authentication failed (401). Please check your API key in Settings.", "鉴权失败 (401)。请在设置中检查 API Key。"),
            (402, "Insufficient credits (402). Please top up in the Orvex console.", "余额不足 (402)。请前往 Orvex 控制台充值。"),
            (403, "Access denied (403). Please check your API key permissions.", "访问被拒绝 (403)。请检查 API Key 权限配置。"),
            (404, "Model not found (404). Please check your settings.", "模型不存在 (404)。请检查设置。"),
            (429, "Rate limited (429). Please wait a moment and try again.", "请求过于频繁 (429)。请稍后重试。"),
            (500, "Server error (500). Please try again later.", "服务器错误 (500)。请稍后重试。"),
            (502, "Server temporarily unavailable (502). Please try again.", "服务暂时不可用 (502)。请稍后重试。"),
            (503, "Service overloaded (503). Please try again later.", "服务过载 (503)。请稍后重试。"),
            (504, "Gateway timeout (504). Please try again later.", "网关超时 (504)。请稍后重试。"),
            (418, "Server error (418). Please try again.", "服务器错误 (418)。请重试。"),
            (302, "An error occurred. Please try again.", "发生错误，请重试。")]
    answers = [({"status": status, "body": {"text": "nope"}}, en, zh) for status, en, zh in rows]
    answers.append(({"status": 429, "body": {"json": {"error": {"code": "insufficient_quota"}}}},
                    "Insufficient quota/balance. Please top up your account or wait for quota reset.",
                    "模型额度已用完或余额不足。请充值，或等待额度恢复。"))
    return answers


def test_api_rows(s):
    fake = s.fake
    chat = "/chat/completions"
    base = fake.ready["service"]
    for answer, english, chinese in sentence_rows():
        fake.routes([{"method": "POST", "path": chat, "answers": [answer]}])
        for language, sentence in (("en", english), ("zh-CN", chinese)):
            ok, value, _ = s.call("test_api", {"apiKey": API_KEY, "baseUrl": base, "language": language})
            s.check(f"test_api {answer['status']} {language}", not ok and value == sentence, value)

    fake.routes([])
    start = len(fake.records())
    ok, value, stderr = s.call("test_api", {"apiKey": f"  {API_KEY} ", "baseUrl": base + "///", "model": "other-model"})
    s.check("success answer", ok and value == {"ok": True, "requestId": "", "message": "OK", "model": "other-model"}, value)
    sent = fake.records()[start]
    s.check("posted to one slash", sent["target"] == "/chat/completions", sent["target"])
    s.check("bearer key", header(sent, "authorization") == "Bearer " + API_KEY)
    expected_body = {"chat_template_kwargs": {"enable_thinking": True}, "max_tokens": 16,
                     "messages": [{"content": "Reply with OK only.", "role": "user"}],
                     "metadata": {"client": "orvex-desktop", "taskType": "settings_test"},
                     "model": "other-model", "stream": False, "temperature": 0}
    s.check("request body", sent.get("json") == expected_body, sent.get("json"))
    s.check("start line", stderr == f"[settings:test_api] start base_url={base} model=other-model\n", stderr)

    replies = [
        ({"json": {"choices": [{"message": {"content": "  OK  "}}]}}, "OK"),
        ({"json": {"choices": [{"text": "hello"}]}}, "hello"),
        ({"json": {"choices": []}}, "OK"),
    ]
    for body, message in replies:
        fake.routes([{"method": "POST", "path": chat, "answers": [{"status": 200, "body": body}]}])
        ok, value, _ = s.call("test_api", {"apiKey": API_KEY, "baseUrl": base})
        s.check(f"reply {message}", ok and value["message"] == message and value["model"] == "orvex-coder", value)
    fake.routes([{"method": "POST", "path": chat, "answers": [{"status": 200, "body": {"text": "<html>"}}]}])
    ok, value, stderr = s.call("test_api", {"apiKey": API_KEY, "baseUrl": base})
    s.check("HTML on 200", not ok and value.startswith("Invalid API response: ") and "invalid json response: " in stderr, value)

    for length, logged in ((500, "b" * 500), (501, "b" * 500 + "...")):
        fake.routes([{"method": "POST", "path": chat, "answers": [{"status": 500, "body": {"text": "b" * length}}]}])
        ok, value, stderr = s.call("test_api", {"apiKey": API_KEY, "baseUrl": base})
        s.check(f"{length}-character body", stderr.endswith(f"[settings:test_api] non-200 status=500 reason={logged}\n"), stderr[-80:])

    fake.routes([{"method": "POST", "path": "/v1", "answers": [{"status": 401, "body": {"echoRequest": True}}]}])
    port = base.rsplit(":", 1)[1]
    ok, value, stderr = s.call("test_api", {"apiKey": API_KEY, "baseUrl": f"http://user:pw-{API_KEY}@127.0.0.1:{port}/v1?key={API_KEY}"})
    s.check("echoed key hidden", API_KEY not in stderr and "pw-" not in stderr and "[REDACTED]" in stderr, stderr[:300])

    failures = [
        ("untrusted HTTPS", {"baseUrl": fake.ready["tls"]}, "TLS certificate verification failed. Please check certificate configuration or proxy settings."),
        ("unknown host", {"baseUrl": "http://model.invalid"}, "API server not found. Please check your Base URL in Settings."),
        ("closed port", {"baseUrl": fake.ready["closed"]}, "Cannot connect to API server. Please check your network and Base URL in Settings."),
        ("ftp", {"baseUrl": "ftp://127.0.0.1"}, "An error occurred. Please try again."),
        ("blank key", {"apiKey": "  ", "baseUrl": ""}, "Authentication failed (401). Please check your API key in Settings."),
        ("slashes only", {"baseUrl": "///"}, "API server not found. Please check your Base URL in Settings."),
        ("line breaks", {"baseUrl": "http://127.0.0.1:1/a b\r\nc"}, None),
        ("1 MB key", {"apiKey": "k" * (1 << 20), "baseUrl": fake.ready["closed"]}, "Cannot connect to API server. Please check your network and Base URL in Settings."),
        ("silent port", {"baseUrl": fake.ready["silent"]}, "Request timed out. Please try again."),
    ]
    for what, args, sentence in failures:
        ok, value, _ = s.call("test_api", {"apiKey": API_KEY, **args})
        s.check(f"test_api {what}", not ok and (sentence is None or value == sentence), value)


def secrets_check(s, secrets=(TOKEN, API_KEY), answered_secrets=()):
    """No secret in a log file, on stderr or in an answer; `answered_secrets`
    are what services hand to the page, so only logs and stderr count."""
    files = []
    for path in files_under(s.home, ""):
        with open(path, encoding="utf-8", errors="replace") as file:
            files.append(file.read())
    for secret, texts in [(x, s.outputs + files) for x in secrets] + [(x, s.stderrs + files) for x in answered_secrets]:
        leaks = [text[max(0, text.find(secret) - 80):text.find(secret) + 40] for text in texts if secret in text]
        s.check(f"no {secret} in logs, stderr or answers", not leaks, leaks[:2])


def run_against_fake(prefix, body, suite_class=None):
    """Runs `body(suite)` with the harness of argv[1] against a fresh fake of
    argv[2] in a throw-away home (a `suite_class` suite, Suite by default);
    answers the exit status."""
    invoke, fake_script = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix=prefix)
    home = os.path.join(work, "home")
    os.makedirs(home)
    fake = Fake(fake_script, work)
    suite = (suite_class or Suite)(invoke, fake, home)
    try:
        body(suite)
    finally:
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{suite.checks - suite.failures} of {suite.checks} checks passed")
    return 1 if suite.failures else 0


def main():
    def rows(suite):
        current_user_rows(suite)
        test_api_rows(suite)
        secrets_check(suite)
    return run_against_fake("orvex-service-transport-", rows)


if __name__ == "__main__":
    sys.exit(main())
