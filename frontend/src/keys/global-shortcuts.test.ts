import { describe, expect, it, vi } from 'vitest';
import { GlobalShortcuts } from './global-shortcuts';
import { DEFAULT_BINDINGS } from './bindings';

function fakeApi(options: { refuse?: boolean } = {}) {
  const registered = new Map<string, (payload: { shortcut: string; state?: string }) => void>();
  const log: string[] = [];
  const api = {
    register: vi.fn(async (shortcut: string, handler: (payload: { shortcut: string; state?: string }) => void) => {
      log.push(`+${shortcut}`);
      if (options.refuse) throw new Error('grabbed by another program');
      registered.set(shortcut, handler);
    }),
    unregister: vi.fn(async (shortcut: string) => {
      log.push(`-${shortcut}`);
      registered.delete(shortcut);
    }),
    isRegistered: vi.fn(async (shortcut: string) => registered.has(shortcut)),
  };
  return { api, registered, log };
}

const SCREENSHOT = DEFAULT_BINDINGS.captureScreenshot.shortcut;

describe('global shortcuts', () => {
  it('registers the screenshot shortcut only while the main window lacks the focus', async () => {
    const { api, registered, log } = fakeApi();
    const onScreenshot = vi.fn();
    const shortcuts = new GlobalShortcuts({ api: () => api, onScreenshot });
    await shortcuts.update({ screenshot: SCREENSHOT, focused: true });
    expect(log).toEqual([]);
    expect(shortcuts.availability()).toBe('unknown');

    await shortcuts.update({ focused: false });
    expect(log).toEqual(['+Alt+Shift+KeyA']);
    expect(shortcuts.availability()).toBe('available');
    expect(shortcuts.screenshotActive()).toBe(true);
    registered.get('Alt+Shift+KeyA')!({ shortcut: 'Alt+Shift+KeyA', state: 'Pressed' });
    registered.get('Alt+Shift+KeyA')!({ shortcut: 'Alt+Shift+KeyA', state: 'Released' });
    expect(onScreenshot).toHaveBeenCalledTimes(1);

    await shortcuts.update({ focused: true });
    expect(log).toEqual(['+Alt+Shift+KeyA', '-Alt+Shift+KeyA']);
    expect(shortcuts.screenshotActive()).toBe(false);
  });

  it('moves the registration when the binding changes and drops it when unbound', async () => {
    const { api, log } = fakeApi();
    const shortcuts = new GlobalShortcuts({ api: () => api, onScreenshot: () => {} });
    await shortcuts.update({ screenshot: SCREENSHOT, focused: false });
    await shortcuts.update({ screenshot: { code: 'KeyS', mod: true, alt: false, shift: true } });
    await shortcuts.update({ screenshot: null });
    expect(log).toEqual(['+Alt+Shift+KeyA', '-Alt+Shift+KeyA', '+CommandOrControl+Shift+KeyS', '-CommandOrControl+Shift+KeyS']);
  });

  it('records a refused registration as unavailable', async () => {
    const { api } = fakeApi({ refuse: true });
    const onAvailability = vi.fn();
    const shortcuts = new GlobalShortcuts({ api: () => api, onScreenshot: () => {}, onAvailability });
    await shortcuts.update({ screenshot: SCREENSHOT, focused: false });
    expect(shortcuts.availability()).toBe('unavailable');
    expect(onAvailability).toHaveBeenCalledWith('unavailable');
    expect(shortcuts.screenshotActive()).toBe(false);
  });

  it('holds Escape while a computer-use turn streams without the focus, and again after a capture', async () => {
    const { api, log } = fakeApi();
    const shortcuts = new GlobalShortcuts({ api: () => api, onScreenshot: () => {} });
    await shortcuts.update({ cuaStreaming: true, focused: true });
    expect(log).toEqual([]);
    await shortcuts.update({ focused: false });
    expect(log).toEqual(['+Escape']);
    await shortcuts.captureSettled();
    expect(log).toEqual(['+Escape', '+Escape']);
    await shortcuts.update({ cuaStreaming: false });
    expect(log).toEqual(['+Escape', '+Escape', '-Escape']);
    await shortcuts.captureSettled();
    expect(log).toHaveLength(3);
  });
});
