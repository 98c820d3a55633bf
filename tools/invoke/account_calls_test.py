#!/usr/bin/env python3
"""The account, token, feedback and usage calls through the headless harness
against tools/fake-services: per call what the fake recorded (method, target,
headers, body) and the answer or exact rejection; refusals send nothing; at
the end no token, code, password, Google token or API key in a log, on
stderr or in a rejection."""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_transport_test import header, run_against_fake, secrets_check  # noqa: E402

TOKEN = "tok-account-1234"
GOOGLE = "gtok-secret-5566"
CODE = "code-secret-7788"
PASSWORD = " pass word-secret "
SERVICE_KEYS = ("sk-fake-personal", "sk-fake-company")
HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIO = os.path.join(HERE, "..", "fake-services", "scenarios", "account.json")


def sha(text):
    return hashlib.sha256(text.encode() if isinstance(text, str) else text).hexdigest()


class Rows:
    """One call per row: the answer, then what the fake recorded for it."""

    def __init__(self, suite):
        self.s, self.fake = suite, suite.fake
        with open(SCENARIO, encoding="utf-8") as file:
            self.scenario = json.load(file)["routes"]

    def answers(self, method, path, answers, listener=None):
        route = {"method": method, "path": path, "answers": answers}
        if listener:
            route["listener"] = listener
        return route

    def run(self, command, args, routes=(), with_base=True, with_token=True):
        self.fake.routes(list(routes) + self.scenario)
        start = len(self.fake.records())
        full = {}
        if with_base:
            full["nemoraAuthBase"] = self.fake.ready["service"]
        if with_token:
            full["token"] = TOKEN
        full.update(args)
        ok, value, stderr = self.s.call(command, full)
        return ok, value, self.fake.records()[start:], stderr

    def expect(self, what, command, args, want_ok, want, routes=(), sent=None, **options):
        ok, value, records, stderr = self.run(command, args, routes, **options)
        matches = want(value) if callable(want) else value == want
        self.s.check(what, ok == want_ok and matches, f"{ok} {value!r}")
        if sent is not None:
            self.s.check(f"{what}: requests", sent(records) if callable(sent) else len(records) == sent,
                         [(r["method"], r["target"], r.get("json")) for r in records])
        return records, stderr

    def refuse(self, what, command, args, text, **options):
        self.expect(what, command, args, False, text, sent=0, **options)


def session_rows(r):
    base = r.fake.ready["service"]
    logout = "/api/nemora/auth/logout"
    records, _ = r.expect("logout answers the service's JSON", "nemora_logout", {}, True, {"ok": True}, sent=1)
    r.s.check("logout is a GET with the bearer token", records[0]["method"] == "GET" and records[0]["target"] == logout
              and header(records[0], "authorization") == "Bearer " + TOKEN and header(records[0], "accept") == "application/json")
    r.expect("logout with a blank token answers {}", "nemora_logout", {"token": "   "}, True, {}, sent=0)
    r.expect("logout with Google token spaces sends no query", "nemora_logout", {"googleAccessToken": "  "}, True, {"ok": True},
             sent=lambda recs: [x["target"] for x in recs] == [logout])
    _, stderr = r.expect("logout sends the trimmed Google token as gtoken", "nemora_logout",
                         {"googleAccessToken": f"  {GOOGLE} "}, True, {"ok": True},
                         sent=lambda recs: [x["target"] for x in recs] == [f"{logout}?gtoken={GOOGLE}"])
    r.s.check("logout endpoint line redacts the query",
              f"[auth] Nemora logout endpoint={base}{logout}?query=redacted\n" in stderr, stderr)
    r.expect("logout 401 answers {}", "nemora_logout", {}, True, {},
             [r.answers("GET", logout, [{"status": 401, "body": {"json": {"message": "expired"}}}])])
    r.expect("logout 200 empty answers null", "nemora_logout", {}, True, None, [r.answers("GET", logout, [{"status": 200}])])
    r.expect("logout 404 with a padded message", "nemora_logout", {}, False, "Nemora logout request failed: gone (HTTP 404)",
             [r.answers("GET", logout, [{"status": 404, "body": {"json": {"error": {"message": "  gone  "}}}}])])
    for status in (500, 502):
        r.expect(f"logout {status} hides the message", "nemora_logout", {}, False,
                 f"Nemora logout request failed: HTTP {status}",
                 [r.answers("GET", logout, [{"status": status, "body": {"json": {"message": "inside"}}}])], sent=1)
    closed = r.fake.ready["closed"]
    r.expect("logout transport failure names the redacted endpoint", "nemora_logout",
             {"nemoraAuthBase": closed, "googleAccessToken": GOOGLE}, False,
             lambda v: v.startswith("Nemora logout request failed: ") and v.endswith(f" @ {closed}{logout}?query=redacted"))
    records, _ = r.expect("logout 302 to the second origin", "nemora_logout", {}, True, {"landed": True}, [
        r.answers("GET", logout, [{"redirect": {"status": 302, "to": "second", "path": "/landing/logout"}}], "service"),
        r.answers("GET", "/landing/*", [{"status": 200, "body": {"json": {"landed": True}}}])])
    r.s.check("no Authorization on the second origin", [(x["listener"], header(x, "authorization") is None) for x in records]
              == [("service", False), ("second", True)], records)

    me = "/api/nemora/auth/me"
    for patch in ([1], "x", None, 3):
        r.refuse(f"profile patch {patch!r}", "nemora_update_user_profile", {"patch": patch},
                 "Nemora profile patch must be an object")
    r.refuse("profile with a blank token", "nemora_update_user_profile", {"token": " ", "patch": {}}, "Nemora auth token is empty")
    r.expect("profile PUTs the patch", "nemora_update_user_profile", {"patch": {"name": "Renamed User", "tags": ["a"]}}, True,
             {"id": "user-fake-1", "name": "Renamed User"},
             sent=lambda recs: [(x["method"], x["target"], x.get("json"), header(x, "content-type")) for x in recs]
             == [("PUT", me, {"name": "Renamed User", "tags": ["a"]}, "application/json")])
    r.expect("profile 502 is sent once", "nemora_update_user_profile", {"patch": {}}, False,
             "Nemora update profile request failed: HTTP 502", [r.answers("PUT", me, [{"status": 502}])], sent=1)
    deep = {}
    for _ in range(200):
        deep = {"a": deep}
    r.expect("profile patch too deep for the reader", "nemora_update_user_profile", {"patch": deep}, False,
             lambda v: isinstance(v, str), sent=0)

    chains = "/api/nemora/auth/me/department-chains"
    r.expect("department chains answer", "nemora_department_chains", {}, True, {"chains": [["Company", "Engineering"]]}, sent=1)
    r.expect("department chains retried after 502", "nemora_department_chains", {}, True, {"chains": []},
             [r.answers("GET", chains, [{"status": 502}, {"status": 200, "body": {"json": {"chains": []}}}])], sent=2)
    r.expect("department chains 500 hides the message", "nemora_department_chains", {}, False,
             "Nemora department chains request failed: HTTP 500",
             [r.answers("GET", chains, [{"status": 500, "body": {"json": {"message": "db"}}}])])
    r.refuse("department chains with a blank token", "nemora_department_chains", {"token": ""}, "Nemora auth token is empty")

    switch = "/api/nemora/auth/company/switch"
    records, _ = r.expect("company switch with a padded path", "nemora_company_session_mutation",
                          {"path": f"  {switch} ", "body": {"company_id": "c2"}}, True,
                          {"access_token": "fake-company-token", "company_id": "company-fake-2"}, sent=1)
    r.s.check("company switch POSTs the body", records[0]["method"] == "POST" and records[0].get("json") == {"company_id": "c2"})
    r.expect("invitation accepted through accessToken", "nemora_company_session_mutation",
             {"path": "/api/nemora/auth/company/invite/accept", "body": {}}, True,
             {"accessToken": "fake-invite-token", "company_id": "company-fake-3"})
    for path in (switch + "/", switch.upper(), "/api/nemora/auth/company%2Fswitch", "/api/nemora/auth/company/../company/switch",
                 "", "/api/nemora/auth/company/switch?x=1"):
        r.refuse(f"company path {path!r}", "nemora_company_session_mutation", {"path": path, "body": {}},
                 f"unsupported Nemora company session path: {path.strip()}")
    missing = f"Nemora company session response did not include access_token @ {base}{switch}"
    for what, body in (("data null", {"data": None, "access_token": "t"}), ("blank token", {"data": {"access_token": "  "}}),
                       ("no token", {"ok": True})):
        r.expect(f"company answer with {what}", "nemora_company_session_mutation", {"path": switch, "body": {}}, False, missing,
                 [r.answers("POST", switch, [{"status": 200, "body": {"json": body}}])])
    r.expect("company answer without data", "nemora_company_session_mutation", {"path": switch, "body": {}}, True,
             {"access_token": "top"}, [r.answers("POST", switch, [{"status": 200, "body": {"json": {"access_token": "top"}}}])])
    r.expect("company 503 is sent once", "nemora_company_session_mutation", {"path": switch, "body": {}}, False,
             "Nemora company session request failed: HTTP 503", [r.answers("POST", switch, [{"status": 503}])], sent=1)


def token_rows(r):
    base = r.fake.ready["service"]
    exchange = "/api/nemora/auth/desktop/exchange"
    login = "/api/nemora/auth/local/login"
    good = {"code": f"  {CODE} ", "state": " st-1 ", "deviceId": " dev-1 "}
    records, _ = r.expect("exchange answers the token", "exchange_nemora_desktop_code", good, True, "fake-exchanged-token",
                          sent=1, with_token=False)
    sent = records[0]
    r.s.check("exchange body trimmed, no Authorization", sent["method"] == "POST" and sent["target"] == exchange
              and sent.get("json") == {"code": CODE, "device_id": "dev-1", "state": "st-1"}
              and header(sent, "authorization") is None and header(sent, "accept") == "application/json", sent)
    r.s.check("exchange body keys in order", [key for key in json.loads(json.dumps(sent["json"]))] == ["code", "device_id", "state"])
    r.refuse("exchange with a blank code", "exchange_nemora_desktop_code", {**good, "code": "  "},
             "Nemora desktop login code is empty", with_token=False)
    for key in ("state", "deviceId"):
        r.refuse(f"exchange with a blank {key}", "exchange_nemora_desktop_code", {**good, key: " "},
                 "Nemora desktop authorization context is incomplete", with_token=False)
    missing = f"Nemora desktop exchange response did not include access_token @ {base}{exchange}"
    answers = [
        ("data.accessToken padded", {"json": {"data": {"accessToken": "  t-2  "}}}, True, "t-2"),
        ("top-level access_token", {"json": {"access_token": "t-3"}}, True, "t-3"),
        ("data null", {"json": {"data": None, "access_token": "t-4"}}, False, missing),
        ("empty access_token beside accessToken", {"json": {"data": {"access_token": "", "accessToken": "t-5"}}}, False, missing),
        ("2xx not JSON", {"text": "<html>"}, False, missing),
    ]
    for what, body, want_ok, want in answers:
        r.expect(f"exchange {what}", "exchange_nemora_desktop_code", good, want_ok, want,
                 [r.answers("POST", exchange, [{"status": 200, "body": body}])], with_token=False)
    r.expect("exchange 4xx not JSON", "exchange_nemora_desktop_code", good, False, "Nemora desktop exchange failed: HTTP 400",
             [r.answers("POST", exchange, [{"status": 400, "body": {"text": "bad"}}])], with_token=False)
    r.expect("exchange 409 storage code", "exchange_nemora_desktop_code", good, False,
             '{"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","status":409}',
             [r.answers("POST", exchange, [{"status": 409, "body": {"json": {"error": {"code": "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS"}}}}])],
             with_token=False)
    r.expect("exchange 502 sent once", "exchange_nemora_desktop_code", good, False, "Nemora desktop exchange failed: HTTP 502",
             [r.answers("POST", exchange, [{"status": 502}])], sent=1, with_token=False)
    closed = r.fake.ready["closed"]
    r.expect("exchange transport failure", "exchange_nemora_desktop_code", {**good, "nemoraAuthBase": closed}, False,
             lambda v: v.startswith("Nemora desktop exchange request failed: ") and v.endswith(f" @ {closed}{exchange}"),
             with_base=False, with_token=False)

    user = {"username": "  ann ", "password": PASSWORD}
    records, _ = r.expect("local login answers the token", "nemora_local_login", user, True, "fake-local-token", sent=1,
                          with_token=False)
    r.s.check("local login body: password as typed", records[0].get("json") == {
        "login_context": "enterprise_member", "password": PASSWORD, "username": "ann"}
        and header(records[0], "authorization") is None, records[0].get("json"))
    r.expect("a password of spaces is sent", "nemora_local_login", {"username": "ann", "password": "   "}, True, "fake-local-token",
             sent=lambda recs: recs[0]["json"]["password"] == "   ", with_token=False)
    r.expect("a password with CR LF and NUL is sent in the JSON", "nemora_local_login",
             {"username": "ann", "password": "a\r\nb\u0000c"}, True, "fake-local-token",
             sent=lambda recs: recs[0]["json"]["password"] == "a\r\nb\u0000c", with_token=False)
    r.refuse("local login with an empty password", "nemora_local_login", {"username": "ann", "password": ""},
             "Nemora local login password is empty", with_token=False)
    r.refuse("local login with a blank username", "nemora_local_login", {"username": " \t", "password": "x"},
             "Nemora local login username is empty", with_token=False)
    r.expect("local login 401 with a message", "nemora_local_login", user, False,
             "Nemora local login request failed: wrong password (HTTP 401)",
             [r.answers("POST", login, [{"status": 401, "body": {"json": {"error": "wrong password"}}}])], with_token=False)
    r.expect("local login missing token", "nemora_local_login", user, False,
             f"Nemora local login response did not include access_token @ {base}{login}",
             [r.answers("POST", login, [{"status": 200, "body": {"json": {"data": {}}}}])], with_token=False)

    # A 307 would re-send the code or the password to another origin: not followed.
    for command, path, args, text in (
            ("exchange_nemora_desktop_code", exchange, good, "Nemora desktop exchange failed: HTTP 307"),
            ("nemora_local_login", login, user, "Nemora local login request failed: HTTP 307")):
        r.expect(f"{command} 307 to the second origin", command, args, False, text, [
            r.answers("POST", path, [{"redirect": {"status": 307, "to": "second", "path": path}}], "service")],
            sent=lambda recs: [x["listener"] for x in recs] == ["service"], with_token=False)


def feedback_rows(r):
    upload = "/api/files/upload/v2"
    submit = "/api/nemora/auth/user_feedback_v2"
    content = list(b"hello feedback")

    def parts(records):
        return [(p["name"], p["fileName"], p["type"], p["size"], p["sha256"]) for p in records[0].get("parts", [])]

    def file_part(name, kind, data=content):
        return ("file", name, kind, len(data), sha(bytes(data)))

    def public_part(value):
        return ("is_public", None, None, len(value), sha(value))

    rows = [
        ("defaults", {"name": "  log.txt ", "bytes": content}, [file_part("log.txt", "application/octet-stream"), public_part("false")]),
        ("public with a padded type", {"name": "a.png", "mimeType": " image/png ", "bytes": content, "isPublic": True},
         [file_part("a.png", "image/png"), public_part("true")]),
        ("type of spaces, isPublic false", {"name": "b", "mimeType": "   ", "bytes": content, "isPublic": False},
         [file_part("b", "application/octet-stream"), public_part("false")]),
        ("an empty file", {"name": "empty.bin", "bytes": []}, [file_part("empty.bin", "application/octet-stream", []), public_part("false")]),
        ("a name with a quote and CR LF", {"name": 'a"b\r\nc.txt', "bytes": content},
         [file_part("a%22b%0D%0Ac.txt", "application/octet-stream"), public_part("false")]),
    ]
    for what, args, want in rows:
        records, stderr = r.expect(f"upload {what}", "nemora_feedback_upload_v2", args, True,
                                   {"file_id": "file-fake-1", "url": "https://files.example.test/file-fake-1"}, sent=1)
        r.s.check(f"upload {what}: parts", parts(records) == want, parts(records))
        r.s.check(f"upload {what}: bearer, no Accept", header(records[0], "authorization") == "Bearer " + TOKEN
                  and header(records[0], "accept") is None)
    r.s.check("upload endpoint line names the file escaped", "name=a\"b\\r\\nc.txt endpoint=" in stderr, stderr)

    headers = {"X-NEMORA-USER-ID": "  u-1 ", "x-nemora-username": "ann", "X-Nemora-Company-Id": "  ",
               "Authorization": "Bearer other", "X-Other": "1"}
    for command, args in (("nemora_feedback_upload_v2", {"name": "h.txt", "bytes": content}),
                          ("nemora_feedback_submit_v2", {"description": "d"})):
        records, _ = r.expect(f"{command} header filter", command, {**args, "headers": headers}, True, lambda v: True, sent=1)
        names = [(k, v) for k, v in records[0]["headers"] if k.lower().startswith("x-nemora") or k.lower() == "authorization"]
        r.s.check(f"{command}: only the identity headers", sorted(names) == sorted(
            [("X-NEMORA-USER-ID", "u-1"), ("x-nemora-username", "ann"), ("Authorization", "Bearer " + TOKEN)]), names)

    for what, body, want_ok, want in (
            ("data null", {"json": {"data": None}}, True, None),
            ("no data", {"json": {"id": "f"}}, True, {"id": "f"}),
            ("not JSON", {"text": "ok"}, True, None)):
        for command, path, args in (("nemora_feedback_upload_v2", upload, {"name": "x", "bytes": [1]}),
                                    ("nemora_feedback_submit_v2", submit, {"description": "d"})):
            r.expect(f"{command} answer {what}", command, args, want_ok, want,
                     [r.answers("POST", path, [{"status": 200, "body": body}])])
    r.expect("upload 400 with a message", "nemora_feedback_upload_v2", {"name": "x", "bytes": [1]}, False,
             "Nemora feedback upload request failed: too large (HTTP 400)",
             [r.answers("POST", upload, [{"status": 400, "body": {"json": {"message": "too large"}}}])])
    r.expect("submit 503 sent once", "nemora_feedback_submit_v2", {"description": "d"}, False,
             "Nemora feedback submit request failed: HTTP 503", [r.answers("POST", submit, [{"status": 503}])], sent=1)
    closed = r.fake.ready["closed"]
    r.expect("upload transport failure", "nemora_feedback_upload_v2", {"nemoraAuthBase": closed, "name": "x", "bytes": [1]}, False,
             "Nemora feedback upload request failed: network_unreachable")
    r.expect("submit transport failure", "nemora_feedback_submit_v2", {"nemoraAuthBase": closed, "description": "d"}, False,
             "Nemora feedback submit request failed: network_unreachable")
    r.expect("a caller header with CR LF fails the upload before sending", "nemora_feedback_upload_v2",
             {"name": "x", "bytes": [1], "headers": {"X-Nemora-User-Id": "u\r\nX-Injected: 1"}}, False,
             "Nemora feedback upload request failed: network_error", sent=0)

    for mime in ("text/plain\r\nX: y", "a/b/c", "text"):
        r.expect(f"upload type {mime!r}", "nemora_feedback_upload_v2", {"name": "x", "bytes": [1], "mimeType": mime}, False,
                 lambda v: v.startswith("set Nemora feedback upload MIME failed: ") and "\r" not in v, sent=0)
    r.refuse("upload with a blank name", "nemora_feedback_upload_v2", {"name": "  ", "bytes": [1]},
             "Nemora feedback upload requires file name")
    r.refuse("upload with a blank token", "nemora_feedback_upload_v2", {"token": "", "name": "x", "bytes": [1]},
             "Nemora auth token is empty")
    for bad in ([256], [-1], [1.5], ["a"]):
        r.expect(f"upload bytes {bad!r}", "nemora_feedback_upload_v2", {"name": "x", "bytes": bad}, False,
                 lambda v: v.startswith("invalid args `bytes` for command `nemora_feedback_upload_v2`"), sent=0)
    long_name = "n\u0001" * 50_000
    _, stderr = r.expect("a 100 KB name with control characters", "nemora_feedback_upload_v2", {"name": long_name, "bytes": [1]},
                         True, lambda v: True, sent=1)
    r.s.check("control characters escaped on stderr", "\u0001" not in stderr and "n\\x01n\\x01" in stderr)

    records, _ = r.expect("submit sends ids unchanged and the description trimmed", "nemora_feedback_submit_v2",
                          {"description": "  it broke  ", "attachmentFileIds": [" f-1 ", "f-1"]}, True,
                          {"feedback_id": "feedback-fake-1"}, sent=1)
    r.s.check("submit body", records[0].get("json") == {"attachment_file_ids": [" f-1 ", "f-1"], "description": "it broke"}
              and header(records[0], "accept") == "application/json", records[0].get("json"))
    for ids in ({}, {"attachmentFileIds": None}):
        r.expect(f"submit without ids {ids}", "nemora_feedback_submit_v2", {"description": "d", **ids}, True, lambda v: True,
                 sent=lambda recs: recs[0]["json"]["attachment_file_ids"] == [])
    r.refuse("submit with a blank description", "nemora_feedback_submit_v2", {"description": " ", "attachmentFileIds": ["f"]},
             "Nemora feedback submit requires description")


def talvo_rows(r):
    summary = "/api/talvo/usage/summary"
    personal = "/api/talvo/membership/api-key/ensure"
    company = "/api/talvo/enterprise/users/api-key/ensure"
    periods = "/api/talvo/enterprise/member-usage-periods"
    plan = {"plan": "team", "credits": {"used": 120, "limit": 1000}}

    def targets(want):
        return lambda recs: [x["target"] for x in recs] == want

    r.refuse("a token of spaces comes first", "nemora_talvo_summary", {"token": "  ", "companyId": " "}, "Nemora auth token is empty")
    r.refuse("summary without a company", "nemora_talvo_summary", {"companyId": " "}, "Talvo company id is empty")
    for what, user in (("absent", {}), ("empty", {"userId": ""}), ("spaces", {"userId": "   "})):
        r.expect(f"summary with userId {what}", "nemora_talvo_summary", {"companyId": " c 1 ", **user}, True, plan,
                 sent=targets([f"{summary}?company_id=c+1"]))
    records, _ = r.expect("summary with a padded userId", "nemora_talvo_summary", {"companyId": "c1", "userId": " u&1 "}, True,
                          plan, sent=targets([f"{summary}?company_id=c1&user_id=u%261"]))
    r.s.check("summary headers", header(records[0], "accept") == "application/json"
              and header(records[0], "authorization") == "Bearer " + TOKEN)
    r.expect("summary 502 retried", "nemora_talvo_summary", {"companyId": "c1"}, True, {"ok": 1},
             [r.answers("GET", summary, [{"status": 502}, {"status": 200, "body": {"json": {"ok": 1}}}])], sent=2)
    r.expect("summary answer with data passes unchanged", "nemora_talvo_summary", {"companyId": "c1"}, True,
             {"data": {"x": 1}, "z": 2}, [r.answers("GET", summary, [{"status": 200, "body": {"json": {"data": {"x": 1}, "z": 2}}}])])
    r.expect("summary 200 not JSON", "nemora_talvo_summary", {"companyId": "c1"}, True, None,
             [r.answers("GET", summary, [{"status": 200, "body": {"text": "<html>"}}])])
    r.expect("summary transport failure", "nemora_talvo_summary", {"nemoraAuthBase": r.fake.ready["closed"], "companyId": "c1"},
             False, "Talvo summary request failed: network_unreachable", with_base=False)

    records, _ = r.expect("personal key ensure", "nemora_talvo_personal_api_key_ensure", {"userId": " u-1 "}, True,
                          {"api_key": "sk-fake-personal", "created": False}, sent=targets([f"{personal}?user_id=u-1"]))
    r.s.check("personal ensure: POST, empty body, user header", records[0]["method"] == "POST" and records[0]["bodySize"] == 0
              and header(records[0], "x-nemora-user-id") == "u-1" and header(records[0], "content-type") is None, records[0])
    r.refuse("personal without a user", "nemora_talvo_personal_api_key_ensure", {"userId": "  "}, "Talvo user id is empty")
    r.expect("personal 502 once", "nemora_talvo_personal_api_key_ensure", {"userId": "u"}, False,
             "Nemora Talvo personal API key request failed: HTTP 502", [r.answers("POST", personal, [{"status": 502}])], sent=1)

    records, _ = r.expect("company key ensure", "nemora_talvo_company_api_key_ensure", {
        "companyId": " c1 ", "companyName": " Acme ", "enterpriseCode": "E1", "enterpriseUserId": " eu1 ",
        "enterpriseUserName": "Ann", "periodKey": " 2026-12 "}, True, {"api_key": "sk-fake-company", "period_key": "2026-12"}, sent=1)
    r.s.check("company body", records[0].get("json") == {
        "company_id": "c1", "company_name": "Acme", "enterprise_code": "E1", "enterprise_user_id": "eu1",
        "enterprise_user_name": "Ann", "period_key": "2026-12"} and header(records[0], "content-type") == "application/json")
    r.expect("company body with required members only", "nemora_talvo_company_api_key_ensure",
             {"companyId": "c1", "enterpriseUserId": "eu1", "timeoutMs": 18446744073709551615}, True, lambda v: True,
             sent=lambda recs: recs[0]["json"] == {"company_id": "c1", "company_name": "", "enterprise_code": "",
                                                   "enterprise_user_id": "eu1", "enterprise_user_name": "", "period_key": ""})
    r.refuse("company without a company", "nemora_talvo_company_api_key_ensure", {"companyId": "", "enterpriseUserId": ""},
             "Talvo company id is empty")
    r.refuse("company without an enterprise user", "nemora_talvo_company_api_key_ensure", {"companyId": "c", "enterpriseUserId": " "},
             "Talvo enterprise user id is empty")
    r.expect("company 302 not followed", "nemora_talvo_company_api_key_ensure", {"companyId": "c", "enterpriseUserId": "e"}, False,
             "Nemora Talvo enterprise user API key request failed: HTTP 302",
             [r.answers("POST", company, [{"redirect": {"status": 302, "to": "same", "path": "/landing/key"}}])], sent=1)
    r.expect("company timeoutMs 10 waits one second", "nemora_talvo_company_api_key_ensure",
             {"companyId": "c", "enterpriseUserId": "e", "timeoutMs": 10}, False,
             "Talvo enterprise user API key request failed: network_timeout",
             [r.answers("POST", company, [{"delayMs": 4000, "status": 200}])], sent=1)

    both = f"{periods}?org_id=c1&member_ids=m1"
    for limit, want in ((0, both), (-5, both), (-(2 ** 63), both), (300, both + "&default_monthly_limit=300")):
        records, _ = r.expect(f"member periods limit {limit}", "nemora_talvo_member_usage_periods",
                              {"companyId": " c1", "memberId": "m1 ", "defaultMonthlyLimit": limit}, True, lambda v: True,
                              sent=targets([want]))
    r.s.check("member periods headers", header(records[0], "x-nemora-company-id") == "c1"
              and header(records[0], "x-nemora-user-id") == "m1")
    r.refuse("member periods without a member", "nemora_talvo_member_usage_periods", {"companyId": "c1", "memberId": " "},
             "Talvo member id is empty")
    r.refuse("member periods without a company", "nemora_talvo_member_usage_periods", {"companyId": " ", "memberId": " "},
             "Talvo company id is empty")
    r.expect("member periods 409 storage code", "nemora_talvo_member_usage_periods", {"companyId": "c", "memberId": "m"}, False,
             '{"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","status":409}',
             [r.answers("GET", periods, [{"status": 409, "body": {"json": {"error": {"code": "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS"}}}}])])


def main():
    def all_rows(suite):
        rows = Rows(suite)
        session_rows(rows)
        token_rows(rows)
        feedback_rows(rows)
        talvo_rows(rows)
        secrets_check(suite, (TOKEN, GOOGLE, CODE, PASSWORD.strip()), SERVICE_KEYS)
    return run_against_fake("orvex-account-calls-", all_rows)


if __name__ == "__main__":
    sys.exit(main())
