import { describe, expect, it } from 'vitest';
import { parseLogLevels, storedLogLevels } from './levels';

function storage(values: Record<string, string>): Storage {
  const map = new Map(Object.entries(values));
  return { getItem: (key: string) => map.get(key) ?? null } as Storage;
}

describe('log levels', () => {
  it.each([
    [' Error , WARN ', ['error', 'warn']],
    ['debug,info,verbose', ['info', 'debug']],
    ['', ['audit', 'error', 'warn', 'info']],
    ['nonsense', ['audit', 'error', 'warn', 'info']],
  ])('%j reads as %j', (text, levels) => {
    expect(parseLogLevels(text)).toEqual(levels);
  });

  it('takes the test key first, then the product key, then the default', () => {
    expect(storedLogLevels(storage({ orvex_test_log_levels: 'debug', orvex_log_levels: 'error' }))).toEqual(['debug']);
    expect(storedLogLevels(storage({ orvex_log_levels: 'error' }))).toEqual(['error']);
    expect(storedLogLevels(storage({}))).toEqual(['audit', 'error', 'warn', 'info']);
  });
});
