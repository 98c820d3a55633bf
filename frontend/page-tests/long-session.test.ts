// A long conversation in the browser: drawn as a window over its messages,
// opened at its end, read upwards with older pages coming in above, and a
// reply growing at the end without moving what the user reads.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { calls, CONVERSATION_COMMANDS, fire, SCREENSHOT_DIR, startHarness, type Harness, type Scenario } from './harness';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const PAGE = 50;
const PAGES = 3;
const SESSION = {
  sessionId: 'long-1',
  title: 'A long conversation',
  mode: 'cowork',
  visibility: 'visible',
  status: 'idle',
  workDir: null,
  messageCount: PAGE * PAGES,
  preview: 'Reply 149',
  planning: false,
  updatedAtMs: 10,
};

function message(index: number) {
  const user = index % 2 === 0;
  const text = user
    ? `Question ${index}: tell me more.`
    : [`Reply ${index} opens here.`, ...Array.from({ length: 3 }, (_, at) => `Paragraph ${at + 1} of reply ${index}, long enough to wrap over a line or two in the column of the conversation view.`)].join('\n\n');
  return { locator: `msg:${index}`, index, role: user ? 'user' : 'assistant', text, turnId: null };
}

// Newest page first, as the view asks for them.
const pages = Array.from({ length: PAGES }, (_, page) => {
  const first = (PAGES - 1 - page) * PAGE;
  return {
    value: {
      sessionId: SESSION.sessionId,
      items: Array.from({ length: PAGE }, (_, at) => message(first + at)),
      hasMore: first > 0,
      nextCursor: first > 0 ? `before:${first}` : null,
      totalItems: PAGE * PAGES,
    },
  };
});

const SCENARIO: Scenario = {
  storage: { 'orvex-ui': JSON.stringify({ language: 'en' }) },
  commands: {
    ...CONVERSATION_COMMANDS,
    list_sessions: { value: { sessions: [SESSION], total: 1, hasMore: false } },
    load_session: pages,
  },
};

interface Seen {
  key: string;
  top: number;
}

// The first message whose bottom is below the top of the list, and where its
// top is from there.
function firstInView(page: Page): Promise<Seen> {
  return page.evaluate(() => {
    const box = document.querySelector('.message-list')!;
    const top = box.getBoundingClientRect().top;
    for (const element of Array.from(document.querySelectorAll<HTMLElement>('.message-column > .message'))) {
      const rect = element.getBoundingClientRect();
      if (rect.bottom > top) return { key: element.dataset.key!, top: rect.top - top };
    }
    throw new Error('no message in view');
  });
}

const topOf = (page: Page, key: string) =>
  page.locator(`[data-key="${key}"]`).evaluate((element) => element.getBoundingClientRect().top - document.querySelector('.message-list')!.getBoundingClientRect().top);
const drawnKeys = (page: Page) => page.locator('.message-column > .message').evaluateAll((nodes) => nodes.map((node) => (node as HTMLElement).dataset.key!));
const distanceFromEnd = (page: Page) => page.locator('.message-list').evaluate((box) => box.scrollHeight - box.scrollTop - box.clientHeight);
const scrollBy = (page: Page, pixels: number) => page.locator('.message-list').evaluate((box, by) => box.scrollBy(0, by), pixels);
const keyOf = (index: number) => `h:msg:${index}`;
const nextFrames = (page: Page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

async function openSession(initScript?: string): Promise<Page> {
  const page = await harness.open({ scenario: SCENARIO, viewport: { width: 1200, height: 760 }, initScript });
  await page.locator('.session-title', { hasText: 'A long conversation' }).click();
  await page.locator(`[data-key="${keyOf(PAGE * PAGES - 1)}"]`).waitFor();
  return page;
}

// Sizes reach the page a frame late, as on a loaded machine they may: an
// older page that answers at once then comes in before the messages drawn at
// the top of what is loaded are measured.
const LATE_SIZES = `(() => {
  const Observer = window.ResizeObserver;
  window.ResizeObserver = class extends Observer {
    constructor(callback) {
      super((entries, observer) => requestAnimationFrame(() => callback(entries, observer)));
    }
  };
})();`;

// At the top of what is loaded the older pages come by themselves, and the
// message that was at the top stays where it was.
async function readOlderPages(page: Page): Promise<void> {
  for (const [cursor, firstLoaded] of [
    ['before:100', 100],
    ['before:50', 50],
  ] as const) {
    await page.locator('.message-list').evaluate((box) => box.scrollTo(0, 0));
    await expect.poll(async () => (await calls(page, 'load_session')).some((call) => call.args.cursor === cursor)).toBe(true);
    await page.locator(`[data-key="${keyOf(firstLoaded - 1)}"]`).waitFor({ state: 'attached' });
    await nextFrames(page);
    const top = await topOf(page, keyOf(firstLoaded));
    expect(top).toBeGreaterThanOrEqual(0);
    expect(top).toBeLessThan(120);
  }
  expect((await calls(page, 'load_session')).map((call) => call.args.cursor ?? null)).toEqual([null, 'before:100', 'before:50']);
}

function delta(index: number, text: string) {
  return {
    pid: 1,
    frame: {
      type: 'event',
      protocolVersion: '1',
      id: `event_${index}`,
      payload: { name: 'message.delta', data: { sessionId: SESSION.sessionId, turnId: 'turn-9', messageId: 'assistant_9', index, delta: text } },
    },
  };
}

describe('a long conversation', () => {
  it('opens at its end drawing a window of it, and reads upwards with older pages coming in above in place', async () => {
    const page = await openSession();
    await expect.poll(() => distanceFromEnd(page)).toBeLessThan(2);
    const drawn = await drawnKeys(page);
    expect(drawn.length).toBeLessThan(PAGE);
    expect(drawn.at(-1)).toBe(keyOf(PAGE * PAGES - 1));
    // in order, and without holes
    const first = Number(drawn[0].slice('h:msg:'.length));
    expect(drawn).toEqual(drawn.map((_, at) => keyOf(first + at)));
    await page.screenshot({ path: `${SCREENSHOT_DIR}/long-session-end.png` });

    await readOlderPages(page);
    for (let step = 0; step < 100 && !(await page.locator(`[data-key="${keyOf(0)}"]`).count()); step += 1) {
      await scrollBy(page, -2000);
      await nextFrames(page);
    }
    await page.locator('.message-list').evaluate((box) => box.scrollTo(0, 0));
    await nextFrames(page);
    expect((await firstInView(page)).key).toBe(keyOf(0));
    expect((await drawnKeys(page)).length).toBeLessThan(PAGE);
    await page.screenshot({ path: `${SCREENSHOT_DIR}/long-session-top.png` });

    // the search still finds the long session by its messages
    await page.getByRole('searchbox', { name: 'Search conversations' }).fill('Reply 7 opens');
    await expect.poll(async () => (await calls(page, 'list_sessions')).some((call) => call.args.query === 'Reply 7 opens')).toBe(true);
    await expect.poll(() => page.locator('.session-title').allTextContents()).toEqual(['A long conversation']);
  }, 60_000);

  it('keeps its place when an older page comes in before the messages drawn at the top are measured', async () => {
    const page = await openSession(LATE_SIZES);
    await expect.poll(() => distanceFromEnd(page)).toBeLessThan(2);
    await readOlderPages(page);
  }, 60_000);

  it('is found by the search through a message it has not loaded, and opens from the hits at its end', async () => {
    const other = { ...SESSION, sessionId: 'short-1', title: 'Weekend plans', messageCount: 2, preview: 'Sunday', updatedAtMs: 20 };
    const scenario: Scenario = {
      ...SCENARIO,
      commands: {
        ...SCENARIO.commands,
        // the Gateway searches the stored messages: only the long session holds the words
        list_sessions: [{ value: { sessions: [other, SESSION], total: 2, hasMore: false } }, { value: { sessions: [SESSION], total: 1, hasMore: false } }],
      },
    };
    const page = await harness.open({ scenario, viewport: { width: 1200, height: 760 } });
    await expect.poll(() => page.locator('.session-title').allTextContents()).toEqual(['Weekend plans', 'A long conversation']);
    // message 7 is on the oldest page, which nothing has read yet
    await page.getByRole('searchbox', { name: 'Search conversations' }).fill('Paragraph 2 of reply 7');
    await expect.poll(() => page.locator('.session-title').allTextContents()).toEqual(['A long conversation']);
    expect((await calls(page, 'list_sessions')).map((call) => call.args.query ?? null)).toEqual([null, 'Paragraph 2 of reply 7']);
    expect(await calls(page, 'load_session')).toEqual([]);

    await page.locator('.session-title', { hasText: 'A long conversation' }).click();
    await page.locator(`[data-key="${keyOf(PAGE * PAGES - 1)}"]`).waitFor();
    await expect.poll(() => distanceFromEnd(page)).toBeLessThan(2);
    expect((await drawnKeys(page)).length).toBeLessThan(PAGE);
    expect((await calls(page, 'load_session')).map((call) => call.args.cursor ?? null)).toEqual([null]);

    await page.getByRole('searchbox', { name: 'Search conversations' }).fill('');
    await expect.poll(() => page.locator('.session-title').allTextContents()).toEqual(['Weekend plans', 'A long conversation']);
  }, 60_000);

  it('keeps the place while a reply grows below, follows the end once there, and jumps to it', async () => {
    const page = await openSession();
    await expect.poll(() => distanceFromEnd(page)).toBeLessThan(2);
    await fire(page, 'gateway:frame', delta(0, 'A new reply starts. '));
    await page.locator('.message.assistant.status-streaming').waitFor();
    await scrollBy(page, -1500);
    await nextFrames(page);
    const reading = await firstInView(page);
    await page.getByRole('button', { name: 'Jump to the latest' }).waitFor();

    for (let index = 1; index <= 60; index += 1) await fire(page, 'gateway:frame', delta(index, `Piece ${index} of the growing reply.\n\n`));
    await page.locator('.message.assistant.status-streaming', { hasText: 'Piece 60 of' }).waitFor({ state: 'attached' });
    await nextFrames(page);
    expect(Math.abs((await topOf(page, reading.key)) - reading.top)).toBeLessThan(1);
    expect(await distanceFromEnd(page)).toBeGreaterThan(1000);

    await page.getByRole('button', { name: 'Jump to the latest' }).click();
    await expect.poll(() => distanceFromEnd(page)).toBeLessThan(2);
    for (let index = 61; index <= 90; index += 1) await fire(page, 'gateway:frame', delta(index, `Piece ${index} follows at the end.\n\n`));
    await page.getByText('Piece 90 follows at the end.').waitFor();
    await expect.poll(() => distanceFromEnd(page)).toBeLessThan(2);
    expect(await page.getByRole('button', { name: 'Jump to the latest' }).count()).toBe(0);
    await page.screenshot({ path: `${SCREENSHOT_DIR}/long-session-streaming.png` });
  }, 60_000);

  // The composer shrinking when a turn ends makes the list taller, so the
  // engine pulls the view back a little; a fast reply can grow the list
  // before that scroll is reported, far from where the view now stands.
  it('stays at the end when the list grows taller and longer before the engine reports the scroll', async () => {
    const page = await openSession();
    await page.evaluate(() => {
      const style = document.createElement('style');
      style.id = 'taller-composer';
      style.textContent = '.message-list { margin-bottom: 30px; }';
      document.head.appendChild(style);
    });
    await nextFrames(page);
    await expect.poll(() => distanceFromEnd(page)).toBeLessThan(2);
    await nextFrames(page);

    const pulledBack = await page.evaluate(() => {
      const box = document.querySelector('.message-list')!;
      const before = box.scrollTop;
      document.getElementById('taller-composer')!.remove();
      const after = box.scrollTop;
      const style = document.createElement('style');
      style.textContent = '.message-column > .message { padding-bottom: 200px; }';
      document.head.appendChild(style);
      return before - after;
    });
    expect(pulledBack).toBeGreaterThan(20);
    await nextFrames(page);
    await expect.poll(() => distanceFromEnd(page)).toBeLessThan(2);
    expect(await page.getByRole('button', { name: 'Jump to the latest' }).count()).toBe(0);
  }, 60_000);

  it('keeps a selection and its text while the view scrolls away from where it starts', async () => {
    const page = await openSession();
    const start = keyOf(PAGE * PAGES - 3);
    await page.locator(`[data-key="${start}"]`).evaluate((element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      document.getSelection()!.removeAllRanges();
      document.getSelection()!.addRange(range);
    });
    const selected = await page.evaluate(() => document.getSelection()!.toString());
    expect(selected).toContain(`Reply ${PAGE * PAGES - 3} opens here.`);
    for (let step = 0; step < 12; step += 1) {
      await scrollBy(page, -1500);
      await nextFrames(page);
    }
    expect(await page.locator(`[data-key="${start}"]`).count()).toBe(1);
    expect(await page.evaluate(() => document.getSelection()!.toString())).toBe(selected);

    // once let go, the message leaves the page like any other out of view
    await page.evaluate(() => document.getSelection()!.removeAllRanges());
    await scrollBy(page, -10);
    await expect.poll(() => page.locator(`[data-key="${start}"]`).count()).toBe(0);
  }, 60_000);
});
