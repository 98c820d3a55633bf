import { afterEach, describe, expect, it, vi } from 'vitest';
import { consoleEntry } from './index';

afterEach(() => {
  localStorage.clear();
  delete window.__ORVEX_BRIDGE__;
});

describe('console capture', () => {
  it.each([
    [['[relay] gateway.wait_failed timed out', { id: 1 }], 'relay', 'gateway.wait_failed', 'timed out {"id":1}'],
    [['[relay] gateway.ready'], 'relay', 'gateway.ready', ''],
    [['plain text', 3], 'legacy-console', 'console.warn', 'plain text 3'],
    [[{ only: 'object' }], 'legacy-console', 'console.warn', '{"only":"object"}'],
  ])('%j becomes %s / %s', (args, component, event, message) => {
    expect(consoleEntry('warn', args)).toMatchObject({ level: 'warn', source: 'frontend', component, event, message });
  });

  it('keeps printing and queues an entry of the matching level', async () => {
    const printed = vi.spyOn(console, 'log').mockImplementation(() => {});
    const { captureConsole, logClient } = await import('./index');
    captureConsole();
    const before = logClient().stats().queued;
    console.log('[app] test.line hello');
    expect(printed).toHaveBeenCalledWith('[app] test.line hello');
    expect(logClient().stats().queued).toBe(before + 1);
  });
});
