// The four conversation modes and the keys of the conversation view.
import type { TextKey } from './texts';
import type { Mode } from './types';

export const MODES: ReadonlyArray<{ id: Mode; label: TextKey }> = [
  { id: 'chat', label: 'mode.chat' },
  { id: 'cowork', label: 'mode.cowork' },
  { id: 'code', label: 'mode.code' },
  { id: 'cua', label: 'mode.cua' },
];

export const DEFAULT_MODE: Mode = 'cowork';

export function visibleModes(showCuaEntry: boolean): Mode[] {
  return MODES.map((mode) => mode.id).filter((mode) => mode !== 'cua' || showCuaEntry);
}

export type KeyAction =
  | { type: 'mode'; mode: Mode }
  | { type: 'search' }
  | { type: 'toggleSidebar' }
  | { type: 'abortCua' }
  | { type: 'abortTurn' };

export interface KeyContext {
  isMac: boolean;
  showCuaEntry: boolean;
  mode: Mode;
  // the key went to a text field
  inTextField: boolean;
}

interface KeyPress {
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
  defaultPrevented?: boolean;
}

// The default bindings; Mod+3 leads to Work, where plain chats now live.
const MODE_KEYS: Record<string, Mode> = { Digit1: 'cowork', Digit2: 'code', Digit3: 'cowork', Digit4: 'cua' };

export function keyAction(press: KeyPress, context: KeyContext): KeyAction | null {
  if (press.isComposing || press.defaultPrevented) return null;
  const mod = context.isMac ? press.metaKey && !press.ctrlKey : press.ctrlKey && !press.metaKey;
  if (mod && press.shiftKey && !press.altKey && press.code === 'Digit2') return { type: 'abortCua' };
  if (mod && !press.shiftKey && !press.altKey) {
    const mode = MODE_KEYS[press.code];
    if (mode) return mode === 'cua' && !context.showCuaEntry ? null : { type: 'mode', mode };
    if (press.code === 'KeyF') return { type: 'search' };
    if (press.code === 'KeyB') return { type: 'toggleSidebar' };
  }
  const plain = !press.ctrlKey && !press.metaKey && !press.altKey && !press.shiftKey;
  if (plain && press.code === 'Escape' && context.mode === 'cua' && !context.inTextField) return { type: 'abortTurn' };
  return null;
}
