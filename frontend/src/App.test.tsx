import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge } from './test/mock-bridge';

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let ROOTS: Root[] = [];

async function render(): Promise<HTMLElement> {
  const { App } = await import('./App');
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  ROOTS.push(root);
  await act(async () => root.render(<App />));
  return container;
}

function press(code: string, init: KeyboardEventInit = {}): void {
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { code, bubbles: true, cancelable: true, ...init }));
  });
}

const button = (page: HTMLElement, text: string) =>
  Array.from(page.querySelectorAll('button')).find((element) => element.textContent === text)!;

// Each test gets fresh page state (preferences, page state) from a fresh
// module graph; the first import pays for the transforms.
beforeAll(async () => {
  await import('./App');
}, 60_000);
beforeEach(() => {
  vi.resetModules();
});
afterEach(() => {
  act(() => ROOTS.forEach((root) => root.unmount()));
  ROOTS = [];
  delete window.__ORVEX_BRIDGE__;
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('App', { timeout: 20_000 }, () => {
  it('starts in Chinese with drag regions and a missing desktop', async () => {
    const page = await render();
    expect(page.querySelector('.start-heading')?.textContent).toBe('今天想做点什么？');
    expect(page.querySelector('.title-bar')?.hasAttribute('data-orvex-drag-region')).toBe(true);
    expect(page.querySelector('.brand')?.hasAttribute('data-orvex-drag-region')).toBe(true);
    expect(page.querySelector('[data-testid=bridge-status]')?.getAttribute('data-state')).toBe('unavailable');
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('协作');
  });

  it('shows the stored language, the connected desktop and its version, and switches modes', async () => {
    localStorage.setItem('orvex-ui', JSON.stringify({ language: 'en' }));
    installMockBridge();
    const page = await render();
    expect(page.querySelector('[data-testid=bridge-status]')?.textContent).toBe('Desktop connected');
    expect(page.querySelector('.version')?.textContent).toBe('v3.14.0');
    const code = button(page, 'Code');
    await act(async () => code.click());
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('Code');
    expect(code.getAttribute('aria-pressed')).toBe('true');
  });

  it('switches the language in the settings and keeps it', async () => {
    vi.useFakeTimers();
    try {
      const page = await render();
      await act(async () => button(page, '设置').click());
      const english = page.querySelector<HTMLInputElement>('input[value=en]')!;
      await act(async () => english.click());
      expect(page.querySelector('.start-heading')?.textContent).toBe('What should we work on?');
      vi.advanceTimersByTime(100);
      expect(JSON.parse(localStorage.getItem('orvex-ui')!).language).toBe('en');
    } finally {
      vi.useRealTimers();
    }
  });

  it('acts on the page keys: modes, sidebar, settings and Escape', async () => {
    const page = await render();
    press('Digit2', { ctrlKey: true });
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('代码');
    press('Digit1', { ctrlKey: true });
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('协作');
    press('KeyB', { ctrlKey: true });
    expect(page.querySelector('.sidebar')).toBeNull();
    press('Comma', { ctrlKey: true });
    expect(page.querySelector('[role=dialog]')).not.toBeNull();
    press('Escape');
    expect(page.querySelector('[role=dialog]')).toBeNull();
  });

  it('sends abort_cua for the active session on Mod+Shift+2', async () => {
    const mock = installMockBridge({ abort_cua: () => null });
    const page = await render();
    const { setActiveSession } = await import('./app/page-state');
    press('Digit2', { ctrlKey: true, shiftKey: true });
    expect(mock.calls.filter((call) => call.command === 'abort_cua')).toHaveLength(0);
    setActiveSession('cowork', { sessionId: 's-1', streaming: true });
    press('Digit2', { ctrlKey: true, shiftKey: true });
    expect(mock.calls.filter((call) => call.command === 'abort_cua')).toEqual([
      { command: 'abort_cua', args: { sessionId: 's-1' } },
    ]);
    expect(page.querySelector('[data-testid=active-mode]')?.textContent).toBe('协作');
  });

  it('tells that no composer takes a screenshot', async () => {
    const mock = installMockBridge({ start_screenshot_capture: () => null });
    const page = await render();
    press('KeyA', { altKey: true, shiftKey: true });
    await act(async () => {});
    expect(page.querySelector('.toast')?.textContent).toContain('当前场景不支持截图附件');
    expect(mock.calls.some((call) => call.command === 'start_screenshot_capture')).toBe(false);

    const { setScreenshotTarget } = await import('./app/page-state');
    setScreenshotTarget(() => true);
    press('KeyA', { altKey: true, shiftKey: true });
    await act(async () => {});
    expect(mock.calls.some((call) => call.command === 'start_screenshot_capture')).toBe(true);
  });
});
