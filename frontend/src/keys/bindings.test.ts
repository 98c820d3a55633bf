import { describe, expect, it } from 'vitest';
import {
  DEFAULT_BINDINGS,
  acceleratorText,
  acceptableShortcut,
  matchesShortcut,
  readKeyboardShortcuts,
  type KeyLike,
} from './bindings';

const key = (code: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('key bindings', () => {
  it.each([
    [{ code: 'KeyK', mod: true }, 'Mod+KeyK'],
    [{ code: 'F5', alt: true }, 'Alt+F5'],
    [{ code: 'KeyA', mod: true }, null],
    [{ code: 'KeyB', mod: true, shift: true }, null],
    [{ code: 'Digit2', mod: true, shift: true }, null],
    [{ code: 'Comma', mod: true }, null],
    [{ code: 'Comma', mod: true, alt: true }, 'Mod+Alt+Comma'],
    [{ code: 'KeyK' }, null],
    [{ code: 'Semicolon', mod: true }, null],
    [{ code: 'F13', mod: true }, null],
    [{ code: 'KeyK', mod: 'yes' }, null],
  ])('%j is accepted as %s', (stored, expected) => {
    const accepted = acceptableShortcut(stored);
    expect(accepted ? acceleratorText(accepted).replace('CommandOrControl', 'Mod') : null).toBe(expected);
  });

  it('replaces malformed or reserved stored bindings by their defaults and keeps unbound ones', () => {
    const read = readKeyboardShortcuts({
      version: 1,
      bindings: {
        switchCowork: { enabled: true, shortcut: { code: 'KeyW', mod: true, alt: false, shift: false } },
        switchCode: { enabled: false, shortcut: { code: 'KeyJ', mod: true, alt: false, shift: false } },
        switchChat: { enabled: true, shortcut: null },
        keywordSearch: 'Mod+F',
        captureScreenshot: { enabled: true, shortcut: { code: 'KeyS', mod: false, alt: true, shift: true } },
      },
    });
    expect(read.bindings.switchCowork).toEqual(DEFAULT_BINDINGS.switchCowork);
    expect(read.bindings.switchCode).toEqual({
      enabled: false,
      shortcut: { code: 'KeyJ', mod: true, alt: false, shift: false },
    });
    expect(read.bindings.switchChat).toEqual({ enabled: true, shortcut: null });
    expect(read.bindings.switchCua).toEqual(DEFAULT_BINDINGS.switchCua);
    expect(read.bindings.keywordSearch).toEqual(DEFAULT_BINDINGS.keywordSearch);
    expect(acceleratorText(read.bindings.captureScreenshot.shortcut!)).toBe('Alt+Shift+KeyS');
    expect(readKeyboardShortcuts('garbage').bindings).toEqual(DEFAULT_BINDINGS);
  });

  it.each([
    [key('KeyF', { ctrlKey: true }), false, true],
    [key('KeyF', { metaKey: true }), false, false],
    [key('KeyF', { metaKey: true }), true, true],
    [key('KeyF', { ctrlKey: true, metaKey: true }), true, false],
    [key('KeyF', { ctrlKey: true, shiftKey: true }), false, false],
  ])('Mod+F matches %j on mac=%s: %s', (event, isMac, matches) => {
    expect(matchesShortcut(event, DEFAULT_BINDINGS.keywordSearch.shortcut!, isMac)).toBe(matches);
  });
});
