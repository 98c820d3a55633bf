import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { renderElement, settle } from '../test/render-app';
import { installArguments, publishedTemplateOf, type InstalledTemplate } from './enterpriseTemplates';
import type { ExistingLocalCopy } from './localTemplates';
import { MarketplaceTemplateDetails } from './MarketplaceTemplateDetails';
import type { TemplateDetails } from './templateClient';
import { ROOT, startEachTestOnACleanPage, type Handler } from './testing';

startEachTestOnACleanPage();

const SERVICE = { nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok' };
const SHA = 'f'.repeat(64);
const PACKAGE_DIGEST = `sha256:${'a'.repeat(64)}`;
const MANIFEST_DIGEST = `sha256:${'b'.repeat(64)}`;
const DOCUMENT: TemplateDetails = {
  id: 'tpl-1', name: 'Weekly report', markdown: '# Weekly report', template_id: 'tpl-1', version_id: 'ver-2', company_id: 'c1',
  content_hash: 'hash-2', package_blob: { sha256: SHA, package_digest: PACKAGE_DIGEST, dependency_manifest_digest: MANIFEST_DIGEST },
};
const MANIFEST = {
  schema_version: 1, dependencies: [
    { id: 'dep_connector_cal', kind: 'connector', display_name: 'Calendar' },
    { id: 'dep_skill_notes', kind: 'skill', display_name: 'Notes' },
  ],
};
const INSTALLED: InstalledTemplate = {
  templateId: 'tpl-1', templateInstanceId: 'tinst_1', filePath: `${ROOT}/tpl-1/TEMPLATE.md`, templateMarkdown: '# Weekly report\n',
  dependencyManifest: MANIFEST,
};
const METADATA = {
  authorUserId: 'u1', enterpriseTemplateId: 'tpl-1', enterpriseVersionId: 'ver-2', enterpriseCompanyId: 'c1', enterpriseContentHash: 'hash-2',
};
const FIRST_INSTALL = {
  ...SERVICE, path: '/api/talvo/templates/tpl-1/package', targetTemplateId: 'tpl-1', expectedSha256: SHA,
  expectedPackageDigest: PACKAGE_DIGEST, expectedDependencyManifestDigest: MANIFEST_DIGEST, localMetadata: METADATA,
  allowConnectorConfirmation: false,
};

function localCopy(): ExistingLocalCopy {
  return {
    state: 'complete', copyOrigin: 'installed', templateId: 'tpl-1', templateInstanceId: 'tinst_1', filePath: `${ROOT}/tpl-1/TEMPLATE.md`,
    templateMarkdown: '# Weekly report v1\n', dependencyManifest: MANIFEST, metadata: { ...METADATA, enterpriseVersionId: 'ver-1' },
    treeDigest: `sha256:${'c'.repeat(64)}`, modifiedAt: 1_700_000_000_000, packageUnmodified: true, verifiedDependencyContentDigest: null,
    files: [
      { path: 'TEMPLATE.md', size: 19, sha256: `sha256:${'1'.repeat(64)}` },
      { path: 'dependencies/dep_skill_notes/SKILL.md', size: 5, sha256: `sha256:${'2'.repeat(64)}` },
      { path: 'attachments/logo.png', size: 9, sha256: `sha256:${'3'.repeat(64)}` },
    ],
    installedFiles: null, verifiedImportArtifactPaths: null, packageDependencyBaselineDigest: null, localDependencyContentDigest: null,
    localDependencyBaselineDigest: null, localDependencySubmittedDigest: null, localDependencySubmittedVersionId: null,
  };
}

// The native side: no local copy unless given, the package's manifest, and
// an install that answers from `install` one call after another.
async function render(install: Handler[] = [() => INSTALLED], extra: Record<string, Handler> = {}, authorUserId: string | null = 'u1') {
  let calls = 0;
  const installed: InstalledTemplate[] = [];
  const mock = installMockBridge({
    template_package_broker_inspect_local_copy: () => null,
    nemora_talvo_template_dependency_manifest: () => MANIFEST,
    nemora_talvo_template_package_install_v2: (args) => install[Math.min(calls++, install.length - 1)](args),
    ...extra,
  });
  const page = await renderElement(
    <MarketplaceTemplateDetails details={DOCUMENT} service={SERVICE} authorUserId={authorUserId} onClose={() => undefined}
      onInstalled={(done) => installed.push(done)} />,
  );
  await settle();
  return { page, mock, installed };
}

async function click(page: HTMLElement, testId: string) {
  await act(async () => {
    page.querySelector<HTMLElement>(`[data-testid="${testId}"]`)!.click();
  });
  await settle();
}

const called = (mock: MockBridge, command: string) => mock.calls.filter((call) => call.command === command).map((call) => call.args);
const text = (page: HTMLElement, id: string) => page.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;
const reject = (code: string): Handler => () => Promise.reject(code);
const CONFIRMATION = 'template.package.connector_confirmation_required';

describe('the published version a template document names', () => {
  it.each([
    ['a complete document', DOCUMENT, { templateId: 'tpl-1', versionId: 'ver-2', companyId: 'c1', contentHash: 'hash-2',
      path: '/api/talvo/templates/tpl-1/package', sha256: SHA, packageDigest: PACKAGE_DIGEST, dependencyManifestDigest: MANIFEST_DIGEST }],
    ['the download path the service names', { ...DOCUMENT, package_blob: { ...DOCUMENT.package_blob, download_path: '/api/talvo/templates/tpl-1/v/2' } },
      expect.objectContaining({ path: '/api/talvo/templates/tpl-1/v/2' })],
    ['an id that needs encoding', { ...DOCUMENT, template_id: 'a b' }, expect.objectContaining({ templateId: 'a b', path: '/api/talvo/templates/a%20b/package' })],
    ['no package', { ...DOCUMENT, package_blob: undefined }, null],
    ['a blank version', { ...DOCUMENT, version_id: ' ' }, null],
    ['a published version', { ...DOCUMENT, source_state: 'published' }, expect.objectContaining({ versionId: 'ver-2' })],
    ['a version under review', { ...DOCUMENT, source_state: 'pending_review' }, null],
    ['a plain template', { id: 'tpl-1', name: 'Weekly report' }, null],
  ])('%s', (_, document, want) => {
    expect(publishedTemplateOf(document as TemplateDetails)).toEqual(want);
  });

  it('installs a new template without expectations and updates a copy with exactly the copy it showed', () => {
    const published = publishedTemplateOf(DOCUMENT)!;
    expect(installArguments(SERVICE, published, 'u1', null, false)).toEqual(FIRST_INSTALL);
    const update = installArguments(SERVICE, published, 'u1', localCopy(), true);
    expect(Object.keys(update)).toEqual(['nemoraAuthBase', 'token', 'path', 'targetTemplateId', 'expectedSha256', 'expectedPackageDigest',
      'expectedDependencyManifestDigest', 'localMetadata', 'existingFilePath', 'expectedTemplateMarkdown', 'expectedDependencies',
      'expectedModifiedAt', 'expectedExistingTreeDigest', 'allowConnectorConfirmation']);
    expect(update).toMatchObject({
      existingFilePath: `${ROOT}/tpl-1/TEMPLATE.md`, expectedTemplateMarkdown: '# Weekly report v1\n',
      expectedDependencies: [[`${ROOT}/tpl-1/dependencies/dep_skill_notes/SKILL.md`, '2'.repeat(64)]],
      expectedModifiedAt: 1_700_000_000_000, expectedExistingTreeDigest: `sha256:${'c'.repeat(64)}`, allowConnectorConfirmation: true,
    });
  });
});

describe('a marketplace template\'s details', () => {
  it('shows the template document rendered as a message is, without its front matter', async () => {
    installMockBridge({ template_package_broker_inspect_local_copy: () => null });
    const markdown = '---\ntitle: Weekly report\nmodel: basic\n---\n# Weekly report\n\nGather **the week\'s** changes:\n- merged work\n- open issues';
    const page = await renderElement(
      <MarketplaceTemplateDetails details={{ id: 'tpl-9', name: 'Weekly report', markdown }} service={SERVICE} authorUserId="u1" onClose={() => undefined} />,
    );
    await settle();
    const document = page.querySelector('[data-testid="template-document"]')!;
    expect(document.querySelector('h4')!.textContent).toBe('Weekly report');
    expect(document.querySelector('strong')!.textContent).toBe('the week\'s');
    expect(Array.from(document.querySelectorAll('li'), (item) => item.textContent)).toEqual(['merged work', 'open issues']);
    expect(document.textContent).not.toMatch(/#|\*\*|---|model: basic/);
  });

  it('previews the dependencies of the published package by its digests', async () => {
    const { page, mock } = await render();
    expect(text(page, 'template-dependencies')).toBeNull();
    await click(page, 'template-dependencies-preview');
    expect(called(mock, 'nemora_talvo_template_dependency_manifest')).toEqual([{
      ...SERVICE, path: '/api/talvo/templates/tpl-1/package', expectedSha256: SHA, expectedDependencyManifestDigest: MANIFEST_DIGEST,
    }]);
    const rows = Array.from(page.querySelectorAll('[data-testid="template-dependencies"] li'), (row) => row.textContent);
    expect(rows).toEqual(['Calendar · Connector', 'Notes · Skill']);
    expect(called(mock, 'nemora_talvo_template_package_install_v2')).toEqual([]);
  });

  it('installs a new template and reports it installed', async () => {
    const { page, mock, installed } = await render();
    expect(text(page, 'template-install')).toBe('Install');
    expect(called(mock, 'template_package_broker_inspect_local_copy')).toEqual([{ templateId: 'tpl-1', allowAuthored: true }]);
    await click(page, 'template-install');
    expect(called(mock, 'nemora_talvo_template_package_install_v2')).toEqual([FIRST_INSTALL]);
    expect(text(page, 'template-details-notice')).toBe('Installed the template Weekly report');
    expect(installed).toEqual([INSTALLED]);
  });

  it('updates the local copy it shows, naming that copy', async () => {
    const { page, mock } = await render([() => INSTALLED], { template_package_broker_inspect_local_copy: () => localCopy() });
    expect(text(page, 'template-install')).toBe('Update');
    expect(text(page, 'template-installed-copy')).toBe('This template is installed here; an update replaces the local copy.');
    await click(page, 'template-install');
    expect(called(mock, 'nemora_talvo_template_package_install_v2')[0]).toMatchObject({
      existingFilePath: `${ROOT}/tpl-1/TEMPLATE.md`, expectedTemplateMarkdown: '# Weekly report v1\n', expectedModifiedAt: 1_700_000_000_000,
    });
    expect(text(page, 'template-details-notice')).toBe('Updated the template Weekly report');
  });

  it('asks for the connectors first, installs again with the agreement, and a cancel installs nothing', async () => {
    const { page, mock, installed } = await render([reject(CONFIRMATION), reject(CONFIRMATION), () => INSTALLED]);
    await click(page, 'template-dependencies-preview');
    await click(page, 'template-install');
    const installs = () => called(mock, 'nemora_talvo_template_package_install_v2');
    expect(Array.from(page.querySelectorAll('[data-testid="template-install-confirm"] p, [data-testid="template-install-confirm"] li'),
      (line) => line.textContent)).toEqual([
      'This template contains the connectors below; confirm them to go on importing, downloading or configuring:',
      'Calendar',
      'Continuing accepts the connector packages above; you still fill in your own connector configuration when you use the template.',
    ]);
    expect(text(page, 'template-details-notice')).toBeNull();

    await click(page, 'template-install-cancel');
    expect(text(page, 'template-install-confirm')).toBeNull();
    expect(installs()).toHaveLength(1);
    expect(installed).toEqual([]);

    await click(page, 'template-install');
    await click(page, 'template-install-continue');
    expect(installs().map((args) => args.allowConnectorConfirmation)).toEqual([false, false, true]);
    expect(installs()[2]).toEqual({ ...FIRST_INSTALL, allowConnectorConfirmation: true });
    expect(text(page, 'template-details-notice')).toBe('Installed the template Weekly report');
    expect(installed).toEqual([INSTALLED]);
  });

  it('shows a refused agreement in words instead of asking again', async () => {
    const { page, mock } = await render([reject(CONFIRMATION), reject('template.package.connector_admission_failed:publisher unverified')]);
    await click(page, 'template-install');
    await click(page, 'template-install-continue');
    expect(called(mock, 'nemora_talvo_template_package_install_v2')).toHaveLength(2);
    expect(text(page, 'template-install-confirm')).toBeNull();
    expect(text(page, 'template-details-notice')).toBe(
      'A connector package of the template was not accepted. (template.package.connector_admission_failed:publisher unverified)');
  });

  it.each([
    ['Current identity is not ready for template maintenance.', 'Sign in to install templates.'],
    ['template.package.identity_changed', 'The template belongs to another account or company, or the account changed during the install; nothing was installed.'],
    ['template.package.authorization_changed', 'The published version changed or is no longer yours to install; the local copy is unchanged. Open the template again and retry.'],
    ['template.package.revalidation_invalid', 'The service gave no enterprise release for this template; it cannot be installed.'],
    ['template.package.digest_mismatch', 'The downloaded package does not match its published digests or is damaged.'],
    ['template.package.total_size_exceeded', 'The package is empty or larger than 100 MiB.'],
    ['template.package.install_conflict', 'The local copy changed since it was shown; nothing was updated. Open the template again and retry.'],
    ['template.package.path_invalid', 'The id of this template cannot be used as a local folder name.'],
    ['template.package.maintenance_recovery_required', 'A change of this template did not finish; retry it under Unfinished template changes.'],
    ['template.package.cancelled', 'The install was cancelled.'],
  ])('tells %s in words', async (code, words) => {
    const { page } = await render([reject(code)]);
    await click(page, 'template-install');
    expect(text(page, 'template-details-notice')).toBe(`${words} (${code})`);
    expect(text(page, 'template-install-confirm')).toBeNull();
  });

  it('shows a code it has no words for as it is, and a failed preview in words', async () => {
    const { page } = await render([reject('Talvo template package request failed: network_timeout')], {
      nemora_talvo_template_dependency_manifest: reject('template.package.preview_failed'),
    });
    await click(page, 'template-install');
    expect(text(page, 'template-details-notice')).toBe('Talvo template package request failed: network_timeout');
    await click(page, 'template-dependencies-preview');
    expect(text(page, 'template-details-notice'))
      .toBe('The downloaded package does not match its published digests or is damaged. (template.package.preview_failed)');
  });

  it('asks a signed-out user to sign in and calls nothing', async () => {
    const { page, mock } = await render(undefined, {}, null);
    await click(page, 'template-install');
    expect(text(page, 'template-details-notice')).toBe('Sign in to install templates.');
    expect(called(mock, 'nemora_talvo_template_package_install_v2')).toEqual([]);
  });

  it('offers nothing to install for a document without a package', async () => {
    installMockBridge({ template_package_broker_inspect_local_copy: () => null });
    const page = await renderElement(
      <MarketplaceTemplateDetails details={{ id: 'tpl-2', name: 'Release notes', markdown: '# Notes' }} service={SERVICE} authorUserId="u1"
        onClose={() => undefined} />,
    );
    await settle();
    expect(page.querySelector('[data-testid="template-install"]')).toBeNull();
    expect(text(page, 'template-details')).toContain('Notes');
  });
});
