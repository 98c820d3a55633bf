import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { activeSession, openKeywordSearch, screenshotTarget } from '../app/page-state';
import { preferences } from '../storage/preferences';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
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

async function click(element: HTMLElement) {
  await act(async () => element.click());
  await settle();
}

async function type(field: HTMLTextAreaElement | HTMLInputElement, text: string) {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value')!.set!;
  await act(async () => {
    setter.call(field, text);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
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
    permission_response: () => null,
    question_response: () => null,
    abort: () => null,
    show_task_event_notification: () => true,
    dismiss_task_event_notifications: () => null,
  });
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
    await type(page.querySelector('textarea')!, 'go on');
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
    await type(page.querySelector('textarea')!, 'first words');
    await click(button('Send'));
    const [created] = callsOf('new_chat');
    expect(created.mode).toBe('cowork');
    expect(created.sessionId).toMatch(/^session-/);
    expect(callsOf('send_message')[0]).toMatchObject({ sessionId: created.sessionId, message: 'first words' });
    expect(page.querySelector('.message-error')?.textContent).toContain('Gateway send adapter does not support mode: cowork');
  });

  it('shows a lost connection and ends the stream with the message', async () => {
    await click(page.querySelector<HTMLButtonElement>('.session-open')!);
    await type(page.querySelector('textarea')!, 'hello');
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
    await type(page.querySelector('textarea')!, 'what is this?');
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
    await type(page.querySelector('textarea')!, 'look around');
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
});
