import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { preferences } from '../storage/preferences';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { buttonWithText, click, renderElement, settle, typeInto, unmountApps } from '../test/render-app';
import { imageAddress, newUploadOperationId } from './templateClient';
import { TemplatesView } from './TemplatesView';
import { signInForTest } from '../test/signed-in';

beforeEach(() => {
  preferences().update({ language: 'en' });
  localStorage.clear();
});

afterEach(() => {
  unmountApps();
  document.body.innerHTML = '';
});

// Small chunks keep the byte lists of a unit test short.
const CHUNK_BYTES = 1000;
const PIXEL = [137, 80, 78, 71, 13, 10, 26, 10];
const CATALOGUE = {
  templates: [
    { id: 'tpl-1', name: 'Weekly report', summary: 'Collects the week', icon: '/api/talvo/template-icons' },
    { id: 'tpl-2', name: 'Release notes', icon: '/api/talvo/template-icons' },
  ],
};

type Handler = (args: Record<string, unknown>) => unknown;

// The service behind the template proxy, by method and path.
function proxy(extra: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    nemora_talvo_template_marketplace: () => CATALOGUE,
    nemora_talvo_template_bytes: () => PIXEL,
    nemora_talvo_template_json: (args) => {
      const route = `${args.method} ${args.path}`;
      if (route === 'GET /api/talvo/shared-spaces?resource_type=template') return { items: [{ id: 'space-1', name: 'Team space' }] };
      if (route === 'GET /api/talvo/templates/tpl-1') return { id: 'tpl-1', name: 'Weekly report', markdown: '# Weekly report' };
      if (route === 'POST /api/talvo/template-asset-upload-sessions') return { id: 'tus-1' };
      if (route === 'POST /api/talvo/template-asset-upload-sessions/tus-1/complete') return { ok: true };
      if (route === 'POST /api/talvo/templates') return { id: 'tpl-new' };
      throw `unexpected ${route}`;
    },
    nemora_talvo_template_chunk: () => ({ received: true }),
    nemora_talvo_template_upload_begin: () => null,
    nemora_talvo_template_upload_end: () => null,
    nemora_talvo_template_upload_cancel: () => null,
    ...extra,
  };
}

async function render(handlers: Record<string, Handler>) {
  await signInForTest();
  const mock = installMockBridge(handlers);
  const page = await renderElement(<TemplatesView chunkBytes={CHUNK_BYTES} />);
  await settle();
  return { page, mock };
}

const called = (mock: MockBridge, command: string) => mock.calls.filter((call) => call.command === command).map((call) => call.args);

// The publish form filled in with a file of `size` bytes, byte i being i mod 253.
async function fillPublish(page: HTMLElement, size: number) {
  await click(page.querySelector('[data-testid="templates-tab-space"]')!);
  await typeInto(page.querySelector('input[aria-label="Template name"]')!, ' Weekly report ');
  const bytes = new Uint8Array(size).map((_, i) => i % 253);
  const input = page.querySelector<HTMLInputElement>('[data-testid="templates-file"]')!;
  Object.defineProperty(input, 'files', { value: [new File([bytes], 'weekly.orvex-template')], configurable: true });
  await act(async () => {
    input.dispatchEvent(new Event('change', { bubbles: true }));
  });
  return bytes;
}

const notice = (page: HTMLElement) => page.querySelector('[data-testid="templates-notice"]')?.textContent;

describe('TemplatesView', () => {
  it('words a marketplace the service refuses in the chosen language', async () => {
    preferences().update({ language: 'zh' });
    const { page } = await render(proxy({
      nemora_talvo_template_marketplace: () => Promise.reject('Nemora Talvo template marketplace request failed: no route (HTTP 404)'),
    }));
    expect(notice(page)).toBe('服务回答：no route（HTTP 404）');
  });

  it('lists the marketplace with its icon fetched once and opens a template through the proxy', async () => {
    const { page, mock } = await render(proxy());
    const cards = page.querySelectorAll('[data-testid="templates-marketplace"] .template-card');
    expect(Array.from(cards, (card) => card.querySelector('.template-name')!.textContent)).toEqual(['Weekly report', 'Release notes']);
    expect(called(mock, 'nemora_talvo_template_marketplace')).toEqual([{ nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok' }]);
    expect(called(mock, 'nemora_talvo_template_bytes')).toEqual([
      { nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', path: '/api/talvo/template-icons' },
    ]);
    expect(cards[0].querySelector('img')!.getAttribute('src')).toBe(`data:image/png;base64,${btoa(String.fromCharCode(...PIXEL))}`);

    await click(cards[0]);
    expect(called(mock, 'nemora_talvo_template_json').at(-1)).toEqual({
      nemoraAuthBase: 'http://127.0.0.1:9', token: 'tok', method: 'GET', path: '/api/talvo/templates/tpl-1',
    });
    expect(page.querySelector('[data-testid="template-details"]')!.querySelector('[data-testid="template-document"] h4')!.textContent).toBe('Weekly report');
    expect(localStorage.getItem('orvex_template_space_tab_v1')).toBeNull();
  });

  it('publishes a file in chunks under one upload operation, with its progress', async () => {
    // The second chunk waits until the test has read the progress.
    let second: (() => void) | null = null;
    const { page, mock } = await render(proxy({
      nemora_talvo_template_chunk: (args) => {
        const received = { received: (args.bytes as number[]).length };
        return String(args.path).endsWith('/1') ? new Promise((resolve) => (second = () => resolve(received))) : received;
      },
    }));
    const size = 2 * CHUNK_BYTES + 10;
    const bytes = await fillPublish(page, size);
    await click(buttonWithText(page, 'Publish'));
    await settle();
    expect(page.querySelector('[data-testid="templates-progress"]')!.textContent)
      .toBe(`Uploaded 1 of 3 chunks (${CHUNK_BYTES.toLocaleString('en-US')} of ${size.toLocaleString('en-US')} bytes)`);
    expect(page.querySelector<HTMLProgressElement>('[data-testid="templates-progress"] progress')!.value).toBe(49);
    await act(async () => second!());
    await settle();

    const [begin] = called(mock, 'nemora_talvo_template_upload_begin');
    const operationId = begin.operationId as string;
    expect(operationId).toMatch(/^[A-Za-z0-9-]{16,160}$/);
    const chunks = called(mock, 'nemora_talvo_template_chunk');
    expect(chunks.map((chunk) => [chunk.path, (chunk.bytes as number[]).length, chunk.operationId])).toEqual([
      ['/api/talvo/template-asset-upload-sessions/tus-1/chunks/0', CHUNK_BYTES, operationId],
      ['/api/talvo/template-asset-upload-sessions/tus-1/chunks/1', CHUNK_BYTES, operationId],
      ['/api/talvo/template-asset-upload-sessions/tus-1/chunks/2', 10, operationId],
    ]);
    const sent = chunks.flatMap((chunk) => chunk.bytes as number[]);
    expect(sent.length).toBe(size);
    expect(sent.every((value, i) => value === bytes[i])).toBe(true);

    const json = called(mock, 'nemora_talvo_template_json').filter((call) => call.method === 'POST');
    expect(json.map((call) => [call.path, call.body])).toEqual([
      ['/api/talvo/template-asset-upload-sessions', { file_name: 'weekly.orvex-template', size, chunk_size: CHUNK_BYTES, chunk_count: 3 }],
      ['/api/talvo/template-asset-upload-sessions/tus-1/complete', {}],
      ['/api/talvo/templates', { name: 'Weekly report', summary: '', space_id: 'space-1', upload_session_id: 'tus-1' }],
    ]);
    expect(called(mock, 'nemora_talvo_template_upload_end')).toEqual([{ operationId }]);
    expect(notice(page)).toBe('Published the template Weekly report');
    expect(page.querySelector('[data-testid="templates-progress"]')).toBeNull();
    expect(mock.calls.some((call) => call.command === 'nemora_talvo_template_asset_upload')).toBe(false);
  });

  it('cancels a chunk on its way: the upload stops, nothing more is sent and the operation ends', async () => {
    let release: ((error: unknown) => void) | null = null;
    const { page, mock } = await render(proxy({
      nemora_talvo_template_chunk: () => new Promise((_, reject) => (release = reject)),
      // The native side stops the held chunk when its operation is cancelled.
      nemora_talvo_template_upload_cancel: () => {
        release?.('template_publish_cancelled');
        return null;
      },
    }));
    await fillPublish(page, CHUNK_BYTES + 1);
    await click(buttonWithText(page, 'Publish'));
    await settle();
    expect(page.querySelector('[data-testid="templates-progress"]')!.textContent).toContain('Uploaded 0 of 2 chunks');
    await click(page.querySelector('[data-testid="templates-cancel"]')!);
    await settle();
    const operationId = called(mock, 'nemora_talvo_template_upload_begin')[0].operationId;
    expect(called(mock, 'nemora_talvo_template_upload_cancel')).toEqual([{ operationId }]);
    expect(called(mock, 'nemora_talvo_template_upload_end')).toEqual([{ operationId }]);
    expect(called(mock, 'nemora_talvo_template_chunk')).toHaveLength(1);
    expect(called(mock, 'nemora_talvo_template_json').some((call) => String(call.path).endsWith('/complete'))).toBe(false);
    expect(notice(page)).toBe('Publishing cancelled');
  });

  it('shows the service\'s refusal of a chunk and still ends the operation', async () => {
    const { page, mock } = await render(proxy({
      nemora_talvo_template_chunk: () => Promise.reject('Talvo template chunk request failed: network_error'),
    }));
    await fillPublish(page, 10);
    await click(buttonWithText(page, 'Publish'));
    await settle();
    expect(notice(page)).toBe('Talvo template chunk request failed: network_error');
    expect(called(mock, 'nemora_talvo_template_upload_end')).toHaveLength(1);
  });
});

describe('template client helpers', () => {
  it('makes upload operation ids the native registry takes, each one new', () => {
    const ids = [newUploadOperationId(), newUploadOperationId()];
    for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9-]{16,160}$/);
    expect(ids[0]).not.toBe(ids[1]);
  });

  it.each([
    [[], null],
    ['not bytes', null],
    [[255, 0, 65], 'data:image/png;base64,/wBB'],
  ])('turns %j into %s', (bytes, address) => {
    expect(imageAddress(bytes)).toBe(address);
  });
});
