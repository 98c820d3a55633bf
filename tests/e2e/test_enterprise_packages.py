#!/usr/bin/env python3
"""Enterprise packages in the real window, signed in against the fake
services' enterprise scenario with the stand-in Gateway, in Chinese and then
in English: the marketplace template's details preview the dependencies of
its published package and install it, after which the Local tab lists it;
the connector centre's Space tab downloads the company's connector, shows
its import preview, and once agreed the Local tab lists the imported
connector. The fake's and the stand-in's records are the oracle; each step
is a screenshot."""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import expect  # noqa: E402

SCENARIO = os.path.join(harness.ROOT, "tools", "fake-services", "scenarios", "enterprise.json")
SIGN_IN = [
    {"method": "POST", "path": "/api/nemora/auth/local/login", "answers": [
        {"status": 200, "body": {"json": {"data": {"access_token": "fake-local-token"}}}}]},
    {"method": "GET", "path": "/api/nemora/auth/me", "answers": [
        {"status": 200, "body": {"json": {"id": "u1", "name": "Quarter Owner", "company_id": "c1"}}}]},
]
TEXTS = {
    "zh": {"preview": "预览依赖", "none": "这个模板没有依赖。", "install": "安装",
           "installed": "已安装模板 Quarterly review", "installLocally": "安装到本地",
           "downloading": "正在下载 Issue tracker…", "plan": "导入 issue-tracker.orvex-connector？",
           "agree": "同意并导入", "connectorInstalled": "已安装连接器 Issue tracker"},
    "en": {"preview": "Preview dependencies", "none": "This template has no dependencies.", "install": "Install",
           "installed": "Installed the template Quarterly review", "installLocally": "Install locally",
           "downloading": "Downloading Issue tracker…", "plan": "Import issue-tracker.orvex-connector?",
           "agree": "Agree and import", "connectorInstalled": "Installed the connector Issue tracker"},
}
TEXT_OF = "return document.querySelector(arguments[0])?.textContent ?? null"


def enterprise_routes():
    with open(SCENARIO, encoding="utf-8") as scenario:
        return json.load(scenario)["routes"] + SIGN_IN


def main():
    options = harness.parse_options()
    artifacts = os.path.join(options.artifacts, "enterprise_packages")
    os.makedirs(artifacts, exist_ok=True)
    for key in [key for key in os.environ if key.startswith("ORVEX_") or key.startswith("STANDIN_")]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="orvex-e2e-enterprise-")
    record = os.path.join(work, "standin-record.jsonl")
    os.environ.update(ORVEX_GATEWAY_STDIO_PATH=harness.STANDIN, STANDIN_RECORD=record,
                      STANDIN_STATE_DIR=os.path.join(work, "standin-state"), XDG_CACHE_HOME=os.path.join(work, "cache"))
    fake = harness.FakeServices(work, routes=enterprise_routes())
    service = fake.ready["service"]
    checks = harness.Checks()
    session = harness.Session(os.path.abspath(options.exe), work_dir=os.path.join(work, "app"))
    root = os.path.join(session.home, ".orvex-enterprise/companies/c1/users/u1/data/v1/templates")

    def frames(name):
        return harness.standin_frames(record, name)

    def shot(language, name):
        session.screenshot(os.path.join(artifacts, f"{language}-{name}.png"))

    def click_button(css, label, timeout=30):
        session.wait_for(f"""return [...document.querySelectorAll({json.dumps(css)})]
            .some(b => !b.disabled && b.textContent.trim() === {json.dumps(label)})""", timeout=timeout)
        session.execute("""const [css, label] = arguments;
            [...document.querySelectorAll(css)].find(b => b.textContent.trim() === label).click(); return true;""",
                        css, label)

    def text_is(css, text, timeout=60):
        # Any notice ends the wait, so a refusal is reported in its own words.
        session.wait_for(f"return !!document.querySelector({json.dumps(css)})?.textContent", timeout=timeout)
        shown = session.execute(TEXT_OF, css)
        expect(shown == text, f"the notice says {shown!r}")

    def the_views(language):
        texts = TEXTS[language]

        def the_template_previews_and_installs():
            shutil.rmtree(os.path.join(root, "tpl-ent-1"), ignore_errors=True)
            session.sign_in(service, language, "quarter.owner")
            session.click('[data-testid="open-templates"]')
            # The view opens on the tab it was left on.
            session.click('[data-testid="templates-tab-marketplace"]')
            session.wait_for("return !!document.querySelector('[data-template=\"tpl-ent-1\"]')", timeout=30)
            session.click('[data-template="tpl-ent-1"]')
            click_button('[data-testid="template-dependencies-preview"]', texts["preview"])
            session.wait_for("""return !!document.querySelector('[data-testid="template-dependencies"]')
                || !!document.querySelector('[data-testid="template-details-notice"]')""", timeout=60)
            shown = session.execute(TEXT_OF, '[data-testid="template-details"]')
            expect(texts["none"] in shown, f"the details say {shown!r}")
            shot(language, "1-dependencies")
            packages = fake.requests("GET", "/api/talvo/templates/tpl-ent-1/package")
            expect(packages, "the preview downloaded no package")
            before = len(packages)
            click_button('[data-testid="template-install"]', texts["install"])
            text_is('[data-testid="template-details-notice"]', texts["installed"], timeout=90)
            shot(language, "2-installed")
            expect(len(fake.requests("GET", "/api/talvo/templates/tpl-ent-1/package")) == before + 1,
                   "the install downloaded the package once")
            rechecks = fake.requests("POST", "/api/talvo/templates/tpl-ent-1/download")
            expect(rechecks and rechecks[-1]["json"]["operation_id"].startswith("installcheck_"),
                   f"rechecks {rechecks}")
            asked = [f["params"] for f in frames("template.maintenance.check") if f.get("type") == "control"]
            expect(asked and asked[-1]["templateId"] == "tpl-ent-1" and asked[-1]["operation"] == "install"
                   and asked[-1]["templateInstanceId"].startswith("tinst"), f"maintenance checks {asked}")
            with open(os.path.join(root, "tpl-ent-1", "TEMPLATE.md"), encoding="utf-8") as file:
                expect("Quarterly review" in file.read(), "the installed TEMPLATE.md")
            session.click('[data-testid="templates-tab-local"]')
            session.wait_for("return !!document.querySelector('[data-template=\"tpl-ent-1\"]')", timeout=30)
            shot(language, "3-local-templates")

        def the_connector_installs_from_the_space_tab():
            sources = len(frames("package.source_ref"))
            commits = len(frames("connector.package.import.commit"))
            session.click('[data-testid="open-connectors"]')
            session.click('[data-testid="connectors-tab-space"]')
            click_button('[data-resource="res-ent-1"] [data-testid="connector-install"]', texts["installLocally"])
            session.wait_for(f"""return !!document.querySelector('[data-testid="connectors-plan"]')
                || ![null, '', {json.dumps(texts["downloading"])}].includes(
                    document.querySelector('[data-testid="connectors-notice"]')?.textContent ?? null)""", timeout=60)
            plan = session.execute(TEXT_OF, '[data-testid="connectors-plan"]')
            notice = session.execute(TEXT_OF, '[data-testid="connectors-notice"]')
            expect(plan is not None and texts["plan"] in plan, f"the import question {plan!r}, notice {notice!r}")
            shot(language, "4-connector-preview")
            staged = frames("package.source_ref")[sources:]
            expect(len(staged) == 1 and staged[0].get("originKind") == "orvex_enterprise"
                   and staged[0]["packageLineage"]["resourceId"] == "res-ent-1"
                   and staged[0]["packageLineage"]["installedVersionNo"] == 2, f"the source frame {staged}")
            previews = frames("connector.package.import.preview")
            expect(previews and previews[-1]["payload"]["params"]["sourceFileRef"] == staged[0]["ref"],
                   "the preview names the downloaded reference")
            click_button('[data-testid="connectors-plan-confirm"]', texts["agree"])
            text_is('[data-testid="connectors-notice"]', texts["connectorInstalled"])
            expect(len(frames("connector.package.import.commit")) == commits + 1, "one import commit")
            session.click('[data-testid="connectors-tab-local"]')
            session.wait_for("""return [...document.querySelectorAll('[data-testid="connectors-list"] li')]
                .some(li => li.textContent.includes('Imported connector'))""", timeout=30)
            shot(language, "5-local-connectors")
            downloads = fake.requests("GET", "/api/talvo/connectors/res-ent-1/download")
            accept = [v for n, v in downloads[-1]["headers"] if n.lower() == "accept"]
            expect(accept == ["application/vnd.orvex.connector-package"], f"Accept {accept}")

        checks.run(f"{language}: the template previews its dependencies and installs",
                   the_template_previews_and_installs)
        checks.run(f"{language}: the enterprise connector installs from the Space tab",
                   the_connector_installs_from_the_space_tab)

    try:
        session.wait_for_page()
        the_views("zh")
        the_views("en")
    finally:
        session.close()
        fake.stop()
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
