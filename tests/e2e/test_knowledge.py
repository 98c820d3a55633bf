#!/usr/bin/env python3
"""The Knowledge Base in the real window against the fake services: browse a
space into a namespace and a folder, upload a document through an upload
batch, an upload session and a signed part on the fake's HTTPS listener,
cancel a second upload while its part is held, and download a document into
a file the user names. Screenshots of every step go to the artefacts; the
fake's record and the downloaded file are the oracles."""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

SCENARIO = os.path.join(harness.ROOT, "tools", "fake-services", "scenarios", "knowledge.json")

# A file chosen in the upload field, as the file dialog would give it.
CHOOSE_FILE = """
const input = document.querySelector('[data-testid="knowledge-upload"]');
const files = new DataTransfer();
files.items.add(new File([arguments[1]], arguments[0], {type: 'text/plain'}));
input.files = files.files;
input.dispatchEvent(new Event('change', {bubbles: true}));
return true;
"""

# The password sign-in whose account the view uses.
SIGN_IN = [
    {"method": "POST", "path": "/api/nemora/auth/local/login", "answers": [
        {"status": 200, "body": {"json": {"data": {"access_token": "tok-e2e"}}}}]},
    {"method": "GET", "path": "/api/nemora/auth/me", "answers": [
        {"status": 200, "body": {"json": {"id": "user-fake-1", "name": "Fake User", "company_id": "company-fake-1"}}}]},
]

CLICK_TEXT = """
const found = [...document.querySelectorAll(arguments[0])].find(e => e.textContent.includes(arguments[1]));
if (found) found.click();
return !!found;
"""


def bundle_with(ca, work):
    path = os.path.join(work, "bundle.pem")
    with open(path, "w", encoding="utf-8") as out:
        for source in ("/etc/ssl/certs/ca-certificates.crt", ca):
            with open(source, encoding="utf-8") as part:
                out.write(part.read() + "\n")
    return path


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    exe = os.path.abspath(options.exe)
    work = tempfile.mkdtemp(prefix="orvex-e2e-knowledge-")
    with open(SCENARIO, encoding="utf-8") as scenario:
        routes = json.load(scenario)["routes"] + SIGN_IN
    fake = harness.FakeServices(work, routes=routes, tls=True)
    # The driver starts the application with this environment.
    os.environ.update(ORVEX_DISABLE_GATEWAY_RUNTIME="1", ORVEX_OSS_PROVIDER_DOMAIN="oss.localhost",
                      SSL_CERT_FILE=bundle_with(fake.ready["ca"], work))
    checks = harness.Checks()
    try:
        session = harness.Session(exe, work_dir=os.path.join(work, "app"))
        try:
            run(checks, session, fake, options.artifacts, work)
        finally:
            session.close()
    finally:
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run(checks, s, fake, artifacts, work):
    shot = lambda name: s.screenshot(os.path.join(artifacts, f"knowledge-{name}.png"))
    downloads = os.path.join(work, "Downloads")

    def browses_a_space_into_a_folder():
        # The view uses the signed-in account at the environment's address.
        s.sign_in(fake.ready["service"], "en", "fake.user")
        s.click('[data-testid="open-knowledge"]')
        s.wait_for("return document.querySelector('[data-testid=\"knowledge-view\"]') !== null")
        s.wait_for("return document.body.innerText.includes('Team Space')")
        shot("1-spaces")
        expect(s.execute(CLICK_TEXT, ".knowledge-namespace", "Handbooks"), "the namespace button")
        s.wait_for("return document.body.innerText.includes('welcome.txt')")
        expect(s.execute(CLICK_TEXT, ".knowledge-entries button", "Policies"), "the folder button")
        s.wait_for("return document.body.innerText.includes('leave-policy.pdf')")
        expect(s.text('[data-testid="knowledge-path"]') == "Handbooks / Policies", "the folder path")
        shot("2-folder")
        expect(s.execute(CLICK_TEXT, ".knowledge-namespace", "Handbooks"), "back to the root")
        s.wait_for("return document.body.innerText.includes('welcome.txt')")

    def uploads_a_document_in_signed_parts():
        s.execute(CHOOSE_FILE, "notes.txt", "Meeting notes for the knowledge base")
        s.wait_for("const row = document.querySelector('.knowledge-uploads li'); return row && row.dataset.state === 'done';",
                   timeout=30)
        shot("3-uploaded")
        parts = [r for r in fake.records() if r["listener"] == "tls" and r["method"] == "PUT"]
        expect(len(parts) == 1 and parts[0]["target"].startswith("/bucket/part-1?partNumber=1"), f"one signed part: {parts}")
        expect(parts[0]["bodySize"] == len("Meeting notes for the knowledge base"), "the part carries the file")
        expect(not any(name.lower() == "authorization" for name, _ in parts[0]["headers"]), "no credentials go to the provider")
        paths = [r["target"] for r in fake.records() if r["listener"] == "service"]
        expect(any(p.endswith("/seal") for p in paths) and any(p.endswith("/finalization") for p in paths), f"sealed and finalised: {paths}")

    def cancels_a_second_upload():
        s.execute(CHOOSE_FILE, "draft.txt", "A draft that is cancelled")
        deadline = time.time() + 30
        while not any(r["target"].startswith("/bucket/held") for r in fake.records()):
            expect(time.time() < deadline, "the held part never reached the fake")
            time.sleep(0.1)
        expect(s.execute(CLICK_TEXT, ".knowledge-uploads li:nth-child(2) button", "Cancel"), "the cancel button")
        s.wait_for("const rows = document.querySelectorAll('.knowledge-uploads li'); return rows[1] && rows[1].dataset.state === 'cancelled';")
        shot("4-cancelled")
        fake.control("/release", {"name": "knowledge-part"})

    def downloads_into_the_chosen_file():
        os.makedirs(downloads, exist_ok=True)
        s.type_into('input[aria-label^="Save to"]', downloads + "/")
        s.execute("[...document.querySelectorAll('.knowledge-entries li')].find(e => e.textContent.includes('welcome.txt')).querySelector('button').click(); return true;")
        s.wait_for("const n = document.querySelector('[data-testid=\"knowledge-notice\"]'); return n && n.textContent.startsWith('Saved to');")
        shot("5-downloaded")
        with open(os.path.join(downloads, "welcome.txt"), encoding="utf-8") as saved:
            expect(saved.read() == "Welcome to the team knowledge base\n", "the downloaded content")
        expect(os.listdir(downloads) == ["welcome.txt"], f"no temporary file left: {os.listdir(downloads)}")

    checks.run("browses a space into a folder", browses_a_space_into_a_folder)
    checks.run("uploads a document in signed parts", uploads_a_document_in_signed_parts)
    checks.run("cancels a second upload", cancels_a_second_upload)
    checks.run("downloads into the chosen file", downloads_into_the_chosen_file)


if __name__ == "__main__":
    sys.exit(main())
