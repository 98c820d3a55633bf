#!/usr/bin/env python3
"""The template space and the connector centre's service side in the real
window, against the fake services and the stand-in Gateway: the marketplace
lists the fake's catalogue with its icons and opens a template's details;
a template file is published in chunks whose digests are those of the file's
slices; a publication whose third chunk the fake holds is cancelled from the
page. In the connector centre the status words are translated, a
configuration is written, the Space tab lists shared spaces and shared
connectors with their collaboration, withdraws a request, publishes a
connector and a new version, and attaches the publication to the connector.
The fake's and the stand-in's records are the oracles; each step is a
screenshot."""

import hashlib
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

SCENARIOS = os.path.join(harness.ROOT, "tools", "fake-services", "scenarios")
CHUNK = 1024 * 1024

CLICK_TEXT = """
const found = [...document.querySelectorAll(arguments[0])].find(e => e.textContent.includes(arguments[1]));
if (found) found.click();
return !!found;
"""

# A file of `size` bytes, byte i being i mod 251, chosen in the file input.
CHOOSE_FILE = """
const [size, name] = arguments;
const bytes = new Uint8Array(size);
for (let i = 0; i < size; i++) bytes[i] = i % 251;
const input = document.querySelector('[data-testid="templates-file"]');
const transfer = new DataTransfer();
transfer.items.add(new File([bytes], name));
input.files = transfer.files;
input.dispatchEvent(new Event('change', {bubbles: true}));
return input.files.length;
"""

TYPE_AREA = """
const area = document.querySelector(arguments[0]);
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, arguments[1]);
area.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""


def file_bytes(size):
    return bytes(i % 251 for i in range(size))


# The password sign-in the views use the account of.
SIGN_IN = [
    {"method": "POST", "path": "/api/nemora/auth/local/login", "answers": [
        {"status": 200, "body": {"json": {"data": {"access_token": "tok-e2e"}}}}]},
    {"method": "GET", "path": "/api/nemora/auth/me", "answers": [
        {"status": 200, "body": {"json": {"id": "user-fake-1", "name": "Fake User", "company_id": "company-fake-1"}}}]},
]


def service_routes():
    routes = list(SIGN_IN)
    for name in ("templates.json", "connectors.json"):
        with open(os.path.join(SCENARIOS, name), encoding="utf-8") as scenario:
            routes += json.load(scenario)["routes"]
    return routes


def gateway_frames(record, name):
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as lines:
        frames = [json.loads(line) for line in lines if line.strip()]
    return [f for f in frames if f.get("payload", {}).get("name") == name]


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "service_views")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="orvex-e2e-services-")
    record = os.path.join(work, "standin-record.jsonl")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_RECORD=record)
    fake = harness.FakeServices(work, routes=service_routes())
    checks = harness.Checks()
    try:
        session = harness.Session(os.path.abspath(options.exe), work_dir=os.path.join(work, "app"))
        try:
            run(checks, session, fake, record, artifacts)
        finally:
            session.close()
    finally:
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run(checks, s, fake, record, artifacts):
    shot = lambda name: s.screenshot(os.path.join(artifacts, f"{name}.png"))
    base = fake.ready["service"]

    def marketplace_lists_the_catalogue_with_icons_and_opens_details():
        # The views use the signed-in account: no address or token is typed.
        s.sign_in(base, "en", "fake.user")
        s.click('[data-testid="open-templates"]')
        s.click('[data-testid="templates-tab-marketplace"]')
        expect(s.execute("return document.querySelectorAll('.templates-view input[type=password]').length") == 0,
               "no token field")
        s.wait_for("""return [...document.querySelectorAll('[data-testid="templates-marketplace"] img')]
            .filter(i => i.complete && i.naturalWidth === 1).length === 2""", timeout=30)
        names = s.execute("""return [...document.querySelectorAll('.template-name')].map(e => e.textContent)""")
        expect(names == ["Weekly report", "Release notes"], f"{names}")
        icons = fake.requests("GET", "/api/talvo/template-icons", prefix=True)
        expect(len(icons) == 1, f"one icon fetch for the shared path: {icons}")
        s.click('[data-template="tpl-fake-1"]')
        s.wait_for("""return (document.querySelector('[data-testid="template-details"]') || {}).textContent?.includes("Gather the week's changes.")""",
                   timeout=20)
        shot("1-marketplace")
        got = fake.requests("GET", "/api/talvo/templates/tpl-fake-1", prefix=True)
        expect(len(got) == 1 and ["authorization", "Bearer tok-e2e"] in [[n.lower(), v] for n, v in got[0]["headers"]],
               f"the details through the template proxy: {got}")

    def a_template_is_published_in_chunks_with_their_digests():
        s.click('[data-testid="templates-tab-space"]')
        s.wait_for("return document.querySelectorAll('[data-testid=\"templates-spaces\"] input').length > 0", timeout=20)
        s.type_into('input[aria-label="Template name"]', "Weekly report")
        size = CHUNK + CHUNK // 2
        expect(s.execute(CHOOSE_FILE, size, "weekly.orvex-template") == 1, "the file is chosen")
        s.execute(CLICK_TEXT, '[data-testid="templates-publish"] button', "Publish")
        s.wait_for("""return (document.querySelector('[data-testid="templates-notice"]') || {}).textContent
            === 'Published the template Weekly report'""", timeout=60)
        shot("2-published")
        puts = fake.requests("PUT", "/api/talvo/template-asset-upload-sessions/tus-fake-1/chunks/", prefix=True)
        content = file_bytes(size)
        want = [hashlib.sha256(content[i:i + CHUNK]).hexdigest() for i in range(0, size, CHUNK)]
        expect([p["target"].rsplit("/", 1)[1] for p in puts] == ["0", "1"], f"{[p['target'] for p in puts]}")
        expect([p["bodySha256"] for p in puts] == want, "the chunks the fake received are the file's slices")
        created = fake.requests("POST", "/api/talvo/templates", prefix=True)
        expect(len(created) == 1 and created[0]["json"]["upload_session_id"] == "tus-fake-1"
               and created[0]["json"]["name"] == "Weekly report", f"{created}")

    def a_held_upload_is_cancelled_from_the_page():
        fake.control("/routes", {"routes": [{"method": "PUT", "path": "/api/talvo/template-asset-upload-sessions/tus-fake-1/chunks/2",
                                             "answers": [{"hold": "template-chunk", "body": {"json": {"data": {}}}}]}]})
        completes = len(fake.requests("POST", "/api/talvo/template-asset-upload-sessions/tus-fake-1/complete", prefix=True))
        expect(s.execute(CHOOSE_FILE, 2 * CHUNK + 10, "bigger.orvex-template") == 1, "the file is chosen")
        s.execute(CLICK_TEXT, '[data-testid="templates-publish"] button', "Publish")
        s.wait_for("""return (document.querySelector('[data-testid="templates-progress"]') || {}).textContent
            ?.startsWith('Uploaded 2 of 3 chunks')""", timeout=60)
        shot("3-uploading")
        s.click('[data-testid="templates-cancel"]')
        s.wait_for("""return (document.querySelector('[data-testid="templates-notice"]') || {}).textContent
            === 'Publishing cancelled'""", timeout=30)
        shot("4-cancelled")
        after = len(fake.requests("POST", "/api/talvo/template-asset-upload-sessions/tus-fake-1/complete", prefix=True))
        expect(after == completes, "nothing was completed after the cancel")
        fake.control("/release", {"name": "template-chunk"})

    def connector_status_words_and_a_configuration_write():
        s.click('[data-testid="open-connectors"]')
        s.wait_for("""return [...document.querySelectorAll('[data-testid="connectors-list"] .connector-status')]
            .map(e => e.textContent).join('|') === 'Connected|Disconnected'""", timeout=30)
        expect(s.execute(CLICK_TEXT, '[data-testid="connectors-list"] li:first-child button', "Configure"), "Configure")
        s.execute(TYPE_AREA, '[data-testid="connector-config"] textarea', '{"set": {"region": "eu"}}')
        shot("5-config")
        expect(s.execute(CLICK_TEXT, '[data-testid="connector-config"] button', "Save configuration"), "Save")
        frames = harness.wait_until(lambda: gateway_frames(record, "connector.config.upsert"), 15, "the upsert frame")
        params = frames[0]["payload"]["params"]
        expect(params["mutation"] == {"set": {"region": "eu"}} and params["adapterKind"] == "mcp", f"{params}")
        s.wait_for("""return (document.querySelector('[data-testid="connectors-notice"]') || {}).textContent
            === 'Saved the configuration of Calendar'""", timeout=20)

    def the_space_tab_lists_withdraws_and_publishes():
        s.click('[data-testid="connectors-tab-space"]')
        s.wait_for("""return (document.querySelector('[data-testid="connector-collaboration"]') || {}).textContent
            === 'You own it · published · revision 3 · a request awaits review'""", timeout=30)
        shot("6-space")
        expect(s.execute(CLICK_TEXT, '[data-testid="connectors-shared"] button', "Withdraw request"), "Withdraw")
        harness.wait_until(lambda: fake.requests("POST", "/api/talvo/shared-resource-requests/req-fake-1/withdrawals", prefix=True), 15,
                           "the withdrawal")
        expect(s.execute(CLICK_TEXT, '[data-testid="connectors-spaces"] button', "Publish Calendar"), "Publish")
        s.wait_for("""return (document.querySelector('[data-testid="connectors-notice"]') || {}).textContent
            === 'Published Calendar to Team space'""", timeout=60)
        uploads = fake.requests("POST", "/api/talvo/connector-package-upload-sessions", prefix=True)
        expect(uploads and uploads[0]["content"]["size"] == 4096, f"the stand-in's package went up: {uploads[:1]}")
        expect(s.execute(CLICK_TEXT, '[data-testid="connectors-shared"] button', "New version from Calendar"), "New version")
        s.wait_for("""return (document.querySelector('[data-testid="connectors-notice"]') || {}).textContent
            === 'Published a new version of Issue tracker from Calendar'""", timeout=60)
        versions = fake.requests("POST", "/api/talvo/connector-packages/res-fake-1/versions", prefix=True)
        expect(len(versions) == 1, f"{versions}")
        body = versions[0]["json"]
        expect(body["base_live_version_id"] == "ver-fake-1" and body["expected_resource_revision"] == 3
               and body["title"] == "Issue tracker", f"{body}")
        attached = [f["payload"]["params"] for f in gateway_frames(record, "connector.package.publication.attach")]
        expect([a["resourceId"] for a in attached] == ["res-fake-2", "res-fake-1"]
               and all(a["packageDigest"].startswith("sha256:") for a in attached), f"{attached}")
        s.click('[data-testid="connectors-tab-local"]')
        s.wait_for("""return (document.querySelector('[data-testid="connector-publication"]') || {}).textContent
            === 'Published as Issue tracker'""", timeout=20)
        shot("7-local-published")

    checks.run("the marketplace lists the catalogue with icons and opens details",
               marketplace_lists_the_catalogue_with_icons_and_opens_details)
    checks.run("a template is published in chunks with their digests", a_template_is_published_in_chunks_with_their_digests)
    checks.run("a held upload is cancelled from the page", a_held_upload_is_cancelled_from_the_page)
    checks.run("connector status words and a configuration write", connector_status_words_and_a_configuration_write)
    checks.run("the Space tab lists, withdraws and publishes", the_space_tab_lists_withdraws_and_publishes)


if __name__ == "__main__":
    sys.exit(main())
