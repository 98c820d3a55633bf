// @vitest-environment node
// The conversation view in a real browser: the page is served by Vite and runs
// against a mock bridge that plays the Gateway's side of one chat turn.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { callsOf, openPageBrowser, openScriptedPage, SCREENSHOTS, type PageBrowser, type ScriptedBridge } from '../test/page-browser';

let pages: PageBrowser;

// Runs in the page before its scripts: a bridge whose commands answer like the
// native side and whose send_message plays a turn that proposes a plan.
function installScriptedBridge() {
  const { frame, later, serve } = (window as unknown as { __scriptedBridge: ScriptedBridge }).__scriptedBridge;
  const sessions = [
    { sessionId: 'standin-welcome', title: 'Welcome to Orvex', mode: 'cowork', visibility: 'visible', status: 'idle', workDir: null, messageCount: 2, preview: 'Ask me anything.', planning: false, updatedAtMs: 2 },
    { sessionId: 'standin-code-review', title: 'Review the parser', mode: 'cowork', visibility: 'visible', status: 'idle', workDir: '/home/me/orvex', messageCount: 4, preview: 'Three findings', planning: false, updatedAtMs: 1 },
  ];
  let turn: { sessionId: string; turnId: string } | null = null;

  const stream = (sessionId: string, turnId: string, messageId: string, words: string[], from = 0) =>
    words.map((word, index) => () => frame('message.delta', { sessionId, turnId, messageId, index: from + index, delta: word }));

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_gateway_diagnostics: () => ({ status: 'ready', runtimeInstanceId: 'life-1' }),
    get_config: () => ({ model: 'standin-echo', models: ['standin-echo', 'standin-careful'] }),
    list_sessions: () => ({ sessions, total: sessions.length, hasMore: false }),
    load_session: () => ({ items: [], hasMore: false, nextCursor: null, totalItems: 0 }),
    new_chat: (args) => {
      const session = { ...sessions[0], sessionId: String(args.sessionId), title: 'New chat', messageCount: 0, preview: '', updatedAtMs: 3 };
      sessions.unshift(session);
      return { session };
    },
    send_message: (args) => {
      const sessionId = String(args.sessionId);
      const turnId = String(args.sessionTurnId);
      turn = { sessionId, turnId };
      // the first message names the session
      const session = sessions.find((entry) => entry.sessionId === sessionId)!;
      session.title = String(args.message).split('\n')[0];
      later([
        () => frame('session.status', { sessionId, turnId, status: 'accepted' }),
        () => frame('session.status', { sessionId, turnId, status: 'running' }),
        () => frame('session.updated', { session: { ...session, status: 'running', updatedAtMs: 4 } }),
        ...stream(sessionId, turnId, 'assistant_1', ['Here ', 'is ', 'a ', 'plan ', 'for ', 'that.']),
        () =>
          frame('plan.request', {
            requestId: 'plan_1',
            sessionId,
            turnId,
            title: 'Tidy the notes folder',
            steps: ['List the files', 'Group them by topic', 'Write a short index'],
            markdown: '',
          }),
        () => frame('session.status', { sessionId, turnId, status: 'waiting', requestId: 'plan_1' }),
      ]);
      return null;
    },
    plan_response: (args) => {
      if (!turn) return null;
      const { sessionId, turnId } = turn;
      later([
        () => frame('plan.resolved', { requestId: args.id, sessionId, turnId, approved: args.approved, steps: ['List the files', 'Group them by topic', 'Write a short index'] }),
        () => frame('session.status', { sessionId, turnId, status: 'running' }),
        // the reply goes on in the same message, its pieces counted on
        ...stream(sessionId, turnId, 'assistant_1', [' Done: ', 'three ', 'steps ', 'worked ', 'through.'], 6),
        () => frame('message.completed', { sessionId, turnId, messageId: 'assistant_1', role: 'assistant', text: 'Here is a plan for that. Done: three steps worked through.', status: 'completed' }),
        () => frame('turn.completed', { sessionId, turnId, status: 'completed' }),
        () => frame('session.status', { sessionId, turnId, status: 'idle' }),
        () => frame('session.updated', { session: { ...sessions.find((entry) => entry.sessionId === sessionId), status: 'idle', updatedAtMs: 5 } }),
      ]);
      return null;
    },
  };

  serve(commands);
}

beforeAll(async () => {
  pages = await openPageBrowser();
}, 60_000);

afterAll(async () => {
  await pages?.close();
});

describe('the conversation view in a browser', () => {
  it('sends a message, streams the reply and answers the plan in place', async () => {
    const { page, errors } = await openScriptedPage(pages, installScriptedBridge, { width: 1200, height: 760 });

    await expect.poll(() => page.locator('.session-title').allTextContents()).toEqual(['Review the parser', 'Welcome to Orvex']);
    const composer = page.getByRole('textbox', { name: 'Message the agent' });
    await composer.fill('Tidy up my notes folder');
    await composer.press('Enter');

    await expect.poll(() => page.locator('.message.user').textContent()).toBe('Tidy up my notes folder');
    await page.locator('.request-card.plan').waitFor();
    expect(await page.locator('.message.assistant').textContent()).toBe('Here is a plan for that.');
    expect(await page.locator('.plan-steps li').allTextContents()).toEqual(['List the files', 'Group them by topic', 'Write a short index']);
    const [created] = await callsOf(page, 'new_chat');
    const [sent] = await callsOf(page, 'send_message');
    expect(sent).toMatchObject({ message: 'Tidy up my notes folder', mode: 'cowork', sessionId: created.sessionId, attachments: [] });
    expect(String(sent.sessionTurnId)).toMatch(/^turn-/);
    // while the turn runs the composer steers it and offers to stop it
    expect(await page.getByRole('button', { name: 'Stop' }).isVisible()).toBe(true);
    await page.screenshot({ path: `${SCREENSHOTS}/conversation-plan.png` });

    await page.getByRole('button', { name: 'Approve', exact: true }).click();
    expect(await callsOf(page, 'plan_response')).toEqual([{ id: 'plan_1', approved: true }]);
    await expect.poll(() => page.locator('.request-card.plan .request-note').textContent()).toBe('Plan approved');
    await expect.poll(() => page.getByRole('button', { name: 'Stop' }).count()).toBe(0);
    // the reply goes on below the plan it proposed
    expect(await page.locator('.message.assistant').last().getAttribute('class')).toContain('status-completed');
    expect(await page.locator('.message-column > *').evaluateAll((nodes) => nodes.map((node) => node.className.split(' ')[0]))).toEqual([
      'message',
      'message',
      'request-card',
      'message',
    ]);
    expect(await page.locator('.message.assistant').allTextContents()).toEqual(['Here is a plan for that.', ' Done: three steps worked through.']);
    await expect.poll(() => page.locator('.session.active .session-title').textContent()).toBe('Tidy up my notes folder');
    // the session list hears the turn's end in its own render
    await expect.poll(() => page.locator('.session.active .status-dot').count()).toBe(0);
    await page.screenshot({ path: `${SCREENSHOTS}/conversation-done.png` });
    expect(errors).toEqual([]);
    await page.close();
  }, 60_000);
});
