// What the frame needs to know of the views inside it: the active session of
// each mode, the composer that takes screenshots, and the layers that Escape
// closes first. The conversation view reports these; the frame acts on keys
// and native events with them.
import type { Mode } from '../storage/ui-preferences';

export interface ActiveSession {
  sessionId: string;
  streaming: boolean;
}

type EscapeLayer = 'diff' | 'dialog';

const ACTIVE_SESSIONS = new Map<Mode, ActiveSession>();
const ESCAPE_LAYERS = new Map<EscapeLayer, () => void>();
let SCREENSHOT_TARGET: ((path: string) => boolean) | null = null;
let KEYWORD_SEARCH: (() => void) | null = null;
let SHOW_CONVERSATION: (() => void) | null = null;
const LISTENERS = new Set<() => void>();

function changed(): void {
  for (const listener of Array.from(LISTENERS)) listener();
}

export function subscribePageState(listener: () => void): () => void {
  LISTENERS.add(listener);
  return () => LISTENERS.delete(listener);
}

export function setActiveSession(mode: Mode, session: ActiveSession | null): void {
  if (session) ACTIVE_SESSIONS.set(mode, session);
  else ACTIVE_SESSIONS.delete(mode);
  changed();
}

export function activeSession(mode: Mode): ActiveSession | null {
  return ACTIVE_SESSIONS.get(mode) ?? null;
}

// The composer that takes a finished screenshot; it answers false when it
// cannot take one right now.
export function setScreenshotTarget(target: ((path: string) => boolean) | null): void {
  SCREENSHOT_TARGET = target;
  changed();
}

export function screenshotTarget(): ((path: string) => boolean) | null {
  return SCREENSHOT_TARGET;
}

export function setKeywordSearch(open: (() => void) | null): void {
  KEYWORD_SEARCH = open;
}

export function openKeywordSearch(): boolean {
  if (!KEYWORD_SEARCH) return false;
  KEYWORD_SEARCH();
  return true;
}

// A diff view or a dialog that Escape closes before anything else.
export function setEscapeLayer(layer: EscapeLayer, close: (() => void) | null): void {
  if (close) ESCAPE_LAYERS.set(layer, close);
  else ESCAPE_LAYERS.delete(layer);
}

export function escapeLayer(layer: EscapeLayer): (() => void) | null {
  return ESCAPE_LAYERS.get(layer) ?? null;
}

// The frame brings the conversation view forward, for a view that starts a
// conversation from elsewhere.
export function setShowConversation(show: (() => void) | null): void {
  SHOW_CONVERSATION = show;
}

export function showConversation(): void {
  SHOW_CONVERSATION?.();
}
