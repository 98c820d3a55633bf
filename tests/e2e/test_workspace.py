#!/usr/bin/env python3
"""The file sidebar in the real window, with the stand-in Gateway and a real
temporary workspace: the workspace picker shows the folders scanned on the
Desktop and makes a project folder there for the conversation; a turn that
really edits files lists its changes; a diff opens; a file changed meanwhile
shows the mismatch sentence; undo of one change and of all restore the files
on disk; background processes are listed, stopped and removed; the session's
worktree is ensured and its status shown; the branch picker lists, switches
and creates branches. Git, worktree and background answers are the
stand-in's scripted replies. Screenshots of every view go to the artefacts."""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

ENTER = "\ue007"
MISMATCH = "文件已在 Orvex 外部被修改。为了避免覆盖你的修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。"

PREFERENCES = """
const stored = JSON.parse(localStorage.getItem('orvex-ui') || '{}');
if (stored.language === 'en' && stored.rightSidebarOpen) return false;
localStorage.setItem('orvex-ui', JSON.stringify({...stored, language: 'en', rightSidebarOpen: true}));
""" + harness.RELOAD + """
return true;
"""

# Clicks the button named `name` inside the first element matching `scope`
# (and, when given, inside its list item holding `item`); false when absent.
CLICK = """
const [scope, item, name] = arguments;
let root = document.querySelector(scope);
if (!root) return false;
if (item) root = [...root.querySelectorAll('li')].find(li => li.textContent.includes(item));
if (!root) return false;
const button = [...root.querySelectorAll('button')].find(b => b.textContent.trim() === name && !b.disabled);
if (!button) return false;
button.click();
return true;
"""


def replies(workspace_of):
    """The Gateway's git, worktree and background answers, as data."""
    data = lambda value: [{"result": {"ok": True, "data": value}}]
    running = {"taskId": "bg_1", "pid": 4100, "command": "npm run dev", "status": "running"}
    exited = {"taskId": "bg_2", "pid": 4200, "command": "pytest -x", "status": "exited"}
    return {
        "git.list_branches": {"calls": [
            data({"branches": [{"name": "main", "current": True}, {"name": "release/3.14"}], "gitRoot": workspace_of}),
            data({"branches": [{"name": "main"}, {"name": "release/3.14", "current": True}], "gitRoot": workspace_of}),
            data({"branches": [{"name": "main"}, {"name": "release/3.14"}, {"name": "try-undo", "current": True}],
                  "gitRoot": workspace_of}),
        ]},
        "git.switch_branch": data(None),
        "git.create_branch": data(None),
        "git.worktree_status": {"calls": [data(None), data({"worktreePath": workspace_of + "/.orvex-worktrees/w1",
                                                            "branch": "orvex/w1", "dirtyCount": 1})]},
        "git.ensure_worktree": data({"worktreePath": workspace_of + "/.orvex-worktrees/w1"}),
        "background_task.list": {"calls": [
            data({"tasks": [running, exited]}),
            data({"tasks": [dict(running, status="exited"), exited]}),
            data({"tasks": [dict(running, status="exited")]}),
        ]},
        "background_task.stop": [],
        "background_task.remove": [],
    }


def main():
    options = harness.parse_options()
    os.makedirs(options.artifacts, exist_ok=True)
    exe = os.path.abspath(options.exe)
    work = os.path.realpath(tempfile.mkdtemp(prefix="orvex-e2e-workspace-"))
    home = os.path.join(work, "home")
    desktop = os.path.join(home, "Desktop")
    project = os.path.join(desktop, "Scratch")
    os.makedirs(os.path.join(home, ".config"))
    with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
        f.write('XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOCUMENTS_DIR="$HOME/Documents"\n')
    # A folder the scan should suggest.
    os.makedirs(os.path.join(desktop, "thesis"))
    for name in ("draft.md", "outline.md", "sources.txt"):
        with open(os.path.join(desktop, "thesis", name), "w") as f:
            f.write(name)
    with open(os.path.join(work, "replies.json"), "w") as f:
        json.dump(replies(project), f)
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_STATE_DIR=os.path.join(work, "standin-state"),
                      STANDIN_DELTA_MS="20", STANDIN_REPLIES=os.path.join(work, "replies.json"),
                      STANDIN_RECORD=os.path.join(work, "record.jsonl"), XDG_CONFIG_HOME=os.path.join(home, ".config"))
    checks = harness.Checks()
    try:
        session = harness.Session(exe, work_dir=work)
        try:
            run(checks, session, options.artifacts, project)
        finally:
            session.close()
        recorded = [json.loads(line) for line in open(os.path.join(work, "record.jsonl"))]
        checks.run("the page never lists, prunes, merges, deletes or discards worktrees", lambda: expect(
            not {"git.list_worktrees", "git.prune_worktrees", "git.merge_worktree", "git.delete_worktree",
                 "git.discard_worktree"} & {frame.get("command") for frame in recorded}, "a headless-only command was sent"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run(checks, session, artifacts, project):
    shot = lambda name: session.screenshot(os.path.join(artifacts, f"workspace-{name}.png"))
    click = lambda scope, name, item=None: session.wait_for(
        f"return (function() {{ {CLICK} }}).apply(null, {json.dumps([scope, item, name])})")

    def read(rel):
        with open(os.path.join(project, rel)) as f:
            return f.read()

    def the_picker_suggests_folders_and_makes_a_project_folder():
        session.wait_for_page()
        if session.execute(PREFERENCES):
            session.wait_for_page()
        deadline = time.time() + 30
        while not session.execute_async(harness.GATEWAY_READY):
            expect(time.time() < deadline, "the Gateway never became ready")
            time.sleep(0.1)
        # A new conversation has no workspace yet.
        field = session.find(".composer-input")
        session._session("POST", f"/element/{field}/value", {"text": "Set up a scratch space" + ENTER})
        session.wait_for("return [...document.querySelectorAll('.session-title')].some(t => t.textContent.includes('Set up a scratch space'))")
        session.wait_for("return [...document.querySelectorAll('.folder-name')].map(n => n.textContent).includes('thesis')", timeout=20)
        shot("1-picker")
        field = session.find("[data-testid='workspace-picker'] input")
        session._session("POST", f"/element/{field}/value", {"text": "  Scratch "})
        click("[data-testid='workspace-picker']", "Create a project folder")
        session.wait_for("return document.querySelector('[data-testid=\"changes\"]') !== null", timeout=20)
        expect(os.path.isdir(project), "the project folder is on the Desktop")

    def a_turn_that_edits_files_lists_its_changes():
        with open(os.path.join(project, "README.md"), "w") as f:
            f.write("# Scratch\n")
        with open(os.path.join(project, "old.txt"), "w") as f:
            f.write("old\n")
        field = session.find(".composer-input")
        session._session("POST", f"/element/{field}/value", {"text": "/edit the workspace" + ENTER})
        session.wait_for("return document.querySelectorAll('[data-testid=\"changes\"] .change-name').length === 3", timeout=20)
        names = session.execute("return [...document.querySelectorAll('[data-testid=\"changes\"] .change-name')].map(n => n.textContent)")
        expect(names == ["README.md", "notes/todo.md", "old.txt"], names)
        expect(read("README.md") == "# Scratch\n\nEdited by the stand-in.\n", "the agent edited README.md")
        expect(not os.path.exists(os.path.join(project, "old.txt")), "the agent deleted old.txt")

    def a_diff_opens():
        click("[data-testid='changes']", "Diff", "README.md")
        session.wait_for("return document.querySelector('.diff-line.added') !== null")
        added = session.execute("return [...document.querySelectorAll('.diff-line.added')].map(n => n.textContent)")
        expect("+ Edited by the stand-in." in added, added)
        shot("2-diff")
        session.click(".diff-view header button")
        session.wait_for("return document.querySelector('.diff-view') === null")

    def a_file_changed_meanwhile_shows_the_mismatch():
        with open(os.path.join(project, "notes", "todo.md"), "a") as f:
            f.write("- my own line\n")
        click("[data-testid='changes']", "Undo", "notes/todo.md")
        session.wait_for(f"return document.querySelector('[data-testid=\"changes\"] [role=\"alert\"]')?.textContent === {MISMATCH!r}")
        expect(os.path.exists(os.path.join(project, "notes", "todo.md")), "the changed file stays")
        shot("3-mismatch")

    def undo_of_one_restores_the_file():
        click("[data-testid='changes']", "Undo", "README.md")
        session.wait_for("return [...document.querySelectorAll('[data-testid=\"changes\"] li')].find(li => li.textContent.includes('README.md'))?.classList.contains('reverted')")
        expect(read("README.md") == "# Scratch\n", "README.md holds its old content again")

    def undo_of_all_restores_the_rest():
        with open(os.path.join(project, "notes", "todo.md"), "w") as f:
            f.write("# To do\n- check the stand-in's edits\n")
        click("[data-testid='changes']", "Undo all")
        session.wait_for("return document.querySelectorAll('[data-testid=\"changes\"] li.reverted').length === 3")
        expect(read("old.txt") == "old\n", "old.txt is back")
        expect(not os.path.exists(os.path.join(project, "notes", "todo.md")), "the created file is gone")
        shot("4-undone")

    def background_processes_are_stopped_and_removed():
        session.wait_for("return document.querySelectorAll('[data-testid=\"background\"] .task-command').length === 2")
        click("[data-testid='background']", "Stop", "npm run dev")
        session.wait_for("return [...document.querySelectorAll('[data-testid=\"background\"] .task-status')].every(s => s.textContent === 'exited')")
        click("[data-testid='background']", "Remove", "pytest")
        session.wait_for("return document.querySelectorAll('[data-testid=\"background\"] .task-command').length === 1")

    def the_worktree_is_ensured_and_shown():
        click("[data-testid='worktree']", "Use a worktree")
        session.wait_for("return document.querySelector('[data-testid=\"worktree\"]').textContent.includes('Branch orvex/w1')")

    def the_branch_picker_switches_and_creates():
        session.wait_for("return document.querySelector('[data-testid=\"branches\"] select')?.value === 'main'")
        session.execute("""
            const select = document.querySelector('[data-testid="branches"] select');
            select.value = 'release/3.14';
            select.dispatchEvent(new Event('change', {bubbles: true}));""")
        session.wait_for("return document.querySelector('[data-testid=\"branches\"] select').value === 'release/3.14'")
        field = session.find("[data-testid='branches'] input")
        session._session("POST", f"/element/{field}/value", {"text": "try-undo"})
        click("[data-testid='branches']", "Create")
        session.wait_for("return document.querySelector('[data-testid=\"branches\"] select').value === 'try-undo'"
                         " && document.querySelector('[data-testid=\"branches\"] input').value === ''")
        session.execute_async("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        shot("5-sidebar")

    for name, check in [
        ("the workspace picker suggests folders and makes a project folder", the_picker_suggests_folders_and_makes_a_project_folder),
        ("a turn that edits files lists its changes", a_turn_that_edits_files_lists_its_changes),
        ("a diff opens and closes", a_diff_opens),
        ("a file changed meanwhile shows the mismatch sentence", a_file_changed_meanwhile_shows_the_mismatch),
        ("undo of one change restores the file", undo_of_one_restores_the_file),
        ("undo of all changes restores the rest", undo_of_all_restores_the_rest),
        ("background processes are stopped and removed", background_processes_are_stopped_and_removed),
        ("the worktree is ensured and its status shown", the_worktree_is_ensured_and_shown),
        ("the branch picker switches and creates branches", the_branch_picker_switches_and_creates),
    ]:
        checks.run(name, check)


if __name__ == "__main__":
    sys.exit(main())
