// @vitest-environment node
// A local template's details in a real browser against a scripted native
// side, in both languages. Export… and Publish…: an export's path, its
// warning over the import limit and a failed step told in words; a
// publication prepared on the native side and uploaded by reference, chunk
// by chunk. Connectors: the rows by display name, reloaded on the check
// update of this template; Set up asks first, a cancel calls nothing, a
// confirm stages once and previews the import of the staged reference, and
// the import commits on agreement. Package and validation: Prepare package
// shows the managed package's digests and sizes; an attachment picked in the
// native picker is granted for reading before the edited document goes to
// its validation, whose sizes are shown; a refusal is told in words; the
// page never saves a copy nor merges one.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { callsOf, openPageBrowser, openScriptedPage, SCREENSHOTS, type PageBrowser, type ScriptedBridge } from '../test/page-browser';

let pages: PageBrowser;
const poll = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 10_000 });

function installDetailsBridge() {
  const { serve, fire } = (window as unknown as { __scriptedBridge: ScriptedBridge }).__scriptedBridge;
  const root = '/home/u/.orvex-enterprise/companies/c1/users/u1/data/v1/templates';
  const digest = `sha256:${'d'.repeat(64)}`;
  const eio = { kind: 'Other', message: 'Input/output error (os error 5)', osCode: 5 };
  const exports = [
    () => ({ targetPath: '/home/u/Documents/weekly.zip', packageDigest: digest, overImportLimit: false }),
    () => ({ targetPath: '/home/u/Documents/weekly-large.zip', packageDigest: digest, overImportLimit: true }),
    () => Promise.reject(`template.package.stage_failed:${JSON.stringify({
      cause: eio, installed: false, operation: 'export',
      recovery: { backupPath: '/home/u/Documents/.weekly.zip.export_1.backup', cause: eio }, step: 'install',
    })}`),
  ];
  let exported = 0;
  let imported = false;
  let calendar = 'Calendar';
  let counter = 0;
  let validations = 0;
  const relayed = (command: string, data: unknown) => () => {
    counter += 1;
    const commandId = `cmd_desktop_${command}_1700000000000_${counter}`;
    setTimeout(() => fire('gateway:frame', { pid: 4242, frame: { type: 'result', commandId, payload: { ok: true, data } } }), 20);
    return commandId;
  };
  (window as unknown as { __checkUpdated: (instance: string) => void }).__checkUpdated = (instance) => {
    calendar = 'Team calendar';
    fire('template-connector-check-updated', { templateId: 'weekly', templateInstanceId: instance });
  };
  serve({
    get_gateway_diagnostics: () => ({ status: 'ready' }),
    template_package_broker_begin_import: () => ({
      schemaVersion: 1, operationId: `import_${'a'.repeat(32)}`, templateId: 'weekly', templateInstanceId: 'tinst_1', identityKey: '["u1","c1"]',
      state: 'prepared', acknowledged: false, title: 'Weekly report', importedAt: null, importOrdinal: null, archiveSha256: 'f'.repeat(64),
      baselineDigest: null, errorCode: null, createdAt: 1_700_000_000_000,
    }),
    template_package_broker_commit_import: () => {
      imported = true;
      return { operationId: `import_${'a'.repeat(32)}`, templateId: 'weekly', templateInstanceId: 'tinst_1', importedAt: 1_700_000_000_500,
        importOrdinal: 1, baselineDigest: digest };
    },
    template_package_broker_acknowledge_import: () => null,
    template_package_broker_inspect_local_copy: (args) => (imported && args.templateId === 'weekly' ? {
      state: 'complete', copyOrigin: 'imported', templateId: 'weekly', templateInstanceId: 'tinst_1', filePath: `${root}/weekly/TEMPLATE.md`,
      templateMarkdown: '---\ntitle: Weekly report\n---\nGather the week.\n',
      dependencyManifest: { schema_version: 1, dependencies: [
        { id: 'dep_connector_cal', kind: 'connector', display_name: calendar, package_digest: `sha256:${'a'.repeat(64)}` },
        { id: 'dep_connector_mail', kind: 'connector', display_name: 'Mail', package_digest: `sha256:${'b'.repeat(64)}` }] },
      metadata: { title: 'Weekly report' }, treeDigest: digest, modifiedAt: 1_700_000_000_000, packageUnmodified: true,
      verifiedDependencyContentDigest: null, files: [], installedFiles: null, verifiedImportArtifactPaths: null,
      packageDependencyBaselineDigest: null, localDependencyContentDigest: null, localDependencyBaselineDigest: null,
      localDependencySubmittedDigest: null, localDependencySubmittedVersionId: null,
    } : null),
    template_package_broker_export_v2: () => exports[Math.min(exported++, exports.length - 1)](),
    template_package_broker_prepare_publish_v2: () => ({
      uploadRef: `publish_${'b'.repeat(32)}`, fileName: 'weekly.zip', sizeBytes: 9_437_194, sha256: 'c'.repeat(64), packageDigest: digest,
      dependencyManifestDigest: `sha256:${'e'.repeat(64)}`,
    }),
    nemora_talvo_template_marketplace: () => ({ templates: [] }),
    nemora_talvo_template_json: (args) => {
      const route = `${args.method} ${args.path}`;
      if (route === 'GET /api/talvo/shared-spaces?resource_type=template') return { items: [{ id: 'space-1', name: 'Team space' }] };
      if (route === 'POST /api/talvo/template-asset-upload-sessions') return { id: 'tus-1' };
      if (route === 'POST /api/talvo/template-asset-upload-sessions/tus-1/complete') return { ok: true };
      if (route === 'POST /api/talvo/templates') return { id: 'tpl-new' };
      return Promise.reject(`unexpected ${route}`);
    },
    nemora_talvo_template_package_chunk: () => ({ received: true }),
    nemora_talvo_template_upload_begin: () => null,
    nemora_talvo_template_upload_end: () => null,
    template_package_broker_check_connectors: () => null,
    template_package_broker_stage_connector_dependency: () => ({
      sourceFileRef: 'sfr_staged_1', fileName: 'package.orvex-connector', byteSize: 23, preparationId: `connector-config_${'c'.repeat(32)}`,
    }),
    connector_package_import_preview: relayed('connector_package_import_preview', { importPlanId: 'plan_import_1', packageDigest: 'sha256:abc' }),
    connector_package_import_commit: relayed('connector_package_import_commit', {}),
    template_package_broker_prepare_local_v2: (args) => {
      if (!args.candidate) {
        return { managedPackageRef: `mpr_${'f'.repeat(32)}`, formatVersion: 2, packageDigest: `sha256:${'1'.repeat(64)}`,
          dependencyManifestDigest: `sha256:${'2'.repeat(64)}`, fileCount: 3, extractedBytes: 52_430 };
      }
      validations += 1;
      if (validations === 1) return Promise.reject('template.package.attachment_access_denied');
      return { digest: 'sha256:core', valid: true, fileCount: 4, extractedBytes: 1_100_042, compressedBytes: 640_512 };
    },
    pick_native_files: () => ['/home/u/Documents/agenda.pdf'],
    renderer_fs_allow_paths: () => null,
  });
}

const installChineseBridge = new Function(
  `(${installDetailsBridge.toString()})(); localStorage.setItem('orvex-ui', JSON.stringify({ language: 'zh' }));`,
) as () => void;

const TEXT = {
  en: {
    exported: 'Exported to /home/u/Documents/weekly.zip',
    over: 'The package is larger than 100 MiB: it was exported, but it cannot be imported again.',
    failed: ['The export failed while putting the new file in place: Input/output error (os error 5)',
      'The previous file could not be put back; it is kept at /home/u/Documents/.weekly.zip.export_1.backup.'],
    ready: 'weekly.zip (9,437,194 bytes) is ready to upload.',
    published: 'Published the template Weekly report',
  },
  zh: {
    exported: '已导出到 /home/u/Documents/weekly.zip',
    over: '模板包超过 100 MiB：已导出，但无法再次导入。',
    failed: ['导出在“放置新文件”这一步失败：Input/output error (os error 5)', '原有文件未能放回，保存在 /home/u/Documents/.weekly.zip.export_1.backup。'],
    ready: 'weekly.zip（9,437,194 字节）已准备好上传。',
    published: '已发布模板 Weekly report',
  },
};

const CONNECTOR_TEXT = {
  en: {
    confirm: ['Set up the connector Team calendar?',
      'Continuing accepts the connector packages above; you still fill in your own connector configuration when you use the template.'],
    plan: 'Import package.orvex-connector?',
    imported: 'Imported the connector Team calendar',
  },
  zh: {
    confirm: ['设置连接器 Team calendar？', '继续表示接受上述连接器包；使用模板时仍需填写自己的连接器配置。'],
    plan: '导入 package.orvex-connector？',
    imported: '已导入连接器 Team calendar',
  },
};

const AUTHORING_TEXT = {
  en: {
    prepared: [`mpr_${'f'.repeat(32)}`, `sha256:${'1'.repeat(64)}`, `sha256:${'2'.repeat(64)}`, '3', '52,430 bytes'],
    refused: 'The app may not read an attachment; add it again with the picker. (template.package.attachment_access_denied)',
    validated: ['4', '1,100,042 bytes', '640,512 bytes'],
  },
  zh: {
    prepared: [`mpr_${'f'.repeat(32)}`, `sha256:${'1'.repeat(64)}`, `sha256:${'2'.repeat(64)}`, '3', '52,430 字节'],
    refused: '应用无权读取某个附件，请通过“添加附件…”重新选择。（template.package.attachment_access_denied）',
    validated: ['4', '1,100,042 字节', '640,512 字节'],
  },
};

beforeAll(async () => {
  pages = await openPageBrowser();
}, 60_000);

afterAll(async () => {
  await pages?.close();
});

// The service loaded and the imported template's details open.
async function openWeekly(language: 'en' | 'zh', area: string) {
  const { page, errors } = await openScriptedPage(pages, language === 'en' ? installDetailsBridge : installChineseBridge, { width: 1280, height: 900 }, { signedIn: true });
  const shot = (name: string) => page.screenshot({ path: `${SCREENSHOTS}/templates-${area}-${name}-${language}.png`, fullPage: true });
  await page.getByTestId('open-templates').click();
  await page.getByTestId('templates-tab-local').click();
  await page.getByTestId('templates-import').click();
  await page.getByTestId('template-import-continue').click();
  await page.getByTestId('template-import-dismiss').click();
  await page.locator('[data-template="weekly"] .template-card').click();
  return { page, errors, shot };
}

describe('a local template handed on as a package, in a browser', () => {
  it.each(['en', 'zh'] as const)('exports and publishes a template (%s)', async (language) => {
    const text = TEXT[language];
    const { page, errors, shot } = await openWeekly(language, 'package');

    await page.getByTestId('template-export').click();
    await poll(() => page.locator('[data-testid="template-export-result"] p').allTextContents()).toEqual([text.exported]);
    await shot('exported');
    await page.getByTestId('template-export').click();
    await poll(() => page.getByTestId('template-export-over-limit').textContent()).toBe(text.over);
    await shot('over-limit');
    await page.getByTestId('template-export').click();
    await poll(() => page.locator('[data-testid="template-export-failure"] p').allTextContents()).toEqual(text.failed);
    await shot('failed');
    expect(await callsOf(page, 'template_package_broker_export_v2')).toEqual(
      Array(3).fill({ sourceTemplateId: 'weekly', suggestedFileName: 'Weekly report' }));

    await page.getByTestId('template-publish-prepare').click();
    await poll(() => page.getByTestId('template-publish-ready').textContent()).toBe(text.ready);
    await shot('prepared');
    await page.getByTestId('template-publish-upload').click();
    await poll(() => page.getByTestId('template-publish-notice').textContent()).toBe(text.published);
    await shot('published');
    const chunks = await callsOf(page, 'nemora_talvo_template_package_chunk');
    expect(chunks.map((chunk) => [chunk.uploadRef, chunk.offset, chunk.length])).toEqual([
      [`publish_${'b'.repeat(32)}`, 0, 8_388_608], [`publish_${'b'.repeat(32)}`, 8_388_608, 1_048_586],
    ]);
    expect(await callsOf(page, 'nemora_talvo_template_chunk')).toEqual([]);
    expect(errors).toEqual([]);
  }, 90_000);
});

describe('the Connectors section of template details, in a browser', () => {
  it.each(['en', 'zh'] as const)('lists, rechecks and sets up a connector dependency (%s)', async (language) => {
    const text = CONNECTOR_TEXT[language];
    const { page, errors, shot } = await openWeekly(language, 'connectors');
    const names = () => page.locator('.template-connector-name').allTextContents();
    await poll(names).toEqual(['Calendar', 'Mail']);

    await page.getByTestId('template-connectors-check').click();
    await poll(() => callsOf(page, 'template_package_broker_check_connectors')).toEqual([{ templateId: 'weekly', templateInstanceId: 'tinst_1' }]);
    await shot('checking');
    await page.evaluate(() => (window as unknown as { __checkUpdated: (instance: string) => void }).__checkUpdated('tinst_other'));
    await page.evaluate(() => (window as unknown as { __checkUpdated: (instance: string) => void }).__checkUpdated('tinst_1'));
    await poll(names).toEqual(['Team calendar', 'Mail']);

    const setUp = page.locator('[data-connector="dep_connector_cal"] [data-testid="template-connector-setup"]');
    await setUp.click();
    await poll(() => page.locator('[data-testid="template-connector-confirm"] p').allTextContents())
      .toEqual(text.confirm);
    await shot('confirm');
    await page.getByTestId('template-connector-cancel').click();
    await poll(() => page.getByTestId('template-connector-confirm').count()).toBe(0);
    expect(await callsOf(page, 'template_package_broker_stage_connector_dependency')).toEqual([]);

    await setUp.click();
    await page.getByTestId('template-connector-continue').click();
    await poll(() => page.getByTestId('template-connector-import').textContent()).toContain(text.plan);
    await shot('import');
    expect(await callsOf(page, 'template_package_broker_stage_connector_dependency'))
      .toEqual([{ templateId: 'weekly', dependencyId: 'dep_connector_cal' }]);
    const previews = await callsOf(page, 'connector_package_import_preview');
    expect(previews.map((preview) => preview.sourceFileRef)).toEqual(['sfr_staged_1']);
    await page.getByTestId('template-connector-import-confirm').click();
    await poll(() => page.getByTestId('template-connectors-notice').textContent()).toBe(text.imported);
    await shot('imported');
    expect((await callsOf(page, 'connector_package_import_commit')).map((commit) => commit.importPlanId)).toEqual(['plan_import_1']);
    expect(errors).toEqual([]);
  }, 90_000);
});

describe('a local template prepared and its edited document validated, in a browser', () => {
  it.each(['en', 'zh'] as const)('prepares the package and validates the edited document with a picked attachment (%s)', async (language) => {
    const text = AUTHORING_TEXT[language];
    const { page, errors, shot } = await openWeekly(language, 'authoring');

    await page.getByTestId('template-prepare-local').click();
    await poll(() => page.locator('[data-testid="template-prepared"] dd').allTextContents()).toEqual(text.prepared);
    await page.getByTestId('template-authoring').scrollIntoViewIfNeeded();
    await shot('prepared');
    expect(await callsOf(page, 'template_package_broker_prepare_local_v2')).toEqual([{ sourceTemplateId: 'weekly' }]);

    await page.getByTestId('template-editor').fill('---\ntitle: Weekly report\n---\nGather the week, then plan the next.\n');
    await page.getByTestId('template-attachments-add').click();
    await poll(() => page.locator('[data-attachment]').getAttribute('data-attachment')).toBe('attachments/agenda.pdf');
    expect(await callsOf(page, 'renderer_fs_allow_paths')).toEqual([{ items: [{ path: '/home/u/Documents/agenda.pdf' }] }]);

    await page.getByTestId('template-validate').click();
    await poll(() => page.getByTestId('template-authoring-notice').textContent()).toBe(text.refused);
    await page.getByTestId('template-authoring-notice').scrollIntoViewIfNeeded();
    await shot('refused');
    await page.getByTestId('template-validate').click();
    await poll(() => page.locator('[data-testid="template-validation"] dd').allTextContents()).toEqual(text.validated);
    await poll(() => page.getByTestId('template-authoring-notice').count()).toBe(0);
    await page.getByTestId('template-validation').scrollIntoViewIfNeeded();
    await shot('validated');

    const validations = (await callsOf(page, 'template_package_broker_prepare_local_v2')).slice(1);
    expect(validations).toHaveLength(2);
    const candidate = validations[1].candidate as { dependencies: Array<{ id: string }> };
    expect({ ...validations[1], candidate: { ...candidate, dependencies: candidate.dependencies.map((dependency) => dependency.id) } }).toEqual({
      sourceTemplateId: 'weekly', sourceTemplateInstanceId: 'tinst_1', candidate: {
        templateInstanceId: 'tinst_1', templateMarkdown: '---\ntitle: Weekly report\n---\nGather the week, then plan the next.\n',
        templateFilename: 'TEMPLATE.md', dependencies: ['dep_connector_cal', 'dep_connector_mail'],
        attachments: [{ path: 'attachments/agenda.pdf', sourcePath: '/home/u/Documents/agenda.pdf', expectedSha256: null }],
      },
    });
    for (const command of ['template_package_broker_save_as_v2', 'template_package_broker_merge_saved_copy_dependencies', 'template_commit_update']) {
      expect(await callsOf(page, command), command).toEqual([]);
    }
    expect(errors).toEqual([]);
  }, 90_000);
});
