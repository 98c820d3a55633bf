import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge } from '../test/mock-bridge';
import { buttonWithText, cleanUpApps, renderApp, settle } from '../test/render-app';
import { suggestionsFromFrame } from './suggestions';

const button = (page: HTMLElement, text: string) => buttonWithText(page, text)!;

describe('suggestionsFromFrame', () => {
  const result = (data: unknown, ok = true) => ({ type: 'result', command: 'workspace.suggestions.generate', payload: { ok, data } });
  it.each([
    ['a result with texts and objects', result({ requestId: 'r1', suggestions: ['Plan my week', { title: 'Sort photos' }, { prompt: ' ' }] }), ['Plan my week', 'Sort photos']],
    ['a result that is a bare list, duplicates folded, four at most', result(['a', 'a', 'b', 'c', 'd', 'e']), ['a', 'b', 'c', 'd']],
    ['an event naming the request', { type: 'event', payload: { name: 'workspace.suggestions.ready', data: { requestId: 'r1', suggestions: [{ text: 'x' }] } } }, ['x']],
    ['another request', result({ requestId: 'r0', suggestions: ['old'] }), null],
    ['a failed result', result({ suggestions: ['x'] }, false), null],
    ['another command', { type: 'result', command: 'config.get', payload: { ok: true, data: { suggestions: ['x'] } } }, null],
    ['a result without suggestions', result({ requestId: 'r1' }), null],
  ])('%s', (_, frame, expected) => {
    expect(suggestionsFromFrame(frame, 'r1')).toEqual(expected);
  });
});

beforeAll(async () => {
  await import('../App');
}, 60_000);
beforeEach(() => {
  vi.resetModules();
  localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
});
afterEach(cleanUpApps);

describe('the start screen', { timeout: 20_000 }, () => {
  it('asks for suggestions once the Gateway is ready, shows the answer to its request and sends a picked one', async () => {
    const mock = installMockBridge({
      get_gateway_diagnostics: () => ({ status: 'ready' }),
      suggest_actions: () => null,
      send_message: () => ({ accepted: true }),
      new_chat: () => ({ sessionId: 's-1' }),
    });
    const page = await renderApp();
    await settle();
    expect(mock.calls.some((call) => call.command === 'suggest_actions')).toBe(false);
    const { noteGatewayReady } = await import('../bridge/gateway');
    act(() => noteGatewayReady());
    await settle();
    const [asked] = mock.calls.filter((call) => call.command === 'suggest_actions');
    expect(asked.args).toMatchObject({ profession: {}, lang: 'en', count: 4, force: false, mode: 'cowork' });
    const requestId = asked.args.requestId as string;
    act(() => {
      mock.fire('gateway:frame', { frame: { type: 'result', command: 'workspace.suggestions.generate', payload: { ok: true, data: { requestId: 'other', suggestions: ['Not mine'] } } } });
      mock.fire('gateway:frame', { frame: { type: 'result', command: 'workspace.suggestions.generate', payload: { ok: true, data: { requestId, suggestions: ['Plan my week', 'Sort my photos'] } } } });
    });
    const shown = Array.from(page.querySelectorAll('.start-suggestion')).map((element) => element.textContent);
    expect(shown).toEqual(['Plan my week', 'Sort my photos']);
    await act(async () => button(page, 'Plan my week').click());
    await settle();
    expect(mock.calls.some((call) => call.command === 'new_chat' || call.command === 'send_message')).toBe(true);
  });

  it('goes through the tour, choosing a workspace in it, when the retired task suggestions reject', async () => {
    const mock = installMockBridge({
      get_gateway_diagnostics: () => ({ status: 'ready' }),
      suggest_actions: () => null,
      scan_workspace_folders: () => [{ path: '/home/me/Documents/report', name: 'report', score: 9, primary_count: 4, secondary_count: 0, dominant_type: '.pdf' }],
      renderer_fs_set_workspace_root: () => null,
      suggest_tour_tasks: () => {
        throw 'suggestTourTasks is disabled: Tour task suggestions are disabled until a Gateway suggestions plan is implemented.';
      },
    });
    const page = await renderApp();
    await settle();
    await act(async () => button(page, 'Take the tour').click());
    expect(page.querySelector('.tour')?.getAttribute('data-step')).toBe('workspace');
    await act(async () => button(page, 'Choose folders').click());
    await settle();
    await act(async () => (page.querySelector('.tour .folder-choice') as HTMLElement).click());
    await settle();
    expect(page.querySelector('[data-testid=tour-folder-note]')?.textContent).toBe('New conversations will work in /home/me/Documents/report.');
    expect(mock.calls.find((call) => call.command === 'renderer_fs_set_workspace_root')?.args).toEqual({ path: '/home/me/Documents/report' });
    expect(mock.calls.some((call) => call.command === 'select_workspace_folders')).toBe(false);
    await act(async () => button(page, 'Next').click());
    await settle();
    expect(mock.calls.find((call) => call.command === 'suggest_tour_tasks')?.args).toMatchObject({ lang: 'en', mode: 'cowork', profession: null, templates: [] });
    expect(page.querySelectorAll('[data-testid=tour-tasks] li')).toHaveLength(3);
    const { preferences } = await import('../storage/preferences');
    expect(preferences().get().tourPhase).toBe('tasks');
    await act(async () => button(page, 'Done').click());
    expect(page.querySelector('.tour')).toBeNull();
    expect(preferences().get().tourPhase).toBe('completed');
  });
});
