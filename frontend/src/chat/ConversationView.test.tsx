import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { loadSoonParts } from '../app/lazyPart';
import { activeSession, openKeywordSearch, screenshotTarget } from '../app/page-state';
import { preferences } from '../storage/preferences';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { click, typeInto } from '../test/render-app';
import { ConversationView } from './ConversationView';

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const WELCOME = {
  sessionId: 'standin-welcome',
  title: 'Welcome',
  mode: 'cowork',
  visibility: 'visible',
  status: 'idle',
  workDir: null,
  messageCount: 2,
  preview: 'Hello there',
  updatedAtMs: 10,
};

let root: Root;
let page: HTMLElement;
let mock: MockBridge;
let pickerAnswers: unknown[] = [];
let clipboardPaths: string[] = [];
const parseFailures = new Map<string, string>();

function frame(name: string, data: Record<string, unknown>) {
  mock.fire('gateway:frame', { pid: 7, frame: { type: 'event', protocolVersion: '1', id: `event_${name}`, payload: { name, data } } });
}

// The view applies frames at the next animation frame.
const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

function button(text: string): HTMLButtonElement {
  const found = Array.from(page.querySelectorAll('button')).find((entry) => entry.textContent?.trim() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

// A paste with what the web view's clipboard would carry.
async function paste(field: HTMLTextAreaElement, { text = '', files = [] }: { text?: string; files?: File[] }) {
  const event = new Event('paste', { bubbles: true, cancelable: true });
  Object.defineProperty(event, 'clipboardData', {
    value: { files, getData: (type: string) => (type === 'text/plain' ? text : '') },
  });
  // jsdom inserts nothing for a paste the composer leaves alone
  await act(async () => {
    field.focus();
    field.dispatchEvent(event);
  });
  await settle();
  await settle();
}

const callsOf = (command: string) => mock.calls.filter((call) => call.command === command).map((call) => call.args);

beforeEach(async () => {
  localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
  mock = installMockBridge({
    get_gateway_diagnostics: () => ({ status: 'ready' }),
    get_config: () => ({ model: 'standin-echo' }),
    list_sessions: () => ({ sessions: [WELCOME], total: 1, hasMore: false }),
    load_session: () => ({
      sessionId: 'standin-welcome',
      items: [
        { locator: 'msg:0', index: 0, role: 'user', text: 'Hi', turnId: null },
        { locator: 'msg:1', index: 1, role: 'assistant', text: 'Hello there', turnId: null },
      ],
      hasMore: false,
      nextCursor: null,
    }),
    send_message: () => null,
    pick_native_files: () => pickerAnswers.shift() ?? null,
    read_clipboard_file_paths: () => clipboardPaths,
    renderer_fs_allow_paths: () => null,
    read_image_data_url: ({ path }) => `data:image/png;base64,thumb-of-${String(path).split('/').pop()}`,
    materialize_clipboard_files: ({ files }) =>
      (files as { name: string | null }[]).map((file, i) => `/tmp/orvex-clipboard-files/1-2/00${i + 1}-${file.name ?? 'clipboard-file'}`),
    parse_attachment_for_context: ({ attachment }) => {
      const failure = parseFailures.get((attachment as { name: string }).name);
      if (failure) throw failure;
      return { status: 'ready', text: 'parsed' };
    },
    permission_response: () => null,
    question_response: () => null,
    abort: () => null,
    show_task_event_notification: () => true,
    dismiss_task_event_notifications: () => null,
  });
  // in by the time a session opens, as the page fetches them after its first frame
  await loadSoonParts();
  page = document.createElement('div');
  document.body.appendChild(page);
  await act(async () => {
    root = createRoot(page);
    // the frame's sidebar gives the session list its place
    root.render(
      <>
        <div data-slot="sessions" />
        <ConversationView />
      </>,
    );
  });
  await settle();
});

afterEach(() => {
  clipboardPaths = [];
  parseFailures.clear();
  act(() => root.unmount());
  delete window.__ORVEX_BRIDGE__;
  localStorage.clear();
  document.body.innerHTML = '';
});

describe('ConversationView', () => {
  it('tells of a finished turn once and withdraws the notice when its session is opened', async () => {
    await act(async () => {
      frame('turn.completed', { sessionId: 'standin-welcome', turnId: 't9', status: 'completed' });
      frame('turn.completed', { sessionId: 'standin-welcome', turnId: 't9', status: 'completed' });
      await nextFrame();
    });
    await settle();
    expect(callsOf('show_task_event_notification')).toEqual([
      { notice: { id: 'turn:standin-welcome:t9', sessionId: 'standin-welcome', title: 'Task finished', body: '“Welcome” is ready' } },
    ]);
    await act(async () => mock.fire('task-notification:open-session', { sessionId: 'other-session' }));
    await settle();
    expect(callsOf('dismiss_task_event_notifications')).toEqual([]);
    await act(async () => mock.fire('task-notification:open-session', { sessionId: 'standin-welcome' }));
    await settle();
    expect(callsOf('dismiss_task_event_notifications')).toEqual([{ ids: ['turn:standin-welcome:t9'] }]);
  });

  it('attaches the files the native picker answers, asking in the page language', async () => {
    await click(page.querySelector<HTMLButtonElement>('.session-open')!);
    const attach = page.querySelector<HTMLButtonElement>('button[title="Attach files"]')!;
    pickerAnswers = [null, ['/tmp/a.txt', '/tmp/b.png'], ['/tmp/a.txt']];
    await click(attach);
    expect(page.querySelectorAll('.attachment')).toHaveLength(0);
    await click(attach);
    await click(attach);
    expect(Array.from(page.querySelectorAll('.attachment')).map((item) => item.getAttribute('title'))).toEqual([
      '/tmp/a.txt',
      '/tmp/b.png',
    ]);
    expect(callsOf('pick_native_files')).toEqual([
      { language: 'en', multiple: true },
      { language: 'en', multiple: true },
      { language: 'en', multiple: true },
    ]);
    expect(mock.platformCalls.filter((call) => call.operation.includes('dialog'))).toEqual([]);
  });

  it('lists the sessions of the mode and opens one with its history', async () => {
    expect(callsOf('list_sessions')[0]).toEqual({ mode: 'cowork', limit: 200 });
    await click(page.querySelector<HTMLButtonElement>('.session-open')!);
    expect(callsOf('load_session')).toEqual([{ sessionId: 'standin-welcome', limit: 50 }]);
    expect(Array.from(page.querySelectorAll('.message')).map((entry) => entry.textContent)).toEqual(['Hi', 'Hello there']);
  });

  it('answers questions and permission requests in place and stops the turn', async () => {
    await click(page.querySelector<HTMLButtonElement>('.session-open')!);
    await typeInto(page.querySelector('textarea')!, 'go on');
    await click(button('Send'));
    const [send] = callsOf('send_message');
    expect(send).toMatchObject({ message: 'go on', mode: 'cowork', sessionId: 'standin-welcome', attachments: [] });
    const turnId = send.sessionTurnId as string;
    expect(turnId).toMatch(/^turn-/);
    // an existing session is not created again
    expect(callsOf('new_chat')).toEqual([]);

    await act(async () => {
      frame('session.status', { sessionId: 'standin-welcome', turnId, status: 'running' });
      frame('question.request', {
        requestId: 'question_1',
        sessionId: 'standin-welcome',
        turnId,
        questions: [{ id: 'q1', header: 'Size', question: 'How big?', options: [{ label: 'Small', description: '' }, { label: 'Large', description: '' }], multiSelect: false }],
      });
      frame('permission.request', {
        requestId: 'permission_1',
        sessionId: 'standin-welcome',
        turnId,
        toolName: 'shell',
        action: 'run',
        command: 'ls -la',
        description: 'List the files',
        decisions: ['allow', 'allow_session', 'always', 'deny'],
      });
      await nextFrame();
    });
    expect(button('Answer').disabled).toBe(true);
    await click(page.querySelector<HTMLInputElement>('input[type=radio]')!);
    await click(button('Answer'));
    expect(callsOf('question_response')).toEqual([
      {
        id: 'question_1',
        answerText: 'Small',
        answers: { q1: 'Small' },
        questions: [{ id: 'q1', header: 'Size', question: 'How big?', options: [{ label: 'Small', description: '' }, { label: 'Large', description: '' }], multiSelect: false }],
        sessionId: 'standin-welcome',
        turnId,
      },
    ]);
    await click(button('Allow for this conversation'));
    expect(callsOf('permission_response')).toEqual([{ id: 'permission_1', decision: 'allow_session' }]);
    await act(async () => {
      frame('permission.resolved', { requestId: 'permission_1', sessionId: 'standin-welcome', turnId, decision: 'allow', scope: 'session' });
      await nextFrame();
    });
    // the granted scope in the page's words, not the Gateway's code
    expect(page.querySelector('.permission .request-note')!.textContent).toBe('Allowed (Allow for this conversation)');

    await click(button('Stop'));
    expect(callsOf('abort')).toEqual([{ sessionId: 'standin-welcome', turnId }]);
  });

  it('starts a new conversation with a session id of its own', async () => {
    mock = installMockBridge({
      ...Object.fromEntries(['get_gateway_diagnostics', 'get_config', 'list_sessions'].map((name) => [name, () => null])),
      new_chat: (args) => ({ session: { ...WELCOME, sessionId: args.sessionId, title: 'New chat' } }),
      send_message: () => Promise.reject({ code: 'runtime-gateway.send.mode_unsupported', message: 'Gateway send adapter does not support mode: cowork', retryable: false }),
    });
    await typeInto(page.querySelector('textarea')!, 'first words');
    await click(button('Send'));
    const [created] = callsOf('new_chat');
    expect(created.mode).toBe('cowork');
    expect(created.sessionId).toMatch(/^session-/);
    expect(callsOf('send_message')[0]).toMatchObject({ sessionId: created.sessionId, message: 'first words' });
    expect(page.querySelector('.message-error')?.textContent).toContain('Gateway send adapter does not support mode: cowork');
  });

  it('chooses the workspace of the next conversation in the file sidebar before there is one, and starts it there', async () => {
    mock = installMockBridge({
      ...Object.fromEntries(['get_gateway_diagnostics', 'get_config', 'send_message', 'renderer_fs_allow_paths', 'renderer_fs_set_workspace_root']
        .map((name) => [name, () => null])),
      list_sessions: () => ({ sessions: [], total: 0, hasMore: false }),
      scan_workspace_folders: () => [],
      renderer_fs_stat: () => ({ isFile: false, isDirectory: true, size: 0 }),
      new_chat: (args) => ({ session: { ...WELCOME, sessionId: args.sessionId, workDir: args.workDir } }),
    });
    await act(async () => root.render(<><div data-slot="sessions" /><div data-slot="files" /><ConversationView /></>));
    await settle();
    const picker = page.querySelector('[data-testid="workspace-picker"]')!;
    expect(picker).not.toBeNull();
    const form = picker.querySelector('[data-testid="workspace-open-path"]')!;
    await typeInto(form.querySelector('input')!, '/home/me/Projects/report');
    await click(form.querySelector('button'));
    await settle();
    expect(picker.querySelector('[data-testid="workspace-current"]')!.textContent).toBe('New conversations work in /home/me/Projects/report.');
    expect(callsOf('renderer_fs_set_workspace_root')).toEqual([{ path: '/home/me/Projects/report' }]);
    await typeInto(page.querySelector('textarea')!, 'first words');
    await click(button('Send'));
    expect(callsOf('new_chat')[0]).toMatchObject({ mode: 'cowork', workDir: '/home/me/Projects/report' });
  });

  it('starts a conversation with the template chosen for it, keeps it per conversation and sends it with every turn', async () => {
    const { setActiveTemplate } = await import('../templates/activeTemplates');
    mock = installMockBridge({
      ...Object.fromEntries(['get_gateway_diagnostics', 'get_config', 'send_message', 'get_log_paths'].map((name) => [name, () => null])),
      list_sessions: () => ({ sessions: [], total: 0, hasMore: false }),
      new_chat: (args) => ({ session: { ...WELCOME, sessionId: args.sessionId } }),
    });
    await act(async () => setActiveTemplate(null, { kind: 'workflow', templateId: 'weekly', templateInstanceId: 'tinst_1', title: 'Weekly report' }));
    await settle();
    expect(page.querySelector('[data-testid="active-template"]')!.textContent).toContain('Workflow: Weekly report');
    await typeInto(page.querySelector('textarea')!, 'this week');
    await click(button('Send'));
    await settle();
    const [sent] = callsOf('send_message');
    expect(sent.templateDependencyContext).toEqual({ kind: 'workflow', templateId: 'weekly', templateInstanceId: 'tinst_1' });
    const sessionId = String(sent.sessionId);
    expect(JSON.parse(localStorage.getItem('orvex_active_workflow_by_session_v1')!)).toEqual({
      [sessionId]: { templateId: 'weekly', templateInstanceId: 'tinst_1', title: 'Weekly report' },
    });
    expect(page.querySelector('[data-testid="active-template"]')!.textContent).toContain('Workflow: Weekly report');
    await click(page.querySelector('[data-testid="active-template"] button'));
    expect(localStorage.getItem('orvex_active_workflow_by_session_v1')).toBeNull();
    expect(page.querySelector('[data-testid="active-template"]')).toBeNull();
  });

  it('shows a lost connection and ends the stream with the message', async () => {
    await click(page.querySelector<HTMLButtonElement>('.session-open')!);
    await typeInto(page.querySelector('textarea')!, 'hello');
    await click(button('Send'));
    const turnId = callsOf('send_message')[0].sessionTurnId;
    await act(async () => frame('message.delta', { sessionId: 'standin-welcome', turnId, messageId: 'assistant_1', index: 0, delta: 'Partly ' }));
    await act(async () => mock.fire('gateway:restarting', { attempt: 2, delayMs: 1000, reason: 'exited' }));
    expect(page.querySelector('[data-testid=connection-state]')?.textContent).toBe('The agent stopped and is restarting (attempt 2)…');
    expect(page.querySelector('.message.assistant.status-interrupted')?.textContent).toBe(
      'Partly Error: Backend connection was lost (Runtime Gateway exited or restarted). The current stream was stopped automatically.',
    );
    expect(page.querySelector('button.danger')).toBeNull();
    await act(async () => mock.fire('gateway:disabled'));
    expect(page.querySelector('[data-testid=connection-state]')?.textContent).toBe('The local agent is disabled.');
    expect(button('Send').disabled).toBe(true);
  });

  it('tells the frame its active session, takes screenshots while it can and opens the search', async () => {
    expect(activeSession('cowork')).toBeNull();
    await click(page.querySelector<HTMLButtonElement>('.session-open')!);
    expect(activeSession('cowork')).toEqual({ sessionId: 'standin-welcome', streaming: false });

    await act(async () => expect(screenshotTarget()!('/tmp/shot.png')).toBe(true));
    expect(page.querySelector('.attachment')?.textContent).toContain('shot.png');
    await typeInto(page.querySelector('textarea')!, 'what is this?');
    await click(button('Send'));
    expect(callsOf('send_message')[0].attachments).toEqual([
      expect.objectContaining({ name: 'shot.png', kind: 'image', path: '/tmp/shot.png', mimeType: 'image/png', source: 'composer' }),
    ]);
    const turnId = callsOf('send_message')[0].sessionTurnId;
    await act(async () => {
      frame('session.status', { sessionId: 'standin-welcome', turnId, status: 'running' });
      await nextFrame();
    });
    expect(activeSession('cowork')).toEqual({ sessionId: 'standin-welcome', streaming: true });
    // a running turn is steered with text only
    expect(screenshotTarget()!('/tmp/second.png')).toBe(false);

    await act(async () => {
      openKeywordSearch();
      await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    expect(document.activeElement?.className).toBe('session-search');
  });

  it('shows thinking and tool calls only when the display settings ask for them', async () => {
    await click(page.querySelector<HTMLButtonElement>('.session-open')!);
    await typeInto(page.querySelector('textarea')!, 'look around');
    await click(button('Send'));
    const turnId = callsOf('send_message')[0].sessionTurnId;
    await act(async () => {
      frame('thinking.delta', { sessionId: 'standin-welcome', turnId, messageId: 'think_1', index: 0, delta: 'Which folder?' });
      frame('tool.started', { sessionId: 'standin-welcome', turnId, toolCallId: 'call_1', toolName: 'list_files', input: '/home' });
      await nextFrame();
    });
    expect(page.querySelector('.thinking')).toBeNull();
    expect(page.querySelector('.tool-call')).toBeNull();
    await act(async () => preferences().update({ showThinking: true, showToolCalls: true }));
    expect(page.querySelector('.thinking')?.textContent).toContain('Which folder?');
    expect(page.querySelector('.tool-call summary')?.textContent).toBe('Tool: list_files · running');
    await act(async () => preferences().update({ showThinking: false, showToolCalls: false }));
  });

  it('pastes copied files as granted chips with thumbnails and parse states', async () => {
    await click(page.querySelector<HTMLButtonElement>('.session-open')!);
    clipboardPaths = ['/home/ana/scan.tiff', '/home/ana/report.pdf', '/home/ana/broken.pdf'];
    parseFailures.set('broken.pdf', 'unsupported document broken.pdf');
    await paste(page.querySelector('textarea')!, { text: 'file:///home/ana/scan.tiff\n/home/ana/report.pdf' });
    expect(callsOf('renderer_fs_allow_paths')[0]).toEqual({ items: clipboardPaths.map((path) => ({ path })) });
    const chips = Array.from(page.querySelectorAll('.attachment'));
    expect(chips.map((chip) => chip.getAttribute('title'))).toEqual(clipboardPaths);
    expect(callsOf('read_image_data_url')).toEqual([{ path: '/home/ana/scan.tiff', mimeType: 'image/tiff', maxImageEdge: 160 }]);
    expect(chips[0].querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,thumb-of-scan.tiff');
    expect(chips[1].querySelector('.attachment-parse')?.textContent).toBe('Read');
    expect(chips[2].querySelector('.attachment-parse')?.textContent).toBe('Not read: unsupported document broken.pdf');
    expect(callsOf('parse_attachment_for_context')[0]).toEqual({
      attachment: expect.objectContaining({ name: 'report.pdf', localFile: { path: '/home/ana/report.pdf' } }),
      sessionId: 'standin-welcome',
    });
    expect(page.querySelector('textarea')!.value).toBe('');

    // an ordinary text pastes as text and asks nothing of the clipboard
    await paste(page.querySelector('textarea')!, { text: 'hello there' });
    expect(callsOf('read_clipboard_file_paths')).toHaveLength(1);
  });

  it('writes pasted file data to disk and attaches what was written', async () => {
    const png = new File([new Uint8Array([137, 80, 78, 71])], 'pasted.png', { type: 'image/png' });
    await paste(page.querySelector('textarea')!, { files: [png] });
    expect(callsOf('materialize_clipboard_files')).toEqual([{ files: [{ name: 'pasted.png', dataBase64: 'iVBORw==' }] }]);
    expect(page.querySelector('.attachment')?.getAttribute('title')).toBe('/tmp/orvex-clipboard-files/1-2/001-pasted.png');
    expect(page.querySelector('.attachment img')).not.toBeNull();
  });

  it('pastes the text itself when the clipboard holds no files, and says so when pasting fails', async () => {
    const field = page.querySelector('textarea')!;
    await paste(field, { text: '/not/a/file' });
    expect(field.value).toBe('/not/a/file');
    await act(async () => {
      mock = installMockBridge({ get_gateway_diagnostics: () => ({ status: 'ready' }) });
    });
    await paste(field, { text: '/etc/hosts' });
    expect(page.querySelector('.composer-hint')?.textContent).toBe(
      'Pasting the files failed: Unknown command: read_clipboard_file_paths',
    );
  });

});
