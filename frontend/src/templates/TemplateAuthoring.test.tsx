import { describe, expect, it } from 'vitest';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { click, renderElement, typeInto } from '../test/render-app';
import type { ExistingLocalCopy, LocalTemplateClient } from './localTemplates';
import { LocalTemplateDetails } from './LocalTemplateDetails';
import { addAttachments, candidateOf } from './templateAuthoring';
import { ROOT, startEachTestOnACleanPage, type Handler } from './testing';

startEachTestOnACleanPage();

const DIGEST = `sha256:${'d'.repeat(64)}`;
const MANIFEST_DIGEST = `sha256:${'e'.repeat(64)}`;
const DEPENDENCIES = [{ id: 'dep_skill_notes', kind: 'skill', name: 'Notes', package_digest: `sha256:${'a'.repeat(64)}` }];

const COPY: ExistingLocalCopy = {
  state: 'complete', copyOrigin: 'authored', templateId: 'weekly', templateInstanceId: 'tinst_1', filePath: `${ROOT}/weekly/WORKFLOW.md`,
  templateMarkdown: '# Weekly\n', dependencyManifest: { schema_version: 1, dependencies: DEPENDENCIES }, metadata: null, treeDigest: DIGEST,
  modifiedAt: 1_700_000_000_000, packageUnmodified: null, verifiedDependencyContentDigest: null, files: null, installedFiles: null,
  verifiedImportArtifactPaths: null, packageDependencyBaselineDigest: null, localDependencyContentDigest: null,
  localDependencyBaselineDigest: null, localDependencySubmittedDigest: null, localDependencySubmittedVersionId: null,
};

const MANAGED = {
  managedPackageRef: `mpr_${'f'.repeat(32)}`, formatVersion: 2, packageDigest: DIGEST, dependencyManifestDigest: MANIFEST_DIGEST,
  fileCount: 4, extractedBytes: 1_234_567,
};

// The details only read the store on request; none of these tests asks.
const STORE = {} as LocalTemplateClient;

async function open(handlers: Record<string, Handler>) {
  const mock = installMockBridge(handlers);
  const page = await renderElement(<LocalTemplateDetails client={STORE} copy={COPY} onClose={() => {}} onSaved={() => {}} />);
  return { page, mock };
}

const called = (mock: MockBridge, command: string) => mock.calls.filter((call) => call.command === command).map((call) => call.args);
const fields = (page: HTMLElement, id: string) =>
  Object.fromEntries(Array.from(page.querySelectorAll(`[data-testid="${id}"] dd`)).map((dd) => [dd.getAttribute('data-field'), dd.textContent]));
const notice = (page: HTMLElement) => page.querySelector('[data-testid="template-authoring-notice"]')?.textContent ?? null;
const button = (page: HTMLElement, id: string) => page.querySelector(`[data-testid="${id}"]`);

describe('the candidate of an edited document', () => {
  it('carries the instance, the main file name and the manifest dependencies as they are', () => {
    const attachments = [{ path: 'attachments/a.pdf', sourcePath: '/home/u/a.pdf', expectedSha256: null }];
    expect(candidateOf(COPY, 'edited', attachments)).toEqual({
      templateInstanceId: 'tinst_1', templateMarkdown: 'edited', templateFilename: 'WORKFLOW.md', dependencies: DEPENDENCIES, attachments,
    });
    expect(candidateOf({ ...COPY, filePath: `${ROOT}/weekly/notes.md`, dependencyManifest: null }, '', [])).toMatchObject({
      templateFilename: null, dependencies: [],
    });
  });

  it('puts a picked file under attachments/ by its name, a later one of the same name in any composition in its place', () => {
    const list = addAttachments([], ['/a/plan.pdf', '/b/Cafe\u0301.md']);
    expect(addAttachments(list, ['/c/Caf\u00e9.md', '/c/plan.pdf'])).toEqual([
      { path: 'attachments/Caf\u00e9.md', sourcePath: '/c/Caf\u00e9.md', expectedSha256: null },
      { path: 'attachments/plan.pdf', sourcePath: '/c/plan.pdf', expectedSha256: null },
    ]);
  });
});

describe('preparing the package of a local template', () => {
  it('shows the managed package digests and sizes', async () => {
    const { page, mock } = await open({ template_package_broker_prepare_local_v2: () => MANAGED });
    await click(button(page, 'template-prepare-local'));
    expect(called(mock, 'template_package_broker_prepare_local_v2')).toEqual([{ sourceTemplateId: 'weekly' }]);
    expect(fields(page, 'template-prepared')).toEqual({
      managedPackageRef: MANAGED.managedPackageRef, packageDigest: DIGEST, dependencyManifestDigest: MANIFEST_DIGEST, fileCount: '4',
      extractedBytes: '1,234,567 bytes',
    });
  });

  it.each([
    ['template.package.ref_invalid',
      'The template has no dependency manifest, or an attachment could not be read or changed while it was read. (template.package.ref_invalid)'],
    ['template.package.identity_changed', 'The account changed meanwhile; no result was kept. (template.package.identity_changed)'],
    ['Current identity is not ready for template operations', 'Sign in first. (Current identity is not ready for template operations)'],
    ['template.package.authoring_recovery_required',
      'An edit was interrupted; recover the template before using it. (template.package.authoring_recovery_required)'],
    ['local Gateway command channel is not ready',
      'The Gateway is not running; try again once it is ready. (local Gateway command channel is not ready)'],
    ['template.package.too_many_files', 'template.package.too_many_files'],
  ])('tells %s in words and shows no package', async (code, words) => {
    const { page } = await open({ template_package_broker_prepare_local_v2: () => Promise.reject(code) });
    await click(button(page, 'template-prepare-local'));
    expect(notice(page)).toBe(words);
    expect(button(page, 'template-prepared')).toBeNull();
  });
});

describe('validating the edited document', () => {
  const picked = ['/home/u/Documents/plan.pdf', '/home/u/Pictures/chart.png'];
  const answer = { digest: 'sha256:core', valid: true, fileCount: 3, extractedBytes: 20_480, compressedBytes: 9_001 };

  it('sends the edited text with the picked attachments, granted first, and shows the sizes of the digest answer', async () => {
    const { page, mock } = await open({
      pick_native_files: () => picked,
      renderer_fs_allow_paths: () => null,
      template_package_broker_prepare_local_v2: () => answer,
    });
    await typeInto(page.querySelector<HTMLTextAreaElement>('[data-testid="template-editor"]')!, '# Weekly, edited\n');
    await click(button(page, 'template-attachments-add'));
    expect(called(mock, 'pick_native_files')).toEqual([{ language: 'en', multiple: true }]);
    expect(called(mock, 'renderer_fs_allow_paths')).toEqual([{ items: picked.map((path) => ({ path })) }]);
    const order = mock.calls.map((call) => call.command);
    expect(order.indexOf('renderer_fs_allow_paths')).toBeGreaterThan(order.indexOf('pick_native_files'));
    expect(Array.from(page.querySelectorAll('[data-attachment]')).map((row) => row.getAttribute('data-attachment')))
      .toEqual(['attachments/plan.pdf', 'attachments/chart.png']);

    await click(button(page, 'template-validate'));
    expect(called(mock, 'template_package_broker_prepare_local_v2')).toEqual([{
      sourceTemplateId: 'weekly', sourceTemplateInstanceId: 'tinst_1', candidate: {
        templateInstanceId: 'tinst_1', templateMarkdown: '# Weekly, edited\n', templateFilename: 'WORKFLOW.md', dependencies: DEPENDENCIES,
        attachments: picked.map((sourcePath) => ({ path: `attachments/${sourcePath.slice(sourcePath.lastIndexOf('/') + 1)}`, sourcePath,
          expectedSha256: null })),
      },
    }]);
    expect(fields(page, 'template-validation')).toEqual({ fileCount: '3', extractedBytes: '20,480 bytes', compressedBytes: '9,001 bytes' });

    // A result speaks of what it was given: an edit or a removed attachment hides it.
    await click(page.querySelector('[data-attachment="attachments/chart.png"] [data-testid="template-attachment-remove"]'));
    expect(button(page, 'template-validation')).toBeNull();
    await click(button(page, 'template-validate'));
    expect(called(mock, 'template_package_broker_prepare_local_v2')[1].candidate).toMatchObject({
      attachments: [{ path: 'attachments/plan.pdf', sourcePath: picked[0], expectedSha256: null }],
    });
    expect(fields(page, 'template-validation').fileCount).toBe('3');
    await typeInto(page.querySelector<HTMLTextAreaElement>('[data-testid="template-editor"]')!, '# Weekly, edited again\n');
    expect(button(page, 'template-validation')).toBeNull();
  });

  it('grants nothing and adds nothing when the picker is cancelled', async () => {
    const { page, mock } = await open({ pick_native_files: () => null, renderer_fs_allow_paths: () => null });
    await click(button(page, 'template-attachments-add'));
    expect(called(mock, 'renderer_fs_allow_paths')).toEqual([]);
    expect(button(page, 'template-attachments-empty')).not.toBeNull();
  });

  it.each([
    ['template.package.attachment_access_denied',
      'The app may not read an attachment; add it again with the picker. (template.package.attachment_access_denied)'],
    ['template.package.symlink_forbidden',
      'An attachment is a symbolic link or lies behind one; choose the file itself. (template.package.symlink_forbidden)'],
    ['template.package.file_too_large', 'An attachment is larger than 150 MiB. (template.package.file_too_large)'],
    ['template.package.digest_mismatch', 'An attachment does not match its digest. (template.package.digest_mismatch)'],
    ['template.package.path_invalid',
      'The document is larger than 8 MiB, or the name of an attachment is not accepted. (template.package.path_invalid)'],
    ['template.package.manifest_invalid', "The dependency manifest or the Gateway's answer is not valid. (template.package.manifest_invalid)"],
    ['template.package.stage_failed', "The package could not be written in the app's work area. (template.package.stage_failed)"],
    ['template.package.prepare_failed', 'template.package.prepare_failed'],
  ])('tells %s in words and shows no result', async (code, words) => {
    const { page } = await open({ template_package_broker_prepare_local_v2: () => Promise.reject(code) });
    await click(button(page, 'template-validate'));
    expect(notice(page)).toBe(words);
    expect(button(page, 'template-validation')).toBeNull();
  });

  it('tells a failed grant and adds nothing', async () => {
    const { page } = await open({
      pick_native_files: () => ['/home/u/plan.pdf'],
      renderer_fs_allow_paths: () => Promise.reject('template.package.attachment_access_denied'),
    });
    await click(button(page, 'template-attachments-add'));
    expect(notice(page)).toContain('The app may not read an attachment');
    expect(button(page, 'template-attachments-empty')).not.toBeNull();
  });
});
