// Geometry of the screenshot overlay: selections are kept in preview pixels
// and drawn on the window through the layout.
export interface Point {
  x: number;
  y: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface Layout {
  left: number;
  top: number;
  width: number;
  height: number;
  // window pixels per preview pixel
  scale: number;
}

export interface Monitor {
  id: string | number;
  x: number;
  y: number;
  width: number;
  height: number;
}

export const DEFAULT_ACTION_BAR: Size = { width: 308, height: 52 };
const EDGE = 8;
const BADGE_OFFSET = 12;
const BADGE_RIGHT_ROOM = 168;
const BADGE_BOTTOM_ROOM = 52;
const CORNER = 20;

// The preview fitted into the window and centred; none for an empty preview.
export function computeLayout(window: Size, preview: Size): Layout | null {
  if (!(preview.width > 0 && preview.height > 0)) return null;
  const scale = Math.min(window.width / preview.width, window.height / preview.height);
  const width = preview.width * scale;
  const height = preview.height * scale;
  return { left: (window.width - width) / 2, top: (window.height - height) / 2, width, height, scale };
}

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

export function toPreviewPoint(layout: Layout, preview: Size, client: Point): Point {
  return {
    x: clamp((client.x - layout.left) / layout.scale, 0, preview.width),
    y: clamp((client.y - layout.top) / layout.scale, 0, preview.height),
  };
}

export function spanRect(start: Point, current: Point): Rect {
  return {
    x: Math.min(start.x, current.x),
    y: Math.min(start.y, current.y),
    width: Math.abs(current.x - start.x),
    height: Math.abs(current.y - start.y),
  };
}

export function selectionCounts(selection: Rect | null): selection is Rect {
  return selection !== null && selection.width >= 1 && selection.height >= 1;
}

export function wholePreview(preview: Size): Rect {
  return { x: 0, y: 0, width: preview.width, height: preview.height };
}

export function toWindowRect(layout: Layout, selection: Rect): Rect {
  return {
    x: layout.left + selection.x * layout.scale,
    y: layout.top + selection.y * layout.scale,
    width: selection.width * layout.scale,
    height: selection.height * layout.scale,
  };
}

// The selection's size in real (source) pixels, e.g. "200*100".
export function sizeBadgeText(selection: Rect, preview: Size, source: Size): string {
  const width = Math.round((selection.width * source.width) / preview.width);
  const height = Math.round((selection.height * source.height) / preview.height);
  return `${width}*${height}`;
}

export function sizeBadgePosition(windowRect: Rect, window: Size): Point {
  return {
    x: clamp(windowRect.x + BADGE_OFFSET, EDGE, window.width - BADGE_RIGHT_ROOM),
    y: clamp(windowRect.y + BADGE_OFFSET, EDGE, window.height - BADGE_BOTTOM_ROOM),
  };
}

export type BarPlacement = { left: number; top: number } | { right: number; bottom: number };

// Right-aligned with the selection, below it when the bar fits there, else
// inside its bottom edge; in the window's corner without a selection.
export function placeActionBar(windowRect: Rect | null, bar: Size, window: Size): BarPlacement {
  if (!windowRect) return { right: CORNER, bottom: CORNER };
  const left = clamp(windowRect.x + windowRect.width - bar.width, EDGE, Math.max(EDGE, window.width - bar.width - EDGE));
  const bottom = windowRect.y + windowRect.height;
  const below = bottom + EDGE;
  const top = below + bar.height <= window.height - EDGE ? below : Math.max(windowRect.y + EDGE, bottom - bar.height - EDGE);
  return { left, top };
}

export function pointerOnMonitor(pointer: [number, number], monitor: Monitor): boolean {
  const [x, y] = pointer;
  return monitor.x <= x && x < monitor.x + monitor.width && monitor.y <= y && y < monitor.y + monitor.height;
}
