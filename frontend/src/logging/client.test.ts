import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LogClient, type LogInput } from './client';
import type { LogLevel } from './levels';

interface Harness {
  client: LogClient;
  batches: LogInput[][];
  configured: LogLevel[][];
  fail: { next: number };
  levels: { value: LogLevel[] };
}

function harness(options: { bridge?: boolean } = {}): Harness {
  const batches: LogInput[][] = [];
  const configured: LogLevel[][] = [];
  const fail = { next: 0 };
  const levels = { value: ['audit', 'error', 'warn', 'info'] as LogLevel[] };
  const client = new LogClient({
    send: (entries) => {
      if (options.bridge === false) return null;
      batches.push(entries);
      if (fail.next > 0) {
        fail.next -= 1;
        return Promise.reject(new Error('bridge gone'));
      }
      return Promise.resolve();
    },
    configure: (set) => configured.push(set),
    levels: () => levels.value,
  });
  return { client, batches, configured, fail, levels };
}

function entry(level: LogLevel, event: string, message = event, extra: Partial<LogInput> = {}): LogInput {
  return { level, source: 'frontend', component: 'app', event, message, ...extra };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('LogClient', () => {
  it('drops the oldest plain entries past 500 and sends ten batches of 50, the first reporting the drops', async () => {
    const { client, batches } = harness();
    for (let i = 0; i < 600; i += 1) client.add(entry('info', 'page.step', `step ${i}`));
    expect(client.stats()).toMatchObject({ queued: 500, dropped: 100 });

    await vi.advanceTimersByTimeAsync(500);
    expect(batches).toHaveLength(10);
    expect(batches[0]).toHaveLength(51);
    expect(batches[0][0].message).toBe('step 100');
    expect(batches[0][50]).toMatchObject({
      level: 'warn',
      component: 'logger',
      event: 'log.dropped',
      message: 'Frontend logs were dropped because the bounded queue was full.',
      data: { droppedCount: 100, maxEntries: 500, maxBytes: 1_048_576 },
    });
    expect(batches.slice(1).every((batch) => batch.length === 50)).toBe(true);
    expect(batches.flat().filter((e) => e.event === 'log.dropped')).toHaveLength(1);
    expect(batches[9][49].message).toBe('step 599');
  });

  it('folds the same warning logged 20 times into one entry and a repeat summary of 19', async () => {
    const { client, batches } = harness();
    for (let i = 0; i < 20; i += 1) client.add(entry('warn', 'gateway.slow', 'Gateway is slow'));
    await vi.advanceTimersByTimeAsync(500);
    expect(batches).toHaveLength(1);
    expect(batches[0]).toHaveLength(2);
    expect(batches[0][1]).toMatchObject({
      event: 'log.repeated',
      message: 'Repeated frontend log entries were aggregated.',
      data: { repeatCount: 19, windowMs: 5000, event: 'gateway.slow' },
    });
  });

  it.each([
    ['another session', { sessionId: 's2' }, 2],
    ['another trace', { traceId: 't2' }, 2],
    ['the same fields', {}, 1],
  ])('repeats differ by %s', async (_name, extra, expected) => {
    const { client, batches } = harness();
    client.add(entry('info', 'chat.sent', 'sent', { sessionId: 's1', traceId: 't1' }));
    client.add(entry('info', 'chat.sent', 'sent', { sessionId: 's1', traceId: 't1', ...extra }));
    await vi.advanceTimersByTimeAsync(500);
    expect(batches[0].filter((e) => e.event === 'chat.sent')).toHaveLength(expected);
  });

  it('folds audit entries only when the whole entry is the same', async () => {
    const { client, batches } = harness();
    const base = { category: 'auth', actor: 'user', target: 'session' };
    client.add(entry('audit', 'auth.login', 'login', { ...base, outcome: 'success' }));
    client.add(entry('audit', 'auth.login', 'login', { ...base, outcome: 'failure' }));
    client.add(entry('audit', 'auth.login', 'login', { ...base, outcome: 'failure' }));
    await vi.advanceTimersByTimeAsync(500);
    expect(batches[0].map((e) => e.event)).toEqual(['auth.login', 'auth.login', 'log.repeated']);
  });

  it('does not fold a repeat that comes after the window', async () => {
    const { client, batches } = harness();
    client.add(entry('info', 'tick', 'tick'));
    vi.setSystemTime(Date.now() + 5_001);
    client.add(entry('info', 'tick', 'tick'));
    await vi.advanceTimersByTimeAsync(500);
    expect(batches.flat().map((e) => e.event)).toEqual(['tick', 'tick']);
  });

  it('keeps audit and error entries when the queue is full of them and drops the newcomer', async () => {
    const { client, batches } = harness();
    for (let i = 0; i < 500; i += 1) client.add(entry(i % 2 ? 'audit' : 'error', `kept.${i}`));
    client.add(entry('info', 'late.info'));
    client.add(entry('error', 'late.error'));
    expect(client.stats()).toMatchObject({ queued: 500, dropped: 2 });
    await vi.advanceTimersByTimeAsync(500);
    const events = batches.flat().map((e) => e.event);
    expect(events).not.toContain('late.info');
    expect(events).toContain('kept.0');
  });

  it('makes room by bytes as well as by count', () => {
    const { client } = harness();
    const big = 'x'.repeat(30_000);
    for (let i = 0; i < 40; i += 1) client.add(entry('info', `big.${i}`, big));
    const { queued, bytes, dropped } = client.stats();
    expect(bytes).toBeLessThanOrEqual(1_048_576);
    expect(queued + dropped).toBe(40);
    expect(dropped).toBeGreaterThan(0);
  });

  it('replaces an entry above 64 KiB by a summary naming its size', async () => {
    const { client, batches } = harness();
    client.add(entry('error', 'upload.failed', 'x'.repeat(70_000), { component: 'knowledge' }));
    await vi.advanceTimersByTimeAsync(500);
    const [summary] = batches[0];
    expect(summary).toMatchObject({
      level: 'error',
      component: 'logger',
      event: 'log.oversized',
      message: 'Frontend log entry exceeded the hard payload limit; only a diagnostic summary was retained.',
      data: { component: 'knowledge', event: 'upload.failed' },
    });
    expect((summary.data as { size: number }).size).toBeGreaterThan(65_536);
  });

  it('keeps an entry of exactly the limit', async () => {
    const { client, batches } = harness();
    const probe = entry('info', 'fit', '');
    const overhead = new TextEncoder().encode(JSON.stringify(probe)).length;
    client.add(entry('info', 'fit', 'y'.repeat(65_536 - overhead)));
    await vi.advanceTimersByTimeAsync(500);
    expect(batches[0][0].event).toBe('fit');
  });

  it('puts a failed batch back, audit and error first, and waits 2 s before trying again', async () => {
    const { client, batches, fail } = harness();
    fail.next = 1;
    client.add(entry('info', 'a'));
    client.add(entry('error', 'b'));
    client.add(entry('audit', 'c', 'c', { category: 'x', outcome: 'y', actor: 'u', target: 't' }));
    await vi.advanceTimersByTimeAsync(500);
    expect(batches).toHaveLength(1);
    client.add(entry('info', 'd'));
    await vi.advanceTimersByTimeAsync(1_999);
    expect(batches).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches).toHaveLength(2);
    expect(batches[1].map((e) => e.event)).toEqual(['b', 'c', 'a', 'd']);
  });

  it('reports the drops of a failed batch again with the next one', async () => {
    const { client, batches, fail } = harness();
    for (let i = 0; i < 501; i += 1) client.add(entry('info', `e.${i}`));
    fail.next = 1;
    await vi.advanceTimersByTimeAsync(500);
    await vi.advanceTimersByTimeAsync(2_000);
    const dropped = batches.flat().filter((e) => e.event === 'log.dropped');
    expect(dropped).toHaveLength(2);
    expect(dropped[1].data).toMatchObject({ droppedCount: 1 });
    expect(batches.slice(1).flat().filter((e) => e.event.startsWith('e.'))).toHaveLength(500);
  });

  it('has one flush in flight: entries logged while sending go out after it', async () => {
    let release!: () => void;
    const sent: string[][] = [];
    const client = new LogClient({
      send: (entries) => {
        sent.push(entries.map((e) => e.event));
        return sent.length === 1 ? new Promise<void>((resolve) => (release = resolve)) : Promise.resolve();
      },
      configure: () => {},
      levels: () => ['info'],
    });
    client.add(entry('info', 'first'));
    await vi.advanceTimersByTimeAsync(500);
    client.add(entry('info', 'second'));
    await vi.advanceTimersByTimeAsync(500);
    expect(sent).toEqual([['first']]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual([['first'], ['second']]);
  });

  it('filters by the enabled levels and reports each new set once', async () => {
    const { client, batches, configured, levels } = harness();
    levels.value = ['error'];
    client.add(entry('info', 'quiet'));
    client.add(entry('error', 'loud'));
    client.add(entry('error', 'louder'));
    expect(configured).toEqual([['error']]);
    levels.value = ['error', 'debug'];
    client.add(entry('debug', 'detail'));
    expect(configured).toEqual([['error'], ['error', 'debug']]);
    await vi.advanceTimersByTimeAsync(500);
    expect(batches.flat().map((e) => e.event)).toEqual(['loud', 'louder', 'detail']);
  });

  it('discards batches without a native side', async () => {
    const { client } = harness({ bridge: false });
    client.add(entry('info', 'nowhere'));
    await vi.advanceTimersByTimeAsync(500);
    expect(client.stats().queued).toBe(0);
  });
});
