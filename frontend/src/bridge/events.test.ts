import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge } from '../test/mock-bridge';

afterEach(() => {
  delete window.__ORVEX_BRIDGE__;
  vi.resetModules();
});

describe('native events of the wrong shape', () => {
  it.each([
    ['gateway:restarting', { attempt: 'two', reason: 42 }],
    ['gateway:restarting', 'restarting'],
    ['gateway:ready', [1, 2]],
    ['gateway:restartFailed', 7],
    ['screenshot:capture-completed', { path: { nested: true } }],
  ])('%s with %j is ignored without an error escaping', async (event, payload) => {
    const mock = installMockBridge({ append_logs: () => null, set_runtime_log_config: () => null });
    const { startGatewayTracking } = await import('./gateway');
    await startGatewayTracking();
    expect(() => mock.fire(event, payload)).not.toThrow();
  });

  it('logs a handler that fails on a payload and keeps delivering', async () => {
    const mock = installMockBridge({ append_logs: () => null, set_runtime_log_config: () => null });
    const { listen } = await import('./events');
    const { logClient } = await import('../logging');
    const seen: unknown[] = [];
    await listen<{ items: string[] }>('template-maintenance-settled', (message) => {
      seen.push(message.payload.items.length);
    });
    expect(() => mock.fire('template-maintenance-settled', 'not an object')).not.toThrow();
    mock.fire('template-maintenance-settled', { items: ['a'] });
    expect(seen).toEqual([1]);
    expect(logClient().stats().queued).toBeGreaterThan(0);
    await logClient().flush();
    const sent = mock.calls
      .filter((call) => call.command === 'append_logs')
      .flatMap((call) => call.args.entries as Array<{ event: string; level: string; data: { event: string } }>);
    expect(sent.find((entry) => entry.event === 'event.payload_ignored')).toMatchObject({
      level: 'warn',
      data: { event: 'template-maintenance-settled' },
    });
  });
});
