#!/usr/bin/env python3
"""The marketplace, the template JSON proxy, template bytes, the connector
JSON proxy and the upload operation commands through the headless harness against tools/fake-services:
per call the request the fake recorded and the answer or exact rejection;
refused paths and methods send nothing."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_calls_test import TOKEN, Rows  # noqa: E402
from service_transport_test import header, run_against_fake, secrets_check  # noqa: E402

MARKETPLACE = "/api/talvo/templates/marketplace.json"
CATALOGUE = {"templates": [{"id": "t-1", "name": "Weekly report", "icon": "/api/talvo/template-icons"}]}


def routes(r, *extra):
    return [*extra,
            r.answers("GET", MARKETPLACE, [{"status": 200, "body": {"json": CATALOGUE}}]),
            r.answers("*", "/api/talvo/templates/*", [{"status": 200, "body": {"json": {"data": {"id": 1}}}}]),
            r.answers("GET", "/api/talvo/templates", [{"status": 200, "body": {"json": {"data": {"id": 1}}}}]),
            r.answers("GET", "/api/talvo/template-icons", [{"status": 200, "body": {"base64": "AAH/"}}])]


def marketplace_rows(r):
    records, _ = r.expect("marketplace answers the catalogue", "nemora_talvo_template_marketplace", {}, True, CATALOGUE,
                          routes(r), sent=1)
    r.s.check("marketplace request", records[0]["method"] == "GET" and records[0]["target"] == MARKETPLACE
              and header(records[0], "accept") == "application/json" and header(records[0], "authorization") == "Bearer " + TOKEN)
    r.refuse("marketplace with a blank token", "nemora_talvo_template_marketplace", {"token": " "}, "Nemora auth token is empty")
    r.expect("marketplace 502 retried", "nemora_talvo_template_marketplace", {}, True, {"ok": 1},
             [r.answers("GET", MARKETPLACE, [{"status": 502}, {"status": 200, "body": {"json": {"ok": 1}}}])], sent=2)
    r.expect("marketplace 404", "nemora_talvo_template_marketplace", {}, False,
             "Nemora Talvo template marketplace request failed: HTTP 404", [r.answers("GET", MARKETPLACE, [{"status": 404}])])


def json_rows(r):
    call = "nemora_talvo_template_json"
    one = "/api/talvo/templates/t-1"
    for path in ("/api/talvo/template-icons?size=64", "/api/talvo/templatesabc", "/api/talvo/shared-spaces/abc",
                 "/api/talvo/templates/../../nemora/auth/me", "/api/talvo/templates/%2E%2E/%2E%2E/nemora/auth/me",
                 "/api/talvo/templates/..%2F..", "/api/talvo/usage/summary", "  /api/talvo/templates-archive  "):
        r.refuse(f"template path {path!r}", call, {"path": path, "method": "GET"}, f"unsupported Talvo template path: {path.strip()}")
    for method in ("GE T", "", "  ", "G\r\nET"):
        r.refuse(f"method {method!r}", call, {"path": one, "method": method},
                 "invalid Talvo template request method: invalid HTTP method")
    r.refuse("blank token first", call, {"token": "", "path": "/nope", "method": ""}, "Nemora auth token is empty")

    records, stderr = r.expect("patch padded is PATCH, sent once", call,
                               {"path": f"  {one} ", "method": " patch ", "body": {"name": "x"}}, False,
                               "Nemora Talvo template request failed: HTTP 502",
                               routes(r, r.answers("PATCH", one, [{"status": 502}])), sent=1)
    r.s.check("PATCH body and content type", records[0]["method"] == "PATCH" and records[0].get("json") == {"name": "x"}
              and header(records[0], "content-type") == "application/json", records[0])
    r.s.check("endpoint label names the method", "[auth] Talvo template json method=PATCH endpoint=" in stderr, stderr)
    r.expect("get drops the body and may retry", call, {"path": one, "method": "get", "body": {"x": 1}}, True, {"id": 2},
             routes(r, r.answers("GET", one, [{"status": 503}, {"status": 200, "body": {"json": {"data": {"id": 2}}}}])),
             sent=lambda recs: [(x["method"], x["bodySize"]) for x in recs] == [("GET", 0), ("GET", 0)])
    r.expect("query kept", call, {"path": "/api/talvo/templates?page=2&q=x", "method": "GET"}, True, {"id": 1}, routes(r),
             sent=lambda recs: recs[0]["target"] == "/api/talvo/templates?page=2&q=x")
    for what, body, want in (("data object", {"json": {"data": {"id": 1}}}, {"id": 1}), ("data null", {"json": {"data": None}}, None),
                             ("items", {"json": {"items": []}}, {"items": []}), ("empty", {"text": ""}, None)):
        r.expect(f"answer {what}", call, {"path": one, "method": "GET"}, True, want,
                 routes(r, r.answers("GET", one, [{"status": 200, "body": body}])))
    r.expect("connector package error in its structured form", call, {"path": one, "method": "POST", "body": {}}, False,
             '{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","executionId":"exec-1","message":"bad package","status":400}',
             routes(r, r.answers("POST", one, [{"status": 400, "body": {"json": {
                 "error": {"code": "TEMPLATE_CONNECTOR_PACKAGE_INVALID", "message": "bad package"}, "execution_id": "exec-1"}}}])))
    records, _ = r.expect("caller headers filtered", call, {"path": one, "method": "GET", "headers": {
        "Authorization": "Bearer other", "X-Execution-ID": "mine", "Accept": "text/html", "Idempotency-Key": "  k1  ",
        "X-Nemora-User-Id": " ", "X-Other": "1"}}, True, {"id": 1}, routes(r), sent=1)
    sent = records[0]
    r.s.check("only Idempotency-Key added", header(sent, "idempotency-key") == "k1" and header(sent, "authorization") == "Bearer " + TOKEN
              and header(sent, "accept") == "application/json" and header(sent, "x-execution-id") != "mine"
              and header(sent, "x-nemora-user-id") is None and header(sent, "x-other") is None, sent["headers"])
    r.expect("a header value with CR LF sends nothing", call,
             {"path": one, "method": "GET", "headers": {"Idempotency-Key": "a\r\nX-Injected: 1"}}, False,
             "Talvo template request failed: network_error", routes(r), sent=0)
    r.expect("timeoutMs 10 gives one second", call, {"path": one, "method": "POST", "timeoutMs": 10}, False,
             "Talvo template request failed: network_timeout",
             routes(r, r.answers("POST", one, [{"status": 200, "delayMs": 4000}])), sent=1)
    r.expect("timeoutMs 2^64-1 is accepted", call, {"path": one, "method": "GET", "timeoutMs": 18446744073709551615}, True, {"id": 1},
             routes(r))


def bytes_rows(r):
    call = "nemora_talvo_template_bytes"
    records, _ = r.expect("three bytes", call, {"path": "/api/talvo/template-icons"}, True, [0, 1, 255], routes(r), sent=1)
    r.s.check("bytes: bearer, no Accept", header(records[0], "accept") is None
              and header(records[0], "authorization") == "Bearer " + TOKEN, records[0]["headers"])
    r.expect("404 rejects", call, {"path": "/api/talvo/template-assets/a"}, False,
             "Nemora Talvo template bytes request failed: missing (HTTP 404)",
             routes(r, r.answers("GET", "/api/talvo/template-assets/a", [{"status": 404, "body": {"json": {"message": "missing"}}}])))
    r.refuse("bytes path refused", call, {"path": " /api/talvo/template-icons/1 "},
             "unsupported Talvo template bytes path: /api/talvo/template-icons/1")
    r.expect("empty body", call, {"path": "/api/talvo/template-assets/e"}, True, [],
             routes(r, r.answers("GET", "/api/talvo/template-assets/e", [{"status": 200}])))
    r.expect("a body cut short", call, {"path": "/api/talvo/template-assets/cut"}, False,
             lambda v: v.startswith("read Talvo template bytes response failed: "),
             routes(r, r.answers("GET", "/api/talvo/template-assets/cut", [{"body": {"bytes": 500}, "declaredLength": 1000}])))


def connector_rows(r):
    call = "nemora_talvo_connector_json"
    packages = "/api/talvo/connector-packages"
    spaces = "/api/talvo/shared-spaces?resource_type=connector"
    connector_routes = [r.answers("POST", packages, [{"status": 200, "body": {"json": {"data": {"resource_id": "r-1"}}}}]),
                        r.answers("GET", "/api/talvo/shared-spaces", [{"status": 200, "body": {"json": {"items": []}}}])]
    records, stderr = r.expect("post padded is sent once with its body", call,
                               {"path": packages, "method": " post ", "body": {"title": "t"}}, True, {"resource_id": "r-1"},
                               connector_routes, sent=1)
    r.s.check("connector POST", records[0]["method"] == "POST" and records[0].get("json") == {"title": "t"}
              and "[auth] Talvo connector json method=POST endpoint=" in stderr, records[0])
    r.expect("get drops the body, retried after 502", call, {"path": spaces, "method": "get", "body": {"x": 1}}, True, {"items": []},
             [r.answers("GET", "/api/talvo/shared-spaces", [{"status": 502}, {"status": 200, "body": {"json": {"items": []}}}])],
             sent=lambda recs: [(x["method"], x["target"], x["bodySize"]) for x in recs] == [("GET", spaces, 0)] * 2)
    r.expect("post 502 not retried", call, {"path": packages, "method": "POST"}, False,
             "Nemora Talvo connector request failed: HTTP 502", [r.answers("POST", packages, [{"status": 502}])], sent=1)
    r.expect("409 with a message", call, {"path": packages, "method": "POST"}, False,
             "Nemora Talvo connector request failed: exists (HTTP 409)",
             [r.answers("POST", packages, [{"status": 409, "body": {"json": {"message": "exists"}}}])])
    for what, body, want in (("data null", {"json": {"data": None}}, None), ("no data", {"json": {"a": 1}}, {"a": 1}),
                             ("empty", {"text": ""}, None)):
        r.expect(f"connector answer {what}", call, {"path": packages, "method": "POST"}, True, want,
                 [r.answers("POST", packages, [{"status": 200, "body": body}])])
    for method, path in (("PUT", packages), ("PATCH", packages), ("DELETE", packages), ("", packages),
                         ("GET", "/api/talvo/shared-spaces"), ("GET", packages),
                         ("POST", "/api/talvo/connector-packages/..%2F..%2Fx/versions")):
        r.refuse(f"connector {method or 'empty'} {path}", call, {"path": path, "method": method},
                 f"unsupported Talvo connector path or method: {method} {path}")
    r.refuse("connector blank token first", call, {"token": " ", "path": "/x", "method": "PUT"}, "Nemora auth token is empty")


def upload_rows(r):
    chunk = "nemora_talvo_template_chunk"
    path = "/api/talvo/templates/t-1/chunks/0"
    limit_text = "Talvo template chunk must be between 1 and 8388608 bytes"
    put = [r.answers("PUT", path, [{"status": 200, "body": {"json": {"data": {"received": True}}}}])]
    records, _ = r.expect("a chunk of 8 MiB is sent", chunk, {"path": path, "bytes": [7] * 8_388_608}, True, {"received": True},
                          put, sent=1)
    r.s.check("chunk PUT", records[0]["method"] == "PUT" and records[0]["bodySize"] == 8_388_608
              and header(records[0], "content-type") == "application/octet-stream", records[0]["headers"])
    r.refuse("one byte more", chunk, {"path": path, "bytes": [7] * 8_388_609}, limit_text)
    r.refuse("an empty chunk", chunk, {"path": path, "bytes": []}, limit_text)
    r.refuse("the usage path", chunk, {"path": "/api/talvo/usage/summary", "bytes": [1]},
             "unsupported Talvo template chunk path: /api/talvo/usage/summary")
    for bad in ([256], [-1], [1.5], ["a"], [None]):
        r.expect(f"chunk bytes {bad!r}", chunk, {"path": path, "bytes": bad}, False,
                 lambda v: v.startswith("invalid args `bytes` for command `nemora_talvo_template_chunk`"), sent=0)
    for what, body, want in (("without data", {"json": {"a": 1}}, {"a": 1}), ("not JSON", {"text": "ok"}, None)):
        r.expect(f"chunk answer {what}", chunk, {"path": path, "bytes": [1]}, True, want,
                 [r.answers("PUT", path, [{"status": 200, "body": body}])])
    r.expect("chunk 502 sent once", chunk, {"path": path, "bytes": [1]}, False,
             "Nemora Talvo template chunk request failed: HTTP 502", [r.answers("PUT", path, [{"status": 502}])], sent=1)
    r.refuse("chunk under an operation never begun", chunk, {"path": path, "bytes": [1], "operationId": "publish-0000000009"},
             "template upload operation is unavailable")

    asset = "nemora_talvo_template_asset_upload"
    records, _ = r.expect("asset form", asset, {"templateId": "t 1", "name": " a.png ", "description": " d ", "mimeType": " image/png ",
                                                 "bytes": [1, 2]}, True, {"asset_id": "a-1"},
                          [r.answers("POST", "/api/talvo/templates/*", [{"status": 200, "body": {"json": {"data": {"asset_id": "a-1"}}}}])],
                          sent=1)
    parts = [(p["name"], p["fileName"], p["type"], p["size"]) for p in records[0].get("parts", [])]
    r.s.check("asset parts in order", parts == [("file", "a.png", "image/png", 2), ("name", None, None, 5),
                                               ("description", None, None, 1), ("mime_type", None, None, 9)], parts)
    r.s.check("asset path encoded", records[0]["target"] == "/api/talvo/templates/t+1/assets", records[0]["target"])
    r.refuse("asset without a template", asset, {"templateId": " ", "name": "n", "bytes": []},
             "Talvo template asset upload requires template_id")


def operation_rows(r):
    good = "publish-0000000001"
    for name in ("nemora_talvo_template_upload_begin", "nemora_talvo_template_upload_end", "nemora_talvo_template_upload_cancel"):
        r.expect(f"{name} with a good id", name, {"operationId": f"  {good}  "}, True, None, with_base=False, with_token=False)
        for bad in ("a" * 15, "a" * 161, "op_" + "a" * 16, "é" * 16):
            r.expect(f"{name} with {bad[:20]!r}", name, {"operationId": bad}, False, "invalid template upload operation id",
                     with_base=False, with_token=False)
    r.expect("capabilities", "nemora_talvo_template_capabilities", {}, True, {"templatePackageFormats": [1, 2]},
             with_base=False, with_token=False)


def main():
    def all_rows(suite):
        rows = Rows(suite)
        rows.scenario = []
        marketplace_rows(rows)
        json_rows(rows)
        bytes_rows(rows)
        connector_rows(rows)
        upload_rows(rows)
        operation_rows(rows)
        secrets_check(suite, (TOKEN,))
    return run_against_fake("orvex-template-proxy-", all_rows)


if __name__ == "__main__":
    sys.exit(main())
