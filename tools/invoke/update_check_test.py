#!/usr/bin/env python3
""""check_for_update" through the headless harness against tools/fake-services
over loopback HTTPS: what the resolver and the metadata host received, the
payload, each failure's exact text, its "[update] " line on standard error and
its log entries, and redirects from https to http left unfollowed."""

import sys

from service_transport_test import Suite, header, run_against_fake

RESOLVER = "/api/v1/releases/orvex-app/meta-info"
META = "/orvex-app/desktop/v3/enterprise/update-meta-mac.json"


class UpdateSuite(Suite):
    def check_update(self, args=None, base=None):
        tls = self.fake.ready["tls"]
        env = {"SSL_CERT_FILE": self.fake.ready["ca"], "ORVEX_UPDATE_METADATA_URL": tls + META}
        given = {"baseUrl": base or tls, "flavor": "enterprise", **(args or {})}
        start = len(self.fake.records())
        ok, value, stderr = self.call("check_for_update", given, env)
        return ok, value, stderr, self.fake.records()[start:]

    def update_errors(self):
        return [e["message"] for e in self.log_entries() if e.get("component") == "updater" and e["event"] == "update.error"]


def success_rows(s):
    s.fake.routes([])
    ok, value, stderr, sent = s.check_update({"authToken": " tok ", "currentVersion": " 3.14.0 &#1 "})
    s.check("a decision and its metadata answer the payload", ok and value == {
        "version": "3.15.0", "notes": "Faster start-up; fixes for long conversations.", "baseVersion": "3.15.0",
        "buildVersion": 315, "publishedAt": "2026-12-01T08:00:00Z", "artifactPath": "Orvex-Enterprise-3.15.0-mac.dmg",
        "decisionId": "decision-fake-1", "channel": "stable", "downloadPageUrl": "https://download.orvex.example/enterprise",
        "releasePageUrl": "https://orvex.example/releases/3.15.0", "websiteUrl": "https://orvex.example",
        "documentationUrl": None, "updateAvailable": True, "mandatory": False, "minSupportedVersion": None,
    }, value)
    s.check("the payload's keys in their order", ok and list(value)[:3] == ["version", "notes", "baseVersion"], value)
    s.check("two requests, resolver then metadata", [r["target"].split("?")[0] for r in sent] == [RESOLVER, META], sent)
    if len(sent) == 2:
        resolver, meta = sent
        s.check("the query pairs in order, form-encoded",
                resolver["target"] == RESOLVER + "?flavor=enterprise&platform=macos&arch=aarch64&currentVersion=3.14.0+%26%231",
                resolver["target"])
        s.check("the bearer token", header(resolver, "authorization") == "Bearer tok", resolver["headers"])
        s.check("both over TLS", resolver["listener"] == "tls" and meta["listener"] == "tls", sent)
        s.check("the metadata GET carries no credentials", header(meta, "authorization") is None, meta["headers"])
        s.check("gzip is asked for", header(meta, "accept-encoding") == "gzip", meta["headers"])
    s.check("nothing on standard error", stderr == "", stderr)

    ok, value, _, sent = s.check_update({"authToken": "  "}, base=s.fake.ready["service"])
    s.check("loopback http reaches the resolver", ok and sent[0]["listener"] == "service", f"{value!r} {sent}")
    s.check("a blank token sends no header", sent and header(sent[0], "authorization") is None, sent)


def failure_rows(s):
    tls = s.fake.ready["tls"]
    resolver_url = tls + RESOLVER + "?flavor=enterprise&platform=macos&arch=aarch64"
    stale = "2020-01-01T00:00:00Z"
    rows = [
        ("resolver 404", [{"method": "GET", "path": RESOLVER, "answers": [{"status": 404}]}],
         f"check_for_update resolver error: update resolver request failed from {resolver_url} with status 404 Not Found", False, 1),
        ("resolver redirect to http", [{"method": "GET", "path": RESOLVER, "answers": [{"redirect": {"status": 302, "to": "service"}}]}],
         f"check_for_update resolver error: update resolver request failed from {resolver_url} with status 302 Found", False, 1),
        ("expired decision", [{"method": "GET", "path": RESOLVER, "answers": [{"body": {"releaseDecision": {"expiresAt": stale}}}]}],
         "check_for_update resolver error: update resolver decision has expired", False, 1),
        ("metadata 404 with a body", [{"method": "GET", "path": META, "answers": [{"status": 404, "body": {"text": "  missing  "}}]}],
         f"check_for_update fetch failed: fetch metadata failed from {tls}{META} (status: 404 Not Found): missing", True, 2),
        ("metadata redirect to http", [{"method": "GET", "path": META, "answers": [{"redirect": {"status": 301, "to": "service"}}]}],
         f"check_for_update fetch failed: fetch metadata failed from {tls}{META} (status: 301 Moved Permanently)", True, 2),
        ("metadata not JSON", [{"method": "GET", "path": META, "answers": [{"body": {"text": "<html>"}}]}],
         None, True, 2),
        ("metadata without a version", [{"method": "GET", "path": META, "answers": [{"body": {"json": {"notes": "n"}}}]}],
         "check_for_update parse failed: version is empty", True, 2),
        ("another version", [{"method": "GET", "path": META, "answers": [{"body": {"releaseMetadata": {"releaseVersion": "3.16.0"}}}]}],
         "check_for_update resolver/meta version mismatch", False, 2),
    ]
    for what, routes, want, printed, requests in rows:
        s.fake.routes(routes)
        errors_before = len(s.update_errors())
        ok, value, stderr, sent = s.check_update()
        if want is None:
            s.check(what, not ok and isinstance(value, str) and value.startswith("check_for_update parse failed: "), value)
        else:
            s.check(what, not ok and value == want, f"{value!r}")
        s.check(f"{what}: requests", len(sent) == requests and all(r["listener"] == "tls" for r in sent), sent)
        s.check(f"{what}: the [update] line", (f"[update] {value}\n" in stderr) == printed, stderr)
        s.check(f"{what}: logged at error", s.update_errors()[errors_before:][-1:] == [value], s.update_errors()[errors_before:])

    # One retry on the real clock, then the answer.
    s.fake.routes([{"method": "GET", "path": META, "answers": [{"status": 503}, {"body": {"releaseMetadata": {}}}]}])
    ok, value, _, sent = s.check_update()
    s.check("a 503 is retried and the second answer counts", ok and len(sent) == 3, f"{value!r} {len(sent)}")
    retry = [m for m in s.update_errors() if m.startswith("update http retry stage=meta attempt=1/3 retry_in_ms=500 error=")]
    s.check("the retry is logged", len(retry) == 1, s.update_errors()[-3:])


def main():
    def rows(suite):
        success_rows(suite)
        failure_rows(suite)
    return run_against_fake("orvex-update-check-", rows, UpdateSuite)


if __name__ == "__main__":
    sys.exit(main())
