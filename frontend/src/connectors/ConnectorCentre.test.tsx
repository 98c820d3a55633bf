import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { preferences } from '../storage/preferences';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { typeInto } from '../test/render-app';
import { ConnectorCentre } from './ConnectorCentre';
import { signInForTest } from '../test/signed-in';

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let ROOTS: Root[] = [];

beforeEach(() => {
  preferences().update({ language: 'en' });
  localStorage.clear();
});

afterEach(() => {
  for (const root of ROOTS) act(() => root.unmount());
  ROOTS = [];
  document.body.innerHTML = '';
});

const CALENDAR = {
  instanceRef: { kind: 'binding', bindingId: 'bind_calendar' },
  name: 'Calendar',
  adapterKind: 'mcp',
  adapterSchemaVersion: 1,
  enabled: true,
  status: 'connected',
  revision: 'rev_1',
};

const NEVER_CALLED = ['connector_status', 'connector_detect', 'connector_approval_respond', 'connector_package_verify'];

// A Gateway behind the mock bridge: each relayed connector command answers
// its id (or null) at once and its result frame a moment later, as the
// native side forwards it.
// A refusal whose text begins "error frame:" comes as the Gateway's error
// frame, which the native side forwards as "gateway:failed".
function gateway(results: Record<string, unknown>, refusals: Record<string, string> = {}) {
  let counter = 0;
  const holder: { mock?: MockBridge } = {};
  const relayed = (command: string, answersId: boolean) => () => {
    counter += 1;
    const commandId = `cmd_desktop_${command}_1700000000000_${counter}`;
    const refusal = refusals[command];
    const errorFrame = refusal?.startsWith('error frame:');
    const payload = refusal ? { ok: false, error: { code: 'x', message: refusal } } : { ok: true, data: results[command] ?? {} };
    setTimeout(() => {
      if (errorFrame) {
        holder.mock!.fire('gateway:failed', {
          pid: 1, status: 'failed', frame: { type: 'error', commandId, error: { code: 'x', message: refusal.slice(12).trim() } },
        });
      } else {
        holder.mock!.fire('gateway:frame', { pid: 1, frame: { type: 'result', commandId, payload } });
      }
    }, 0);
    return answersId ? commandId : null;
  };
  const nulls = ['connector_list', 'connector_catalog_list', 'connector_reconnect', 'connector_auth_start', 'connector_auth_cancel'];
  const ids = ['connector_set_enabled', 'connector_remove', 'connector_auth_revoke', 'connector_package_build_preview',
    'connector_package_build_commit', 'connector_package_import_preview', 'connector_package_import_commit',
    'connector_config_upsert', 'connector_config_import', 'connector_package_publication_attach'];
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {};
  for (const name of nulls) handlers[name] = relayed(name, false);
  for (const name of ids) handlers[name] = relayed(name, true);
  return { handlers, attach: (mock: MockBridge) => (holder.mock = mock) };
}

async function settle() {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

async function render(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}, refusals = {},
  connectors: unknown[] = [CALENDAR]) {
  const backend = gateway({
    connector_list: { connectors },
    connector_catalog_list: { catalog: [{ catalogId: 'cat_mail', name: 'Mail' }] },
    connector_package_import_preview: { importPlanId: 'plan_import_1', packageDigest: 'sha256:abc' },
    connector_package_build_preview: { buildPlanId: 'plan_build_1', expectedSourceRevision: 'rev_1' },
    connector_package_build_commit: { buildPlanId: 'plan_build_1', packageDigest: 'sha256:built' },
    connector_config_upsert: { adapterKind: 'mcp', revision: 'cfg_1' },
    connector_config_import: { adapterKind: 'mcp', revision: 'cfg_1' },
  }, refusals);
  await signInForTest();
  const mock = installMockBridge({ ...backend.handlers, ...extra });
  backend.attach(mock);
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  ROOTS.push(root);
  await act(async () => root.render(<ConnectorCentre />));
  await settle();
  return { page: container, mock };
}

const byText = (page: HTMLElement, selector: string, text: string) =>
  Array.from(page.querySelectorAll(selector)).find((element) => element.textContent?.includes(text)) as HTMLElement;

async function click(element: Element) {
  await act(async () => {
    (element as HTMLElement).click();
  });
  await settle();
}

const called = (mock: MockBridge, command: string) => mock.calls.filter((call) => call.command === command);

// The Space tab, which loads with the signed-in account.
async function openSpace(page: HTMLElement) {
  await click(page.querySelector('[data-testid="connectors-tab-space"]')!);
}

const actionsOf = (page: HTMLElement) =>
  Array.from(page.querySelectorAll('[data-testid="connectors-list"] li > button'), (button) => button.textContent);

describe('ConnectorCentre', () => {
  it('lists the connectors and the catalogue, and a toggle sends connector_set_enabled', async () => {
    const { page, mock } = await render();
    expect(page.querySelector('[data-testid="connectors-list"]')!.textContent).toContain('Calendar');
    expect(page.querySelector('[data-testid="connectors-catalog"]')!.textContent).toContain('Mail');
    await click(page.querySelector('[data-testid="connectors-list"] input[type="checkbox"]')!);
    expect(called(mock, 'connector_set_enabled')[0].args).toEqual({
      instanceRef: CALENDAR.instanceRef, adapterKind: 'mcp', adapterSchemaVersion: 1, enabled: false, expectedRevision: 'rev_1',
    });
    expect(called(mock, 'connector_list').length).toBe(2);
    await click(byText(page, 'button', 'Revoke authorization'));
    expect(called(mock, 'connector_auth_revoke')).toHaveLength(1);
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('Revoked the authorization of Calendar.');
    expect(mock.calls.some((call) => NEVER_CALLED.includes(call.command))).toBe(false);
  });

  it('imports a picked package after its preview, and a cancelled pick sends nothing', async () => {
    let picked: unknown = { sourceFileRef: 'sfr_1', fileName: 'Tool.orvex-connector', byteSize: 3 };
    const { page, mock } = await render({ pick_connector_package_file: () => picked });
    await click(page.querySelector('[data-testid="connectors-import"]')!);
    expect(called(mock, 'connector_package_import_preview')[0].args).toMatchObject({ sourceFileRef: 'sfr_1' });
    expect(page.querySelector('[data-testid="connectors-plan"]')!.textContent).toContain('Import Tool.orvex-connector?');
    await click(byText(page, 'button', 'Agree and import'));
    const commit = called(mock, 'connector_package_import_commit')[0].args;
    expect(commit).toMatchObject({ importPlanId: 'plan_import_1', expectedPackageDigest: 'sha256:abc', consent: { accepted: true } });
    expect(commit.clientOperationId).toBe(called(mock, 'connector_package_import_preview')[0].args.clientOperationId);
    expect(page.querySelector('[data-testid="connectors-plan"]')).toBeNull();

    picked = null;
    await click(page.querySelector('[data-testid="connectors-import"]')!);
    expect(called(mock, 'connector_package_import_preview').length).toBe(1);
  });

  it('exports through the save picker, the build preview and the commit with the export reference', async () => {
    let chosen: unknown = { exportFileRef: 'sfr_x', fileName: 'Calendar.orvex-connector' };
    const { page, mock } = await render({ pick_connector_package_export_file: () => chosen });
    await click(byText(page, 'button', 'Export'));
    expect(called(mock, 'pick_connector_package_export_file')[0].args).toEqual({ suggestedFileName: 'Calendar.orvex-connector' });
    expect(called(mock, 'connector_package_build_commit')[0].args).toMatchObject({
      buildPlanId: 'plan_build_1', expectedSourceRevision: 'rev_1', exportFileRef: 'sfr_x',
    });
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('Exported as Calendar.orvex-connector');
    chosen = null;
    await click(byText(page, 'button', 'Export'));
    expect(called(mock, 'connector_package_build_preview').length).toBe(1);
  });

  it('shows what the Gateway answers when it refuses a command', async () => {
    const { page } = await render({}, { connector_remove: 'connector is busy' });
    await click(byText(page, 'button', 'Remove'));
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('connector is busy');
  });

  it('lists shared spaces and publishes a connector built into a publish file', async () => {
    const { page, mock } = await render({
      nemora_talvo_connector_json: (args) => (String(args.path).startsWith('/api/talvo/shared-spaces')
        ? { items: [{ id: 'space-1', name: 'Team space' }] } : { items: [] }),
      prepare_connector_package_publish_file: () => ({ exportFileRef: 'sfr_pub', fileName: 'Calendar.orvex-connector' }),
      nemora_talvo_connector_publish_from_export_ref: () => ({ resource_id: 'r' }),
    });
    await openSpace(page);
    expect(called(mock, 'nemora_talvo_connector_json')[0].args).toEqual({
      nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', path: '/api/talvo/shared-spaces?resource_type=connector', method: 'GET',
    });
    await click(byText(page, 'button', 'Publish Calendar'));
    expect(called(mock, 'connector_package_build_commit')[0].args).toMatchObject({ exportFileRef: 'sfr_pub' });
    expect(called(mock, 'nemora_talvo_connector_publish_from_export_ref')[0].args).toEqual({
      nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', exportFileRef: 'sfr_pub', spaceId: 'space-1', title: 'Calendar',
    });
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('Published Calendar to Team space');
    expect(called(mock, 'connector_package_publication_attach')[0].args).toMatchObject({
      instanceRef: CALENDAR.instanceRef, expectedSourceRevision: 'rev_1', packageDigest: 'sha256:built',
      resourceId: 'r', releaseRef: 'r', publicationStatus: 'published',
    });
    expect(localStorage.getItem('orvex_connector_center_tab_v1')).toBe('space');
    await click(page.querySelector('[data-testid="connectors-tab-local"]')!);
    expect(page.querySelector('[data-testid="connector-publication"]')!.textContent).toBe('Published as Calendar');
  });

  it('writes and imports a configuration, and refuses text that is not a JSON object', async () => {
    const { page, mock } = await render();
    await click(byText(page, 'button', 'Configure'));
    const area = page.querySelector<HTMLTextAreaElement>('[data-testid="connector-config"] textarea')!;
    for (const text of ['[1, 2]', 'not json', '"text"']) {
      await typeInto(area, text);
      await click(byText(page, 'button', 'Save configuration'));
      expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('The configuration must be a JSON object');
    }
    expect(called(mock, 'connector_config_upsert')).toHaveLength(0);
    await typeInto(area, '{"set": {"region": "eu"}}');
    await click(byText(page, 'button', 'Save configuration'));
    expect(called(mock, 'connector_config_upsert')[0].args).toEqual({
      adapterKind: 'mcp', adapterSchemaVersion: 1, mutation: { set: { region: 'eu' } },
    });
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('Saved the configuration of Calendar');
    expect(page.querySelector('[data-testid="connector-config"]')).toBeNull();

    await click(byText(page, 'button', 'Configure'));
    await click(page.querySelector('[data-testid="connector-config"] input[type="checkbox"]')!);
    const area2 = page.querySelector<HTMLTextAreaElement>('[data-testid="connector-config"] textarea')!;
    await typeInto(area2, '{"servers": []}');
    await click(byText(page, 'button', 'Import configuration'));
    expect(called(mock, 'connector_config_import')[0].args).toEqual({
      adapterKind: 'mcp', adapterSchemaVersion: 1, payload: { servers: [] }, dryRun: true,
    });
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('The configuration of Calendar passed the check');
    expect(page.querySelector('[data-testid="connector-config"]')).not.toBeNull();
  });

  it.each([
    ['connected', true, ['Revoke authorization', 'Export', 'Remove', 'Configure']],
    ['disconnected', true, ['Reconnect', 'Authorize', 'Export', 'Remove', 'Configure']],
    ['needs_auth', true, ['Authorize', 'Export', 'Remove', 'Configure']],
    ['authorizing', true, ['Cancel authorization']],
    ['connected', false, ['Export', 'Remove', 'Configure']],
  ] as const)('offers a %s connector (enabled %s) only %j', async (status, enabled, actions) => {
    const { page } = await render({}, {}, [{ ...CALENDAR, status, enabled }]);
    expect(actionsOf(page)).toEqual(actions);
  });

  it('says what Authorize and Reconnect did on a disconnected connector', async () => {
    const { page, mock } = await render({}, {}, [{ ...CALENDAR, status: 'disconnected' }]);
    await click(byText(page, 'button', 'Authorize'));
    expect(called(mock, 'connector_auth_start')[0].args).toMatchObject({ activateAfterAuthorization: true });
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent)
      .toBe('Authorization of Calendar started; finish it in the browser window that opens.');
    await click(byText(page, 'button', 'Reconnect'));
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('Asked Calendar to reconnect.');
  });

  it('takes an error frame forwarded as gateway:failed as the command\'s refusal', async () => {
    const { page } = await render({}, { connector_config_upsert: 'error frame: adapter is read-only' });
    await click(byText(page, 'button', 'Configure'));
    await click(byText(page, 'button', 'Save configuration'));
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('adapter is read-only');
    expect(page.querySelector('[data-testid="connector-config"]')).not.toBeNull();
  });

  it.each([
    ['en', 'connected', 'Connected'],
    ['zh', 'disconnected', '未连接'],
    ['en', 'needs_auth', 'Needs authorization'],
    ['zh', 'rebuilding', 'rebuilding'],
  ] as const)('shows the status in %s: %s as "%s"', async (language, status, word) => {
    preferences().update({ language });
    const { page } = await render({}, {}, [{ ...CALENDAR, status }]);
    expect(page.querySelector('.connector-status')!.textContent).toBe(word);
  });

  it('shows the shared connectors with their collaboration, withdraws a request and publishes a new version', async () => {
    const service = (args: Record<string, unknown>) => {
      const path = String(args.path);
      if (path.startsWith('/api/talvo/shared-spaces?')) return { items: [] };
      if (path === '/api/talvo/shared-resources?resource_type=connector') return { items: [{ id: 'res-1', title: 'Issue tracker' }] };
      if (path.startsWith('/api/talvo/shared-resources/collaboration:batch-get?')) {
        return { items: [{ resource_id: 'res-1', role: 'owner', live_version_id: 'ver-3', revision: 7,
          pending_request: { id: 'req/1', status: 'pending' } }] };
      }
      if (path.endsWith('/withdrawals')) return { status: 'withdrawn' };
      throw `unexpected path ${path}`;
    };
    const { page, mock } = await render({
      nemora_talvo_connector_json: service,
      prepare_connector_package_publish_file: () => ({ exportFileRef: 'sfr_ver', fileName: 'Calendar.orvex-connector' }),
      nemora_talvo_connector_update_from_export_ref: () => ({ version_no: 8, status: 'pending' }),
    });
    await openSpace(page);
    const json = called(mock, 'nemora_talvo_connector_json').map((call) => call.args);
    expect(json[2]).toEqual({
      nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', method: 'POST',
      path: '/api/talvo/shared-resources/collaboration:batch-get?resource_type=connector', body: { resource_ids: ['res-1'] },
    });
    const shared = page.querySelector('[data-testid="connectors-shared"]')!;
    expect(shared.querySelector('[data-testid="connector-collaboration"]')!.textContent)
      .toBe('You own it · published · revision 7 · a request awaits review');
    expect(shared.textContent).not.toContain('ver-3');

    await click(byText(shared as HTMLElement, 'button', 'Withdraw request'));
    expect(called(mock, 'nemora_talvo_connector_json').at(-1)!.args).toMatchObject({
      method: 'POST', path: '/api/talvo/shared-resource-requests/req%2F1/withdrawals', body: {},
    });
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('Withdrew the request for Issue tracker');
    expect(byText(shared as HTMLElement, 'button', 'Withdraw request')).toBeUndefined();

    await click(byText(shared as HTMLElement, 'button', 'New version from Calendar'));
    expect(called(mock, 'connector_package_build_commit')[0].args).toMatchObject({ exportFileRef: 'sfr_ver' });
    expect(called(mock, 'nemora_talvo_connector_update_from_export_ref')[0].args).toEqual({
      nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', exportFileRef: 'sfr_ver', resourceId: 'res-1',
      baseLiveVersionId: 'ver-3', expectedResourceRevision: 7, title: 'Issue tracker',
    });
    expect(called(mock, 'connector_package_publication_attach')[0].args).toMatchObject({
      resourceId: 'res-1', releaseRef: 'res-1@8', installedVersionNo: 8, publicationStatus: 'pending', packageDigest: 'sha256:built',
    });
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent)
      .toBe('Published a new version of Issue tracker from Calendar');
    expect(mock.calls.some((call) => NEVER_CALLED.includes(call.command))).toBe(false);
  });
});

describe('installing a connector the company publishes', () => {
  const DIGEST = `sha256:${'ab'.repeat(32)}`;
  const TRACKER = { id: 'res-2', title: 'Issue tracker', package_digest: DIGEST, file_name: 'Tracker.orvex-connector', version_no: 4 };
  const DOWNLOADED = { sourceFileRef: 'sfr_ent_1', fileName: 'Tracker.orvex-connector', byteSize: 3000 };
  const service = (args: Record<string, unknown>) => {
    const path = String(args.path);
    if (path.startsWith('/api/talvo/shared-spaces?')) return { items: [] };
    if (path === '/api/talvo/shared-resources?resource_type=connector') return { items: [{ id: 'res-1', title: 'Wiki' }, TRACKER] };
    if (path.startsWith('/api/talvo/shared-resources/collaboration:batch-get?')) return { items: [{ resource_id: 'res-2', live_version_id: 'ver-4' }] };
    throw `unexpected path ${path}`;
  };
  const installButtons = (page: HTMLElement) => page.querySelectorAll('[data-testid="connectors-shared"] [data-testid="connector-install"]');
  const notice = (page: HTMLElement) => page.querySelector('[data-testid="connectors-notice"]')?.textContent ?? null;

  it('downloads the live package, previews its import by reference and imports it on agreement into the Local tab', async () => {
    const connectors: unknown[] = [CALENDAR];
    const { page, mock } = await render({
      nemora_talvo_connector_json: service,
      nemora_talvo_enterprise_connector_package: () => DOWNLOADED,
    }, {}, connectors);
    await openSpace(page);
    expect(installButtons(page)).toHaveLength(1);
    expect(installButtons(page)[0].closest('li')!.getAttribute('data-resource')).toBe('res-2');

    await click(installButtons(page)[0]);
    expect(called(mock, 'nemora_talvo_enterprise_connector_package').map((call) => call.args)).toEqual([{
      nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', path: '/api/talvo/connectors/res-2/download', expectedDigest: DIGEST,
      fileName: 'Tracker.orvex-connector', resourceId: 'res-2', releaseRef: 'ver-4', installedVersionNo: 4,
    }]);
    expect(called(mock, 'connector_package_import_preview').map((call) => call.args.sourceFileRef)).toEqual(['sfr_ent_1']);
    expect(page.querySelector('[data-testid="connectors-plan"] span')!.textContent).toBe('Import Tracker.orvex-connector?');

    await click(page.querySelector('[data-testid="connectors-plan-cancel"]')!);
    expect(called(mock, 'connector_package_import_commit')).toEqual([]);

    await click(installButtons(page)[0]);
    // From the commit on, the Gateway lists the imported connector.
    connectors.push({ ...CALENDAR, instanceRef: { kind: 'binding', bindingId: 'bind_tracker' }, name: 'Issue tracker' });
    await click(page.querySelector('[data-testid="connectors-plan-confirm"]')!);
    expect(called(mock, 'connector_package_import_commit').map((call) => call.args)).toEqual([expect.objectContaining({
      importPlanId: 'plan_import_1', expectedPackageDigest: 'sha256:abc', consent: { accepted: true },
    })]);
    expect(notice(page)).toBe('Installed the connector Issue tracker');
    await click(page.querySelector('[data-testid="connectors-tab-local"]')!);
    expect(Array.from(page.querySelectorAll('[data-testid="connectors-list"] .connector-name'), (name) => name.textContent))
      .toEqual(['Calendar', 'Issue tracker']);
  });

  it.each([
    ['Talvo enterprise connector package source verification failed', 'The service did not answer with an enterprise connector package.'],
    ['Talvo enterprise connector package digest verification failed', 'The downloaded connector package does not match its published digest.'],
    ['Talvo enterprise connector package response exceeds the size limit', 'The connector package is empty or larger than 64 MiB.'],
    ['Talvo enterprise connector package response is empty', 'The connector package is empty or larger than 64 MiB.'],
    ['package.enterprise_lineage_invalid', 'The release details of the shared connector are invalid.'],
    ['package.invalid_file_type', 'The file name is not a connector package (.orvex-connector).'],
    ['package.source_ref_dispatch_failed', 'The local Gateway is not running, so the package could not be handed to it.'],
  ])('tells %s in words and previews nothing', async (failure, words) => {
    const { page, mock } = await render({
      nemora_talvo_connector_json: service,
      nemora_talvo_enterprise_connector_package: () => Promise.reject(failure),
    });
    await openSpace(page);
    await click(installButtons(page)[0]);
    expect(notice(page)).toBe(`${words} (${failure})`);
    expect(called(mock, 'connector_package_import_preview')).toEqual([]);
    expect(page.querySelector('[data-testid="connectors-plan"]')).toBeNull();
  });
});
