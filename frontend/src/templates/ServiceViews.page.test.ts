// @vitest-environment node
// The template space and the connector centre in a real browser against a
// scripted native side: the marketplace with its icon and a template's
// details, a publication in chunks with its progress and one cancelled from
// the page; the connector centre's translated status words, a configuration
// write, the shared connectors with their collaboration, a withdrawal and a
// new version attached to its connector.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { callsOf, openPageBrowser, openScriptedPage, SCREENSHOTS, type PageBrowser, type ScriptedBridge } from '../test/page-browser';

let pages: PageBrowser;
const poll = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 10_000 });

function installServiceBridge() {
  const { fire, serve } = (window as unknown as { __scriptedBridge: ScriptedBridge }).__scriptedBridge;
  // A 4x4 teal PNG.
  const ICON = Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEklEQVR42mNgYOj4z4ADMFFVEgCRsgH/8a5ZrwAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));
  let heldChunk: ((error: unknown) => void) | null = null;
  let counter = 0;
  const connectors = [
    { instanceRef: { kind: 'binding', bindingId: 'bind_calendar' }, name: 'Calendar', adapterKind: 'mcp', adapterSchemaVersion: 1, enabled: true, status: 'connected', revision: 'rev_1' },
    { instanceRef: { kind: 'readonlySource', readonlySourceId: 'src_wiki' }, name: 'Team wiki', adapterKind: 'http', adapterSchemaVersion: 2, enabled: false, status: 'needs_auth', revision: 'rev_1' },
  ];
  const results: Record<string, unknown> = {
    connector_list: { connectors },
    connector_catalog_list: { catalog: [{ catalogId: 'cat_mail', name: 'Mail' }] },
    connector_config_upsert: { revision: 'cfg_1' },
    connector_package_build_preview: { buildPlanId: 'plan_1', expectedSourceRevision: 'rev_1' },
    connector_package_build_commit: { packageDigest: 'sha256:built' },
    connector_package_publication_attach: {},
  };
  const relayed = (command: string) => () => {
    counter += 1;
    const commandId = `cmd_desktop_${command}_1700000000000_${counter}`;
    setTimeout(() => fire('gateway:frame', { pid: 4242, frame: { type: 'result', commandId, payload: { ok: true, data: results[command] ?? {} } } }), 20);
    return commandId;
  };
  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_gateway_diagnostics: () => ({ status: 'ready' }),
    nemora_talvo_template_marketplace: () => ({
      templates: [
        { id: 'tpl-1', name: 'Weekly report', summary: 'Collects the week\'s changes into a report', icon: '/api/talvo/template-icons' },
        { id: 'tpl-2', name: 'Release notes', summary: 'Drafts release notes from merged work', icon: '/api/talvo/template-icons' },
      ],
    }),
    nemora_talvo_template_bytes: () => ICON,
    nemora_talvo_template_json: (args) => {
      const route = `${args.method} ${args.path}`;
      if (route.startsWith('GET /api/talvo/shared-spaces')) return { items: [{ id: 'space-1', name: 'Team space' }, { id: 'space-2', name: 'Design' }] };
      if (route === 'GET /api/talvo/templates/tpl-1') return { id: 'tpl-1', name: 'Weekly report', markdown: '# Weekly report\n\nGather the week\'s changes.' };
      if (route === 'POST /api/talvo/template-asset-upload-sessions') return { id: 'tus-1' };
      if (route.endsWith('/complete')) return {};
      if (route === 'POST /api/talvo/templates') return { id: 'tpl-new' };
      return Promise.reject(`unexpected ${route}`);
    },
    // The third chunk of a publication is held until it is cancelled.
    nemora_talvo_template_chunk: (args) => (String(args.path).endsWith('/chunks/2')
      ? new Promise((_, reject) => (heldChunk = reject))
      : new Promise((resolve) => setTimeout(() => resolve({ received: true }), 30))),
    nemora_talvo_template_upload_begin: () => null,
    nemora_talvo_template_upload_end: () => null,
    nemora_talvo_template_upload_cancel: () => {
      heldChunk?.('template_publish_cancelled');
      return null;
    },
    nemora_talvo_connector_json: (args) => {
      const path = String(args.path);
      if (path.startsWith('/api/talvo/shared-spaces')) return { items: [{ id: 'space-1', name: 'Team space' }] };
      if (path.startsWith('/api/talvo/shared-resources?')) return { items: [{ id: 'res-1', title: 'Issue tracker' }] };
      if (path.startsWith('/api/talvo/shared-resources/collaboration:batch-get')) {
        return { items: [{ resource_id: 'res-1', role: 'owner', live_version_id: 'ver-3', revision: 7, pending_request: { id: 'req-1', status: 'pending' } }] };
      }
      if (path.endsWith('/withdrawals')) return { status: 'withdrawn' };
      return Promise.reject(`unexpected ${path}`);
    },
    prepare_connector_package_publish_file: () => ({ exportFileRef: 'sfr_pub', fileName: 'Calendar.orvex-connector' }),
    nemora_talvo_connector_update_from_export_ref: () => ({ version_no: 8 }),
  };
  for (const name of ['connector_list', 'connector_catalog_list', 'connector_config_upsert', 'connector_package_build_preview',
    'connector_package_build_commit', 'connector_package_publication_attach']) commands[name] = relayed(name);
  serve(commands);
}

beforeAll(async () => {
  pages = await openPageBrowser();
}, 60_000);

afterAll(async () => {
  await pages?.close();
});

describe('the service views in a browser', () => {
  it('lists the marketplace with icons, opens details, publishes in chunks and cancels a publication', async () => {
    const { page, errors } = await openScriptedPage(pages, installServiceBridge, { width: 1280, height: 800 }, { signedIn: true });
    await page.getByTestId('open-templates').click();
    const cards = page.locator('[data-testid="templates-marketplace"] .template-card');
    await poll(() => cards.locator('.template-name').allTextContents()).toEqual(['Weekly report', 'Release notes']);
    await poll(() => cards.locator('img').evaluateAll((images) => images.map((image) => (image as HTMLImageElement).naturalWidth))).toEqual([4, 4]);
    await cards.first().click();
    await poll(() => page.getByTestId('template-details').textContent()).toContain('Gather the week');
    await page.screenshot({ path: `${SCREENSHOTS}/templates-marketplace.png` });

    await page.getByTestId('templates-tab-space').click();
    await page.getByLabel('Design').check();
    await page.getByLabel('Template name').fill('Weekly report');
    const file = { name: 'weekly.orvex-template', mimeType: 'application/zip', buffer: Buffer.alloc(2 * 1024 * 1024 + 5, 7) };
    await page.getByTestId('templates-file').setInputFiles(file);
    await page.getByRole('button', { name: 'Publish', exact: true }).click();
    await poll(() => page.getByTestId('templates-progress').textContent()).toContain('Uploaded 2 of 3 chunks');
    await page.screenshot({ path: `${SCREENSHOTS}/templates-publish-progress.png` });
    await page.getByTestId('templates-cancel').click();
    await poll(() => page.getByTestId('templates-notice').textContent()).toBe('Publishing cancelled');
    const begun = await callsOf(page, 'nemora_talvo_template_upload_begin');
    expect(await callsOf(page, 'nemora_talvo_template_upload_cancel')).toEqual(begun);
    expect(await callsOf(page, 'nemora_talvo_template_upload_end')).toEqual(begun);
    // The chunks' byte lists stay in the page; only their paths and sizes come back.
    const chunks = await page.evaluate(() => (window as unknown as { __calls: Array<{ command: string; args: Record<string, unknown> }> }).__calls
      .filter((call) => call.command === 'nemora_talvo_template_chunk')
      .map((call) => [call.args.path, (call.args.bytes as number[]).length, call.args.operationId]));
    expect(chunks).toEqual([0, 1, 2].map((n) => [`/api/talvo/template-asset-upload-sessions/tus-1/chunks/${n}`, n < 2 ? 1024 * 1024 : 5,
      begun[0].operationId]));
    expect((await callsOf(page, 'nemora_talvo_template_json')).some((call) => call.path === '/api/talvo/templates')).toBe(false);
    await page.screenshot({ path: `${SCREENSHOTS}/templates-publish-cancelled.png` });
    expect(await callsOf(page, 'nemora_talvo_template_asset_upload')).toEqual([]);
    expect(errors).toEqual([]);
  }, 60_000);

  it('shows the connector centre\'s status words, writes a configuration and publishes a new version of a shared connector', async () => {
    const { page, errors } = await openScriptedPage(pages, installServiceBridge, { width: 1280, height: 800 }, { signedIn: true });
    await page.getByTestId('open-connectors').click();
    const list = page.getByTestId('connectors-list');
    await poll(() => list.locator('.connector-status').allTextContents()).toEqual(['Connected', 'Needs authorization']);
    await list.locator('li', { hasText: 'Calendar' }).getByRole('button', { name: 'Configure' }).click();
    await page.getByTestId('connector-config').locator('textarea').fill('{"set": {"region": "eu"}}');
    await page.screenshot({ path: `${SCREENSHOTS}/connectors-config.png` });
    await page.getByRole('button', { name: 'Save configuration' }).click();
    await poll(() => page.getByTestId('connectors-notice').textContent()).toBe('Saved the configuration of Calendar');
    expect(await callsOf(page, 'connector_config_upsert')).toEqual([{ adapterKind: 'mcp', adapterSchemaVersion: 1, mutation: { set: { region: 'eu' } } }]);

    await page.getByTestId('connectors-tab-space').click();
    const shared = page.getByTestId('connectors-shared');
    await poll(() => shared.getByTestId('connector-collaboration').textContent()).toBe('You own it · published · revision 7 · a request awaits review');
    await page.screenshot({ path: `${SCREENSHOTS}/connectors-space.png` });
    await shared.getByRole('button', { name: 'Withdraw request' }).click();
    await poll(() => page.getByTestId('connectors-notice').textContent()).toBe('Withdrew the request for Issue tracker');
    await shared.getByRole('button', { name: 'New version from Calendar' }).click();
    await poll(() => page.getByTestId('connectors-notice').textContent()).toBe('Published a new version of Issue tracker from Calendar');
    expect((await callsOf(page, 'connector_package_publication_attach'))[0]).toMatchObject({ resourceId: 'res-1', installedVersionNo: 8, publicationStatus: 'published' });
    await page.getByTestId('connectors-tab-local').click();
    await poll(() => page.getByTestId('connector-publication').textContent()).toBe('Published as Issue tracker');
    await page.screenshot({ path: `${SCREENSHOTS}/connectors-local-published.png` });
    for (const never of ['connector_status', 'connector_detect', 'connector_approval_respond', 'connector_package_verify']) {
      expect(await callsOf(page, never)).toEqual([]);
    }
    expect(errors).toEqual([]);
  }, 60_000);
});
