// The template each conversation works with: a template whose main document
// is TEMPLATE.md is kept in "orvex_active_template_by_session_v1", one whose
// document is WORKFLOW.md in "orvex_active_workflow_by_session_v1", both maps
// from session id to the choice. A choice made before the conversation has
// an id waits under the empty id and moves to the session that starts next.
import { useSyncExternalStore } from 'react';

export const ACTIVE_TEMPLATE_KEY = 'orvex_active_template_by_session_v1';
export const ACTIVE_WORKFLOW_KEY = 'orvex_active_workflow_by_session_v1';
const NEXT = '';

export type ActiveKind = 'template' | 'workflow';

export interface ActiveTemplate {
  kind: ActiveKind;
  templateId: string;
  templateInstanceId: string;
  title: string;
}

type Stored = Omit<ActiveTemplate, 'kind'>;

const LISTENERS = new Set<() => void>();
let VERSION = 0;

function keyOf(kind: ActiveKind): string {
  return kind === 'template' ? ACTIVE_TEMPLATE_KEY : ACTIVE_WORKFLOW_KEY;
}

function readMap(kind: ActiveKind): Record<string, Stored> {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(keyOf(kind)) ?? '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, Stored>) : {};
  } catch {
    return {};
  }
}

function writeMap(kind: ActiveKind, map: Record<string, Stored>): void {
  try {
    if (Object.keys(map).length) localStorage.setItem(keyOf(kind), JSON.stringify(map));
    else localStorage.removeItem(keyOf(kind));
  } catch {
    // a full storage keeps the choice for this page only
  }
}

function changed(): void {
  VERSION += 1;
  for (const listener of Array.from(LISTENERS)) listener();
}

function isStored(value: unknown): value is Stored {
  const entry = value as Partial<Stored> | null;
  return !!entry && typeof entry.templateId === 'string' && !!entry.templateId && typeof entry.templateInstanceId === 'string'
    && typeof entry.title === 'string';
}

export function activeTemplate(sessionId: string | null | undefined): ActiveTemplate | null {
  for (const kind of ['template', 'workflow'] as const) {
    const entry = readMap(kind)[sessionId ?? NEXT];
    if (isStored(entry)) return { kind, templateId: entry.templateId, templateInstanceId: entry.templateInstanceId, title: entry.title };
  }
  return null;
}

// A conversation has one template at most; null ends it.
export function setActiveTemplate(sessionId: string | null | undefined, choice: ActiveTemplate | null): void {
  const id = sessionId ?? NEXT;
  for (const kind of ['template', 'workflow'] as const) {
    const map = readMap(kind);
    delete map[id];
    if (choice?.kind === kind) map[id] = { templateId: choice.templateId, templateInstanceId: choice.templateInstanceId, title: choice.title };
    writeMap(kind, map);
  }
  changed();
}

// The new conversation takes the choice made before it had an id.
export function adoptNextTemplate(sessionId: string): ActiveTemplate | null {
  const waiting = activeTemplate(NEXT);
  if (!waiting) return activeTemplate(sessionId);
  setActiveTemplate(NEXT, null);
  setActiveTemplate(sessionId, waiting);
  return waiting;
}

// What a turn tells the Gateway of the conversation's template.
export function templateContext(choice: ActiveTemplate): Record<string, unknown> {
  return { kind: choice.kind, templateId: choice.templateId, templateInstanceId: choice.templateInstanceId };
}

export function useActiveTemplate(sessionId: string | null | undefined): ActiveTemplate | null {
  useSyncExternalStore(
    (listener) => {
      LISTENERS.add(listener);
      return () => LISTENERS.delete(listener);
    },
    () => VERSION,
  );
  return activeTemplate(sessionId);
}
