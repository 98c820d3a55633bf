// @vitest-environment node
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { activeUserReporter, buildUsageEvent, reportLaunch, sendUsageEvent, usageEventsUrl } from './usage-events';

const FAKE = join(__dirname, '..', '..', '..', 'tools', 'fake-services', 'bin', 'fake-services.js');
const LAUNCH = { appVersion: '3.14.0', isFirstLaunch: true, path: '/' };

describe('usage events', () => {
  it.each([
    ['u-1', 'user:u-1', 'user'],
    ['  ', 'page-id', 'anonymous'],
    [null, 'page-id', 'anonymous'],
  ])('user %j has session %j and scope %j', (userId, sessionId, scope) => {
    const event = buildUsageEvent('app_active', { app_version: '3.14.0' }, {
      userId,
      path: '/chat',
      now: new Date('2026-12-16T08:00:00Z'),
      newId: () => 'event-1',
      pageSessionId: 'page-id',
    });
    expect(event).toEqual({
      eventId: 'event-1',
      schemaVersion: 1,
      occurredAt: '2026-12-16T08:00:00.000Z',
      type: 'app_active',
      path: '/chat',
      sessionId,
      props: { app_version: '3.14.0', source_type: 'desktop', identity_scope: scope },
    });
  });

  it('joins the base without doubling slashes', () => {
    expect(usageEventsUrl(' http://h:1/ ')).toBe('http://h:1/api/talvo/analytics/events');
  });

  it('sends nothing without an account or token', async () => {
    const fetchImpl = vi.fn();
    const event = buildUsageEvent('app_launched', {}, { path: '/' });
    expect(await sendUsageEvent(null, event, fetchImpl)).toBe(false);
    expect(await sendUsageEvent({ base: 'http://h', token: '  ' }, event, fetchImpl)).toBe(false);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it('only prints a failure', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const refused = vi.fn(async () => new Response('no', { status: 500 }));
    const broken = vi.fn(async () => {
      throw new Error('offline');
    });
    const event = buildUsageEvent('app_launched', {}, { path: '/' });
    expect(await sendUsageEvent({ base: 'http://h', token: 't' }, event, refused)).toBe(false);
    expect(await sendUsageEvent({ base: 'http://h', token: 't' }, event, broken)).toBe(false);
    expect(warn.mock.calls.map((call) => call[0])).toEqual([
      '[analytics] usage event app_launched failed: HTTP 500',
      '[analytics] usage event app_launched failed: offline',
    ]);
    warn.mockRestore();
  });

  it('reports app_active again only when the user changes', async () => {
    const fetchImpl = vi.fn(async () => new Response('{}', { status: 200 }));
    const report = activeUserReporter(LAUNCH, fetchImpl);
    const account = { base: 'http://h', token: 't', userId: 'a' };
    expect(await report(account)).toBe(true);
    expect(await report({ ...account })).toBe(false);
    expect(await report({ ...account, userId: 'b' })).toBe(true);
    expect(fetchImpl).toHaveBeenCalledTimes(2);
  });
});

describe('usage events against the fake service', () => {
  let fake: ChildProcess;
  let ready: { service: string };
  let work: string;

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), 'orvex-usage-events-'));
    fake = spawn('node', [FAKE], {
      env: { ...process.env, FAKE_RECORD: join(work, 'record.jsonl'), FAKE_NO_TLS: '1' },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const lines = createInterface({ input: fake.stdout! });
    ready = JSON.parse(await new Promise<string>((resolve) => lines.once('line', resolve)));
    const scenario = JSON.parse(readFileSync(join(FAKE, '..', '..', 'scenarios', 'account.json'), 'utf8'));
    await fetch(`${(ready as unknown as { control: string }).control}/routes`, { method: 'POST', body: JSON.stringify(scenario) });
  });

  afterAll(() => {
    fake.stdin?.end();
    rmSync(work, { recursive: true, force: true });
  });

  it('posts the launch events with the bearer token and the user header', async () => {
    await reportLaunch({ base: ready.service, token: 'tok-usage', userId: 'u-7' }, LAUNCH);
    const records = readFileSync(join(work, 'record.jsonl'), 'utf8')
      .trim()
      .split('\n')
      .map((line) => JSON.parse(line));
    expect(records.map((record) => [record.method, record.target, record.json.type])).toEqual([
      ['POST', '/api/talvo/analytics/events', 'app_launched'],
      ['POST', '/api/talvo/analytics/events', 'app_active'],
    ]);
    const headers = Object.fromEntries(records[0].headers.map(([name, value]: string[]) => [name.toLowerCase(), value]));
    expect(headers.authorization).toBe('Bearer tok-usage');
    expect(headers['x-nemora-user-id']).toBe('u-7');
    expect(records[1].json).toMatchObject({
      schemaVersion: 1,
      sessionId: 'user:u-7',
      props: { app_version: '3.14.0', platform: 'linux', is_first_launch: true, source_type: 'desktop', identity_scope: 'user' },
    });
  });
});
