// What the composer may do with what the user has written and attached, and
// the shapes its attachments take on the way to the Gateway.
import type { Mode, Turn } from './types';

export interface Attachment {
  id: string;
  name: string;
  path: string;
  kind: 'file' | 'image';
  mimeType?: string;
}

export type ConnectionState = 'ready' | 'restarting' | 'failed' | 'disabled';

export type ComposerBlock = 'empty' | 'sending' | 'steerAttachments' | 'cuaSteer' | 'connection';

export type ComposerCheck = { ok: true; action: 'send' | 'steer' } | { ok: false; action: 'send' | 'steer'; block: ComposerBlock };

export interface ComposerInput {
  text: string;
  attachments: readonly Attachment[];
  mode: Mode;
  turn: Turn | null;
  connection: ConnectionState;
}

// While a turn runs the composer steers it; otherwise it sends a new turn.
export function checkComposer(input: ComposerInput): ComposerCheck {
  const action = input.turn ? 'steer' : 'send';
  const blocked = (block: ComposerBlock): ComposerCheck => ({ ok: false, action, block });
  // a restarting agent still takes messages: the relay path waits for it
  if (input.connection === 'failed' || input.connection === 'disabled') return blocked('connection');
  const hasText = input.text.trim() !== '';
  if (!input.turn) return hasText || input.attachments.length > 0 ? { ok: true, action } : blocked('empty');
  if (input.turn.phase === 'sending') return blocked('sending');
  if (input.mode === 'cua') return blocked('cuaSteer');
  if (input.attachments.length > 0) return blocked('steerAttachments');
  return hasText ? { ok: true, action } : blocked('empty');
}

const IMAGE_TYPES: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  bmp: 'image/bmp',
};

function fileName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

function randomId(): string {
  return typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function attachmentFromPath(path: string): Attachment {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  const mimeType = dot > 0 ? IMAGE_TYPES[name.slice(dot + 1).toLowerCase()] : undefined;
  return mimeType ? { id: randomId(), name, path, kind: 'image', mimeType } : { id: randomId(), name, path, kind: 'file' };
}

// Adds picked or dropped paths; a path already attached is not added twice.
export function addPaths(list: readonly Attachment[], paths: readonly unknown[]): Attachment[] {
  const known = new Set(list.map((attachment) => attachment.path));
  const added: Attachment[] = [];
  for (const path of paths) {
    if (typeof path !== 'string' || path.trim() === '' || known.has(path)) continue;
    known.add(path);
    added.push(attachmentFromPath(path));
  }
  return added.length > 0 ? [...list, ...added] : (list as Attachment[]);
}

// The page's attachment object for "send_message"; the native side turns it
// into the Gateway's form.
export function gatewayAttachment(attachment: Attachment): Record<string, unknown> {
  return {
    id: attachment.id,
    name: attachment.name,
    kind: attachment.kind,
    path: attachment.path,
    localFile: { path: attachment.path },
    source: 'composer',
    ...(attachment.mimeType ? { mimeType: attachment.mimeType } : {}),
  };
}

// The id by which the page recognises its turn in the Gateway's frames.
export function newTurnId(): string {
  return `turn-${randomId()}`;
}

export function newSessionId(): string {
  return `session-${randomId()}`;
}

// The paths the picker answered: one path, several, or nothing when cancelled.
export function pickedPaths(answer: unknown): string[] {
  if (typeof answer === 'string') return [answer];
  if (Array.isArray(answer)) return answer.filter((entry): entry is string => typeof entry === 'string');
  return [];
}
