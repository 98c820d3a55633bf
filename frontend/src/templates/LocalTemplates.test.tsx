import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { buttonWithText, click, renderElement, settle, typeInto } from '../test/render-app';
import { attachmentPairs, dependenciesOf, titleOf, type ExistingLocalCopy } from './localTemplates';
import { LocalTemplates } from './LocalTemplates';
import { ROOT, startEachTestOnACleanPage, type Handler } from './testing';

startEachTestOnACleanPage();

const OPERATION_ID = `import_${'a'.repeat(32)}`;
const DIGEST = `sha256:${'d'.repeat(64)}`;

function operation(changes: Record<string, unknown> = {}) {
  return {
    schemaVersion: 1, operationId: OPERATION_ID, templateId: 'weekly', templateInstanceId: 'tinst_1', identityKey: '["u1","c1"]',
    state: 'prepared', acknowledged: false, title: 'Weekly report', importedAt: null, importOrdinal: null,
    archiveSha256: 'f'.repeat(64), baselineDigest: null, errorCode: null, createdAt: 1_700_000_000_000, ...changes,
  };
}

const RECEIPT = {
  operationId: OPERATION_ID, templateId: 'weekly', templateInstanceId: 'tinst_1', importedAt: 1_700_000_000_500, importOrdinal: 1,
  baselineDigest: DIGEST,
};

function copy(templateId: string, changes: Partial<ExistingLocalCopy> = {}): ExistingLocalCopy {
  return {
    state: 'complete', copyOrigin: 'imported', templateId, templateInstanceId: 'tinst_1', filePath: `${ROOT}/${templateId}/TEMPLATE.md`,
    templateMarkdown: '---\ntitle: Weekly report\n---\nGather the week.', dependencyManifest: {
      schema_version: 1, dependencies: [{ id: 'dep_skill_notes', kind: 'skill', name: 'Notes' }, { id: 42 }],
    },
    metadata: null, treeDigest: DIGEST, modifiedAt: 1_700_000_000_000, packageUnmodified: true, verifiedDependencyContentDigest: null,
    files: [
      { path: 'TEMPLATE.md', size: 40, sha256: `sha256:${'1'.repeat(64)}` },
      { path: 'attachments/plan.pdf', size: 9, sha256: `sha256:${'2'.repeat(64)}` },
      { path: 'dependencies/dep_skill_notes/SKILL.md', size: 5, sha256: `sha256:${'3'.repeat(64)}` },
    ],
    installedFiles: null, verifiedImportArtifactPaths: null, packageDependencyBaselineDigest: null, localDependencyContentDigest: null,
    localDependencyBaselineDigest: null, localDependencySubmittedDigest: null, localDependencySubmittedVersionId: null, ...changes,
  };
}

// A skill file of multi-byte characters, windowed as the native side does:
// 65,536 bytes moved back to a character boundary.
const SKILL_TEXT = 'Orvex 模板技能 — ünïcödé 😀\n'.repeat(9000);
const BYTES = new TextEncoder().encode(SKILL_TEXT);
function window(offset: number) {
  let end = Math.min(BYTES.length, offset + 65_536);
  while (end < BYTES.length && (BYTES[end] & 0xc0) === 0x80) end -= 1;
  return { text: new TextDecoder().decode(BYTES.subarray(offset, end)), nextOffset: end, totalBytes: BYTES.length };
}

// The native side of a signed-in user's store.
function store(extra: Record<string, Handler> = {}) {
  let digest = DIGEST;
  return {
    renderer_fs_read_dir: () => [
      { name: '.imports', path: `${ROOT}/.imports`, isDirectory: true },
      { name: 'release', path: `${ROOT}/release`, isDirectory: true },
      { name: 'notes.txt', path: `${ROOT}/notes.txt`, isDirectory: false },
      { name: 'half', path: `${ROOT}/half`, isDirectory: true },
    ],
    template_package_broker_inspect_local_copy: (args: Record<string, unknown>) => {
      if (args.templateId === 'half') throw 'template.package.authoring_recovery_required';
      return args.templateId === 'release' || args.templateId === 'weekly' ? copy(String(args.templateId)) : null;
    },
    template_package_broker_begin_import: () => operation(),
    template_package_broker_commit_import: () => RECEIPT,
    template_package_broker_acknowledge_import: () => operation({ state: 'committed', acknowledged: true }),
    template_package_broker_cancel_import: () => operation({ state: 'cancelled' }),
    template_package_broker_compare_import: () => ({
      templateInstanceId: 'tinst_1', baselineDigest: DIGEST, initialTemplateMarkdown: 'a', initialWorkflowMarkdown: null,
      currentTemplateMarkdown: 'b', currentWorkflowMarkdown: null, initialDependencyManifest: {},
      changedFiles: ['TEMPLATE.md'], addedFiles: ['attachments/new.txt'], deletedFiles: ['attachments/old.txt'],
    }),
    template_package_broker_preview_dependency: (args: Record<string, unknown>) => {
      if (args.packageDigest && args.packageDigest !== digest) throw 'template.preview.changed';
      const listing = {
        packageDigest: digest,
        files: [{ path: 'dependencies/dep_skill_notes/SKILL.md', entry: null, size: BYTES.length },
          { path: 'dependencies/dep_skill_notes/tools.zip', entry: null, size: 120 }],
      };
      if (!args.path) return { ...listing, text: null, nextOffset: 0, totalBytes: 0 };
      if (String(args.path).endsWith('.zip')) throw 'template.preview.binary';
      return { ...listing, ...window(Number(args.offset ?? 0)) };
    },
    template_package_broker_recover_authoring: () => null,
    template_package_broker_list_pending_maintenance: () => ({ identityRevision: 7, operations: [] }),
    template_package_broker_delete_v2: () => null,
    template_commit_update: () => `${ROOT}/release/.template-sync-1-2-0.backup`,
    ...extra,
    // The template changes on disk: the next preview holds another digest.
    __change: () => {
      digest = `sha256:${'e'.repeat(64)}`;
    },
  };
}

async function render(handlers: Record<string, Handler>, bridge: { mock?: MockBridge } = {}, root: string | null = ROOT) {
  const mock = installMockBridge(handlers);
  bridge.mock = mock;
  const page = await renderElement(<LocalTemplates templatesRoot={root} />);
  await settle();
  return { page, mock };
}

const called = (mock: MockBridge, command: string) => mock.calls.filter((call) => call.command === command).map((call) => call.args);
const rowNames = (page: HTMLElement) => Array.from(page.querySelectorAll('[data-testid="templates-local-list"] li[data-template]'), (row) => row.getAttribute('data-template'));

describe('LocalTemplates', () => {
  it('imports after the user confirms, shows the phases of its own operation in order and acknowledges on dismiss', async () => {
    const bridge: { mock?: MockBridge } = {};
    // The commit answers when the test lets it, after its phases were shown.
    let answer: (() => void) | null = null;
    const { page, mock } = await render({
      ...store(),
      template_package_broker_commit_import: (args) => {
        bridge.mock!.fire('template-import-progress', { operationId: `import_${'b'.repeat(32)}`, phase: 'completed' });
        for (const phase of ['checking', 'awaiting_confirmation', 'saving']) bridge.mock!.fire('template-import-progress', { operationId: args.operationId, phase });
        return new Promise((resolve) => (answer = () => resolve(RECEIPT)));
      },
    }, bridge);
    expect(rowNames(page)).toEqual(['half', 'release']);

    await click(page.querySelector('[data-testid="templates-import"]'));
    const dialog = page.querySelector('[data-testid="template-import-confirm"]')!;
    expect(dialog.textContent).toContain('Weekly report');
    expect(dialog.textContent).toContain('Continuing accepts the connector packages above; you still fill in your own connector configuration when you use the template.');
    expect(called(mock, 'template_package_broker_commit_import')).toEqual([]);

    await click(page.querySelector('[data-testid="template-import-continue"]'));
    const reached = () => Array.from(page.querySelectorAll('[data-testid="template-import-phases"] li[data-reached="true"]'),
      (item) => item.getAttribute('data-phase'));
    expect(reached()).toEqual(['checking', 'awaiting_confirmation', 'saving']);
    await act(async () => bridge.mock!.fire('template-import-progress', { operationId: OPERATION_ID, phase: 'completed' }));
    expect(reached()).toEqual(['checking', 'awaiting_confirmation', 'saving', 'completed']);
    await act(async () => answer!());
    await settle();
    expect(called(mock, 'template_package_broker_commit_import')).toEqual([{ operationId: OPERATION_ID }]);
    expect(page.querySelector('[data-testid="template-import-result"]')!.textContent).toContain('Imported the template Weekly report');
    expect(rowNames(page)).toEqual(['half', 'release', 'weekly']);
    expect(called(mock, 'template_package_broker_acknowledge_import')).toEqual([]);
    expect(mock.listenerCount('template-import-progress')).toBe(0);

    await click(page.querySelector('[data-testid="template-import-dismiss"]'));
    expect(called(mock, 'template_package_broker_acknowledge_import')).toEqual([{ operationId: OPERATION_ID }]);
    expect(page.querySelector('[data-testid="template-import-result"]')).toBeNull();
    for (const never of ['template_package_broker_list_imports', 'template_package_broker_retry_import', 'template_package_broker_cancel_import']) {
      expect(called(mock, never)).toEqual([]);
    }
  });

  it.each([
    ['a dismissed picker', () => null, ''],
    ['a signed-out user', () => Promise.reject('Current identity is not ready for template editing.'),
      'Sign in to import templates. (Current identity is not ready for template editing.)'],
    ['a corrupt zip', () => Promise.reject('template.package.invalid_zip'), 'This file is not a valid template package. (template.package.invalid_zip)'],
  ])('begins nothing after %s', async (_name, begin, message) => {
    const { page, mock } = await render({ ...store(), template_package_broker_begin_import: begin });
    await click(page.querySelector('[data-testid="templates-import"]'));
    expect(page.querySelector('[data-testid="template-import-confirm"]')).toBeNull();
    expect(page.querySelector('[data-testid="templates-local-notice"]')?.textContent ?? '').toBe(message);
    expect(called(mock, 'template_package_broker_commit_import')).toEqual([]);
  });

  it('commits nothing when the user declines, and shows a failed commit without a result', async () => {
    const { page, mock } = await render({ ...store(), template_package_broker_commit_import: () => Promise.reject('template.package.digest_mismatch') });
    await click(page.querySelector('[data-testid="templates-import"]'));
    await click(page.querySelector('[data-testid="template-import-decline"]'));
    expect(page.querySelector('[data-testid="template-import-confirm"]')).toBeNull();
    expect(called(mock, 'template_package_broker_commit_import')).toEqual([]);
    // The operation begun for the dialog goes with it, archive copy and all.
    expect(called(mock, 'template_package_broker_cancel_import')).toEqual([{ operationId: OPERATION_ID }]);

    await click(page.querySelector('[data-testid="templates-import"]'));
    await click(page.querySelector('[data-testid="template-import-continue"]'));
    expect(page.querySelector('[data-testid="templates-local-notice"]')!.textContent)
      .toBe('This file is not a valid template package. (template.package.digest_mismatch)');
    expect(page.querySelector('[data-testid="template-import-result"]')).toBeNull();
    expect(called(mock, 'template_package_broker_acknowledge_import')).toEqual([]);
  });

  it('offers the recovery of an interrupted authoring transaction with its transaction file', async () => {
    const { page, mock } = await render(store());
    await click(page.querySelector('[data-template="half"] [data-testid="template-recover"]'));
    expect(called(mock, 'template_package_broker_recover_authoring')).toEqual([
      { templateId: 'half', existingFilePath: `${ROOT}/half/.template-authoring-transaction.json` },
    ]);
    expect(page.querySelector('[data-testid="templates-local-notice"]')!.textContent).toBe('Recovered the template half');
    expect(called(mock, 'renderer_fs_read_dir')).toEqual([{ path: ROOT }, { path: ROOT }]);
  });

  it('shows the copy state and the changes since import', async () => {
    const { page, mock } = await render(store());
    await click(page.querySelector('[data-template="release"] .template-card'));
    expect(called(mock, 'template_package_broker_inspect_local_copy')).toContainEqual({ templateId: 'release', allowAuthored: true });
    expect(page.querySelector('[data-testid="template-copy-state"]')!.textContent).toBe('Local copyCompleteOriginImportedPackageUnmodified');
    await click(page.querySelector('[data-testid="template-compare"]'));
    expect(called(mock, 'template_package_broker_compare_import')).toEqual([{ templateId: 'release' }]);
    const lists = Array.from(page.querySelectorAll('[data-testid="template-changes"] [data-list]'),
      (list) => [list.querySelector('h4')!.textContent, Array.from(list.querySelectorAll('li'), (item) => item.textContent)]);
    expect(lists).toEqual([['Changed', ['TEMPLATE.md']], ['Added', ['attachments/new.txt']], ['Deleted', ['attachments/old.txt']]]);
  });

  it('pages a dependency file by nextOffset until the windows join to the whole file, and says when one is binary', async () => {
    const { page, mock } = await render(store());
    await click(page.querySelector('[data-template="release"] .template-card'));
    await click(page.querySelector('[data-dependency="dep_skill_notes"]'));
    await click(page.querySelector('[data-path="dependencies/dep_skill_notes/SKILL.md"]'));
    while (page.querySelector('[data-testid="template-preview-more"]')) await click(page.querySelector('[data-testid="template-preview-more"]'));
    expect(page.querySelector('[data-testid="template-preview-text"]')!.textContent).toBe(SKILL_TEXT);
    const windows = called(mock, 'template_package_broker_preview_dependency').filter((args) => args.path);
    expect(windows.length).toBe(Math.ceil(BYTES.length / 65_536));
    expect(windows.every((args) => args.packageDigest === DIGEST && args.dependencyId === 'dep_skill_notes' && !('entry' in args))).toBe(true);
    expect(windows[0]).not.toHaveProperty('offset');

    await click(page.querySelector('[data-path="dependencies/dep_skill_notes/tools.zip"]'));
    expect(page.querySelector('[data-testid="template-preview-binary"]')!.textContent).toBe('This is a binary file; it cannot be previewed.');
    // The file chosen again starts from its first window.
    await click(page.querySelector('[data-path="dependencies/dep_skill_notes/SKILL.md"]'));
    expect(page.querySelector('[data-testid="template-preview-text"]')!.textContent!.length).toBeLessThan(SKILL_TEXT.length);
    expect(page.querySelector('[data-testid="template-preview-more"]')).not.toBeNull();
  });

  it('reloads a stale preview when the template changed under it', async () => {
    const handlers = store();
    const { page, mock } = await render(handlers);
    await click(page.querySelector('[data-template="release"] .template-card'));
    await click(page.querySelector('[data-dependency="dep_skill_notes"]'));
    handlers.__change();
    await click(page.querySelector('[data-path="dependencies/dep_skill_notes/SKILL.md"]'));
    expect(page.querySelector('[data-testid="local-template-notice"]')!.textContent).toBe('The template changed; the preview was reloaded.');
    expect(page.querySelector('[data-testid="template-preview-text"]')).toBeNull();
    expect(called(mock, 'template_package_broker_preview_dependency').at(-1)).toEqual({ templateId: 'release', dependencyId: 'dep_skill_notes' });
    await click(page.querySelector('[data-path="dependencies/dep_skill_notes/SKILL.md"]'));
    expect(called(mock, 'template_package_broker_preview_dependency').at(-1)!.packageDigest).toBe(`sha256:${'e'.repeat(64)}`);
    expect(page.querySelector('[data-testid="template-preview-text"]')!.textContent!.length).toBeGreaterThan(0);
  });

  it('saves the main document against the text it showed, and refuses a save after an outside change', async () => {
    let onDisk = copy('release').templateMarkdown;
    const { page, mock } = await render(store({
      template_commit_update: (args) => {
        if (args.expected !== onDisk) throw 'template changed during synchronization';
        onDisk = String(args.content);
        return `${ROOT}/release/.template-sync-1-2-0.backup`;
      },
    }));
    await click(page.querySelector('[data-template="release"] .template-card'));
    const editor = page.querySelector<HTMLTextAreaElement>('[data-testid="template-editor"]')!;
    await typeInto(editor, 'first');
    await click(buttonWithText(page, 'Save'));
    expect(page.querySelector('[data-testid="local-template-notice"]')!.textContent).toBe('Saved');
    await typeInto(editor, 'second');
    await click(buttonWithText(page, 'Save'));
    const saves = called(mock, 'template_commit_update');
    expect(saves).toEqual([
      { path: `${ROOT}/release/TEMPLATE.md`, expected: copy('release').templateMarkdown, content: 'first',
        dependencies: [[`${ROOT}/release/attachments/plan.pdf`, '2'.repeat(64)]] },
      { path: `${ROOT}/release/TEMPLATE.md`, expected: 'first', content: 'second', dependencies: [[`${ROOT}/release/attachments/plan.pdf`, '2'.repeat(64)]] },
    ]);

    onDisk = 'changed outside';
    await typeInto(editor, 'third');
    await click(buttonWithText(page, 'Save'));
    expect(page.querySelector('[data-testid="local-template-notice"]')!.textContent)
      .toBe('The file was changed outside the app; nothing was saved. Reopen the template to edit it.');
    expect(onDisk).toBe('changed outside');
  });

  it('keeps what was typed while the reload after a save lands, and the list is busy until it has', async () => {
    let onDisk = copy('release').templateMarkdown;
    let hold = false;
    const held: Array<() => void> = [];
    const { page } = await render(store({
      // A held inspection reads the disk when it is let go: after the outside write.
      template_package_broker_inspect_local_copy: (args) => {
        if (args.templateId !== 'release') return null;
        if (!hold) return copy('release', { templateMarkdown: onDisk });
        return new Promise((resolve) => held.push(() => resolve(copy('release', { templateMarkdown: onDisk }))));
      },
      template_commit_update: (args) => {
        if (args.expected !== onDisk) throw 'template changed during synchronization';
        onDisk = String(args.content);
        return `${ROOT}/release/.template-sync-1-2-0.backup`;
      },
    }));
    const list = page.querySelector('[data-testid="templates-local-list"]')!;
    expect(list.getAttribute('aria-busy')).toBe('false');
    await click(page.querySelector('[data-template="release"] .template-card'));
    const editor = page.querySelector<HTMLTextAreaElement>('[data-testid="template-editor"]')!;
    await typeInto(editor, 'first');
    hold = true;
    await click(buttonWithText(page, 'Save'));
    expect(page.querySelector('[data-testid="local-template-notice"]')!.textContent).toBe('Saved');
    expect(held).toHaveLength(1);
    expect(list.getAttribute('aria-busy')).toBe('true');

    onDisk = 'changed outside';
    await typeInto(editor, 'second');
    await act(async () => held.forEach((answer) => answer()));
    await settle();
    expect(list.getAttribute('aria-busy')).toBe('false');
    expect(editor.value).toBe('second');
    expect(buttonWithText(page, 'Save')!.disabled).toBe(false);
    await click(buttonWithText(page, 'Save'));
    expect(page.querySelector('[data-testid="local-template-notice"]')!.textContent)
      .toBe('The file was changed outside the app; nothing was saved. Reopen the template to edit it.');
    expect(onDisk).toBe('changed outside');
  });

  it('opens the details on the copy as it is now and saves with its attachments of now', async () => {
    let files = copy('release').files!;
    const { page, mock } = await render(store({
      template_package_broker_inspect_local_copy: (args) => (args.templateId === 'release' ? copy('release', { files }) : null),
    }));
    // An attachment deleted outside the app after the list was loaded.
    files = files.filter((file) => file.path !== 'attachments/plan.pdf');
    await click(page.querySelector('[data-template="release"] .template-card'));
    const editor = page.querySelector<HTMLTextAreaElement>('[data-testid="template-editor"]')!;
    await typeInto(editor, 'edited');
    await click(buttonWithText(page, 'Save'));
    expect(called(mock, 'template_commit_update').map((args) => args.dependencies)).toEqual([[]]);
  });
});

describe('local template helpers', () => {
  it.each([
    [{ dependencies: [{ id: 'dep_skill_a', kind: 'skill', display_metadata: { name: 'A' } }, { id: 7 }, { id: 'dep_connector_b', kind: 'connector' }] },
      [{ id: 'dep_skill_a', kind: 'skill', name: 'A' }, { id: 'dep_connector_b', kind: 'connector', name: 'dep_connector_b' }]],
    [{ dependencies: 'none' }, []],
    [null, []],
  ])('reads the dependencies of %j', (manifest, expected) => {
    expect(dependenciesOf(manifest)).toEqual(expected);
  });

  it('hands only attachments to a save, each with its bare digest', () => {
    expect(attachmentPairs(copy('x', { files: [
      { path: 'attachments/a.txt', sha256: 'sha256:abc' },
      { path: 'attachments/b.txt' },
      { path: 'notes/attachments/c.txt', sha256: 'sha256:def' },
      { path: 'attachments/d.txt', sha256: 'ABC' },
    ] }))).toEqual([[`${ROOT}/x/attachments/a.txt`, 'abc'], [`${ROOT}/x/attachments/d.txt`, 'ABC']]);
  });

  it.each([
    [{ metadata: { title: 'From metadata' } }, 'From metadata'],
    [{ templateMarkdown: '---\nprompt: p\ntitle: "Quoted"\n---\nbody' }, 'Quoted'],
    [{ templateMarkdown: 'no front matter' }, 'x'],
  ])('titles a copy %j as %s', (changes, title) => {
    expect(titleOf(copy('x', changes as Partial<ExistingLocalCopy>))).toBe(title);
  });

  it('deletes a template only after the confirmation, with the entry file it shows', async () => {
    const { page, mock } = await render(store());
    await click(page.querySelector('[data-template="release"] .template-card'));
    await click(page.querySelector('[data-testid="template-delete"]'));
    expect(page.querySelector('[data-testid="template-delete-confirm"]')!.textContent).toContain('Delete the template "Weekly report"');
    expect(page.querySelector('[data-testid="template-delete-path"]')!.textContent).toBe(`${ROOT}/release/TEMPLATE.md`);
    await click(page.querySelector('[data-testid="template-delete-decline"]'));
    expect(called(mock, 'template_package_broker_delete_v2')).toEqual([]);

    await click(page.querySelector('[data-testid="template-delete"]'));
    await click(page.querySelector('[data-testid="template-delete-continue"]'));
    expect(called(mock, 'template_package_broker_delete_v2')).toEqual([{ templateId: 'release', existingFilePath: `${ROOT}/release/TEMPLATE.md` }]);
    expect(page.querySelector('[data-testid="local-template-details"]')).toBeNull();
  });

  it.each([
    ['template.package.maintenance_active', 'Another change of this template is running; try again later. (template.package.maintenance_active)'],
    ['template.package.maintenance_recovery_required',
      'A change of this template did not finish; retry it under Unfinished template changes. (template.package.maintenance_recovery_required)'],
    ['template.package.stage_failed', 'template.package.stage_failed'],
  ])('shows a refused delete (%s) in its own words', async (code, text) => {
    const { page } = await render({ ...store(), template_package_broker_delete_v2: () => Promise.reject(code) });
    await click(page.querySelector('[data-template="release"] .template-card'));
    await click(page.querySelector('[data-testid="template-delete"]'));
    await click(page.querySelector('[data-testid="template-delete-continue"]'));
    expect(page.querySelector('[data-testid="local-template-notice"]')!.textContent).toBe(text);
    expect(page.querySelector('[data-testid="local-template-details"]')).not.toBeNull();
  });

  it.each([
    ['Current identity is not ready for MCP configuration editing.', null],
    ['template.package.maintenance_recovery_required',
      'A change of this template did not finish; retry it under Unfinished template changes. (template.package.maintenance_recovery_required)'],
  ])('shows a list that fails with %s as its notice, or no panel when signed out', async (code, text) => {
    const { page } = await render({ ...store(), template_package_broker_list_pending_maintenance: () => Promise.reject(code) });
    const panel = page.querySelector('[data-testid="template-maintenance"]');
    expect(panel && panel.querySelector('[data-testid="template-maintenance-notice"]')!.textContent).toBe(text);
  });

  it('lists unfinished changes, retries only those that can go on and reloads when one settles', async () => {
    const entry = (templateId: string, phase: string, recoverable: boolean, running = false) => ({
      operationId: `maint_${templateId}`, templateId, templateInstanceId: `tinst_${templateId}`, operation: 'delete', phase, recoverable, running,
    });
    let operations = [entry('gone', 'mutating', true), entry('busy', 'active', false, true), entry('core', 'core_pending', false)];
    const bridge: { mock?: MockBridge } = {};
    const { page, mock } = await render({
      ...store(),
      template_package_broker_list_pending_maintenance: () => ({ identityRevision: 9, operations }),
      template_package_broker_retry_maintenance: () => {
        operations = operations.slice(1);
        return { status: 'recovered', operation: 'delete', requiresReinstall: false };
      },
    }, bridge);
    const rows = () => Array.from(page.querySelectorAll('[data-testid="template-maintenance"] li'), (row) => [
      row.getAttribute('data-template'), row.querySelector('.template-summary')!.textContent,
      (row.querySelector('[data-testid="template-maintenance-retry"]') as HTMLButtonElement).disabled,
    ]);
    expect(rows()).toEqual([
      ['gone', 'Delete · interrupted while changing', false],
      ['busy', 'Delete · granted · running', true],
      ['core', 'Delete · pending in the Gateway · cannot be retried now', true],
    ]);
    await click(page.querySelector('[data-template="gone"] [data-testid="template-maintenance-retry"]'));
    expect(called(mock, 'template_package_broker_retry_maintenance')).toEqual([
      { operationId: 'maint_gone', templateId: 'gone', templateInstanceId: 'tinst_gone', expectedIdentityRevision: 9 },
    ]);
    expect(page.querySelector('[data-testid="template-maintenance-notice"]')!.textContent).toBe('Finished the change of the template gone');
    expect(rows().map((row) => row[0])).toEqual(['busy', 'core']);

    operations = [];
    const before = called(mock, 'template_package_broker_list_pending_maintenance').length;
    await act(async () => bridge.mock!.fire('template-maintenance-settled', null));
    await settle();
    expect(called(mock, 'template_package_broker_list_pending_maintenance').length).toBe(before + 1);
    expect(rows()).toEqual([]);
  });
});
