#!/usr/bin/env python3
"""The start screen and the guided tour in the real window against the
stand-in Gateway, scripted to answer "workspace.suggestions.generate" with
four tasks: the suggestions show, a picked one starts a conversation, the
tour's workspace step opens an existing folder by its path, and its task step goes on
although the retired "suggest_tour_tasks" rejects."""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

TASKS = ["Summarise the documents in my Downloads folder", "Draft a project plan for next quarter",
         "Find duplicate photos and list them", "Write release notes from the last commits"]

CLICK_BUTTON = """
const found = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);
if (found) found.click();
return !!found;
"""


def legacy_methods(record):
    methods = []
    with open(record, encoding="utf-8") as lines:
        for line in lines:
            try:
                payload = json.loads(line).get("payload") or {}
            except (ValueError, AttributeError):
                continue
            if payload.get("name") == "legacy.bridge.disabled":
                methods.append((payload.get("params") or {}).get("legacyMethod"))
    return methods


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="orvex-e2e-start-")
    replies = os.path.join(work, "replies.json")
    with open(replies, "w", encoding="utf-8") as out:
        json.dump({"workspace.suggestions.generate": [
            {"result": {"ok": True, "data": {"suggestions": [{"title": task} for task in TASKS]}}}]}, out)
    record = os.path.join(work, "standin-record.jsonl")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_STATE_DIR=os.path.join(work, "standin-state"),
                      STANDIN_REPLIES=replies, STANDIN_RECORD=record)
    checks = harness.Checks()
    try:
        session = harness.Session(os.path.abspath(options.exe), work_dir=os.path.join(work, "app"))
        try:
            run_checks(checks, session, record, options.artifacts)
        finally:
            session.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run_checks(checks, session, record, artifacts):
    def shot(name):
        session.screenshot(os.path.join(artifacts, f"start-{name}.png"))

    def click(text):
        session.wait_for(CLICK_BUTTON.replace("arguments[0]", json.dumps(text)))

    def the_start_screen_shows_the_suggested_tasks():
        shown = session.wait_for(
            "const s = [...document.querySelectorAll('.start-suggestion')].map(b => b.textContent);"
            "return s.length ? s : null;", timeout=30)
        expect(shown == TASKS, shown)
        shot("1-suggestions")

    def the_tour_goes_on_when_its_retired_commands_reject():
        click("了解 Orvex")
        click("选择文件夹")
        # The picker's scan answers first; the folder is then opened by its path.
        session.wait_for("return !!document.querySelector('.tour .workspace-picker') && "
                         "!document.querySelector('.tour .workspace-picker').innerText.includes('正在查找')", timeout=30)
        session.type_into('.tour [data-testid=workspace-open-path] input', session.home)
        session.execute("document.querySelector('.tour [data-testid=workspace-open-path]').requestSubmit(); return true;")
        note = session.wait_for("return document.querySelector('[data-testid=tour-folder-note]')?.textContent", timeout=30)
        expect(note == f"新对话将在 {session.home} 中工作。", note)
        shot("2-tour-workspace")
        click("下一步")
        count = session.wait_for("return document.querySelectorAll('[data-testid=tour-tasks] li').length")
        expect(count == 3, f"{count} example tasks")
        harness.wait_until(lambda: "suggestTourTasks" in set(legacy_methods(record)), 20,
                           "the retired task suggestions told the Gateway")
        shot("3-tour-tasks")
        click("完成")
        session.wait_for("return document.querySelector('.tour') === null")

    def a_picked_suggestion_starts_a_conversation():
        click(TASKS[1])
        session.wait_for("return [...document.querySelectorAll('.message.assistant')]"
                         f".some(m => m.innerText.includes({json.dumps(TASKS[1])}))", timeout=30)
        shot("4-picked")

    checks.run("the start screen shows the suggested tasks", the_start_screen_shows_the_suggested_tasks)
    checks.run("the tour goes on when its retired commands reject", the_tour_goes_on_when_its_retired_commands_reject)
    checks.run("a picked suggestion starts a conversation", a_picked_suggestion_starts_a_conversation)


if __name__ == "__main__":
    sys.exit(main())
