#!/usr/bin/env python3
"""Template delete and its recovery in the real window, against the fake
services and the stand-in Gateway granting at once. A seeded template is
deleted from its details after the confirmation, and the page hears
"template-maintenance-settled" once for it, not for opening the details. A second delete is killed
with SIGKILL at "maintenance.delete.removing:5", part of its directory
removed; after the restart the pending-maintenance panel lists it as
interrupted, its Retry finishes it (one settled event) and the panel empties. The killed run and
its retry are made in English and in Chinese, each view a screenshot."""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402
from test_templates_view import ROUTES, App, write  # noqa: E402

CRASH_POINT = "maintenance.delete.removing:5"
FILES = 12
PANEL = '[data-testid="template-maintenance"]'
# Counts the "template-maintenance-settled" events the page hears from now on.
COUNT_SETTLED = """
window.__settled = 0;
window.__ORVEX_BRIDGE__.listen('template-maintenance-settled', () => { window.__settled += 1; });
return true;
"""
TEXTS = {
    "en": {"interrupted": "Delete · interrupted while changing", "finished": "Finished the change of the template"},
    "zh": {"interrupted": "删除 · 更改中断", "finished": "已完成模板"},
}


def seed(root, template_id):
    """A template made by hand in the store: its instance, entry file, dependency manifest and nine notes."""
    write(f"{root}/{template_id}/template-instance.json", json.dumps({"template_instance_id": f"tinst_{template_id}"}))
    write(f"{root}/{template_id}/TEMPLATE.md", f"---\ntitle: Seeded {template_id}\n---\nA seeded template.\n")
    write(f"{root}/{template_id}/template-dependencies.json", json.dumps({"schema_version": 1, "dependencies": []}))
    for n in range(FILES - 3):
        write(f"{root}/{template_id}/attachments/note-{n}.md", f"note {n}\n")


def files_left(root, template_id):
    directory = os.path.join(root, template_id)
    return sum(len(names) for _, _, names in os.walk(directory)) if os.path.isdir(directory) else 0


def marker_of(root, template_id):
    path = os.path.join(root, f".{template_id}.maintenance.json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as file:
        return json.load(file)


class CrashingApp(App):
    def start(self, crash_at=None):
        """Started with ORVEX_TEST_CRASH_AT set for this run only."""
        if crash_at:
            os.environ["ORVEX_TEST_CRASH_AT"] = crash_at
        try:
            super().start()
        finally:
            os.environ.pop("ORVEX_TEST_CRASH_AT", None)

    def restart(self, crash_at=None):
        self.session.close()
        self.start(crash_at)

    def confirm_delete(self, template_id):
        """Confirms a delete that the crash point ends; wait_killed checks that it did."""
        self.open_details(template_id)
        self.click('[data-testid="template-delete"]')
        self.wait("return !!document.querySelector('[data-testid=\"template-delete-confirm\"]')")
        try:
            self.click('[data-testid="template-delete-continue"]')
        except harness.WebDriverError:
            # On a loaded machine the kill can come before the driver has
            # answered the click that led to it.
            pass

    def wait_killed(self):
        harness.wait_until(lambda: not [pid for pid in self.session.browser_pids() if harness.alive(pid)], 30,
                           "the application killed at the crash point")

    def settled_once(self):
        """Exactly one settled event arrives, and no second one after it."""
        harness.wait_until(lambda: self.session.execute("return window.__settled") >= 1, 20, "the settled event")
        time.sleep(1)
        return self.session.execute("return window.__settled")

    def panel_rows(self):
        return self.session.execute(f"""return [...document.querySelectorAll('{PANEL} li[data-template]')].map((row) => [
            row.dataset.template, row.querySelector('.template-summary')?.textContent ?? '',
            !row.querySelector('[data-testid="template-maintenance-retry"]').disabled])""")


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "template_maintenance")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="orvex-e2e-maintenance-")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_STATE_DIR=os.path.join(work, "standin-state"))
    fake = harness.FakeServices(work, routes=ROUTES)
    checks = harness.Checks()
    app = CrashingApp(os.path.abspath(options.exe), os.path.join(work, "app"), fake.ready["service"], artifacts)
    for template_id in ("seeded", "halfway", "halfway_zh"):
        seed(app.root, template_id)
    try:
        app.start()
        run(checks, app)
    finally:
        app.close()
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


def run(checks, app):
    root = app.root

    def a_seeded_template_is_deleted_from_its_details():
        app.session.execute(COUNT_SETTLED)
        app.open_details("seeded")
        app.shot("1-details")
        app.click('[data-testid="template-delete"]')
        app.wait("return !!document.querySelector('[data-testid=\"template-delete-confirm\"]')")
        shown = app.text('[data-testid="template-delete-path"]')
        expect(shown == os.path.join(root, "seeded", "TEMPLATE.md"), f"the confirmation names {shown}")
        app.shot("2-delete-confirm")
        expect(app.session.execute("return window.__settled") == 0, "settled before the delete began")
        app.click('[data-testid="template-delete-continue"]')
        app.wait_listed("seeded", present=False)
        expect(app.settled_once() == 1, f"{app.session.execute('return window.__settled')} settled events for one delete")
        expect(not os.path.exists(os.path.join(root, "seeded")), "the directory is still there")
        expect(marker_of(root, "seeded") is None, f"marker left: {marker_of(root, 'seeded')}")
        with open(os.path.join(root, ".seeded.maintenance-completed.json"), encoding="utf-8") as file:
            receipt = json.load(file)
        expect(receipt["operation"] == "delete" and receipt["requiresReinstall"] is False, f"{receipt}")
        expect(app.text(PANEL) is None, f"the panel shows {app.text(PANEL)}")

    def a_killed_delete_is_listed_after_the_restart_and_its_retry_finishes_it(template_id):
        def check():
            texts = TEXTS[app.lang]
            app.restart(crash_at=CRASH_POINT)
            app.confirm_delete(template_id)
            app.wait_killed()
            left = files_left(root, template_id)
            expect(0 < left < FILES, f"{left} of {FILES} files left after the kill")
            expect((marker_of(root, template_id) or {}).get("phase") == "mutating", f"{marker_of(root, template_id)}")
            expect(not os.path.exists(os.path.join(root, f".{template_id}.maintenance-completed.json")),
                   "a receipt while the template is on disk")

            app.restart()
            app.wait(f"return !!document.querySelector('{PANEL} li[data-template=\"{template_id}\"]')")
            rows = app.panel_rows()
            expect(rows == [[template_id, texts["interrupted"], True]], f"listed {rows}")
            app.shot("3-maintenance-interrupted")
            app.session.execute(COUNT_SETTLED)
            app.click(f'{PANEL} li[data-template="{template_id}"] [data-testid="template-maintenance-retry"]')
            app.wait(f"return !document.querySelector('{PANEL} li[data-template]')")
            notice = app.text('[data-testid="template-maintenance-notice"]') or ""
            expect(texts["finished"] in notice and template_id in notice, notice)
            app.shot("4-maintenance-retried")
            expect(app.settled_once() == 1, f"{app.session.execute('return window.__settled')} settled events for one retry")
            expect(not os.path.exists(os.path.join(root, template_id)), f"{files_left(root, template_id)} files left")
            expect(marker_of(root, template_id) is None, f"marker left: {marker_of(root, template_id)}")
            app.reload_tab()
            expect(app.text(PANEL) is None, f"the panel shows {app.text(PANEL)} after the retry")
            app.wait_listed(template_id, present=False)
        return check

    def in_chinese(check):
        def switched():
            app.lang = "zh"
            check()
        return switched

    def run_check(name, check):
        def shot_on_failure():
            try:
                check()
            except Exception:
                try:
                    app.shot(f"failed-{name.replace(' ', '-')}")
                except Exception:
                    pass
                raise
        checks.run(name, shot_on_failure)

    run_check("a seeded template is deleted from its details", a_seeded_template_is_deleted_from_its_details)
    run_check("a killed delete is listed after the restart and its retry finishes it",
              a_killed_delete_is_listed_after_the_restart_and_its_retry_finishes_it("halfway"))
    run_check("the same in Chinese",
              in_chinese(a_killed_delete_is_listed_after_the_restart_and_its_retry_finishes_it("halfway_zh")))


if __name__ == "__main__":
    sys.exit(main())
