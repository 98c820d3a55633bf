// Which messages of a long conversation are in the page: those in view, a
// margin either side and whatever the user holds selected; the rest stand as
// empty space of their measured (or estimated) height. Pure.

// A message not yet measured is taken to be this tall, gap included.
export const ESTIMATED_HEIGHT = 120;
// Short lists are drawn whole; a longer one keeps at least this many.
export const MIN_ITEMS = 24;

export interface WindowRange {
  start: number;
  end: number;
  // the space that stands for the messages above and below the window
  before: number;
  after: number;
}

// offsets[i] is the top of message i from the top of the first; the last
// entry is the height of them all.
export function offsetsOf(heights: readonly number[]): number[] {
  const offsets = new Array<number>(heights.length + 1);
  offsets[0] = 0;
  for (let at = 0; at < heights.length; at += 1) offsets[at + 1] = offsets[at] + heights[at];
  return offsets;
}

// The first message whose bottom lies below `y`; the count past the end.
export function firstBelow(offsets: readonly number[], y: number): number {
  let low = 0;
  let high = offsets.length - 1;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle + 1] > y) high = middle;
    else low = middle + 1;
  }
  return low;
}

export interface WindowView {
  // the scroll position and the view's height, measured from the first message
  top: number;
  height: number;
  margin: number;
  // a message that must stay in the page (the start of a selection)
  held?: number;
}

export function windowRange(offsets: readonly number[], view: WindowView): WindowRange {
  const count = offsets.length - 1;
  const total = offsets[count];
  let start = firstBelow(offsets, Math.max(0, view.top - view.margin));
  let end = Math.min(count, firstBelow(offsets, view.top + view.height + view.margin) + 1);
  if (end - start < MIN_ITEMS) {
    end = Math.min(count, start + MIN_ITEMS);
    start = Math.max(0, end - MIN_ITEMS);
  }
  if (view.held !== undefined && view.held >= 0 && view.held < count) {
    start = Math.min(start, view.held);
    end = Math.max(end, view.held + 1);
  }
  return { start, end, before: offsets[start], after: total - offsets[end] };
}

// Heights of the messages by key, the unmeasured ones estimated.
export function heightsOf(keys: readonly string[], measured: ReadonlyMap<string, number>): number[] {
  return keys.map((key) => measured.get(key) ?? ESTIMATED_HEIGHT);
}

// Keeps the measurements of the messages still listed, so a long session
// that shrank or was left holds no heights of messages it no longer has.
export function pruneHeights(measured: Map<string, number>, keys: readonly string[]): void {
  const listed = new Set(keys);
  for (const key of measured.keys()) if (!listed.has(key)) measured.delete(key);
}
