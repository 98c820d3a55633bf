import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { preferences } from '../storage/preferences';
import { installMockBridge } from '../test/mock-bridge';
import { KnowledgeView } from './KnowledgeView';
import { renderElement, settle, typeInto, unmountApps } from '../test/render-app';
import { signInForTest } from '../test/signed-in';
import { signIn } from '../auth/useSignIn';

beforeEach(() => {
  preferences().update({ language: 'en' });
});

afterEach(() => {
  unmountApps();
  document.body.innerHTML = '';
});

function render(): Promise<HTMLElement> {
  return renderElement(<KnowledgeView />);
}

async function click(element: Element) {
  await act(async () => {
    (element as HTMLElement).click();
  });
}

const byText = (page: HTMLElement, selector: string, text: string) =>
  Array.from(page.querySelectorAll(selector)).find((element) => element.textContent?.includes(text))!;

function json(path: string): unknown {
  if (path.endsWith('document-spaces')) return { status: 200, body: { spaces: [{ id: 's1', name: 'Team Space' }] } };
  if (path.endsWith('bootstrap')) return { status: 200, body: { namespaces: [{ id: 'n1', spaceId: 's1', name: 'Handbooks', rootFolderId: 'root' }] } };
  if (path.endsWith('/children')) return { status: 200, body: { entries: [{ kind: 'folder', id: 'f1', name: 'Policies' }, { kind: 'document', id: 'd1', name: 'welcome.txt' }] } };
  if (path.endsWith('/document-upload-batches')) return { status: 201, body: { batchId: 'b1', items: [{ itemId: 'i1' }] } };
  if (path.endsWith('/upload-sessions')) return { status: 201, body: { sessionId: 's1' } };
  if (path.endsWith('/sign')) return { status: 200, body: { url: 'https://b.oss.localhost/p' } };
  return { status: 200, body: {} };
}

async function connected(part?: () => unknown) {
  let releasePart: (value: unknown) => void = () => {};
  await signInForTest();
  const mock = installMockBridge({
    knowledge_stowra_json_request: (args) => json(String(args.path)),
    knowledge_object_storage_request: (args) => json(String(args.path)),
    knowledge_upload_operation_begin: () => null,
    knowledge_upload_operation_end: () => null,
    knowledge_upload_operation_cancel: () => {
      releasePart(Promise.reject('knowledge_upload_cancelled'));
      return null;
    },
    knowledge_oss_upload_part: part ?? (() => new Promise((resolve) => { releasePart = resolve; })),
    knowledge_stowra_download_to_file: () => null,
  });
  const page = await render();
  await settle();
  await click(byText(page, 'button', 'Handbooks'));
  return { page, mock, release: (value: unknown) => releasePart(value) };
}

describe('KnowledgeView', () => {
  it('browses a space into a namespace and a folder', async () => {
    const { page, mock } = await connected();
    expect(page.textContent).toContain('Team Space');
    expect(page.querySelector('[data-testid="knowledge-path"]')!.textContent).toBe('Handbooks');
    expect(page.textContent).toContain('welcome.txt');
    await click(byText(page, 'button', 'Policies'));
    expect(page.querySelector('[data-testid="knowledge-path"]')!.textContent).toBe('Handbooks / Policies');
    expect(mock.calls.at(-1)!.args.path).toBe('/api/stowra/document-namespaces/n1/folders/f1/children');
    expect(mock.calls.every((call) => call.args.authorization === undefined || call.args.authorization === 'Bearer tok')).toBe(true);
    expect(mock.calls.every((call) => call.args.gatewayBase === undefined || call.args.gatewayBase === 'http://127.0.0.1:9')).toBe(true);
    expect(page.querySelectorAll('input[type="password"]')).toHaveLength(0);
  });

  it('asks the environment\'s own knowledge address when it names one', async () => {
    localStorage.setItem('orvex_auth_env', 'staging');
    localStorage.setItem('orvex_auth_env_cache_v4', JSON.stringify([{ key: 'staging', apiBase: 'http://127.0.0.1:9', knowledgeBase: 'http://127.0.0.1:10' }]));
    const { mock } = await connected();
    expect(mock.calls.filter((call) => call.command === 'knowledge_stowra_json_request').map((call) => call.args.gatewayBase))
      .toEqual(expect.arrayContaining(['http://127.0.0.1:10']));
    expect(mock.calls.some((call) => call.args.gatewayBase === 'http://127.0.0.1:9')).toBe(false);
  });

  it('offers sign-in and asks nothing while nobody is signed in', async () => {
    await act(async () => signIn().signOut());
    const mock = installMockBridge({ nemora_logout: () => null });
    const page = await render();
    await settle();
    expect(page.querySelector('[data-testid="service-sign-in"]')!.textContent).toContain('Sign in to use the Knowledge Base.');
    expect(page.querySelectorAll('input')).toHaveLength(0);
    expect(mock.calls.filter((call) => call.command.startsWith('knowledge_'))).toEqual([]);
  });

  it('words a service refusing the spaces and asks to choose no namespace it could not list', async () => {
    preferences().update({ language: 'zh' });
    await signInForTest();
    installMockBridge({ knowledge_stowra_json_request: () => ({ status: 404, body: {} }) });
    const page = await render();
    await settle();
    expect(page.querySelector('[data-testid="knowledge-notice"]')!.textContent).toBe('服务返回了错误（HTTP 404）。');
    expect(page.textContent).not.toContain('选择一个命名空间');
  });

  it('tells an upload address it refuses in words', async () => {
    const { page } = await connected(() => Promise.reject('unsupported signed OSS upload URL'));
    const input = page.querySelector<HTMLInputElement>('[data-testid="knowledge-upload"]')!;
    Object.defineProperty(input, 'files', { value: [new File(['hello'], 'notes.txt')] });
    await act(async () => {
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(byText(page, '.knowledge-uploads li', 'notes.txt').textContent)
      .toContain('Failed: The knowledge service gave an upload address this app does not upload to, so nothing was sent.');
  });

  it('downloads a document into the named folder', async () => {
    const { page, mock } = await connected();
    await typeInto(page.querySelector<HTMLInputElement>('.knowledge-actions input:not([type="file"])')!, '/home/me/Downloads/');
    await click(byText(page, 'li', 'welcome.txt').querySelector('button')!);
    const call = mock.calls.find((c) => c.command === 'knowledge_stowra_download_to_file')!;
    expect(call.args).toMatchObject({ path: '/api/stowra/documents/d1/content', destinationPath: '/home/me/Downloads/welcome.txt' });
    expect(page.querySelector('[data-testid="knowledge-notice"]')!.textContent).toBe('Saved to /home/me/Downloads/welcome.txt');
  });

  it('uploads a document and cancels it while its part is sent', async () => {
    const { page, mock } = await connected();
    const input = page.querySelector<HTMLInputElement>('[data-testid="knowledge-upload"]')!;
    const file = new File(['hello'], 'notes.txt');
    Object.defineProperty(input, 'files', { value: [file] });
    await act(async () => {
      input.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    const row = () => byText(page, '.knowledge-uploads li', 'notes.txt') as HTMLElement;
    expect(row().dataset.state).toBe('running');
    expect(mock.calls.some((c) => c.command === 'knowledge_oss_upload_part')).toBe(true);
    await click(byText(row(), 'button', 'Cancel'));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(row().dataset.state).toBe('cancelled');
    expect(mock.calls.at(-1)!.command).toBe('knowledge_upload_operation_end');
  });
});
