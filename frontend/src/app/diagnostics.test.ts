import { describe, expect, it } from 'vitest';
import { recentLogsText, saveLogSettings } from './diagnostics';

const bytes = (text: string) => Array.from(new TextEncoder().encode(text));

describe('diagnostics settings', () => {
  it.each([
    [{}, 'orvex_log_levels', 'orvex_log_to_file'],
    [{ orvex_test_log_levels: 'error', orvex_test_log_to_file: 'false' }, 'orvex_test_log_levels', 'orvex_test_log_to_file'],
  ])('with %j stored, saving writes %s and %s', (stored, levelsKey, fileKey) => {
    localStorage.clear();
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    saveLogSettings(localStorage, ['error', 'debug']);
    expect(localStorage.getItem(levelsKey)).toBe('error,debug');
    expect(localStorage.getItem(fileKey)).toBe('true');
  });

  it.each([
    ['files oldest first', [{ fileName: 'a.log', bytes: bytes('x\n'), lineCount: 1 }, { fileName: 'b.log', bytes: bytes('yé\n'), lineCount: 1 }], '==> a.log <==\nx\n\n==> b.log <==\nyé\n', 2],
    ['an answer that is not a list', { fileName: 'a.log' }, '', 0],
    ['entries of the wrong shape left out', [null, { fileName: 3, bytes: [], lineCount: 0 }, { fileName: 'c.log', bytes: bytes('z'), lineCount: 1 }], '==> c.log <==\nz', 1],
  ])('joins %s', (_, answer, text, files) => {
    expect(recentLogsText(answer)).toMatchObject({ text, files });
  });
});
