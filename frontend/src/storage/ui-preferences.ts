// The interface preferences kept as one JSON object under "orvex-ui": read
// with defaults and bounds, written 100 ms after the last change.
import { readKeyboardShortcuts, type KeyboardShortcuts } from '../keys/bindings';
import { UI_PREFERENCES_KEY } from './keys';

export type Mode = 'chat' | 'cowork' | 'code' | 'cua';
export type Theme = 'light' | 'dark' | 'system';
export type Language = 'zh' | 'en';

export interface UiPreferences {
  activeMode: Mode;
  theme: Theme;
  fontSize: number;
  showThinking: boolean;
  showToolCalls: boolean;
  leftSidebarOpen: boolean;
  leftSidebarWidth: number;
  rightSidebarOpen: boolean;
  rightSidebarWidth: number;
  workDir?: string;
  gitBranch?: string;
  language: Language;
  cuaMode: string;
  cuaProvider?: string;
  cuaAutoMinimize: boolean;
  showCuaEntry: boolean;
  saasCUAMode: 'execute' | 'process';
  saasCUATaskModel: 'basic' | 'ultra';
  saasCUADisplayId?: string | number;
  tourPhase: string;
  autoSuggestions: boolean;
  autoSuggestionsByWorkspace?: Record<string, boolean>;
  deepResearchEnabled: boolean;
  verifyAnswers: true;
  keyboardShortcuts: KeyboardShortcuts;
}

export const WRITE_DELAY_MS = 100;
const MODES: readonly Mode[] = ['chat', 'cowork', 'code', 'cua'];

export function defaultUiPreferences(): UiPreferences {
  return {
    activeMode: 'cowork',
    theme: 'system',
    fontSize: 14,
    showThinking: false,
    showToolCalls: false,
    leftSidebarOpen: true,
    leftSidebarWidth: 270,
    rightSidebarOpen: true,
    rightSidebarWidth: 256,
    language: 'zh',
    cuaMode: 'fast',
    cuaAutoMinimize: false,
    showCuaEntry: false,
    saasCUAMode: 'execute',
    saasCUATaskModel: 'basic',
    tourPhase: 'completed',
    autoSuggestions: false,
    deepResearchEnabled: false,
    verifyAnswers: true,
    keyboardShortcuts: readKeyboardShortcuts(undefined),
  };
}

function pick<T>(value: unknown, accept: (value: unknown) => value is T, fallback: T): T {
  return accept(value) ? value : fallback;
}
const isBoolean = (value: unknown): value is boolean => typeof value === 'boolean';
const isString = (value: unknown): value is string => typeof value === 'string';
const isWidth = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value > 0;
const oneOf =
  <T extends string>(choices: readonly T[]) =>
  (value: unknown): value is T =>
    choices.includes(value as T);

export function parseUiPreferences(text: string | null): UiPreferences {
  const defaults = defaultUiPreferences();
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = text ? JSON.parse(text) : {};
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) stored = parsed as Record<string, unknown>;
  } catch {
    // unreadable preferences start from the defaults
  }

  const showCuaEntry = stored.showCuaEntry === true;
  let activeMode = pick(stored.activeMode, oneOf(MODES), defaults.activeMode);
  if (activeMode === 'chat' || (activeMode === 'cua' && !showCuaEntry)) activeMode = 'cowork';
  const fontSize =
    typeof stored.fontSize === 'number' && Number.isFinite(stored.fontSize)
      ? Math.min(18, Math.max(12, Math.round(stored.fontSize)))
      : defaults.fontSize;

  const prefs: UiPreferences = {
    activeMode,
    theme: pick(stored.theme, oneOf(['light', 'dark', 'system'] as const), defaults.theme),
    fontSize,
    showThinking: pick(stored.showThinking, isBoolean, defaults.showThinking),
    showToolCalls: pick(stored.showToolCalls, isBoolean, defaults.showToolCalls),
    leftSidebarOpen: pick(stored.leftSidebarOpen, isBoolean, defaults.leftSidebarOpen),
    leftSidebarWidth: pick(stored.leftSidebarWidth, isWidth, defaults.leftSidebarWidth),
    rightSidebarOpen: pick(stored.rightSidebarOpen, isBoolean, defaults.rightSidebarOpen),
    rightSidebarWidth: pick(stored.rightSidebarWidth, isWidth, defaults.rightSidebarWidth),
    language: pick(stored.language, oneOf(['zh', 'en'] as const), defaults.language),
    cuaMode: pick(stored.cuaMode, isString, defaults.cuaMode),
    cuaAutoMinimize: pick(stored.cuaAutoMinimize, isBoolean, defaults.cuaAutoMinimize),
    showCuaEntry,
    saasCUAMode: pick(stored.saasCUAMode, oneOf(['execute', 'process'] as const), defaults.saasCUAMode),
    saasCUATaskModel: pick(stored.saasCUATaskModel, oneOf(['basic', 'ultra'] as const), defaults.saasCUATaskModel),
    tourPhase: pick(stored.tourPhase, isString, defaults.tourPhase),
    autoSuggestions: pick(stored.autoSuggestions, isBoolean, defaults.autoSuggestions),
    deepResearchEnabled: pick(stored.deepResearchEnabled, isBoolean, defaults.deepResearchEnabled),
    verifyAnswers: true,
    keyboardShortcuts: readKeyboardShortcuts(stored.keyboardShortcuts),
  };
  // Values other views own are kept as they were stored.
  if (isString(stored.workDir)) prefs.workDir = stored.workDir;
  if (isString(stored.gitBranch)) prefs.gitBranch = stored.gitBranch;
  if (isString(stored.cuaProvider)) prefs.cuaProvider = stored.cuaProvider;
  if (isString(stored.saasCUADisplayId) || typeof stored.saasCUADisplayId === 'number') {
    prefs.saasCUADisplayId = stored.saasCUADisplayId;
  }
  if (stored.autoSuggestionsByWorkspace && typeof stored.autoSuggestionsByWorkspace === 'object') {
    prefs.autoSuggestionsByWorkspace = stored.autoSuggestionsByWorkspace as Record<string, boolean>;
  }
  return prefs;
}

type Listener = (prefs: UiPreferences, previous: UiPreferences) => void;

export interface PreferencesStore {
  get(): UiPreferences;
  // whether "orvex-ui" existed when the page started
  wasStored(): boolean;
  update(change: Partial<UiPreferences> | ((prefs: UiPreferences) => Partial<UiPreferences>)): void;
  subscribe(listener: Listener): () => void;
  // writes a pending change now (page unload)
  flush(): void;
}

export function createPreferencesStore(storage: Storage | undefined): PreferencesStore {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(UI_PREFERENCES_KEY) ?? null;
  } catch {
    stored = null;
  }
  let current = parseUiPreferences(stored);
  const listeners = new Set<Listener>();
  let timer: ReturnType<typeof setTimeout> | null = null;

  const write = () => {
    timer = null;
    try {
      storage?.setItem(UI_PREFERENCES_KEY, JSON.stringify({ ...current, verifyAnswers: true }));
    } catch {
      // a full or refused storage keeps the preferences for this page instance only
    }
  };

  return {
    get: () => current,
    wasStored: () => stored !== null,
    update(change) {
      const previous = current;
      const patch = typeof change === 'function' ? change(current) : change;
      current = { ...current, ...patch, verifyAnswers: true };
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(write, WRITE_DELAY_MS);
      for (const listener of Array.from(listeners)) listener(current, previous);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    flush() {
      if (timer !== null) {
        clearTimeout(timer);
        write();
      }
    },
  };
}
