import { describe, expect, it } from 'vitest';
import { safeData } from './safe-data';

function nested(depth: number): unknown {
  let value: unknown = 'leaf';
  for (let i = 0; i < depth; i += 1) value = { next: value };
  return value;
}

describe('safeData', () => {
  it('replaces cycles, functions and symbols by markers', () => {
    const node: Record<string, unknown> = { name: 'root' };
    node.self = node;
    node.run = () => 1;
    node.tag = Symbol('x');
    expect(safeData(node)).toEqual({ name: 'root', self: '[Circular]', run: '[Unserializable]', tag: '[Unserializable]' });
  });

  it('keeps shared references that are not cycles', () => {
    const shared = { id: 1 };
    expect(safeData({ a: shared, b: shared })).toEqual({ a: { id: 1 }, b: { id: 1 } });
  });

  it('stops at eight levels', () => {
    const safe = JSON.stringify(safeData(nested(12)));
    expect(safe.match(/next/g)).toHaveLength(8);
    expect(safe).toContain('"[MaxDepth]"');
  });

  it('keeps at most 100 items of an array or object', () => {
    const list = safeData(Array.from({ length: 150 }, (_, i) => i)) as number[];
    expect(list).toHaveLength(100);
    const object = safeData(Object.fromEntries(Array.from({ length: 150 }, (_, i) => [`k${i}`, i]))) as object;
    expect(Object.keys(object)).toHaveLength(100);
  });

  it('stops after 1,000 nodes', () => {
    const wide = Array.from({ length: 20 }, () => Array.from({ length: 100 }, (_, i) => i));
    const text = JSON.stringify(safeData(wide));
    expect(text).toContain('"[NodeLimit]"');
    expect((text.match(/\d+/g) ?? []).length).toBeLessThan(1000);
  });

  it('cuts long strings and describes errors, dates and odd numbers', () => {
    const long = safeData('a'.repeat(40_000)) as string;
    expect(long).toHaveLength(32_768 + '...[truncated]'.length);
    expect(long.endsWith('...[truncated]')).toBe(true);
    const error = safeData(new TypeError('bad')) as Record<string, unknown>;
    expect(error).toMatchObject({ name: 'TypeError', message: 'bad' });
    expect(safeData({ when: new Date(0), nan: NaN, big: 10n })).toEqual({
      when: '1970-01-01T00:00:00.000Z',
      nan: null,
      big: '10',
    });
  });

  it('survives a throwing getter', () => {
    const hostile = Object.defineProperty({}, 'boom', {
      enumerable: true,
      get() {
        throw new Error('no');
      },
    });
    expect(safeData({ hostile })).toEqual({ hostile: '[Unserializable]' });
  });
});
