// What a key press inside the page does, decided in a fixed order: the abort
// shortcut, then the configurable bindings, then the fixed keys.
import type { Mode } from '../storage/ui-preferences';
import { BINDING_NAMES, matchesShortcut, type BindingName, type KeyboardShortcuts, type KeyLike } from './bindings';

export type PageKeyAction =
  | { kind: 'swallow' }
  | { kind: 'abortCua' }
  | { kind: 'switchMode'; mode: Mode }
  | { kind: 'keywordSearch' }
  | { kind: 'captureScreenshot' }
  | { kind: 'toggleSessionSidebar' }
  | { kind: 'toggleFileSidebar' }
  | { kind: 'toggleDebugPanel' }
  | { kind: 'openSettings' }
  | { kind: 'closeDiff' }
  | { kind: 'cancelDialog' }
  | { kind: 'closeSettings' }
  | { kind: 'abortTurn' };

export interface PageKeyContext {
  signedIn: boolean;
  isMac: boolean;
  shortcuts: KeyboardShortcuts;
  showCuaEntry: boolean;
  mode: Mode;
  diffOpen: boolean;
  dialogOpen: boolean;
  settingsOpen: boolean;
  inTextField: boolean;
  // the same shortcut is registered system-wide right now
  globalScreenshotActive: boolean;
}

const fixed = (code: string, shift = false) => ({ code, mod: true, alt: false, shift });

function bindingAction(name: BindingName, context: PageKeyContext): PageKeyAction | null {
  switch (name) {
    case 'switchCowork':
    case 'switchChat':
      return { kind: 'switchMode', mode: 'cowork' };
    case 'switchCode':
      return { kind: 'switchMode', mode: 'code' };
    case 'switchCua':
      return context.showCuaEntry ? { kind: 'switchMode', mode: 'cua' } : null;
    case 'keywordSearch':
      return { kind: 'keywordSearch' };
    case 'captureScreenshot':
      return context.globalScreenshotActive ? null : { kind: 'captureScreenshot' };
  }
}

function isPlainEscape(event: KeyLike): boolean {
  return event.code === 'Escape' && !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
}

export function pageKeyAction(event: KeyLike, context: PageKeyContext): PageKeyAction | null {
  if (event.isComposing || event.keyCode === 229 || event.defaultPrevented) return null;
  if (!context.signedIn) return isPlainEscape(event) ? { kind: 'swallow' } : null;

  const { isMac } = context;
  if (matchesShortcut(event, fixed('Digit2', true), isMac)) return { kind: 'abortCua' };

  for (const name of BINDING_NAMES) {
    const binding = context.shortcuts.bindings[name];
    if (binding.enabled && binding.shortcut && matchesShortcut(event, binding.shortcut, isMac)) {
      return bindingAction(name, context);
    }
  }

  if (matchesShortcut(event, fixed('KeyB'), isMac)) return { kind: 'toggleSessionSidebar' };
  if (matchesShortcut(event, fixed('KeyB', true), isMac)) return { kind: 'toggleFileSidebar' };
  if (matchesShortcut(event, fixed('KeyD', true), isMac)) return { kind: 'toggleDebugPanel' };
  if (matchesShortcut(event, fixed('Comma'), isMac)) return { kind: 'openSettings' };
  if (isPlainEscape(event)) {
    if (context.diffOpen) return { kind: 'closeDiff' };
    if (context.dialogOpen) return { kind: 'cancelDialog' };
    if (context.settingsOpen) return { kind: 'closeSettings' };
    if (context.mode === 'cua' && !context.inTextField) return { kind: 'abortTurn' };
  }
  return null;
}

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(target.type);
  }
  return false;
}
