import { describe, expect, it } from 'vitest';
import { recentLogsFileName, recentLogsText, saveLogSettings } from './diagnostics';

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
    ['files oldest first', [{ fileName: 'a.log', bytes: bytes('{"a":1}\n'), lineCount: 1 }, { fileName: 'b.log', bytes: bytes('{"b":"é"}\n'), lineCount: 1 }], '{"a":1}\n{"b":"é"}\n', 2],
    ['a last line without its line feed', [{ fileName: 'a.log', bytes: bytes('{"a":1}'), lineCount: 1 }, { fileName: 'b.log', bytes: [], lineCount: 0 }, { fileName: 'c.log', bytes: bytes('{"c":1}\n'), lineCount: 1 }], '{"a":1}\n{"c":1}\n', 3],
    ['an answer that is not a list', { fileName: 'a.log' }, '', 0],
    ['entries of the wrong shape left out', [null, { fileName: 3, bytes: [], lineCount: 0 }, { fileName: 'c.log', bytes: bytes('z'), lineCount: 1 }], 'z\n', 1],
  ])('joins %s', (_, answer, text, files) => {
    expect(recentLogsText(answer)).toMatchObject({ text, files });
  });

  it('names the export by the time in UTC', () => {
    expect(recentLogsFileName(new Date(Date.UTC(2026, 11, 14, 6, 31, 5)))).toBe('recent-logs-20261214-063105Z.jsonl');
  });
});
