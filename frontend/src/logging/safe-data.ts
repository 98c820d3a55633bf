// Makes any value fit to travel as a log entry's `data`: bounded in depth,
// size and string length, with cycles and values JSON cannot carry replaced
// by markers instead of throwing.
export const SAFE_DATA_LIMITS = {
  maxDepth: 8,
  maxNodes: 1000,
  maxItems: 100,
  maxStringLength: 32_768,
} as const;

const TRUNCATED = '...[truncated]';

export function safeData(value: unknown): unknown {
  let nodes = 0;
  const ancestors = new Set<object>();

  function visit(current: unknown, depth: number): unknown {
    nodes += 1;
    if (nodes > SAFE_DATA_LIMITS.maxNodes) return '[NodeLimit]';
    if (current === null || typeof current === 'boolean') return current;
    if (typeof current === 'string') {
      return current.length > SAFE_DATA_LIMITS.maxStringLength
        ? current.slice(0, SAFE_DATA_LIMITS.maxStringLength) + TRUNCATED
        : current;
    }
    if (typeof current === 'number') return Number.isFinite(current) ? current : null;
    if (typeof current === 'bigint') return current.toString();
    if (typeof current !== 'object') return '[Unserializable]';
    if (ancestors.has(current)) return '[Circular]';
    if (depth >= SAFE_DATA_LIMITS.maxDepth) return '[MaxDepth]';

    ancestors.add(current);
    try {
      if (current instanceof Date) return Number.isNaN(current.getTime()) ? null : current.toISOString();
      if (current instanceof Error) {
        return visitEntries([['name', current.name], ['message', current.message], ['stack', current.stack]], depth);
      }
      if (Array.isArray(current) || current instanceof Set) {
        const items = Array.from(current as Iterable<unknown>).slice(0, SAFE_DATA_LIMITS.maxItems);
        return items.map((item) => {
          const safe = visit(item, depth + 1);
          return safe === undefined ? null : safe;
        });
      }
      if (ArrayBuffer.isView(current)) return visit(Array.from(current as unknown as ArrayLike<number>), depth);
      if (current instanceof Map) return visitEntries(Array.from(current.entries()), depth);
      return visitEntries(Object.entries(current), depth);
    } catch {
      return '[Unserializable]';
    } finally {
      ancestors.delete(current);
    }
  }

  function visitEntries(entries: Array<[unknown, unknown]>, depth: number): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    for (const [key, item] of entries.slice(0, SAFE_DATA_LIMITS.maxItems)) {
      const safe = visit(item, depth + 1);
      if (safe !== undefined) out[String(key)] = safe;
    }
    return out;
  }

  try {
    return visit(value, 0);
  } catch {
    return '[Unserializable]';
  }
}
