import { describe, expect, it } from 'vitest';
import { ESTIMATED_HEIGHT, MIN_ITEMS, firstBelow, heightsOf, offsetsOf, pruneHeights, windowRange } from './messageWindow';

const even = (count: number, height = 100) => offsetsOf(new Array<number>(count).fill(height));

describe('the window over a long message list', () => {
  it('draws the messages in view and a margin either side, the rest as space', () => {
    const cases: Array<{ name: string; count: number; top: number; height: number; margin: number; held?: number; start: number; end: number }> = [
      { name: 'the end of a long list', count: 2000, top: 2000 * 100 - 800, height: 800, margin: 800, start: 1976, end: 2000 },
      { name: 'the top', count: 2000, top: 0, height: 800, margin: 800, start: 0, end: 24 },
      { name: 'the middle', count: 2000, top: 100_000, height: 800, margin: 800, start: 992, end: 1017 },
      { name: 'between two messages', count: 2000, top: 100_050, height: 800, margin: 0, start: 1000, end: 1024 },
      { name: 'a short list is drawn whole', count: 10, top: 300, height: 800, margin: 800, start: 0, end: 10 },
      { name: 'past the end', count: 100, top: 50_000, height: 800, margin: 800, start: 76, end: 100 },
      { name: 'a held message far above', count: 2000, top: 100_000, height: 800, margin: 800, held: 40, start: 40, end: 1017 },
      { name: 'a held message below', count: 2000, top: 0, height: 800, margin: 800, held: 1500, start: 0, end: 1501 },
      { name: 'a held index out of the list', count: 50, top: 0, height: 800, margin: 0, held: 80, start: 0, end: 24 },
      { name: 'nothing', count: 0, top: 0, height: 800, margin: 800, start: 0, end: 0 },
    ];
    for (const { name, count, top, height, margin, held, start, end } of cases) {
      const offsets = even(count);
      const range = windowRange(offsets, { top, height, margin, held });
      expect({ name, start: range.start, end: range.end }).toEqual({ name, start, end });
      expect(range.before, name).toBe(start * 100);
      expect(range.after, name).toBe((count - end) * 100);
    }
  });

  it('always covers the view, whatever the heights', () => {
    const heights = Array.from({ length: 500 }, (_, at) => 20 + ((at * 7919) % 900));
    const offsets = offsetsOf(heights);
    const total = offsets[offsets.length - 1];
    for (let top = 0; top < total; top += 977) {
      const range = windowRange(offsets, { top, height: 700, margin: 300 });
      expect(range.before).toBeLessThanOrEqual(Math.max(0, top - 300));
      expect(total - range.after).toBeGreaterThanOrEqual(Math.min(total, top + 700 + 300));
      expect(range.end - range.start).toBeGreaterThanOrEqual(Math.min(MIN_ITEMS, heights.length));
    }
  });

  it('finds the message whose span holds a point, before the first and past the last', () => {
    const offsets = offsetsOf([40, 10, 75]);
    const cases: Array<[number, number]> = [
      [-500, 0],
      [0, 0],
      [39.5, 0],
      [40, 1],
      [49, 1],
      [50, 2],
      [124, 2],
      [125, 3],
      [10_000, 3],
    ];
    for (const [y, at] of cases) expect({ y, at: firstBelow(offsets, y) }).toEqual({ y, at });
    expect(firstBelow(offsetsOf([]), 10)).toBe(0);
  });

  it('estimates the messages not measured and forgets those no longer listed', () => {
    const measured = new Map([
      ['a', 40],
      ['gone', 300],
      ['c', 75],
    ]);
    expect(heightsOf(['a', 'b', 'c'], measured)).toEqual([40, ESTIMATED_HEIGHT, 75]);
    pruneHeights(measured, ['a', 'b', 'c']);
    expect([...measured.keys()]).toEqual(['a', 'c']);
    expect(offsetsOf([40, 10, 75])).toEqual([0, 40, 50, 125]);
  });
});
