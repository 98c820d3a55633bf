#!/usr/bin/env python3
"""The Skill Hub, scheduled-task, hook and MCP views in the real window with
the stand-in Gateway scripted and the fake services running: list skills,
toggle one, install one from a file chosen in the native dialog and a shared
one by download; list, save and run scheduled tasks and hooks; open an MCP
server's configuration with its OAuth client summary and its standard-error
output. The stand-in's record (the control frames that bound the packages)
and the fake's record are the oracles; every step is a screenshot."""

import base64
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402
from test_capability import Desktop  # noqa: E402


CLICK_TEXT = """
const found = [...document.querySelectorAll(arguments[0])].find(e => e.textContent.includes(arguments[1]));
if (found) found.click();
return !!found;
"""

ARCHIVE = bytes(range(256)) * 64


def ok(data):
    return {"result": {"ok": True, "data": data}}


def skill(name, enabled=True):
    return {"id": name.lower(), "name": name, "enabled": enabled}


SCRIPT = {
    "skills.inventory.list": {"calls": [
        [ok({"skills": [skill("Summarise"), skill("Translate")]})],
        [ok({"skills": [skill("Summarise", False), skill("Translate")]})],
        [ok({"skills": [skill("Summarise", False), skill("Translate"), skill("Notes")]})],
        [ok({"skills": [skill("Summarise", False), skill("Translate"), skill("Notes"), skill("Shared")]})],
    ]},
    "skills.inventory.set-enabled": [ok(None)],
    "skills.package.stage": [ok({"stageId": "stage-1"})],
    "skills.package.commit": [ok({"installed": True})],
    "scheduled_task.list": {"calls": [
        [ok({"tasks": [{"id": "t1", "name": "Morning digest", "cron": "0 8 * * *"}]})],
        [ok({"tasks": [{"id": "t1", "name": "Morning digest", "cron": "0 8 * * *"},
                       {"id": "t2", "name": "Weekly report", "cron": "0 9 * * 1"}]})],
    ]},
    "scheduled_task.save": [ok({"id": "t2"})],
    "scheduled_task.run": [ok({"runId": "r2"})],
    "scheduled_task.projects_sync": [ok(None)],
    "hook.list": {"calls": [
        [ok({"hooks": [{"id": "h1", "name": "lint on save", "command": "npm run lint", "enabled": True}]})],
        [ok({"hooks": [{"id": "h1", "name": "lint on save", "command": "npm run lint", "enabled": True},
                       {"id": "h2", "name": "turn.end", "command": "echo done", "enabled": True}]})],
    ]},
    "hook.save": [ok({"id": "h2"})],
    "hook.records.get": [ok({"records": [{"id": "rec1", "name": "exit 0 after 1.2 s"}]})],
    "mcp.config.editable_path": [ok({"name": "fs", "command": "npx", "args": ["-y", "server-filesystem"]})],
    "mcp.stderr": [ok({"name": "fs", "lines": ["[fs] listening on stdio", "[fs] ready"]})],
}


def skill_routes():
    payload = {"content_base64": base64.b64encode(ARCHIVE).decode(),
               "archive_digest": hashlib.sha256(ARCHIVE).hexdigest(), "size_bytes": len(ARCHIVE)}
    # The password sign-in whose account fetches the shared skill and whose
    # identity the MCP configuration is kept under.
    return [{"method": "POST", "path": "/api/talvo/skills/shared-7/download",
             "answers": [{"body": {"json": {"data": payload}}}]},
            {"method": "POST", "path": "/api/nemora/auth/local/login", "answers": [
                {"status": 200, "body": {"json": {"data": {"access_token": "tok-e2e"}}}}]},
            {"method": "GET", "path": "/api/nemora/auth/me", "answers": [
                {"status": 200, "body": {"json": {"id": "u1", "name": "U One", "company_id": "c1"}}}]}]


def control_frames(record):
    frames = []
    if os.path.exists(record):
        with open(record, encoding="utf-8") as lines:
            for line in lines:
                try:
                    frame = json.loads(line)
                except ValueError:
                    continue
                if frame.get("type") == "control":
                    frames.append(frame)
    return frames


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    exe = os.path.abspath(options.exe)
    work = tempfile.mkdtemp(prefix="orvex-e2e-skills-")
    replies = os.path.join(work, "replies.json")
    with open(replies, "w", encoding="utf-8") as out:
        json.dump(SCRIPT, out)
    record = os.path.join(work, "standin-record.jsonl")
    fake = harness.FakeServices(work, routes=skill_routes())
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_REPLIES=replies, STANDIN_RECORD=record)
    checks = harness.Checks()
    try:
        session = harness.Session(exe, work_dir=os.path.join(work, "app"))
        desktop = Desktop(session)
        try:
            run(checks, session, desktop, fake, record, options.artifacts, work)
        finally:
            desktop.stop()
            session.close()
    finally:
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run(checks, s, desktop, fake, record, artifacts, work):
    shot = lambda name: s.screenshot(os.path.join(artifacts, f"skills-{name}.png"))
    package = os.path.join(work, "notes.zip")
    with open(package, "wb") as out:
        out.write(b"PK\x05\x06" + bytes(18))

    def skill_hub_lists_and_toggles():
        s.sign_in(fake.ready["service"], "en", "fake.user")
        s.click('[data-testid="open-skills"]')
        s.wait_for("return document.body.innerText.includes('Translate')", timeout=30)
        shot("1-hub")
        s.click('[data-testid="skill-list"] li:first-child input[type="checkbox"]')
        s.wait_for("return document.querySelector('[data-testid=\"skill-list\"] li').dataset.enabled === 'false'")
        shot("2-toggled")

    def installs_from_a_file_through_the_dialog():
        s.click('[data-testid="skill-install-file"]')
        desktop.xdotool("search", "--sync", "--name", "^Select Skill Package$")
        time.sleep(0.5)
        s.screen_shot(os.path.join(artifacts, "skills-3-dialog.png"))
        desktop.answer_chooser("Select Skill Package", path=package)
        s.wait_for("const n = document.querySelector('[data-testid=\"skill-notice\"]'); return n && n.textContent === 'Installed notes.zip';",
                   timeout=30)
        s.wait_for("return document.body.innerText.includes('Notes')")
        shot("4-installed")
        frames = control_frames(record)
        expect(len(frames) == 1 and frames[0]["path"] == package and frames[0]["name"] == "package.source_ref",
               f"one control frame for the picked file: {frames}")

    def installs_a_shared_skill_by_download():
        expect(s.execute("return document.querySelectorAll('[data-testid=\"skill-hub\"] form input').length") == 1,
               "only the shared skill's id is asked")
        s.type_into('input[aria-label="Shared skill ID"]', "shared-7")
        s.click('[data-testid="skill-install-shared"]')
        s.wait_for("return document.body.innerText.includes('Shared')", timeout=30)
        shot("5-shared")
        frames = control_frames(record)
        expect(len(frames) == 2, f"a second control frame: {frames}")
        cached = frames[-1]["path"]
        expect("skill-package-downloads" in cached and os.path.basename(cached).startswith("sfr_"), cached)
        with open(cached, "rb") as kept:
            expect(kept.read() == ARCHIVE, "the cache file holds the archive")
        expect(oct(os.stat(cached).st_mode & 0o777) == "0o600", "the cache file is private")
        posts = [r for r in fake.records() if r["method"] == "POST" and r["target"].startswith("/api/talvo/")]
        expect(len(posts) == 1 and posts[0]["target"] == "/api/talvo/skills/shared-7/download", f"one request: {posts}")
        expect(["Authorization", "Bearer tok-e2e"] in [[n.title(), v] for n, v in posts[0]["headers"]], "the bearer token")

    def scheduled_tasks_list_save_and_run():
        s.click('[data-testid="open-tasks"]')
        s.wait_for("return document.body.innerText.includes('Morning digest')", timeout=30)
        s.type_into('[data-testid="task-form"] input[aria-label="Name"]', "Weekly report")
        s.type_into('[data-testid="task-form"] input[aria-label="Cron expression"]', "0 9 * * 1")
        s.click('[data-testid="task-form"] button')
        s.wait_for("return document.body.innerText.includes('Weekly report')", timeout=30)
        expect(s.execute(CLICK_TEXT, '[data-testid="task-list"] li:first-child button', "Run now"), "the run button")
        shot("6-tasks")
        with open(record, encoding="utf-8") as lines:
            sent = [json.loads(line) for line in lines if '"scheduled_task.' in line]
        names = [frame["payload"]["name"] for frame in sent]
        expect("scheduled_task.save" in names, f"the save was sent: {names}")
        harness.wait_until(lambda: '"scheduled_task.run"' in open(record, encoding="utf-8").read(), 15, "the run")

    def hooks_list_save_and_show_records():
        s.click('[data-testid="open-hooks"]')
        s.wait_for("return document.body.innerText.includes('lint on save')", timeout=30)
        s.type_into('[data-testid="hook-form"] input[aria-label="Event"]', "turn.end")
        s.type_into('[data-testid="hook-form"] input[aria-label="Command"]', "echo done")
        s.click('[data-testid="hook-form"] button')
        s.wait_for("return document.body.innerText.includes('echo done')", timeout=30)
        expect(s.execute(CLICK_TEXT, '[data-testid="hook-list"] li:first-child button', "Records"), "the records button")
        s.wait_for("return document.body.innerText.includes('exit 0 after 1.2 s')", timeout=30)
        shot("7-hooks")

    def mcp_form_shows_the_oauth_summary_and_the_output():
        mcp_dir = os.path.join(s.home, ".orvex-enterprise", "companies", "c1", "users", "u1", "mcp")
        os.makedirs(mcp_dir, exist_ok=True)
        with open(os.path.join(mcp_dir, "mcp-oauth.json"), "w", encoding="utf-8") as out:
            json.dump({"fs": {"requestedScope": "files:read files:write",
                              "clientInformation": {"client_id": "fs-client", "client_secret": "do-not-show"}}}, out)
        s.click('[data-testid="open-mcp"]')
        s.wait_for("return document.querySelector('[data-testid=\"mcp-view\"]') !== null")
        s.type_into('input[aria-label="Server name"]', "fs")
        s.click('[data-testid="mcp-edit"]')
        s.wait_for("return document.querySelector('[data-testid=\"mcp-oauth\"]') !== null", timeout=30)
        summary = s.text('[data-testid="mcp-oauth"]')
        expect("fs-client" in summary and "files:read files:write" in summary and "client_secret_post" in summary, summary)
        expect("do-not-show" not in s.execute("return document.body.innerText"), "the secret never reaches the page")
        s.click('[data-testid="mcp-stderr"]')
        s.wait_for("return (document.querySelector('[data-testid=\"mcp-output\"]') || {}).textContent === '[fs] listening on stdio\\n[fs] ready'",
                   timeout=30)
        shot("8-mcp")

    checks.run("the Skill Hub lists skills and toggles one", skill_hub_lists_and_toggles)
    checks.run("a skill installs from a file chosen in the dialog", installs_from_a_file_through_the_dialog)
    checks.run("a shared skill installs by download", installs_a_shared_skill_by_download)
    checks.run("scheduled tasks list, save and run", scheduled_tasks_list_save_and_run)
    checks.run("hooks list, save and show their records", hooks_list_save_and_show_records)
    checks.run("the MCP form shows the OAuth client summary and the output", mcp_form_shows_the_oauth_summary_and_the_output)


if __name__ == "__main__":
    sys.exit(main())
