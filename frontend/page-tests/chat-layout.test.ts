// The frame around a long conversation: the title stays clear of what scrolls
// under it, and the composer keeps its height while a turn runs.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CONVERSATION_COMMANDS, fire, SCREENSHOT_DIR, startHarness, type Harness, type Scenario } from './harness';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterAll(async () => {
  await harness?.close();
});

const COUNT = 40;
const SESSION = {
  sessionId: 'frame-1',
  title: 'A long conversation',
  mode: 'cowork',
  visibility: 'visible',
  status: 'idle',
  workDir: null,
  messageCount: COUNT,
  preview: `Reply ${COUNT - 1}`,
  planning: false,
  updatedAtMs: 10,
};

function message(index: number) {
  const user = index % 2 === 0;
  const text = user
    ? `Question ${index}: tell me more.`
    : `Reply ${index} opens here.\n\nA paragraph of reply ${index}, long enough to wrap over a line or two in the column of the conversation view.`;
  return { locator: `msg:${index}`, index, role: user ? 'user' : 'assistant', text, turnId: null };
}

const SCENARIO: Scenario = {
  storage: { 'orvex-ui': JSON.stringify({ language: 'en' }) },
  commands: {
    ...CONVERSATION_COMMANDS,
    // a Gateway's model names run longer than the stand-in's
    get_config: {
      value: {
        model: 'standin-echo',
        models: [
          { id: 'standin-echo', label: 'Stand-in echo' },
          { id: 'standin-careful', label: 'Stand-in careful (long context)' },
        ],
      },
    },
    list_sessions: { value: { sessions: [SESSION], total: 1, hasMore: false } },
    load_session: {
      value: {
        sessionId: SESSION.sessionId,
        items: Array.from({ length: COUNT }, (_, at) => message(at)),
        hasMore: false,
        nextCursor: null,
        totalItems: COUNT,
      },
    },
    scan_workspace_folders: { value: [] },
  },
};

async function openSession(colorScheme: 'light' | 'dark'): Promise<Page> {
  const page = await harness.open({ scenario: SCENARIO, colorScheme });
  await page.locator('.session-title', { hasText: 'A long conversation' }).click();
  await page.locator(`[data-key="h:msg:${COUNT - 1}"]`).waitFor();
  return page;
}

function statusFrame(status: string) {
  return {
    pid: 1,
    frame: {
      type: 'event',
      protocolVersion: '1',
      id: `event_${status}`,
      payload: { name: 'session.status', data: { sessionId: SESSION.sessionId, turnId: 'turn-9', status } },
    },
  };
}

const heightOf = (page: Page, selector: string) => page.locator(selector).evaluate((element) => element.getBoundingClientRect().height);

describe('the frame of a conversation', () => {
  // A line the list cuts at its top edge sits right at the title: the letters
  // of the title (their whole line box, as a range measures it) must end
  // above that edge with room to spare.
  it.each(['light', 'dark'] as const)('keeps the title clear of the messages scrolled under it, in the %s theme', async (scheme) => {
    const page = await openSession(scheme);
    await page.locator('.message-list').evaluate((box) => box.scrollBy(0, -137));
    const seen = await page.evaluate(() => {
      const title = document.createRange();
      title.selectNodeContents(document.querySelector('.conversation-head h2')!);
      const list = document.querySelector('.message-list')!.getBoundingClientRect();
      return { titleBottom: title.getBoundingClientRect().bottom, listTop: list.top, headBottom: document.querySelector('.conversation-head')!.getBoundingClientRect().bottom };
    });
    await page.screenshot({ path: `${SCREENSHOT_DIR}/conversation-title-${scheme}.png` });
    expect(seen.listTop).toBeGreaterThanOrEqual(seen.headBottom);
    expect(seen.listTop - seen.titleBottom).toBeGreaterThanOrEqual(4);
  });

  it('keeps the composer as tall while a turn runs as when idle, at the default window width', async () => {
    const page = await openSession('light');
    const idle = { composer: await heightOf(page, '.composer'), list: await heightOf(page, '.message-list') };
    await page.screenshot({ path: `${SCREENSHOT_DIR}/composer-idle.png` });

    await fire(page, 'gateway:frame', statusFrame('running'));
    await page.getByRole('button', { name: 'Stop' }).waitFor();
    await page.screenshot({ path: `${SCREENSHOT_DIR}/composer-running.png` });
    expect(await heightOf(page, '.composer')).toBe(idle.composer);
    expect(await heightOf(page, '.message-list')).toBe(idle.list);
    // every control on one line
    const buttons = await page.locator('.composer-bar button').evaluateAll((nodes) => nodes.map((node) => node.getBoundingClientRect().height));
    expect(new Set(buttons).size).toBe(1);

    await fire(page, 'gateway:frame', statusFrame('idle'));
    await page.getByRole('button', { name: 'Compact' }).waitFor();
    expect(await heightOf(page, '.composer')).toBe(idle.composer);
  });
});

describe('the conversation parts fetched after the first frame', () => {
  it('fetches the message list and the workspace panel after the first frame, before a session is opened', async () => {
    const page = await harness.open({
      scenario: SCENARIO,
      initScript: `(() => {
        const report = window.__ORVEX_REPORT_STARTUP__;
        window.__ORVEX_REPORT_STARTUP__ = (phase, payload) => {
          if (phase === 'react.first_frame') window.__FIRST_FRAME_AT__ = performance.now();
          report(phase, payload);
        };
      })();`,
    });
    const seen = await page.waitForFunction(() => {
      const frameAt = (window as unknown as { __FIRST_FRAME_AT__?: number }).__FIRST_FRAME_AT__;
      const scripts = performance.getEntriesByType('resource').filter((entry) => /\/(MessageList|WorkspacePanel)-[^/]*\.js$/.test(entry.name));
      return frameAt !== undefined && scripts.length === 2 ? { frameAt, starts: scripts.map((entry) => entry.startTime) } : null;
    });
    const { frameAt, starts } = (await seen.jsonValue()) as { frameAt: number; starts: number[] };
    for (const start of starts) expect(start).toBeGreaterThanOrEqual(frameAt);
  });

  it('holds the message list its place while its script is on the way', async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const page = await harness.open({
      scenario: SCENARIO,
      beforeLoad: async (opened) => {
        await opened.route(/\/MessageList-[^/]*\.js$/, async (route) => {
          await held;
          await route.continue();
        });
      },
    });
    const boxOf = (selector: string) =>
      page.evaluate((found) => {
        const element = document.querySelector(found);
        return element ? JSON.stringify(element.getBoundingClientRect()) : null;
      }, selector);
    await page.locator('.session-title', { hasText: 'A long conversation' }).click();
    await page.locator('.conversation-head').waitFor();
    const waiting = { list: await boxOf('.message-list'), composer: await boxOf('.composer') };
    release();
    await page.locator(`[data-key="h:msg:${COUNT - 1}"]`).waitFor();
    expect({ list: await boxOf('.message-list'), composer: await boxOf('.composer') }).toEqual(waiting);
  });
});
