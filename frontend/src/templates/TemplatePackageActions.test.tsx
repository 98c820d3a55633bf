import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { preferences } from '../storage/preferences';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { click, renderElement, settle, unmountApps } from '../test/render-app';
import { PACKAGE_CHUNK_BYTES } from './templateClient';
import { exportFailure } from './templatePackages';
import { TemplatesView } from './TemplatesView';
import { signInForTest } from '../test/signed-in';

beforeEach(() => {
  preferences().update({ language: 'en' });
  localStorage.clear();
  localStorage.setItem('orvex_template_space_tab_v1', 'local');
});

afterEach(() => {
  unmountApps();
  document.body.innerHTML = '';
});

type Handler = (args: Record<string, unknown>) => unknown;

const ROOT = '/home/u/.orvex-enterprise/companies/c1/users/u1/data/v1/templates';
const DIGEST = `sha256:${'d'.repeat(64)}`;
const FAILED = 'template.package.stage_failed:';
const OS_EIO = { kind: 'Other', message: 'Input/output error (os error 5)', osCode: 5 };
const OS_ENOSPC = { kind: 'StorageFull', message: 'No space left on device (os error 28)', osCode: 28 };

const COPY = {
  state: 'complete', copyOrigin: 'authored', templateId: 'weekly', templateInstanceId: 'tinst_1', filePath: `${ROOT}/weekly/TEMPLATE.md`,
  templateMarkdown: '---\ntitle: Weekly report\n---\nGather the week.', dependencyManifest: { schema_version: 1, dependencies: [] },
  metadata: null, treeDigest: DIGEST, modifiedAt: 1_700_000_000_000, packageUnmodified: null, verifiedDependencyContentDigest: null,
  files: null, installedFiles: null, verifiedImportArtifactPaths: null, packageDependencyBaselineDigest: null,
  localDependencyContentDigest: null, localDependencyBaselineDigest: null, localDependencySubmittedDigest: null,
  localDependencySubmittedVersionId: null,
};

const PREPARED = {
  uploadRef: `publish_${'b'.repeat(32)}`, fileName: 'weekly.zip', sizeBytes: 2 * PACKAGE_CHUNK_BYTES + 10, sha256: 'c'.repeat(64),
  packageDigest: DIGEST, dependencyManifestDigest: `sha256:${'e'.repeat(64)}`,
};

// One template in the store, the service's spaces and upload session, and
// the package commands from `extra`.
function native(extra: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    renderer_fs_read_dir: () => [{ name: 'weekly', path: `${ROOT}/weekly`, isDirectory: true }],
    template_package_broker_inspect_local_copy: () => COPY,
    nemora_talvo_template_marketplace: () => ({ templates: [] }),
    nemora_talvo_template_json: (args) => {
      const route = `${args.method} ${args.path}`;
      if (route === 'GET /api/talvo/shared-spaces?resource_type=template') return { items: [{ id: 'space-1', name: 'Team space' }] };
      if (route === 'POST /api/talvo/template-asset-upload-sessions') return { id: 'tus-1' };
      if (route === 'POST /api/talvo/template-asset-upload-sessions/tus-1/complete') return { ok: true };
      if (route === 'POST /api/talvo/templates') return { id: 'tpl-new' };
      throw `unexpected ${route}`;
    },
    nemora_talvo_template_package_chunk: () => ({ received: true }),
    nemora_talvo_template_upload_begin: () => null,
    nemora_talvo_template_upload_end: () => null,
    nemora_talvo_template_upload_cancel: () => null,
    ...extra,
  };
}

// The store's template opened in its details, the service loaded.
async function open(handlers: Record<string, Handler>) {
  await signInForTest();
  const mock = installMockBridge(handlers);
  const page = await renderElement(<TemplatesView templatesRoot={ROOT} />);
  await settle();
  await click(page.querySelector('[data-template="weekly"] .template-card'));
  return { page, mock };
}

const called = (mock: MockBridge, command: string) => mock.calls.filter((call) => call.command === command).map((call) => call.args);
const text = (page: HTMLElement, id: string) => page.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;

describe('the installer account of a failed export', () => {
  it.each([
    ['a failed copy', { cause: OS_ENOSPC, installed: false, operation: 'export', step: 'copy' },
      { step: 'copy', installed: false, cause: OS_ENOSPC.message, backupPath: null, partialPath: null }],
    ['a failed install whose restore failed too', {
      cause: OS_EIO, installed: false, operation: 'export', recovery: { backupPath: '/out/.w.zip.export_1.backup', cause: OS_EIO }, step: 'install',
    }, { step: 'install', installed: false, cause: OS_EIO.message, backupPath: '/out/.w.zip.export_1.backup', partialPath: null }],
    ['a backup left after the install', {
      backupPath: '/out/.w.zip.export_1.backup', cause: OS_EIO, installed: true, operation: 'export', step: 'cleanup_backup',
    }, { step: 'cleanup_backup', installed: true, cause: OS_EIO.message, backupPath: '/out/.w.zip.export_1.backup', partialPath: null }],
    ['a partial copy left', {
      cause: OS_EIO, cleanup: { cause: OS_EIO, partialPath: '/out/.w.zip.export_1.partial' }, installed: false, operation: 'export', step: 'sync',
    }, { step: 'sync', installed: false, cause: OS_EIO.message, backupPath: null, partialPath: '/out/.w.zip.export_1.partial' }],
  ])('reads %s', (_, details, expected) => {
    expect(exportFailure(FAILED + JSON.stringify(details))).toEqual(expected);
  });

  it.each(['template.package.stage_failed', `${FAILED}not json`, `${FAILED}{"cause":{}}`, 'template.package.path_invalid'])(
    'is nothing for %s', (code) => expect(exportFailure(code)).toBeNull());
});

describe('exporting a local template', () => {
  it.each([
    [false, null],
    [true, 'The package is larger than 100 MiB: it was exported, but it cannot be imported again.'],
  ])('shows where the package went, over the import limit: %s', async (over, warning) => {
    const { page, mock } = await open(native({
      template_package_broker_export_v2: () => ({ targetPath: '/home/u/weekly.zip', packageDigest: DIGEST, overImportLimit: over }),
    }));
    await click(page.querySelector('[data-testid="template-export"]'));
    expect(called(mock, 'template_package_broker_export_v2')).toEqual([{ sourceTemplateId: 'weekly', suggestedFileName: 'Weekly report' }]);
    expect(page.querySelector('[data-testid="template-export-result"] p')!.textContent).toBe('Exported to /home/u/weekly.zip');
    expect(text(page, 'template-export-over-limit')).toBe(warning);
  });

  it('shows nothing when the save dialog is cancelled', async () => {
    const { page } = await open(native({ template_package_broker_export_v2: () => null }));
    await click(page.querySelector('[data-testid="template-export"]'));
    expect(page.querySelector('[data-testid="template-export-result"]')).toBeNull();
    expect(page.querySelector('[data-testid="template-export-failure"]')).toBeNull();
    expect(page.querySelector<HTMLButtonElement>('[data-testid="template-export"]')!.disabled).toBe(false);
  });

  it.each([
    [{ cause: OS_ENOSPC, installed: false, operation: 'export', step: 'copy' },
      ['The export failed while copying: No space left on device (os error 28)', 'The file that was at the destination is unchanged.']],
    [{ cause: OS_EIO, installed: false, operation: 'export', recovery: { backupPath: '/home/u/.weekly.zip.export_1.backup', cause: OS_EIO }, step: 'install' },
      ['The export failed while putting the new file in place: Input/output error (os error 5)',
        'The previous file could not be put back; it is kept at /home/u/.weekly.zip.export_1.backup.']],
    [{ backupPath: '/home/u/.weekly.zip.export_1.backup', cause: OS_EIO, installed: true, operation: 'export', step: 'cleanup_backup' },
      ['The export failed while removing the previous file: Input/output error (os error 5)',
        'The new file is in place, but the previous one could not be removed; it is still at /home/u/.weekly.zip.export_1.backup.']],
    [{ cause: OS_EIO, cleanup: { cause: OS_EIO, partialPath: '/home/u/.weekly.zip.export_1.partial' }, installed: false, operation: 'export', step: 'sync' },
      ['The export failed while writing to disk: Input/output error (os error 5)', 'The file that was at the destination is unchanged.',
        'A partial copy could not be removed: /home/u/.weekly.zip.export_1.partial']],
  ])('shows a failed step readably (%#)', async (details, lines) => {
    const { page } = await open(native({ template_package_broker_export_v2: () => Promise.reject(FAILED + JSON.stringify(details)) }));
    await click(page.querySelector('[data-testid="template-export"]'));
    const shown = Array.from(page.querySelectorAll('[data-testid="template-export-failure"] p')).map((line) => line.textContent);
    expect(shown).toEqual(lines);
  });

  it('tells a package past 100 MiB in words', async () => {
    const { page } = await open(native({
      template_package_broker_export_v2: () => Promise.reject('template.package.compressed_size_exceeded'),
      template_package_broker_prepare_publish_v2: () => Promise.reject('template.package.compressed_size_exceeded'),
    }));
    const words = 'The package would be larger than 100 MiB, the most a package may hold, so it was not made. '
      + 'Make the attachments smaller and try again.';
    await click(page.querySelector('[data-testid="template-export"]'));
    expect(text(page, 'template-export-failure')).toBe(words);
    await click(page.querySelector('[data-testid="template-publish-prepare"]'));
    expect(text(page, 'template-publish-notice')).toBe(words);
  });

  it('shows another refusal as its code', async () => {
    const { page } = await open(native({ template_package_broker_export_v2: () => Promise.reject('template.package.authoring_recovery_required') }));
    await click(page.querySelector('[data-testid="template-export"]'));
    expect(text(page, 'template-export-failure')).toBe('template.package.authoring_recovery_required');
  });
});

describe('publishing a local template', () => {
  it('prepares the package, then uploads it by reference in chunks the native side reads', async () => {
    const { page, mock } = await open(native({ template_package_broker_prepare_publish_v2: () => PREPARED }));
    await click(page.querySelector('[data-testid="template-publish-prepare"]'));
    expect(called(mock, 'template_package_broker_prepare_publish_v2')).toEqual([{ sourceTemplateId: 'weekly' }]);
    expect(text(page, 'template-publish-ready')).toBe(`weekly.zip (${PREPARED.sizeBytes.toLocaleString('en-US')} bytes) is ready to upload.`);
    expect(page.querySelector<HTMLInputElement>('[data-testid="template-publish"] input[aria-label="Template name"]')!.value).toBe('Weekly report');
    await click(page.querySelector('[data-testid="template-publish-upload"]'));

    const operationId = called(mock, 'nemora_talvo_template_upload_begin')[0].operationId;
    const service = { nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok' };
    const path = (index: number) => `/api/talvo/template-asset-upload-sessions/tus-1/chunks/${index}`;
    expect(called(mock, 'nemora_talvo_template_package_chunk')).toEqual([
      { ...service, path: path(0), uploadRef: PREPARED.uploadRef, offset: 0, length: PACKAGE_CHUNK_BYTES, operationId },
      { ...service, path: path(1), uploadRef: PREPARED.uploadRef, offset: PACKAGE_CHUNK_BYTES, length: PACKAGE_CHUNK_BYTES, operationId },
      { ...service, path: path(2), uploadRef: PREPARED.uploadRef, offset: 2 * PACKAGE_CHUNK_BYTES, length: 10, operationId },
    ]);
    expect(called(mock, 'nemora_talvo_template_chunk')).toEqual([]);
    const posts = called(mock, 'nemora_talvo_template_json').filter((call) => call.method === 'POST');
    expect(posts.map((call) => [call.path, call.body])).toEqual([
      ['/api/talvo/template-asset-upload-sessions',
        { file_name: 'weekly.zip', size: PREPARED.sizeBytes, chunk_size: PACKAGE_CHUNK_BYTES, chunk_count: 3 }],
      ['/api/talvo/template-asset-upload-sessions/tus-1/complete', {}],
      ['/api/talvo/templates', { name: 'Weekly report', summary: '', space_id: 'space-1', upload_session_id: 'tus-1' }],
    ]);
    expect(called(mock, 'nemora_talvo_template_upload_end')).toEqual([{ operationId }]);
    expect(text(page, 'template-publish-notice')).toBe('Published the template Weekly report');
    expect(page.querySelector('[data-testid="template-publish"]')).toBeNull();
  });

  it('prepares nothing for a template without a dependencies manifest', async () => {
    const { page, mock } = await open(native({ template_package_broker_prepare_publish_v2: () => null }));
    await click(page.querySelector('[data-testid="template-publish-prepare"]'));
    expect(text(page, 'template-publish-nothing')).toBe('This template has no dependencies manifest, so there is nothing to publish.');
    expect(page.querySelector('[data-testid="template-publish"]')).toBeNull();
    expect(called(mock, 'nemora_talvo_template_upload_begin')).toEqual([]);
  });

  it('asks for Publish again when the prepared package expired', async () => {
    const { page, mock } = await open(native({
      template_package_broker_prepare_publish_v2: () => PREPARED,
      nemora_talvo_template_package_chunk: () => Promise.reject('template.package.ref_expired'),
    }));
    await click(page.querySelector('[data-testid="template-publish-prepare"]'));
    await click(page.querySelector('[data-testid="template-publish-upload"]'));
    expect(called(mock, 'nemora_talvo_template_package_chunk')).toHaveLength(1);
    expect(text(page, 'template-publish-notice')).toBe('The prepared package expired; choose Publish again.');
    expect(page.querySelector('[data-testid="template-publish"]')).toBeNull();
    expect(called(mock, 'nemora_talvo_template_upload_end')).toHaveLength(1);
  });

  it('speaks Chinese', async () => {
    preferences().update({ language: 'zh' });
    const { page } = await open(native({
      template_package_broker_prepare_publish_v2: () => null,
      template_package_broker_export_v2: () => ({ targetPath: '/home/u/weekly.zip', packageDigest: DIGEST, overImportLimit: true }),
    }));
    expect(text(page, 'template-export')).toBe('导出…');
    await click(page.querySelector('[data-testid="template-export"]'));
    expect(text(page, 'template-export-over-limit')).toBe('模板包超过 100 MiB：已导出，但无法再次导入。');
    await click(page.querySelector('[data-testid="template-publish-prepare"]'));
    expect(text(page, 'template-publish-nothing')).toBe('这个模板没有依赖清单，无法发布。');
  });
});
