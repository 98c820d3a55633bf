// Configurable key bindings: what a shortcut is, the defaults, the reserved
// combinations and how stored bindings are read back.
export interface Shortcut {
  code: string;
  mod: boolean;
  alt: boolean;
  shift: boolean;
}

export interface Binding {
  enabled: boolean;
  shortcut: Shortcut | null;
}

export const BINDING_NAMES = [
  'switchCowork',
  'switchCode',
  'switchChat',
  'switchCua',
  'keywordSearch',
  'captureScreenshot',
] as const;

export type BindingName = (typeof BINDING_NAMES)[number];

export interface KeyboardShortcuts {
  version: 1;
  bindings: Record<BindingName, Binding>;
}

const shortcut = (code: string, mods: Partial<Omit<Shortcut, 'code'>>): Shortcut => ({
  code,
  mod: false,
  alt: false,
  shift: false,
  ...mods,
});

export const DEFAULT_BINDINGS: Readonly<Record<BindingName, Binding>> = {
  switchCowork: { enabled: true, shortcut: shortcut('Digit1', { mod: true }) },
  switchCode: { enabled: true, shortcut: shortcut('Digit2', { mod: true }) },
  switchChat: { enabled: true, shortcut: shortcut('Digit3', { mod: true }) },
  switchCua: { enabled: true, shortcut: shortcut('Digit4', { mod: true }) },
  keywordSearch: { enabled: true, shortcut: shortcut('KeyF', { mod: true }) },
  captureScreenshot: { enabled: true, shortcut: shortcut('KeyA', { alt: true, shift: true }) },
};

export function defaultKeyboardShortcuts(): KeyboardShortcuts {
  return { version: 1, bindings: structuredClone(DEFAULT_BINDINGS) as Record<BindingName, Binding> };
}

const LETTERS = Array.from({ length: 26 }, (_, i) => `Key${String.fromCharCode(65 + i)}`);
const DIGITS = Array.from({ length: 10 }, (_, i) => `Digit${i}`);
const FUNCTION_KEYS = Array.from({ length: 12 }, (_, i) => `F${i + 1}`);
export const KEY_CODES: ReadonlySet<string> = new Set([
  ...LETTERS,
  ...DIGITS,
  ...FUNCTION_KEYS,
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Enter',
  'Space',
  'Escape',
  'Tab',
  'Backspace',
  'Delete',
  'Home',
  'End',
  'PageUp',
  'PageDown',
  'Comma',
  'Period',
]);

// Combinations the page or the system already uses.
export const RESERVED_SHORTCUTS: ReadonlySet<string> = new Set([
  'Mod+KeyA',
  'Mod+KeyB',
  'Mod+KeyC',
  'Mod+Shift+KeyB',
  'Mod+Shift+KeyD',
  'Mod+Comma',
  'Mod+Shift+Digit2',
  'Mod+KeyN',
  'Mod+KeyQ',
  'Mod+KeyR',
  'Mod+KeyT',
  'Mod+KeyV',
  'Mod+KeyW',
  'Mod+KeyX',
  'Mod+KeyY',
  'Mod+KeyZ',
  'Mod+Shift+KeyZ',
  'Mod+Shift+KeyI',
]);

// "Mod+Alt+Shift+KeyA": the form the reserved list is written in.
export function shortcutText(value: Shortcut): string {
  return [value.mod && 'Mod', value.alt && 'Alt', value.shift && 'Shift', value.code].filter(Boolean).join('+');
}

export function isReservedShortcut(value: Shortcut): boolean {
  return RESERVED_SHORTCUTS.has(shortcutText(value));
}

function asShortcut(value: unknown): Shortcut | null {
  if (!value || typeof value !== 'object') return null;
  const { code, mod, alt, shift } = value as Record<string, unknown>;
  if (typeof code !== 'string' || !KEY_CODES.has(code)) return null;
  const flags = [mod ?? false, alt ?? false, shift ?? false];
  if (!flags.every((flag) => typeof flag === 'boolean')) return null;
  const [m, a, s] = flags as boolean[];
  if (!m && !a && !s) return null;
  return { code, mod: m, alt: a, shift: s };
}

// A shortcut the settings may accept as a binding.
export function acceptableShortcut(value: unknown): Shortcut | null {
  const parsed = asShortcut(value);
  return parsed && !isReservedShortcut(parsed) ? parsed : null;
}

function readBinding(name: BindingName, stored: unknown): Binding {
  const fallback = structuredClone(DEFAULT_BINDINGS[name]);
  if (!stored || typeof stored !== 'object') return fallback;
  const { enabled, shortcut: storedShortcut } = stored as Record<string, unknown>;
  if (typeof enabled !== 'boolean') return fallback;
  if (storedShortcut === null || storedShortcut === undefined) return { enabled, shortcut: null };
  const accepted = acceptableShortcut(storedShortcut);
  return accepted ? { enabled, shortcut: accepted } : fallback;
}

export function readKeyboardShortcuts(stored: unknown): KeyboardShortcuts {
  const bindings = (stored && typeof stored === 'object' ? (stored as Record<string, unknown>).bindings : null) as
    | Record<string, unknown>
    | null
    | undefined;
  const result = defaultKeyboardShortcuts();
  for (const name of BINDING_NAMES) result.bindings[name] = readBinding(name, bindings?.[name]);
  return result;
}

export interface KeyLike {
  code: string;
  key?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
  defaultPrevented?: boolean;
  keyCode?: number;
}

// Mod is Cmd on macOS and Ctrl elsewhere; the other of the two must not be held.
export function matchesShortcut(event: KeyLike, value: Shortcut, isMac: boolean): boolean {
  const mod = isMac ? event.metaKey : event.ctrlKey;
  const other = isMac ? event.ctrlKey : event.metaKey;
  return (
    !other && event.code === value.code && mod === value.mod && event.altKey === value.alt && event.shiftKey === value.shift
  );
}

// The shell's accelerator text for a system-wide registration.
export function acceleratorText(value: Shortcut): string {
  return [value.mod && 'CommandOrControl', value.alt && 'Alt', value.shift && 'Shift', value.code]
    .filter(Boolean)
    .join('+');
}

export function isMacPlatform(): boolean {
  return typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
}
