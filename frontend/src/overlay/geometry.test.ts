import { describe, expect, it } from 'vitest';
import {
  computeLayout,
  placeActionBar,
  pointerOnMonitor,
  selectionCounts,
  sizeBadgePosition,
  sizeBadgeText,
  spanRect,
  toPreviewPoint,
  toWindowRect,
} from './geometry';

const PREVIEW = { width: 1280, height: 720 };
const SOURCE = { width: 2560, height: 1440 };

describe('overlay geometry', () => {
  it.each([
    [{ width: 1280, height: 720 }, { left: 0, top: 0, width: 1280, height: 720, scale: 1 }],
    [{ width: 640, height: 720 }, { left: 0, top: 180, width: 640, height: 360, scale: 0.5 }],
    [{ width: 3000, height: 720 }, { left: 860, top: 0, width: 1280, height: 720, scale: 1 }],
  ])('fits the preview into %j', (window, layout) => {
    expect(computeLayout(window, PREVIEW)).toEqual(layout);
  });

  it('gives no layout for an empty preview', () => {
    expect(computeLayout({ width: 800, height: 600 }, { width: 0, height: 720 })).toBeNull();
    expect(computeLayout({ width: 800, height: 600 }, { width: 1280, height: -1 })).toBeNull();
  });

  it('turns window points into clamped preview points', () => {
    const layout = computeLayout({ width: 640, height: 720 }, PREVIEW)!;
    expect(toPreviewPoint(layout, PREVIEW, { x: 320, y: 360 })).toEqual({ x: 640, y: 360 });
    expect(toPreviewPoint(layout, PREVIEW, { x: -5, y: 10 })).toEqual({ x: 0, y: 0 });
    expect(toPreviewPoint(layout, PREVIEW, { x: 700, y: 700 })).toEqual({ x: 1280, y: 720 });
  });

  it('spans a rectangle from either corner and counts it from 1 by 1', () => {
    expect(spanRect({ x: 50, y: 80 }, { x: 10, y: 100 })).toEqual({ x: 10, y: 80, width: 40, height: 20 });
    expect(selectionCounts(spanRect({ x: 5, y: 5 }, { x: 5, y: 5 }))).toBe(false);
    expect(selectionCounts({ x: 0, y: 0, width: 1, height: 0.5 })).toBe(false);
    expect(selectionCounts({ x: 0, y: 0, width: 1, height: 1 })).toBe(true);
    expect(selectionCounts(null)).toBe(false);
  });

  it('reads the size in source pixels', () => {
    expect(sizeBadgeText({ x: 0, y: 0, width: 100, height: 50 }, PREVIEW, SOURCE)).toBe('200*100');
    expect(sizeBadgeText({ x: 0, y: 0, width: 1280, height: 720 }, PREVIEW, SOURCE)).toBe('2560*1440');
    expect(sizeBadgeText({ x: 0, y: 0, width: 10.2, height: 3.3 }, PREVIEW, { width: 1920, height: 1080 })).toBe(
      '15*5',
    );
  });

  it('keeps the badge inside the window', () => {
    const window = { width: 1000, height: 800 };
    expect(sizeBadgePosition({ x: 100, y: 100, width: 10, height: 10 }, window)).toEqual({ x: 112, y: 112 });
    expect(sizeBadgePosition({ x: -50, y: -50, width: 10, height: 10 }, window)).toEqual({ x: 8, y: 8 });
    expect(sizeBadgePosition({ x: 990, y: 790, width: 10, height: 10 }, window)).toEqual({ x: 832, y: 748 });
  });

  it.each([
    ['below the selection', { x: 400, y: 100, width: 400, height: 200 }, { left: 492, top: 308 }],
    ['inside when the bottom is within bar height + 16', { x: 400, y: 100, width: 400, height: 640 }, { left: 492, top: 680 }],
    ['at the bottom edge exactly', { x: 400, y: 100, width: 400, height: 632 }, { left: 492, top: 740 }],
    ['at the top of a short selection', { x: 400, y: 740, width: 400, height: 30 }, { left: 492, top: 748 }],
    ['kept from the left edge', { x: 0, y: 100, width: 100, height: 100 }, { left: 8, top: 208 }],
    ['kept from the right edge', { x: 900, y: 100, width: 400, height: 100 }, { left: 684, top: 208 }],
  ])('places the action bar %s', (_name, selection, placement) => {
    expect(placeActionBar(selection, { width: 308, height: 52 }, { width: 1000, height: 800 })).toEqual(placement);
  });

  it('puts the bar in the corner without a selection, and left at 8 in a narrow window', () => {
    expect(placeActionBar(null, { width: 308, height: 52 }, { width: 1000, height: 800 })).toEqual({
      right: 20,
      bottom: 20,
    });
    expect(placeActionBar({ x: 0, y: 0, width: 200, height: 50 }, { width: 308, height: 52 }, { width: 200, height: 400 }))
      .toMatchObject({ left: 8 });
  });

  it('maps selections back to the window', () => {
    const layout = computeLayout({ width: 640, height: 720 }, PREVIEW)!;
    expect(toWindowRect(layout, { x: 100, y: 100, width: 200, height: 100 })).toEqual({
      x: 50,
      y: 230,
      width: 100,
      height: 50,
    });
  });

  it.each([
    [[0, 0], true],
    [[1919, 1079], true],
    [[1920, 500], false],
    [[500, 1080], false],
    [[-1, 0], false],
  ])('pointer %j on the monitor: %s', (pointer, on) => {
    expect(pointerOnMonitor(pointer as [number, number], { id: '1', x: 0, y: 0, width: 1920, height: 1080 })).toBe(on);
  });
});
