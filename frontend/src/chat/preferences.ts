// The interface preferences the conversation view reads ("orvex-ui"), and the
// pinned projects of its sidebar, which it keeps itself.
import type { Language } from './texts';
import type { Mode } from './types';

export interface ViewPreferences {
  language: Language;
  activeMode: Mode;
  showThinking: boolean;
  showToolCalls: boolean;
  showCuaEntry: boolean;
}

const UI_KEY = 'orvex-ui';
const PINNED_KEY = 'orvex_sidebar_pinned_workspaces_v1';

function read(key: string): unknown {
  try {
    const raw = window.localStorage.getItem(key);
    return raw === null ? null : JSON.parse(raw);
  } catch {
    return null;
  }
}

export function readPreferences(): ViewPreferences {
  const stored = read(UI_KEY);
  const ui = stored && typeof stored === 'object' ? (stored as Record<string, unknown>) : null;
  const showCuaEntry = ui?.showCuaEntry === true;
  const mode = ui?.activeMode;
  // a stored Chat starts in Work, and so does CUA while its entry is hidden
  const activeMode: Mode = mode === 'code' || (mode === 'cua' && showCuaEntry) ? mode : 'cowork';
  // a first start without preferences is in Chinese
  const language: Language = ui?.language === 'en' ? 'en' : 'zh';
  return {
    language,
    activeMode,
    showThinking: ui?.showThinking === true,
    showToolCalls: ui?.showToolCalls === true,
    showCuaEntry,
  };
}

export function readPinnedProjects(): Set<string> {
  const stored = read(PINNED_KEY);
  return new Set(Array.isArray(stored) ? stored.filter((entry): entry is string => typeof entry === 'string') : []);
}

export function writePinnedProjects(pinned: ReadonlySet<string>): void {
  try {
    window.localStorage.setItem(PINNED_KEY, JSON.stringify(Array.from(pinned)));
  } catch {
    // storage full or unavailable: the pin lasts for this page only
  }
}
