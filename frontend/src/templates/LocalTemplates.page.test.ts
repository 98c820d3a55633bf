// @vitest-environment node
// The local templates in a real browser against a scripted native side, in
// both languages: an import confirmed by the user with its four phases, the
// imported template's copy state and changes since import, a 300 KiB skill
// file of multi-byte text paged to its end, an archive shown as binary, a
// save and a second one refused after the file changed outside the app, and
// the acknowledgement when the result is dismissed.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { callsOf, openPageBrowser, openScriptedPage, SCREENSHOTS, type PageBrowser, type ScriptedBridge } from '../test/page-browser';

let pages: PageBrowser;
const poll = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 10_000 });

function installLocalBridge() {
  const { fire, later, serve } = (window as unknown as { __scriptedBridge: ScriptedBridge }).__scriptedBridge;
  const root = '/home/u/.orvex-enterprise/companies/c1/users/u1/data/v1/templates';
  const operationId = `import_${'a'.repeat(32)}`;
  const digest = `sha256:${'d'.repeat(64)}`;
  const skill = 'Orvex 模板技能 — ünïcödé 😀 weekly notes\n'.repeat(6400);
  const bytes = new TextEncoder().encode(skill);
  (window as unknown as { __skillText: string }).__skillText = skill;
  let onDisk = '---\ntitle: Weekly report\n---\nGather the week.\n';
  (window as unknown as { __changeOutside: () => void }).__changeOutside = () => {
    onDisk = 'edited in another program';
  };
  const copy = () => ({
    state: 'complete', copyOrigin: 'imported', templateId: 'weekly', templateInstanceId: 'tinst_1', filePath: `${root}/weekly/TEMPLATE.md`,
    templateMarkdown: onDisk, dependencyManifest: { schema_version: 1, dependencies: [{ id: 'dep_skill_notes', kind: 'skill', name: 'Weekly notes' }] },
    metadata: { title: 'Weekly report' }, treeDigest: digest, modifiedAt: 1_700_000_000_000, packageUnmodified: false,
    verifiedDependencyContentDigest: null, files: [{ path: 'TEMPLATE.md', size: 40, sha256: `sha256:${'1'.repeat(64)}` },
      { path: 'attachments/plan.md', size: 9, sha256: `sha256:${'2'.repeat(64)}` }],
    installedFiles: null, verifiedImportArtifactPaths: null, packageDependencyBaselineDigest: null, localDependencyContentDigest: null,
    localDependencyBaselineDigest: null, localDependencySubmittedDigest: null, localDependencySubmittedVersionId: null,
  });
  let imported = false;
  serve({
    get_gateway_diagnostics: () => ({ status: 'ready' }),
    template_package_broker_begin_import: () => ({
      schemaVersion: 1, operationId, templateId: 'weekly', templateInstanceId: 'tinst_1', identityKey: '["u1","c1"]', state: 'prepared',
      acknowledged: false, title: 'Weekly report', importedAt: null, importOrdinal: null, archiveSha256: 'f'.repeat(64), baselineDigest: null,
      errorCode: null, createdAt: 1_700_000_000_000,
    }),
    // The phases come while the commit runs; after "saving" it waits for the
    // test's `__finishImport`, then sends "completed" and answers.
    template_package_broker_commit_import: () => new Promise((resolve) => {
      later(['checking', 'awaiting_confirmation', 'saving'].map((phase) => () => fire('template-import-progress', { operationId, phase })));
      (window as unknown as { __finishImport: () => void }).__finishImport = () => {
        fire('template-import-progress', { operationId, phase: 'completed' });
        imported = true;
        resolve({ operationId, templateId: 'weekly', templateInstanceId: 'tinst_1', importedAt: 1_700_000_000_500, importOrdinal: 1, baselineDigest: digest });
      };
    }),
    template_package_broker_acknowledge_import: () => null,
    template_package_broker_inspect_local_copy: (args) => (imported && args.templateId === 'weekly' ? copy() : null),
    template_package_broker_compare_import: () => ({
      templateInstanceId: 'tinst_1', baselineDigest: digest, initialTemplateMarkdown: 'a', initialWorkflowMarkdown: null,
      currentTemplateMarkdown: 'b', currentWorkflowMarkdown: null, initialDependencyManifest: {},
      changedFiles: ['TEMPLATE.md'], addedFiles: ['attachments/agenda.md'], deletedFiles: ['attachments/old-notes.md'],
    }),
    template_package_broker_preview_dependency: (args) => {
      const files = [{ path: 'dependencies/dep_skill_notes/SKILL.md', entry: null, size: bytes.length },
        { path: 'dependencies/dep_skill_notes/assets.zip', entry: null, size: 2048 }];
      if (!args.path) return { packageDigest: digest, files, text: null, nextOffset: 0, totalBytes: 0 };
      if (String(args.path).endsWith('.zip')) return Promise.reject('template.preview.binary');
      const offset = Number(args.offset ?? 0);
      let end = Math.min(bytes.length, offset + 65_536);
      while (end < bytes.length && (bytes[end] & 0xc0) === 0x80) end -= 1;
      return { packageDigest: digest, files, text: new TextDecoder().decode(bytes.subarray(offset, end)), nextOffset: end, totalBytes: bytes.length };
    },
    template_commit_update: (args) => {
      if (args.expected !== onDisk) return Promise.reject('template changed during synchronization');
      onDisk = String(args.content);
      return `${root}/weekly/.template-sync-1-2-0.backup`;
    },
  });
}

// The same native side with the page in Chinese.
const installChineseBridge = new Function(
  `(${installLocalBridge.toString()})(); localStorage.setItem('orvex-ui', JSON.stringify({ language: 'zh' }));`,
) as () => void;

const TEXT = {
  en: { consent: 'The package is checked first. Continuing accepts the connector packages it brings; you still fill in your own connector configuration when you use the template.',
    imported: 'Imported the template Weekly report', changedOutside: 'The file was changed outside the app; nothing was saved.',
    binary: 'This is a binary file; it cannot be previewed.', saved: 'Saved', tab: 'Local templates' },
  zh: { consent: '导入前会先检查该模板包。继续表示接受它带来的连接器包；使用模板时仍需填写自己的连接器配置。', imported: '已导入模板 Weekly report',
    changedOutside: '文件已在应用外被修改，未保存。', binary: '这是二进制文件，无法预览。', saved: '已保存', tab: '本地模板' },
};

beforeAll(async () => {
  pages = await openPageBrowser();
}, 60_000);

afterAll(async () => {
  await pages?.close();
});

describe('the local templates in a browser', () => {
  it.each(['en', 'zh'] as const)('imports, inspects, previews and saves a template (%s)', async (language) => {
    const text = TEXT[language];
    const { page, errors } = await openScriptedPage(pages, language === 'en' ? installLocalBridge : installChineseBridge, { width: 1280, height: 900 });
    const shot = (name: string) => page.screenshot({ path: `${SCREENSHOTS}/templates-local-${name}-${language}.png` });
    await page.getByTestId('open-templates').click();
    await page.getByTestId('templates-tab-local').click();
    await poll(() => page.getByTestId('templates-tab-local').textContent()).toBe(text.tab);
    await page.getByTestId('templates-import').click();
    await poll(() => page.getByTestId('template-import-confirm').textContent()).toContain(text.consent);
    await shot('confirm');
    await page.getByTestId('template-import-continue').click();
    const reached = page.locator('[data-testid="template-import-phases"] li[data-reached="true"]');
    await poll(() => reached.evaluateAll((items) => items.map((item) => item.getAttribute('data-phase'))))
      .toEqual(['checking', 'awaiting_confirmation', 'saving']);
    await shot('phases');
    await page.evaluate(() => (window as unknown as { __finishImport: () => void }).__finishImport());
    await poll(() => page.getByTestId('template-import-result').textContent()).toContain(text.imported);
    await shot('imported');

    await page.locator('[data-template="weekly"] .template-card').click();
    await page.getByTestId('template-compare').click();
    await poll(() => page.getByTestId('template-changes').locator('li').allTextContents())
      .toEqual(['TEMPLATE.md', 'attachments/agenda.md', 'attachments/old-notes.md']);
    await shot('changes');

    await page.locator('[data-dependency="dep_skill_notes"]').click();
    await page.locator('[data-path="dependencies/dep_skill_notes/SKILL.md"]').click();
    const more = page.getByTestId('template-preview-more');
    await poll(() => more.count()).toBe(1);
    while (await more.count()) await more.click();
    const skill = await page.evaluate(() => (window as unknown as { __skillText: string }).__skillText);
    await poll(() => page.getByTestId('template-preview-text').textContent()).toBe(skill);
    await shot('preview');
    await page.locator('[data-path="dependencies/dep_skill_notes/assets.zip"]').click();
    await poll(() => page.getByTestId('template-preview-binary').textContent()).toBe(text.binary);

    const editor = page.getByTestId('template-editor');
    await editor.fill('---\ntitle: Weekly report\n---\nGather the week and the plans.\n');
    await page.getByTestId('template-save').click();
    await poll(() => page.getByTestId('local-template-notice').textContent()).toBe(text.saved);
    await page.evaluate(() => (window as unknown as { __changeOutside: () => void }).__changeOutside());
    await editor.fill('---\ntitle: Weekly report\n---\nA second edit.\n');
    await page.getByTestId('template-save').click();
    await poll(() => page.getByTestId('local-template-notice').textContent()).toContain(text.changedOutside);
    await shot('conflict');
    const saves = await callsOf(page, 'template_commit_update');
    expect(saves.map((save) => save.expected)).toEqual([
      '---\ntitle: Weekly report\n---\nGather the week.\n', '---\ntitle: Weekly report\n---\nGather the week and the plans.\n',
    ]);
    expect(saves[0].dependencies).toEqual([['/home/u/.orvex-enterprise/companies/c1/users/u1/data/v1/templates/weekly/attachments/plan.md', '2'.repeat(64)]]);

    await page.getByTestId('template-import-dismiss').click();
    await poll(() => callsOf(page, 'template_package_broker_acknowledge_import')).toEqual([{ operationId: `import_${'a'.repeat(32)}` }]);
    for (const never of ['template_package_broker_list_imports', 'template_package_broker_retry_import', 'template_package_broker_cancel_import']) {
      expect(await callsOf(page, never)).toEqual([]);
    }
    expect(errors).toEqual([]);
  }, 90_000);
});
