// File drops: the shell reports drags over the web view as events with the
// position (and, on drop, the dropped files' paths); the page finds the drop
// zone under the position and hands it the paths.
import { listen, type Unlisten } from '../bridge';

export interface DropZone {
  element: Element;
  onDrop(paths: string[]): void;
  onHover?(hovering: boolean): void;
}

interface DragPayload {
  paths?: unknown;
  position?: { x?: unknown; y?: unknown };
}

const ZONES = new Set<DropZone>();
let HOVERED: DropZone | null = null;

export function registerDropZone(zone: DropZone): () => void {
  ZONES.add(zone);
  return () => {
    ZONES.delete(zone);
    if (HOVERED === zone) HOVERED = null;
  };
}

// The innermost registered zone containing the point.
export function zoneAt(x: number, y: number): DropZone | null {
  let found: DropZone | null = null;
  for (const zone of ZONES) {
    const box = zone.element.getBoundingClientRect();
    if (x < box.left || x >= box.right || y < box.top || y >= box.bottom) continue;
    if (!found || found.element.contains(zone.element)) found = zone;
  }
  return found;
}

function pointOf(payload: DragPayload | null): [number, number] | null {
  const x = Number(payload?.position?.x);
  const y = Number(payload?.position?.y);
  return Number.isFinite(x) && Number.isFinite(y) ? [x, y] : null;
}

function hover(zone: DropZone | null): void {
  if (zone === HOVERED) return;
  HOVERED?.onHover?.(false);
  HOVERED = zone;
  zone?.onHover?.(true);
}

function onMove(message: { payload: DragPayload | null }): void {
  const point = pointOf(message.payload);
  hover(point ? zoneAt(...point) : null);
}

function onDrop(message: { payload: DragPayload | null }): void {
  const point = pointOf(message.payload);
  const zone = point ? zoneAt(...point) : null;
  hover(null);
  const paths = Array.isArray(message.payload?.paths)
    ? (message.payload.paths as unknown[]).filter((path): path is string => typeof path === 'string' && path !== '')
    : [];
  if (zone && paths.length > 0) zone.onDrop(paths);
}

export async function startFileDrops(): Promise<Unlisten> {
  const stops = await Promise.all([
    listen<DragPayload | null>('orvex://drag-enter', onMove),
    listen<DragPayload | null>('orvex://drag-over', onMove),
    listen<DragPayload | null>('orvex://drag-drop', onDrop),
    listen('orvex://drag-leave', () => hover(null)),
  ]);
  return async () => {
    await Promise.all(stops.map((stop) => stop()));
  };
}
