import { afterEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge } from '../test/mock-bridge';
import { registerDropZone, startFileDrops } from './file-drops';

function zone(left: number, top: number, width: number, height: number): HTMLElement {
  const element = document.createElement('div');
  element.getBoundingClientRect = () => new DOMRect(left, top, width, height);
  document.body.appendChild(element);
  return element;
}

afterEach(() => {
  delete window.__ORVEX_BRIDGE__;
  document.body.innerHTML = '';
});

describe('file drops', () => {
  it('hands the dropped paths to the innermost zone under the position', async () => {
    const mock = installMockBridge();
    const stop = await startFileDrops();
    const outer = zone(0, 0, 400, 400);
    const inner = zone(100, 100, 50, 50);
    outer.appendChild(inner);
    const outerDrop = vi.fn();
    const innerDrop = vi.fn();
    const hovering: boolean[] = [];
    const releases = [
      registerDropZone({ element: outer, onDrop: outerDrop }),
      registerDropZone({ element: inner, onDrop: innerDrop, onHover: (on) => hovering.push(on) }),
    ];

    mock.fire('orvex://drag-enter', { paths: [], position: { x: 120, y: 120 } });
    mock.fire('orvex://drag-over', { position: { x: 10, y: 10 } });
    mock.fire('orvex://drag-over', { position: { x: 110, y: 140 } });
    mock.fire('orvex://drag-drop', { paths: ['/home/u/a.txt', 42, ''], position: { x: 110, y: 140 } });
    mock.fire('orvex://drag-drop', { paths: ['/home/u/b.txt'], position: { x: 300, y: 300 } });
    mock.fire('orvex://drag-drop', { paths: ['/home/u/c.txt'], position: { x: 900, y: 900 } });

    expect(innerDrop).toHaveBeenCalledExactlyOnceWith(['/home/u/a.txt']);
    expect(outerDrop).toHaveBeenCalledExactlyOnceWith(['/home/u/b.txt']);
    expect(hovering).toEqual([true, false, true, false]);
    releases.forEach((release) => release());
    await stop();
    expect(mock.listenerCount('orvex://drag-drop')).toBe(0);
  });
});
