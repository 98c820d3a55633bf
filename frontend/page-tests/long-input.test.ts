// Input the conversation view must bear in one turn: a single piece of a
// megabyte, a message of ten thousand lines, a code block of a hundred
// thousand characters without a break, ten thousand tool calls. All of it
// comes in, in order, and the page still answers afterwards.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CONVERSATION_COMMANDS, fireAll, startHarness, type Harness, type Scenario } from './harness';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const SESSION_ID = 'heavy-1';
const TURN = 'turn-heavy';
const MESSAGE = 'assistant_heavy';

const SCENARIO: Scenario = {
  storage: { 'orvex-ui': JSON.stringify({ language: 'en', showToolCalls: true }) },
  commands: {
    ...CONVERSATION_COMMANDS,
    list_sessions: {
      value: {
        sessions: [
          { sessionId: SESSION_ID, title: 'A heavy turn', mode: 'cowork', visibility: 'visible', status: 'idle', workDir: null, messageCount: 0, preview: '', planning: false, updatedAtMs: 1 },
        ],
        total: 1,
        hasMore: false,
      },
    },
    load_session: { value: { sessionId: SESSION_ID, items: [], hasMore: false, nextCursor: null, totalItems: 0 } },
  },
};

let serial = 0;
function event(name: string, data: Record<string, unknown>) {
  serial += 1;
  return { pid: 1, frame: { type: 'event', protocolVersion: '1', id: `event_${serial}`, payload: { name, data: { sessionId: SESSION_ID, turnId: TURN, ...data } } } };
}

// The reply's pieces, then its full text and the end of the turn.
function reply(pieces: string[]) {
  return [
    event('session.status', { status: 'running' }),
    ...pieces.map((delta, index) => event('message.delta', { messageId: MESSAGE, index, delta })),
    event('message.completed', { messageId: MESSAGE, role: 'assistant', text: pieces.join(''), status: 'completed' }),
    event('turn.completed', { status: 'completed' }),
    event('session.status', { status: 'idle' }),
  ];
}

const PARAGRAPHS = 1000;
const paragraph = (at: number) => `Paragraph ${at + 1} ${'of the single megabyte piece '.repeat(34)}`.slice(0, 998);
const LINES = 10_000;
const CODE = 'abcdefghij'.repeat(10_000);
const TOOLS = 10_000;

const replyOf = (page: Page) => page.locator('.message.assistant');
const nextFrames = (page: Page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

interface Row {
  name: string;
  frames: () => unknown[];
  check: (page: Page) => Promise<void>;
}

const ROWS: Row[] = [
  {
    name: 'a single piece of 1 MB',
    frames: () => reply([Array.from({ length: PARAGRAPHS }, (_, at) => paragraph(at)).join('\n\n')]),
    check: async (page) => {
      await expect.poll(() => replyOf(page).locator('p').count()).toBe(PARAGRAPHS);
      expect(await replyOf(page).locator('p').first().textContent()).toBe(paragraph(0));
      expect(await replyOf(page).locator('p').last().textContent()).toBe(paragraph(PARAGRAPHS - 1));
    },
  },
  {
    name: 'a message of 10,000 lines',
    frames: () => reply(Array.from({ length: LINES }, (_, at) => `Line ${at + 1} of the long message.\n`)),
    check: async (page) => {
      await expect.poll(() => replyOf(page).locator('br').count()).toBe(LINES - 1);
      const text = (await replyOf(page).textContent()) ?? '';
      expect(text.startsWith('Line 1 of the long message.Line 2 of')).toBe(true);
      expect(text.endsWith(`Line ${LINES} of the long message.`)).toBe(true);
    },
  },
  {
    name: 'a code block of 100,000 characters without a line break',
    frames: () => reply(['Here it is:\n\n```\n', ...Array.from({ length: 100 }, (_, at) => CODE.slice(at * 1000, (at + 1) * 1000)), '\n```\n']),
    check: async (page) => {
      await expect.poll(() => replyOf(page).locator('pre code').textContent()).toBe(CODE);
    },
  },
  {
    name: '10,000 tool calls in one turn',
    frames: () => [
      event('session.status', { status: 'running' }),
      ...Array.from({ length: TOOLS }, (_, at) => [
        event('tool.started', { toolCallId: `call-${at}`, toolName: `tool_${at}`, input: { at } }),
        event('tool.completed', { toolCallId: `call-${at}`, output: `done ${at}` }),
      ]).flat(),
      event('turn.completed', { status: 'completed' }),
      event('session.status', { status: 'idle' }),
    ],
    check: async (page) => {
      const calls = page.locator('.message-column > .tool-call');
      await expect.poll(() => calls.last().locator('summary').textContent()).toContain(`tool_${TOOLS - 1}`);
      expect(await calls.last().getAttribute('class')).toContain('status-completed');
      // drawn as a window over them, and read to the first
      expect(await calls.count()).toBeLessThan(500);
      for (let step = 0; step < 400 && !((await calls.first().locator('summary').textContent()) ?? '').includes('tool_0'); step += 1) {
        await page.locator('.message-list').evaluate((box) => box.scrollBy(0, -5000));
        await nextFrames(page);
      }
      expect(await calls.first().locator('summary').textContent()).toContain('tool_0');
      expect(await calls.first().getAttribute('class')).toContain('status-completed');
    },
  },
];

describe('heavy input in one turn', () => {
  it.each(ROWS)('takes $name whole and still answers', async (row) => {
    const page = await harness.open({ scenario: SCENARIO, viewport: { width: 1200, height: 760 } });
    await page.locator('.session-title', { hasText: 'A heavy turn' }).click();
    await page.locator('.message-list').waitFor();
    await fireAll(page, 'gateway:frame', row.frames());
    await row.check(page);
    // the page still takes input once the turn is in
    const composer = page.getByRole('textbox', { name: 'Message the agent' });
    await composer.fill('Still here?');
    expect(await composer.inputValue()).toBe('Still here?');
    await page.close();
  }, 180_000);
});
