import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { preferences } from '../storage/preferences';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { ConnectorCentre } from './ConnectorCentre';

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
function gateway(results: Record<string, unknown>, refusals: Record<string, string> = {}) {
  let counter = 0;
  const holder: { mock?: MockBridge } = {};
  const relayed = (command: string, answersId: boolean) => () => {
    counter += 1;
    const commandId = `cmd_desktop_${command}_1700000000000_${counter}`;
    const refusal = refusals[command];
    const payload = refusal ? { ok: false, error: { code: 'x', message: refusal } } : { ok: true, data: results[command] ?? {} };
    setTimeout(() => holder.mock!.fire('gateway:frame', { pid: 1, frame: { type: 'result', commandId, payload } }), 0);
    return answersId ? commandId : null;
  };
  const nulls = ['connector_list', 'connector_catalog_list', 'connector_reconnect', 'connector_auth_start', 'connector_auth_cancel'];
  const ids = ['connector_set_enabled', 'connector_remove', 'connector_auth_revoke', 'connector_package_build_preview',
    'connector_package_build_commit', 'connector_package_import_preview', 'connector_package_import_commit'];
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

async function render(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}, refusals = {}) {
  const backend = gateway({
    connector_list: { connectors: [CALENDAR] },
    connector_catalog_list: { catalog: [{ catalogId: 'cat_mail', name: 'Mail' }] },
    connector_package_import_preview: { importPlanId: 'plan_import_1', packageDigest: 'sha256:abc' },
    connector_package_build_preview: { buildPlanId: 'plan_build_1', expectedSourceRevision: 'rev_1' },
  }, refusals);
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
    await click(byText(page, 'button', 'Reconnect'));
    await click(byText(page, 'button', 'Revoke authorization'));
    expect(called(mock, 'connector_reconnect').length + called(mock, 'connector_auth_revoke').length).toBe(2);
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
      nemora_talvo_connector_json: () => ({ items: [{ id: 'space-1', name: 'Team space' }] }),
      prepare_connector_package_publish_file: () => ({ exportFileRef: 'sfr_pub', fileName: 'Calendar.orvex-connector' }),
      nemora_talvo_connector_publish_from_export_ref: () => ({ resource_id: 'r' }),
    });
    await click(page.querySelector('[data-testid="connectors-tab-space"]')!);
    const inputs = page.querySelectorAll<HTMLInputElement>('.connector-service input');
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    for (const [input, value] of [[inputs[0], 'http://127.0.0.1:9'], [inputs[1], 'tok']] as const) {
      await act(async () => {
        setter.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    }
    await act(async () => {
      page.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    await settle();
    expect(called(mock, 'nemora_talvo_connector_json')[0].args).toEqual({
      nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', path: '/api/talvo/shared-spaces?resource_type=connector', method: 'GET',
    });
    await click(byText(page, 'button', 'Publish Calendar'));
    expect(called(mock, 'connector_package_build_commit')[0].args).toMatchObject({ exportFileRef: 'sfr_pub' });
    expect(called(mock, 'nemora_talvo_connector_publish_from_export_ref')[0].args).toEqual({
      nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', exportFileRef: 'sfr_pub', spaceId: 'space-1', title: 'Calendar',
    });
    expect(page.querySelector('[data-testid="connectors-notice"]')!.textContent).toBe('Published Calendar to Team space');
    expect(localStorage.getItem('orvex_connector_center_tab_v1')).toBe('space');
  });
});
