// The screenshot overlay of one monitor: the frozen preview, the tools, a
// rubber-band selection in preview pixels and the actions. The native side
// owns the capture and closes the window after a finish or a cancel.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from 'react';
import { capture, errorText, type CaptureState, type FinishAction } from './capture';
import {
  DEFAULT_ACTION_BAR,
  computeLayout,
  placeActionBar,
  pointerOnMonitor,
  selectionCounts,
  sizeBadgePosition,
  sizeBadgeText,
  spanRect,
  toPreviewPoint,
  toWindowRect,
  wholePreview,
  type Point,
  type Rect,
  type Size,
} from './geometry';
import type { OverlayTexts } from './texts';

export type OverlayTool = 'region' | 'fullscreen' | 'window';

export const CURSOR_POLL_MS = 50;

function windowSize(): Size {
  return { width: window.innerWidth, height: window.innerHeight };
}

function previewSize(state: CaptureState): Size {
  return { width: state.previewWidth, height: state.previewHeight };
}

interface Props {
  monitorId: string | null;
  texts: OverlayTexts;
}

export function ScreenshotOverlay({ monitorId, texts }: Props) {
  const [state, setState] = useState<CaptureState | null>(null);
  const [tool, setTool] = useState<OverlayTool>('region');
  const [active, setActive] = useState(monitorId === null);
  const [selection, setSelection] = useState<Rect | null>(null);
  const [viewport, setViewport] = useState<Size>(windowSize);
  const [image, setImage] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [bar, setBar] = useState<Size>(DEFAULT_ACTION_BAR);

  const dragStart = useRef<Point | null>(null);
  const busyRef = useRef(false);
  const imageRef = useRef<string | null>(null);
  const barRef = useRef<HTMLDivElement | null>(null);

  const showImage = useCallback((url: string | null) => {
    if (imageRef.current) URL.revokeObjectURL(imageRef.current);
    imageRef.current = url;
    setImage(url);
  }, []);

  const load = useCallback(
    async (given: CaptureState | null, requested: OverlayTool | null) => {
      setLoading(true);
      setError(null);
      try {
        const next = given ?? (await capture.state(monitorId));
        const blob = await capture.preview(monitorId);
        showImage(URL.createObjectURL(blob));
        const nextTool = requested ?? next.mode;
        setTool(nextTool);
        setSelection(nextTool === 'fullscreen' || next.mode === 'window' ? wholePreview(previewSize(next)) : null);
        setState(next);
      } catch (failure) {
        showImage(null);
        setError(errorText(failure));
      } finally {
        setLoading(false);
      }
    },
    [monitorId, showImage],
  );

  useEffect(() => {
    void load(null, null);
    return () => showImage(null);
  }, [load, showImage]);

  useEffect(() => {
    const resize = () => setViewport(windowSize());
    window.addEventListener('resize', resize);
    return () => window.removeEventListener('resize', resize);
  }, []);

  // Only the overlay under the pointer is active.
  useEffect(() => {
    if (!state) return;
    const monitor = state.monitors.find((m) => String(m.id) === String(state.selectedMonitorId));
    if (!monitor) return;
    let asking = false;
    const poll = async () => {
      if (asking || busyRef.current) return;
      asking = true;
      try {
        const pointer = await capture.cursor();
        if (pointer) setActive(pointerOnMonitor(pointer, monitor));
      } catch {
        // a failed poll changes nothing
      } finally {
        asking = false;
      }
    };
    void poll();
    const timer = setInterval(poll, CURSOR_POLL_MS);
    return () => clearInterval(timer);
  }, [state]);

  useEffect(() => {
    if (active) return;
    dragStart.current = null;
    if (tool === 'region') setSelection(null);
  }, [active, tool]);

  const layout = state ? computeLayout(viewport, previewSize(state)) : null;

  const finish = useCallback(
    async (action: FinishAction) => {
      if (!state || busyRef.current) return;
      const area = state.mode === 'window' ? wholePreview(previewSize(state)) : selection;
      if (!selectionCounts(area)) return;
      busyRef.current = true;
      setLoading(true);
      setError(null);
      try {
        await capture.finish(area, action, monitorId);
      } catch (failure) {
        busyRef.current = false;
        setLoading(false);
        setError(errorText(failure));
      }
    },
    [state, selection, monitorId],
  );

  const cancel = useCallback(async () => {
    if (loading || busyRef.current) return;
    busyRef.current = true;
    try {
      await capture.cancel();
    } catch (failure) {
      busyRef.current = false;
      setError(errorText(failure));
    }
  }, [loading]);

  const chooseTool = useCallback(
    async (next: 'fullscreen' | 'region') => {
      if (!state || loading) return;
      if (state.mode === 'window') {
        try {
          const fresh = await capture.switchMonitor(String(state.selectedMonitorId ?? monitorId ?? ''));
          await load(fresh, next);
        } catch (failure) {
          setError(errorText(failure));
        }
        return;
      }
      setTool(next);
      setSelection(next === 'fullscreen' ? wholePreview(previewSize(state)) : null);
    },
    [state, loading, load, monitorId],
  );

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        void cancel();
      } else if (event.key === 'Enter' && active) {
        event.preventDefault();
        void finish('confirm');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [cancel, finish, active]);

  const selecting = tool === 'region' && state?.mode === 'region' && active && !loading;

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (!selecting || !layout || !state || event.button !== 0) return;
    const point = toPreviewPoint(layout, previewSize(state), { x: event.clientX, y: event.clientY });
    dragStart.current = point;
    setSelection({ ...point, width: 0, height: 0 });
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (!dragStart.current || !layout || !state) return;
    const point = toPreviewPoint(layout, previewSize(state), { x: event.clientX, y: event.clientY });
    setSelection(spanRect(dragStart.current, point));
  };
  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    if (!dragStart.current) return;
    dragStart.current = null;
    event.currentTarget.releasePointerCapture?.(event.pointerId);
  };

  const counts = selectionCounts(selection);
  const windowRect = layout && counts ? toWindowRect(layout, selection) : null;

  useLayoutEffect(() => {
    const element = barRef.current;
    if (!element) return;
    const { width, height } = element.getBoundingClientRect();
    if (width > 0 && height > 0 && (width !== bar.width || height !== bar.height)) setBar({ width, height });
  });

  const placement = placeActionBar(windowRect, bar, viewport);

  return (
    <div
      className="screenshot-overlay"
      data-testid="screenshot-overlay"
      data-active={active}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
    >
      {layout && image && (
        <img
          className="overlay-preview"
          src={image}
          alt=""
          draggable={false}
          style={{ left: layout.left, top: layout.top, width: layout.width, height: layout.height }}
        />
      )}
      {layout && image && tool === 'region' && counts && windowRect && (
        <>
          <div
            className="overlay-veil"
            style={{ left: layout.left, top: layout.top, width: layout.width, height: layout.height }}
          />
          <div
            className="overlay-selection"
            data-testid="overlay-selection"
            style={{
              left: windowRect.x,
              top: windowRect.y,
              width: windowRect.width,
              height: windowRect.height,
              backgroundImage: `url("${image}")`,
              backgroundSize: `${layout.width}px ${layout.height}px`,
              backgroundPosition: `${layout.left - windowRect.x}px ${layout.top - windowRect.y}px`,
            }}
          />
        </>
      )}
      {state && windowRect && counts && (
        <div
          className="overlay-badge"
          data-testid="overlay-badge"
          style={{
            left: sizeBadgePosition(windowRect, viewport).x,
            top: sizeBadgePosition(windowRect, viewport).y,
          }}
        >
          {sizeBadgeText(selection, previewSize(state), { width: state.sourceWidth, height: state.sourceHeight })}
        </div>
      )}
      {!active && state && <div className="overlay-inactive" data-testid="overlay-inactive" />}
      {error && (active || !state) && (
        <div className="overlay-error" role="alert">
          {error}
        </div>
      )}
      {active && state && (
        <>
          <div className="overlay-tools" role="toolbar" onPointerDown={(event) => event.stopPropagation()}>
            <button
              type="button"
              className={tool === 'fullscreen' ? 'selected' : ''}
              aria-pressed={tool === 'fullscreen'}
              onClick={() => void chooseTool('fullscreen')}
            >
              {texts.fullscreen}
            </button>
            <button
              type="button"
              className={tool === 'region' ? 'selected' : ''}
              aria-pressed={tool === 'region'}
              onClick={() => void chooseTool('region')}
            >
              {texts.region}
            </button>
          </div>
          {!counts && !loading && <div className="overlay-hint">{texts.hint}</div>}
          {counts && (
            <div
              ref={barRef}
              className="overlay-actions"
              data-testid="overlay-actions"
              style={placement}
              onPointerDown={(event) => event.stopPropagation()}
            >
              <button type="button" disabled={loading || !counts} onClick={() => void finish('copy')}>
                {texts.copy}
              </button>
              <button type="button" onClick={() => void cancel()}>
                {texts.cancel}
              </button>
              <button type="button" className="primary" disabled={loading || !counts} onClick={() => void finish('confirm')}>
                {texts.confirm}
              </button>
            </div>
          )}
        </>
      )}
      {loading && (
        <div className="overlay-loading" role="status">
          <span className="spinner" aria-hidden="true" />
          {texts.loading}
        </div>
      )}
    </div>
  );
}
