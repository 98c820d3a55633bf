// The diagnostics settings: which levels the page logs, and the recent log
// files as one JSON-lines file to hand on.
import { LOG_LEVEL_KEYS, type LogLevel } from '../logging/levels';

export const LOG_TO_FILE_KEYS = ['orvex_test_log_to_file', 'orvex_log_to_file'] as const;
export const RECENT_LOG_FILES = 10;

export interface RecentLogFile {
  fileName: string;
  bytes: number[];
  lineCount: number;
}

function keyInEffect(storage: Storage, keys: readonly string[]): string {
  return keys.find((key) => storage.getItem(key) !== null) ?? keys[keys.length - 1];
}

// Writes where the page reads: the test environment's key when it is there.
export function saveLogSettings(storage: Storage, levels: readonly LogLevel[]): void {
  storage.setItem(keyInEffect(storage, LOG_LEVEL_KEYS), levels.join(','));
  storage.setItem(keyInEffect(storage, LOG_TO_FILE_KEYS), 'true');
}

function isRecentLogFile(value: unknown): value is RecentLogFile {
  const file = value as RecentLogFile | null;
  return (
    typeof file?.fileName === 'string' &&
    Array.isArray(file.bytes) &&
    typeof file.lineCount === 'number'
  );
}

// The files' entries oldest first, one per line; the answer of
// "get_recent_runtime_logs" is checked, not trusted.
export function recentLogsText(answer: unknown): { text: string; files: number; lines: number } {
  const files = Array.isArray(answer) ? answer.filter(isRecentLogFile) : [];
  const decoder = new TextDecoder();
  const text = files
    .map((file) => decoder.decode(Uint8Array.from(file.bytes)))
    .filter((content) => content !== '')
    .map((content) => (content.endsWith('\n') ? content : `${content}\n`))
    .join('');
  return { text, files: files.length, lines: files.reduce((sum, file) => sum + file.lineCount, 0) };
}

export function recentLogsFileName(now: Date): string {
  const stamp = now.toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '-');
  return `recent-logs-${stamp}Z.jsonl`;
}
