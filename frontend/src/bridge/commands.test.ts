import { afterEach, describe, expect, it } from 'vitest';
import { createCommands } from '../../generated/commands';
import { installMockBridge } from '../test/mock-bridge';
import { commandOf, commands, route } from './commands';
import { isRelayed } from './relay';

type Wrapper = (args?: Record<string, unknown>) => Promise<unknown>;
const byName = (table: unknown) => table as Record<string, Wrapper>;

// Every generated wrapper, called as the page calls it: with arguments where it takes them.
const WRAPPERS = Object.entries(byName(createCommands(() => Promise.resolve(null))));
const argsFor = (wrapper: Wrapper) => (wrapper.length > 0 ? [{ path: '/tmp/a', count: 2 }] : []);

afterEach(() => {
  delete window.__ORVEX_BRIDGE__;
});

describe('the commands', () => {
  it("send every generated wrapper's command with a copy of its arguments", () => {
    expect(WRAPPERS.length).toBeGreaterThan(200);
    for (const [name, wrapper] of WRAPPERS) {
      const sent: Array<[string, Record<string, unknown>]> = [];
      byName(createCommands((command, args) => (sent.push([command, args]), Promise.resolve(null))))[name](...argsFor(wrapper));
      expect([commandOf(name), argsFor(wrapper)[0] ?? {}], name).toEqual(sent[0]);
    }
  });

  it('reach the shell as the generated wrappers do', async () => {
    const mock = installMockBridge(new Proxy({}, { get: () => () => null }));
    const generated = byName(createCommands(route));
    for (const [name, wrapper] of WRAPPERS.filter(([name]) => !isRelayed(commandOf(name)))) {
      const args = argsFor(wrapper);
      mock.calls.length = 0;
      await generated[name](...args);
      const expected = [...mock.calls];
      mock.calls.length = 0;
      await byName(commands)[name](...args);
      expect(mock.calls, name).toEqual(expected);
      if (args[0]) expect(mock.calls[0].args).not.toBe(args[0]);
    }
  });

  it('are no promise and call nothing when printed', async () => {
    const mock = installMockBridge();
    expect(await Promise.resolve(commands)).toBe(commands);
    expect(JSON.stringify(commands)).toBe('{}');
    expect(String(commands)).toBe('[object Object]');
    expect(mock.calls).toEqual([]);
  });
});
