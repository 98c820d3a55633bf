// @vitest-environment node
// Enterprise packages in a real browser against a scripted native side, in
// both languages: a marketplace template's dependencies previewed from its
// package, its install asked again with the connector agreement the page
// obtained, the installed template in the Local tab and offered as an update;
// a connector the company publishes installed from the connector centre's
// Space tab through its download and import preview into the Local tab.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { callsOf, openPageBrowser, openScriptedPage, SCREENSHOTS, type PageBrowser, type ScriptedBridge } from '../test/page-browser';

let pages: PageBrowser;
const poll = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 10_000 });

function installEnterpriseBridge() {
  const { serve, fire } = (window as unknown as { __scriptedBridge: ScriptedBridge }).__scriptedBridge;
  const root = '/home/u/.orvex-enterprise/companies/c1/users/u1/data/v1/templates';
  const digest = (letter: string) => `sha256:${letter.repeat(64)}`;
  const manifest = { schema_version: 1, dependencies: [
    { id: 'dep_connector_cal', kind: 'connector', display_name: 'Team calendar', package_digest: digest('a') },
    { id: 'dep_skill_notes', kind: 'skill', display_name: 'Meeting notes' },
  ] };
  // The download commands answer once the test releases them.
  const held: Array<() => void> = [];
  const hold = <T>(value: () => T) => new Promise<T>((resolve, reject) => held.push(() => {
    try {
      resolve(value());
    } catch (error) {
      reject(error);
    }
  }));
  (window as unknown as { __release: () => void }).__release = () => held.splice(0).forEach((answer) => answer());
  let installs = 0;
  let installed = false;
  let counter = 0;
  const connectors = [
    { instanceRef: { kind: 'binding', bindingId: 'bind_calendar' }, name: 'Calendar', adapterKind: 'mcp', adapterSchemaVersion: 1, enabled: true, status: 'connected', revision: 'rev_1' },
  ];
  const relayed = (command: string, data: () => unknown) => () => {
    counter += 1;
    const commandId = `cmd_desktop_${command}_1700000000000_${counter}`;
    setTimeout(() => fire('gateway:frame', { pid: 4242, frame: { type: 'result', commandId, payload: { ok: true, data: data() } } }), 20);
    return commandId;
  };
  serve({
    get_gateway_diagnostics: () => ({ status: 'ready' }),
    nemora_talvo_template_marketplace: () => ({ templates: [{ id: 'tpl-1', name: 'Weekly report', summary: 'Collects the week\'s changes' }] }),
    nemora_talvo_template_json: (args) => {
      const route = `${args.method} ${args.path}`;
      if (route.startsWith('GET /api/talvo/shared-spaces')) return { items: [{ id: 'space-1', name: 'Team space' }] };
      if (route === 'GET /api/talvo/templates/tpl-1') {
        return { id: 'tpl-1', name: 'Weekly report', markdown: '# Weekly report\n\nGather the week\'s changes.', template_id: 'tpl-1',
          version_id: 'ver-2', company_id: 'c1', content_hash: 'hash-2', source_state: 'published',
          package_blob: { sha256: 'f'.repeat(64), package_digest: digest('d'), dependency_manifest_digest: digest('e') } };
      }
      return Promise.reject(`unexpected ${route}`);
    },
    nemora_talvo_template_dependency_manifest: () => hold(() => manifest),
    // The first install needs the user's agreement to the connector package.
    nemora_talvo_template_package_install_v2: () => hold(() => {
      installs += 1;
      if (installs === 1) throw 'template.package.connector_confirmation_required';
      installed = true;
      return { templateId: 'tpl-1', templateInstanceId: 'tinst_1', filePath: `${root}/tpl-1/TEMPLATE.md`,
        templateMarkdown: '---\ntitle: Weekly report\n---\nGather the week.\n', dependencyManifest: manifest };
    }),
    template_package_broker_inspect_local_copy: (args) => (installed && args.templateId === 'tpl-1' ? {
      state: 'complete', copyOrigin: 'installed', templateId: 'tpl-1', templateInstanceId: 'tinst_1', filePath: `${root}/tpl-1/TEMPLATE.md`,
      templateMarkdown: '---\ntitle: Weekly report\n---\nGather the week.\n', dependencyManifest: manifest,
      metadata: { authorUserId: 'u1', enterpriseTemplateId: 'tpl-1', enterpriseVersionId: 'ver-2', enterpriseCompanyId: 'c1' },
      treeDigest: digest('c'), modifiedAt: 1_700_000_000_000, packageUnmodified: true, verifiedDependencyContentDigest: null, files: [],
      installedFiles: null, verifiedImportArtifactPaths: null, packageDependencyBaselineDigest: null, localDependencyContentDigest: null,
      localDependencyBaselineDigest: null, localDependencySubmittedDigest: null, localDependencySubmittedVersionId: null,
    } : null),
    nemora_talvo_connector_json: (args) => {
      const path = String(args.path);
      if (path.startsWith('/api/talvo/shared-spaces')) return { items: [{ id: 'space-1', name: 'Team space' }] };
      if (path.startsWith('/api/talvo/shared-resources?')) {
        return { items: [{ id: 'res-2', title: 'Issue tracker', package_digest: digest('b'), file_name: 'Issue tracker.orvex-connector', version_no: 4 }] };
      }
      if (path.startsWith('/api/talvo/shared-resources/collaboration:batch-get')) return { items: [{ resource_id: 'res-2', role: 'member', live_version_id: 'ver-4', revision: 4 }] };
      return Promise.reject(`unexpected ${path}`);
    },
    nemora_talvo_enterprise_connector_package: () => ({ sourceFileRef: 'sfr_ent_1', fileName: 'Issue tracker.orvex-connector', byteSize: 3000 }),
    connector_list: relayed('connector_list', () => ({ connectors })),
    connector_catalog_list: relayed('connector_catalog_list', () => ({ catalog: [] })),
    connector_package_import_preview: relayed('connector_package_import_preview', () => ({ importPlanId: 'plan_ent_1', packageDigest: digest('b') })),
    connector_package_import_commit: relayed('connector_package_import_commit', () => {
      connectors.push({ ...connectors[0], instanceRef: { kind: 'binding', bindingId: 'bind_tracker' }, name: 'Issue tracker' });
      return {};
    }),
  });
}

const installChineseBridge = new Function(
  `(${installEnterpriseBridge.toString()})(); localStorage.setItem('orvex-ui', JSON.stringify({ language: 'zh' }));`,
) as () => void;

const TEXT = {
  en: {
    dependencies: ['Team calendar · Connector', 'Meeting notes · Skill'],
    confirm: ['This template contains the connectors below; confirm them to go on importing, downloading or configuring:',
      'Continuing accepts the connector packages above; you still fill in your own connector configuration when you use the template.'],
    installed: 'Installed the template Weekly report',
    update: 'Update',
    plan: 'Import Issue tracker.orvex-connector?',
    connector: 'Installed the connector Issue tracker',
  },
  zh: {
    dependencies: ['Team calendar · 连接器', 'Meeting notes · 技能'],
    confirm: ['此模板包含以下连接器，请确认后继续导入、下载或配置：', '继续表示接受上述连接器包；使用模板时仍需填写自己的连接器配置。'],
    installed: '已安装模板 Weekly report',
    update: '更新',
    plan: '导入 Issue tracker.orvex-connector？',
    connector: '已安装连接器 Issue tracker',
  },
};

beforeAll(async () => {
  pages = await openPageBrowser();
}, 60_000);

afterAll(async () => {
  await pages?.close();
});

const release = (page: Page) => page.evaluate(() => (window as unknown as { __release: () => void }).__release());

async function open(language: 'en' | 'zh', area: string) {
  const { page, errors } = await openScriptedPage(pages, language === 'en' ? installEnterpriseBridge : installChineseBridge, { width: 1280, height: 900 }, { signedIn: true });
  const shot = (name: string) => page.screenshot({ path: `${SCREENSHOTS}/${area}-${name}-${language}.png`, fullPage: true });
  return { page, errors, shot };
}

describe('enterprise packages in a browser', () => {
  it.each(['en', 'zh'] as const)('previews a marketplace template\'s dependencies and installs it with the connector agreement (%s)', async (language) => {
    const text = TEXT[language];
    const { page, errors, shot } = await open(language, 'templates-enterprise');
    await page.getByTestId('open-templates').click();
    await page.locator('[data-testid="templates-marketplace"] [data-template="tpl-1"]').click();
    await poll(() => page.getByTestId('template-install').isVisible()).toBe(true);

    await page.getByTestId('template-dependencies-preview').click();
    await poll(() => page.getByTestId('template-dependencies-loading').isVisible()).toBe(true);
    await release(page);
    await poll(() => page.locator('[data-testid="template-dependencies"] li').allTextContents()).toEqual(text.dependencies);
    await shot('preview');

    await page.getByTestId('template-install').click();
    await poll(() => page.getByTestId('template-installing').isVisible()).toBe(true);
    await release(page);
    await poll(() => page.locator('[data-testid="template-install-confirm"] p').allTextContents()).toEqual(text.confirm);
    await shot('confirm');
    await page.getByTestId('template-install-continue').click();
    await poll(() => page.getByTestId('template-installing').isVisible()).toBe(true);
    await release(page);
    await poll(() => page.getByTestId('template-details-notice').textContent()).toBe(text.installed);
    await poll(() => page.getByTestId('template-install').textContent()).toBe(text.update);
    await shot('installed');
    const installs = await callsOf(page, 'nemora_talvo_template_package_install_v2');
    expect(installs.map((args) => args.allowConnectorConfirmation)).toEqual([false, true]);
    expect(installs[1]).toMatchObject({
      path: '/api/talvo/templates/tpl-1/package', targetTemplateId: 'tpl-1', expectedSha256: 'f'.repeat(64),
      localMetadata: { authorUserId: 'u1', enterpriseTemplateId: 'tpl-1', enterpriseVersionId: 'ver-2', enterpriseCompanyId: 'c1', enterpriseContentHash: 'hash-2' },
    });
    expect(installs[1].existingFilePath).toBeUndefined();

    await page.getByTestId('templates-tab-local').click();
    await poll(() => page.locator('[data-testid="templates-local-list"] [data-template="tpl-1"] .template-name').textContent()).toBe('Weekly report');
    await shot('local');
    expect(errors).toEqual([]);
  }, 90_000);

  it.each(['en', 'zh'] as const)('installs a published connector from the Space tab into the Local tab (%s)', async (language) => {
    const text = TEXT[language];
    const { page, errors, shot } = await open(language, 'connectors-enterprise');
    await page.getByTestId('open-connectors').click();
    await page.getByTestId('connectors-tab-space').click();
    const install = page.locator('[data-resource="res-2"] [data-testid="connector-install"]');
    await poll(() => install.isVisible()).toBe(true);
    await shot('space');

    await install.click();
    await poll(() => page.locator('[data-testid="connectors-plan"] span').textContent()).toBe(text.plan);
    await shot('plan');
    expect(await callsOf(page, 'nemora_talvo_enterprise_connector_package')).toEqual([{
      nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', path: '/api/talvo/connectors/res-2/download', expectedDigest: `sha256:${'b'.repeat(64)}`,
      fileName: 'Issue tracker.orvex-connector', resourceId: 'res-2', releaseRef: 'ver-4', installedVersionNo: 4,
    }]);
    expect((await callsOf(page, 'connector_package_import_preview')).map((args) => args.sourceFileRef)).toEqual(['sfr_ent_1']);

    await page.getByTestId('connectors-plan-confirm').click();
    await poll(() => page.getByTestId('connectors-notice').textContent()).toBe(text.connector);
    await page.getByTestId('connectors-tab-local').click();
    await poll(() => page.locator('[data-testid="connectors-list"] .connector-name').allTextContents()).toEqual(['Calendar', 'Issue tracker']);
    await shot('local');
    expect((await callsOf(page, 'connector_package_import_commit')).map((args) => args.importPlanId)).toEqual(['plan_ent_1']);
    expect(errors).toEqual([]);
  }, 90_000);
});
