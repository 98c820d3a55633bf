#!/usr/bin/env python3
"""The knowledge commands through the headless harness against
tools/fake-services: answer shapes, what the fake received, the search-scope
execution id, signed part uploads to the HTTPS listener, downloads into files
and bad input that must send and write nothing."""

import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_transport_test import Fake, Suite, header  # noqa: E402

UUID = "123e4567-e89b-12d3-a456-426614174000"
BEARER = "Bearer tok-kb-1"


def bundle_with(ca, work):
    path = os.path.join(work, "bundle.pem")
    with open(path, "w", encoding="utf-8") as out:
        for source in ("/etc/ssl/certs/ca-certificates.crt", ca):
            with open(source, encoding="utf-8") as part:
                out.write(part.read() + "\n")
    return path


def json_rows(s):
    base = s.fake.ready["service"]
    s.fake.routes([
        {"path": "/api/stowra/document-spaces", "answers": [{"body": {"json": {"spaces": [{"id": "s1", "name": "Team"}]}}}]},
        {"path": "/api/stowra/document-access", "answers": [{"status": 404}]},
        {"path": "/api/stowra/document-browser/bootstrap", "answers": [{"status": 500, "body": {"text": "<html>down</html>"}}]},
        {"path": "/api/stowra/*", "answers": [{"status": 201, "body": {"json": {"ok": True}}}]},
        {"path": "/api/tarsel-kb/kb/search", "answers": [{"body": {"json": {"hits": []}}}]},
        {"path": "/api/object-storage/v1/*", "answers": [{"status": 409, "body": {"json": {"code": "conflict"}}}]},
    ])
    call = lambda method, path, **more: s.call("knowledge_stowra_json_request",
                                               {"gatewayBase": base, "path": path, "method": method, "authorization": BEARER, **more})
    rows = [
        ("a 2xx with JSON", call("GET", "/api/stowra/document-spaces"), {"status": 200, "body": {"spaces": [{"id": "s1", "name": "Team"}]}}),
        ("a 404 with an empty body", call("GET", "/api/stowra/document-access"), {"status": 404, "body": None}),
        ("an HTML error page", call("GET", "/api/stowra/document-browser/bootstrap"), {"status": 500, "body": {"message": "<html>down</html>"}}),
        ("the search scopes", call("POST", "/api/stowra/knowledge-search-scopes", jsonBody={"q": 1}), {"status": 201, "body": {"ok": True}}),
        ("the knowledge-base search", call("post", "/api/tarsel-kb/kb/search", jsonBody={"query": "x"}), {"status": 200, "body": {"hits": []}}),
        ("a GET with a null body", call("GET", "/api/stowra/documents/" + UUID, jsonBody=None), {"status": 201, "body": {"ok": True}}),
    ]
    for what, (ok, value, _), expected in rows:
        s.check(f"json request: {what}", ok and value == expected, value)
    ok, value, _ = s.call("knowledge_object_storage_request", {
        "gatewayBase": base, "path": "/api/object-storage/v1/upload-sessions/s1/chunks?offset=0", "method": "PUT",
        "authorization": BEARER, "binaryBody": [1, 2, 3]})
    s.check("object storage answers a 409 as data", ok and value == {"status": 409, "body": {"code": "conflict"}}, value)

    records = s.fake.records()
    scoped = [r for r in records if r["target"] == "/api/stowra/knowledge-search-scopes"]
    others = [r for r in records if r["target"] != "/api/stowra/knowledge-search-scopes"]
    s.check("the scopes POST carries its execution id", len(scoped) == 1 and re.fullmatch(
        r"desktop-knowledge-scope-\d+-\d+-\d+", header(scoped[0], "x-execution-id") or ""), scoped)
    s.check("no other request carries one", others and all(header(r, "x-execution-id") is None for r in others),
            [header(r, "x-execution-id") for r in others])
    s.check("the authorization goes as given", all(header(r, "authorization") == BEARER for r in records))


def part_rows(s, env):
    tls_port = s.fake.ready["tls"].rsplit(":", 1)[1]
    s.fake.routes([
        {"method": "PUT", "path": "/bucket/ok", "listener": "tls", "answers": [{"headers": [["ETag", "\"9a0364b9e99bb480dd25e1f0284c8555\""]]}]},
        {"method": "PUT", "path": "/bucket/denied", "listener": "tls",
         "answers": [{"status": 403, "body": {"text": "<Error><Code>AccessDenied</Code></Error>"}}]},
    ])
    upload = lambda path, headers, **more: s.call("knowledge_oss_upload_part", {
        "signedUrl": f"https://Bucket.OSS.localhost:{tls_port}{path}", "method": "put", "headers": headers,
        "binaryBody": [104, 105], **more}, env=env)
    ok, value, _ = upload("/bucket/ok?partNumber=1&uploadId=u", {" Content-Type ": "application/octet-stream", "X-Oss-Meta-A": " 1 ",
                                                               "content-length": "2"})
    s.check("a part answers the ETag with its quotes", ok and value == {"status": 200, "etag": "\"9a0364b9e99bb480dd25e1f0284c8555\"", "body": ""}, value)
    ok, value, _ = upload("/bucket/denied", {})
    s.check("a 403 is answered as data", ok and value == {"status": 403, "etag": None, "body": "<Error><Code>AccessDenied</Code></Error>"}, value)
    sent = s.fake.records()
    s.check("two parts reached the fake", len(sent) == 2, len(sent))
    if sent:
        names = [name for name, _ in sent[0]["headers"]]
        s.check("part headers go lower-cased and trimmed", ("x-oss-meta-a", "1") in [tuple(p) for p in sent[0]["headers"]], sent[0]["headers"])
        s.check("the body's length goes once", names.count("Content-Length") + names.count("content-length") == 1
                and header(sent[0], "content-length") == "2", names)
    rows = [
        ({"Host": "x"}, "unsupported signed OSS upload header"),
        ({"Transfer-Encoding": "chunked"}, "unsupported signed OSS upload header"),
        ({"x oss": "1"}, "invalid signed OSS upload header name"),
        ({"x:oss": "1"}, "invalid signed OSS upload header name"),
        ({"x-ß": "1"}, "invalid signed OSS upload header name"),
        ({"x-oss": "a\r\nb"}, "invalid signed OSS upload header value"),
        ({"x-oss": "a\u0000b"}, "invalid signed OSS upload header value"),
        ({"Content-Length": "3"}, "invalid signed OSS upload header value"),
    ]
    for headers, text in rows:
        ok, value, _ = upload("/bucket/ok", headers)
        s.check(f"part header {list(headers)[0]!r} is refused", not ok and value == text, value)
    for url, text in [("https://evil.example/.oss.localhost", "unsupported signed OSS upload URL"),
                      ("https://oss.localhost.evil.example/x", "unsupported signed OSS upload URL"),
                      ("https://127.0.0.1/x", "unsupported signed OSS upload URL"),
                      (f"http://bucket.oss.localhost:{tls_port}/bucket/ok", "unsupported signed OSS upload URL")]:
        ok, value, _ = s.call("knowledge_oss_upload_part", {"signedUrl": url, "method": "PUT", "headers": {}, "binaryBody": []}, env=env)
        s.check(f"signed URL {url} is refused", not ok and value == text, value)
    s.check("refused parts sent nothing", len(s.fake.records()) == 2, len(s.fake.records()))


def download_rows(s, work):
    base = s.fake.ready["service"]
    content = f"/api/stowra/documents/{UUID}/content"
    s.fake.routes([{"method": "GET", "path": content, "answers": [{"body": {"text": "hello knowledge"}}]}])
    target = os.path.join(work, "downloads", "new", "doc.txt")
    download = lambda destination, **more: s.call("knowledge_stowra_download_to_file", {
        "gatewayBase": base, "path": content, "method": "GET", "authorization": BEARER, "destinationPath": destination, **more})
    ok, value, _ = download(target)
    s.check("a download answers null and writes the file", ok and value is None and open(target, encoding="utf-8").read() == "hello knowledge", value)
    folder = os.path.join(work, "downloads", "folder")
    os.makedirs(folder)
    before = len(s.fake.records())
    for destination, text in [("", "download target path is required"), ("rel/x", "download target path must be absolute"),
                              ("/", "download target path must include a file name"), (folder, "download target exists and is not a file")]:
        ok, value, _ = download(destination)
        s.check(f"destination {destination!r} is refused", not ok and value == text, value)
    s.check("refused downloads sent nothing", len(s.fake.records()) == before)
    s.check("and wrote nothing", os.listdir(folder) == [] and os.listdir(os.path.dirname(target)) == ["doc.txt"])


def bad_input_rows(s):
    base = s.fake.ready["service"]
    s.fake.routes([{"path": "/api/*", "answers": [{"status": 200}]}])
    json_call = lambda path, method="GET", **more: s.call("knowledge_stowra_json_request",
                                                          {"gatewayBase": base, "path": path, "method": method, "authorization": BEARER, **more})
    storage = lambda path, method="POST", **more: s.call("knowledge_object_storage_request",
                                                         {"gatewayBase": base, "path": path, "method": method, "authorization": BEARER, **more})
    unsupported = "unsupported knowledge Stowra request"
    storage_unsupported = "unsupported knowledge object-storage request"
    rows = [
        (json_call("/api/stowra/document-spaces/http://x/capacity"), unsupported),
        (json_call("/api/stowra/document-access#top"), unsupported),
        (json_call("/api/stowra/document-spaces/../capacity"), unsupported),
        (json_call("/api/stowra/document-spaces/%2E%2E/capacity"), unsupported),
        (json_call("/api/stowra/documents/" + UUID[:-1]), unsupported),
        (json_call("/api/stowra/documents/" + UUID + "0"), unsupported),
        (json_call("/api/stowra/" + "a" * 100_000), unsupported),
        (storage("/api/object-storage/v1/upload-sessions/s/parts/0/sign"), storage_unsupported),
        (storage("/api/object-storage/v1/upload-sessions/s/parts/4294967296/sign"), storage_unsupported),
        (json_call("/api/stowra/document-spaces", gatewayBase="file:///x"), "unsupported knowledge gateway base URL"),
        (json_call("/api/stowra/document-spaces", gatewayBase="ftp://h"), "unsupported knowledge gateway base URL"),
        (json_call("/api/stowra/document-spaces", gatewayBase="http://u:p@h"), "unsupported knowledge gateway base URL"),
    ]
    for (ok, value, _), text in rows:
        s.check(f"bad input answers {text!r}", not ok and value == text, str(value)[:200])
    for body in ([256], ["1"]):
        ok, value, _ = storage("/api/object-storage/v1/upload-sessions/s/chunks?offset=0", "PUT", binaryBody=body)
        s.check(f"binaryBody {body} is refused by the argument reader", not ok and "binaryBody" in str(value), value)
    ok, value, _ = json_call("/api/stowra/document-spaces/a\u0000b/capacity")
    s.check("a NUL in a path is never sent", not ok and value == "invalid object-storage request path", value)
    s.check("bad input sent nothing", s.fake.records() == [], [r["target"][:80] for r in s.fake.records()])


def operation_rows(s):
    for command in ("knowledge_upload_operation_begin", "knowledge_upload_operation_cancel", "knowledge_upload_operation_end"):
        ok, value, _ = s.call(command, {"operationId": " kb-upload-0001-abcdef "})
        s.check(f"{command} answers null", ok and value is None, value)
        ok, value, _ = s.call(command, {"operationId": "short"})
        s.check(f"{command} refuses a short id", not ok and value == "invalid knowledge upload operation id", value)
    ok, value, _ = s.call("knowledge_object_storage_request", {
        "gatewayBase": s.fake.ready["service"], "path": "/api/object-storage/v1/capabilities/exchange", "method": "POST",
        "authorization": BEARER, "operationId": "kb-upload-0001-abcdef"})
    s.check("an id never begun is unavailable", not ok and value == "knowledge upload operation is unavailable", value)


def main():
    invoke, fake_script = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="orvex-knowledge-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    fake = Fake(fake_script, work)
    suite = Suite(invoke, fake, home)
    env = {"SSL_CERT_FILE": bundle_with(fake.ready["ca"], work), "ORVEX_OSS_PROVIDER_DOMAIN": "oss.localhost"}
    try:
        for rows in (lambda: json_rows(suite), lambda: part_rows(suite, env), lambda: download_rows(suite, work),
                     lambda: bad_input_rows(suite), lambda: operation_rows(suite)):
            fake.control("/reset")
            open(fake.record, "w").close()
            rows()
    finally:
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{suite.checks - suite.failures} of {suite.checks} checks passed")
    return 1 if suite.failures else 0


if __name__ == "__main__":
    sys.exit(main())
