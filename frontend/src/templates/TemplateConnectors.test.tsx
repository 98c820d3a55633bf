import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { preferences } from '../storage/preferences';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { renderElement } from '../test/render-app';
import type { ExistingLocalCopy } from './localTemplates';
import { createLocalTemplateClient } from './localTemplates';
import { invokeDirect } from '../bridge/page-bridge';
import { TemplateConnectors } from './TemplateConnectors';
import { ROOT, startEachTestOnACleanPage, type Handler } from './testing';

startEachTestOnACleanPage();

const CONSENT = 'Continuing accepts the connector packages above; you still fill in your own connector configuration when you use the template.';
const STAGED = {
  sourceFileRef: 'sfr_staged_1', fileName: 'package.orvex-connector', byteSize: 23, preparationId: `connector-config_${'c'.repeat(32)}`,
};

function manifest(calendarName: string) {
  return {
    schema_version: 1, dependencies: [
      { id: 'dep_connector_cal', kind: 'connector', display_name: calendarName, package_digest: `sha256:${'a'.repeat(64)}` },
      { id: 'dep_skill_notes', kind: 'skill', display_name: 'Notes' },
      { id: 'dep_connector_mail', kind: 'connector', display_name: 'Mail' },
    ],
  };
}

function copy(calendarName = 'Calendar'): ExistingLocalCopy {
  return {
    state: 'complete', copyOrigin: 'imported', templateId: 'weekly', templateInstanceId: 'tinst_1', filePath: `${ROOT}/weekly/TEMPLATE.md`,
    templateMarkdown: '# Weekly\n', dependencyManifest: manifest(calendarName), metadata: null, treeDigest: null, modifiedAt: null,
    packageUnmodified: null, verifiedDependencyContentDigest: null, files: null, installedFiles: null, verifiedImportArtifactPaths: null,
    packageDependencyBaselineDigest: null, localDependencyContentDigest: null, localDependencyBaselineDigest: null,
    localDependencySubmittedDigest: null, localDependencySubmittedVersionId: null,
  };
}

// The broker's commands and a Gateway that answers a relayed connector
// command with its id at once and its result frame a moment later.
function native(mockHolder: { mock?: MockBridge }, extra: Record<string, Handler> = {}): Record<string, Handler> {
  let counter = 0;
  const relayed = (command: string, data: unknown) => () => {
    counter += 1;
    const commandId = `cmd_desktop_${command}_1700000000000_${counter}`;
    setTimeout(() => mockHolder.mock!.fire('gateway:frame', { pid: 1, frame: { type: 'result', commandId, payload: { ok: true, data } } }), 0);
    return commandId;
  };
  return {
    template_package_broker_check_connectors: () => null,
    template_package_broker_inspect_local_copy: () => copy('Team calendar'),
    template_package_broker_stage_connector_dependency: () => STAGED,
    connector_package_import_preview: relayed('connector_package_import_preview', { importPlanId: 'plan_import_1', packageDigest: 'sha256:abc' }),
    connector_package_import_commit: relayed('connector_package_import_commit', {}),
    connector_list: relayed('connector_list', { connectors: [] }),
    ...extra,
  };
}

async function settle() {
  for (let i = 0; i < 6; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

async function render(extra: Record<string, Handler> = {}) {
  const holder: { mock?: MockBridge } = {};
  const mock = installMockBridge(native(holder, extra));
  holder.mock = mock;
  const page = await renderElement(<TemplateConnectors client={createLocalTemplateClient(invokeDirect)} copy={copy()} />);
  await settle();
  return { page, mock };
}

async function click(page: HTMLElement, selector: string) {
  await act(async () => {
    page.querySelector<HTMLElement>(selector)!.click();
  });
  await settle();
}

const called = (mock: MockBridge, command: string) => mock.calls.filter((call) => call.command === command).map((call) => call.args);
const names = (page: HTMLElement) => Array.from(page.querySelectorAll('.template-connector-name')).map((name) => name.textContent);
const text = (page: HTMLElement, id: string) => page.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;

describe('the Connectors section of template details', () => {
  it('lists each connector dependency by its name and reloads on an update for this template only', async () => {
    const { page, mock } = await render();
    expect(names(page)).toEqual(['Calendar', 'Mail']);
    await click(page, '[data-testid="template-connectors-check"]');
    expect(called(mock, 'template_package_broker_check_connectors')).toEqual([{ templateId: 'weekly', templateInstanceId: 'tinst_1' }]);
    expect(text(page, 'template-connectors-checking')).toBe('Checking the connectors…');

    for (const payload of [{ templateId: 'weekly', templateInstanceId: 'tinst_2' }, { templateId: 'other', templateInstanceId: 'tinst_1' }, 7]) {
      await act(async () => mock.fire('template-connector-check-updated', payload));
      await settle();
    }
    expect(called(mock, 'template_package_broker_inspect_local_copy')).toEqual([]);
    expect(names(page)).toEqual(['Calendar', 'Mail']);

    await act(async () => mock.fire('template-connector-check-updated', { templateId: 'weekly', templateInstanceId: 'tinst_1' }));
    await settle();
    expect(called(mock, 'template_package_broker_inspect_local_copy')).toHaveLength(1);
    expect(names(page)).toEqual(['Team calendar', 'Mail']);
    expect(page.querySelector('[data-testid="template-connectors-checking"]')).toBeNull();
    expect(text(page, 'template-connectors-notice')).toBe('The connector check was updated.');
  });

  it('asks before setting up: cancel calls nothing', async () => {
    const { page, mock } = await render();
    await click(page, '[data-connector="dep_connector_cal"] [data-testid="template-connector-setup"]');
    expect(Array.from(page.querySelectorAll('[data-testid="template-connector-confirm"] p')).map((line) => line.textContent))
      .toEqual(['Set up the connector Calendar?', CONSENT]);
    await click(page, '[data-testid="template-connector-cancel"]');
    expect(page.querySelector('[data-testid="template-connector-confirm"]')).toBeNull();
    expect(called(mock, 'template_package_broker_stage_connector_dependency')).toEqual([]);
    expect(called(mock, 'connector_package_import_preview')).toEqual([]);
  });

  it('stages once on confirm and previews the import of the staged reference, then imports on agreement', async () => {
    const { page, mock } = await render();
    await click(page, '[data-connector="dep_connector_cal"] [data-testid="template-connector-setup"]');
    await click(page, '[data-testid="template-connector-continue"]');
    expect(called(mock, 'template_package_broker_stage_connector_dependency')).toEqual([{ templateId: 'weekly', dependencyId: 'dep_connector_cal' }]);
    const previews = called(mock, 'connector_package_import_preview');
    expect(previews).toHaveLength(1);
    expect(previews[0].sourceFileRef).toBe('sfr_staged_1');
    expect(text(page, 'template-connector-import')).toContain('Import package.orvex-connector?');
    await click(page, '[data-testid="template-connector-import-confirm"]');
    const commits = called(mock, 'connector_package_import_commit');
    expect(commits).toEqual([{ clientOperationId: previews[0].clientOperationId, importPlanId: 'plan_import_1',
      expectedPackageDigest: 'sha256:abc', consent: { accepted: true } }]);
    expect(text(page, 'template-connectors-notice')).toBe('Imported the connector Calendar');
  });

  it('shows a refused staging by its code and previews nothing', async () => {
    const { page, mock } = await render({
      template_package_broker_stage_connector_dependency: () => Promise.reject('template.package.install_conflict'),
    });
    await click(page, '[data-connector="dep_connector_mail"] [data-testid="template-connector-setup"]');
    await click(page, '[data-testid="template-connector-continue"]');
    expect(text(page, 'template-connectors-notice')).toBe('template.package.install_conflict');
    expect(called(mock, 'connector_package_import_preview')).toEqual([]);
    expect(page.querySelector('[data-testid="template-connector-import"]')).toBeNull();
  });

  it('asks in Chinese with the consent sentence', async () => {
    preferences().update({ language: 'zh' });
    const { page } = await render();
    await click(page, '[data-connector="dep_connector_cal"] [data-testid="template-connector-setup"]');
    expect(Array.from(page.querySelectorAll('[data-testid="template-connector-confirm"] p')).map((line) => line.textContent))
      .toEqual(['设置连接器 Calendar？', '继续表示接受上述连接器包；使用模板时仍需填写自己的连接器配置。']);
    expect(text(page, 'template-connectors-check')).toBe('重新检查');
  });

  it('is left out for a template without connectors', async () => {
    installMockBridge({});
    const bare = { ...copy(), dependencyManifest: { schema_version: 1, dependencies: [{ id: 'dep_skill_notes', kind: 'skill' }] } };
    const page = await renderElement(<TemplateConnectors client={createLocalTemplateClient(invokeDirect)} copy={bare} />);
    expect(page.querySelector('[data-testid="template-connectors"]')).toBeNull();
  });
});
