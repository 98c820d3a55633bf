import { describe, expect, it } from 'vitest';
import { createFrameBatcher, type Schedule } from './frameBatches';
import type { GatewayFrame } from './types';

function harness() {
  const batches: string[][] = [];
  const due: Array<() => void> = [];
  let cancelled = 0;
  const schedule: Schedule = (run) => {
    due.push(run);
    return () => {
      cancelled += 1;
    };
  };
  const batcher = createFrameBatcher((frames) => batches.push(frames.map((frame) => frame.id!)), schedule);
  const push = (...ids: string[]) => ids.forEach((id) => batcher.push({ type: 'event', id } as GatewayFrame));
  return { batcher, batches, due, push, cancelled: () => cancelled };
}

describe('frames applied a batch per animation frame', () => {
  it('applies everything that came before the frame at once, in order, and asks for one frame a batch', () => {
    const h = harness();
    h.push('a', 'b', 'c');
    expect(h.batches).toEqual([]);
    expect(h.due).toHaveLength(1);
    h.due.shift()!();
    h.push('d');
    h.due.shift()!();
    expect(h.batches).toEqual([['a', 'b', 'c'], ['d']]);
  });

  it('a flush applies what waits now, cancels its frame, and does nothing when nothing waits', () => {
    const h = harness();
    h.push('a');
    h.batcher.flush();
    expect(h.batches).toEqual([['a']]);
    expect(h.cancelled()).toBe(1);
    h.batcher.flush();
    h.due.shift()!();
    expect(h.batches).toEqual([['a']]);
    h.push('b');
    expect(h.due).toHaveLength(1);
  });

  it('dropped when the view goes away, and usable again after', () => {
    const h = harness();
    h.push('a');
    h.batcher.dispose();
    h.batcher.flush();
    expect(h.batches).toEqual([]);
    h.push('b');
    h.due.at(-1)!();
    expect(h.batches).toEqual([['b']]);
  });
});
