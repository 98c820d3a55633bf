// The edge that resizes a sidebar; the width is remembered in the
// preferences (written 100 ms after the drag stops moving).
import type { PointerEvent } from 'react';
import { useI18n } from '../i18n';
import { preferences } from '../storage/preferences';
import { clampSidebarWidth } from './layout';

export function SidebarResizer({ side }: { side: 'left' | 'right' }) {
  const { t } = useI18n();
  const key = side === 'left' ? 'leftSidebarWidth' : 'rightSidebarWidth';

  const start = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const handle = event.currentTarget;
    const startX = event.clientX;
    const startWidth = preferences().get()[key];
    handle.setPointerCapture(event.pointerId);
    const move = (next: globalThis.PointerEvent) => {
      const delta = side === 'left' ? next.clientX - startX : startX - next.clientX;
      preferences().update({ [key]: clampSidebarWidth(startWidth + delta) });
    };
    const stop = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', stop);
      handle.removeEventListener('pointercancel', stop);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', stop);
    handle.addEventListener('pointercancel', stop);
  };

  return (
    <div
      className={`sidebar-resizer ${side}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={t(side === 'left' ? 'sidebar.resize' : 'files.resize')}
      onPointerDown={start}
    />
  );
}
