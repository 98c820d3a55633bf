import { describe, expect, it } from 'vitest';
import { defaultKeyboardShortcuts, type KeyLike } from './bindings';
import { pageKeyAction, type PageKeyContext } from './page-keys';

const key = (code: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});
const ctrl = (code: string, more: Partial<KeyLike> = {}) => key(code, { ctrlKey: true, ...more });

function context(overrides: Partial<PageKeyContext> = {}): PageKeyContext {
  return {
    signedIn: true,
    isMac: false,
    shortcuts: defaultKeyboardShortcuts(),
    showCuaEntry: false,
    mode: 'cowork',
    diffOpen: false,
    dialogOpen: false,
    settingsOpen: false,
    inTextField: false,
    globalScreenshotActive: false,
    ...overrides,
  };
}

describe('keys inside the page', () => {
  it.each([
    ['Mod+Shift+2', ctrl('Digit2', { shiftKey: true }), {}, { kind: 'abortCua' }],
    ['Mod+1', ctrl('Digit1'), {}, { kind: 'switchMode', mode: 'cowork' }],
    ['Mod+2', ctrl('Digit2'), {}, { kind: 'switchMode', mode: 'code' }],
    ['Mod+3', ctrl('Digit3'), {}, { kind: 'switchMode', mode: 'cowork' }],
    ['Mod+4 without the CUA entry', ctrl('Digit4'), {}, null],
    ['Mod+4 with the CUA entry', ctrl('Digit4'), { showCuaEntry: true }, { kind: 'switchMode', mode: 'cua' }],
    ['Mod+F', ctrl('KeyF'), {}, { kind: 'keywordSearch' }],
    ['Alt+Shift+A', key('KeyA', { altKey: true, shiftKey: true }), {}, { kind: 'captureScreenshot' }],
    ['Alt+Shift+A while registered system-wide', key('KeyA', { altKey: true, shiftKey: true }), { globalScreenshotActive: true }, null],
    ['Mod+B', ctrl('KeyB'), {}, { kind: 'toggleSessionSidebar' }],
    ['Mod+Shift+B', ctrl('KeyB', { shiftKey: true }), {}, { kind: 'toggleFileSidebar' }],
    ['Mod+Shift+D', ctrl('KeyD', { shiftKey: true }), {}, { kind: 'toggleDebugPanel' }],
    ['Mod+comma', ctrl('Comma'), {}, { kind: 'openSettings' }],
    ['Escape with a diff and a dialog', key('Escape'), { diffOpen: true, dialogOpen: true }, { kind: 'closeDiff' }],
    ['Escape with a dialog and settings', key('Escape'), { dialogOpen: true, settingsOpen: true }, { kind: 'cancelDialog' }],
    ['Escape with settings', key('Escape'), { settingsOpen: true }, { kind: 'closeSettings' }],
    ['Escape in cua', key('Escape'), { mode: 'cua' }, { kind: 'abortTurn' }],
    ['Escape in cua inside a text field', key('Escape'), { mode: 'cua', inTextField: true }, null],
    ['Escape in cowork', key('Escape'), {}, null],
    ['Escape signed out', key('Escape'), { signedIn: false }, { kind: 'swallow' }],
    ['Mod+1 signed out', ctrl('Digit1'), { signedIn: false }, null],
    ['Mod+1 while composing', ctrl('Digit1', { isComposing: true }), {}, null],
    ['Mod+1 already handled', ctrl('Digit1', { defaultPrevented: true }), {}, null],
    ['Cmd+1 on macOS', key('Digit1', { metaKey: true }), { isMac: true }, { kind: 'switchMode', mode: 'cowork' }],
  ])('%s', (_name, event, overrides, action) => {
    expect(pageKeyAction(event, context(overrides as Partial<PageKeyContext>))).toEqual(action);
  });

  it('follows rebound and unbound shortcuts', () => {
    const shortcuts = defaultKeyboardShortcuts();
    shortcuts.bindings.keywordSearch = { enabled: true, shortcut: { code: 'KeyK', mod: true, alt: false, shift: false } };
    shortcuts.bindings.switchCode = { enabled: true, shortcut: null };
    shortcuts.bindings.switchCowork.enabled = false;
    expect(pageKeyAction(ctrl('KeyK'), context({ shortcuts }))).toEqual({ kind: 'keywordSearch' });
    expect(pageKeyAction(ctrl('KeyF'), context({ shortcuts }))).toBeNull();
    expect(pageKeyAction(ctrl('Digit2'), context({ shortcuts }))).toBeNull();
    expect(pageKeyAction(ctrl('Digit1'), context({ shortcuts }))).toBeNull();
  });
});
