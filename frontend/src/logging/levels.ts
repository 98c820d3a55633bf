// The page's enabled log levels, kept in page storage as a comma-separated
// list; the test environment's key wins when present.
export type LogLevel = 'audit' | 'error' | 'warn' | 'info' | 'debug';

export const LOG_LEVELS: readonly LogLevel[] = ['audit', 'error', 'warn', 'info', 'debug'];
export const DEFAULT_LOG_LEVELS: readonly LogLevel[] = ['audit', 'error', 'warn', 'info'];
export const LOG_LEVEL_KEYS = ['orvex_test_log_levels', 'orvex_log_levels'] as const;

export function parseLogLevels(text: string | null | undefined): LogLevel[] {
  const named = new Set(
    (text ?? '')
      .split(',')
      .map((word) => word.trim().toLowerCase())
      .filter(Boolean),
  );
  const levels = LOG_LEVELS.filter((level) => named.has(level));
  return levels.length > 0 ? levels : [...DEFAULT_LOG_LEVELS];
}

export function storedLogLevels(storage: Storage | undefined): LogLevel[] {
  for (const key of LOG_LEVEL_KEYS) {
    const text = readStorage(storage, key);
    if (text !== null) return parseLogLevels(text);
  }
  return [...DEFAULT_LOG_LEVELS];
}

function readStorage(storage: Storage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
