import { describe, expect, it } from 'vitest';
import { keyAction, type KeyContext } from './modes';

describe('keys of the conversation view', () => {
  const context: KeyContext = { isMac: false, showCuaEntry: false, mode: 'chat', inTextField: false };
  const press = (code: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
    code,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });

  it.each<[string, ReturnType<typeof press>, Partial<KeyContext>, ReturnType<typeof keyAction>]>([
    ['Ctrl+1 is Work', press('Digit1', { ctrlKey: true }), {}, { type: 'mode', mode: 'cowork' }],
    ['Ctrl+2 is Code', press('Digit2', { ctrlKey: true }), {}, { type: 'mode', mode: 'code' }],
    ['Ctrl+3 leads to Work', press('Digit3', { ctrlKey: true }), {}, { type: 'mode', mode: 'cowork' }],
    ['Ctrl+4 without the CUA entry does nothing', press('Digit4', { ctrlKey: true }), {}, null],
    ['Ctrl+4 with the CUA entry is CUA', press('Digit4', { ctrlKey: true }), { showCuaEntry: true }, { type: 'mode', mode: 'cua' }],
    ['Cmd+2 on a Mac', press('Digit2', { metaKey: true }), { isMac: true }, { type: 'mode', mode: 'code' }],
    ['Ctrl+2 on a Mac is not Mod', press('Digit2', { ctrlKey: true }), { isMac: true }, null],
    ['Ctrl+Shift+2 stops computer use', press('Digit2', { ctrlKey: true, shiftKey: true }), {}, { type: 'abortCua' }],
    ['Ctrl+F searches', press('KeyF', { ctrlKey: true }), {}, { type: 'search' }],
    ['Ctrl+B toggles the sidebar', press('KeyB', { ctrlKey: true }), {}, { type: 'toggleSidebar' }],
    ['Escape in CUA stops the turn', press('Escape'), { mode: 'cua' }, { type: 'abortTurn' }],
    ['Escape in a text field does not', press('Escape'), { mode: 'cua', inTextField: true }, null],
    ['Escape in Chat does not', press('Escape'), {}, null],
    ['a plain digit does nothing', press('Digit1'), {}, null],
  ])('%s', (_, key, fields, expected) => {
    expect(keyAction(key, { ...context, ...fields })).toEqual(expected);
  });

  it('ignores keys of a text composition and keys already handled', () => {
    expect(keyAction({ ...press('Digit1', { ctrlKey: true }), isComposing: true }, context)).toBeNull();
    expect(keyAction({ ...press('Digit1', { ctrlKey: true }), defaultPrevented: true }, context)).toBeNull();
  });
});
