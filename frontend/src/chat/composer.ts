// What the composer may do with what the user has written and attached, and
// the shapes its attachments take on the way to the Gateway.
import type { Mode, Turn } from './types';

export interface Attachment {
  id: string;
  name: string;
  path: string;
  kind: 'file' | 'image';
  mimeType?: string;
  // A small PNG or the image itself, as a data URL, once read.
  thumbnail?: string;
  // Documents are parsed by the agent as soon as they are attached.
  parse?: ParseState;
}

export type ParseState = { state: 'parsing' } | { state: 'ready' } | { state: 'failed'; error: string };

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
  tif: 'image/tiff',
  tiff: 'image/tiff',
};

// The longest side of a chip's thumbnail; TIFFs are shrunk to it natively.
export const THUMBNAIL_EDGE = 160;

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

// Sets the fields of one attachment, leaving the list as it is when that
// attachment is gone.
export function updateAttachment(list: readonly Attachment[], id: string, fields: Partial<Attachment>): Attachment[] {
  return list.some((attachment) => attachment.id === id)
    ? list.map((attachment) => (attachment.id === id ? { ...attachment, ...fields } : attachment))
    : (list as Attachment[]);
}

// A pasted text that can only be files copied elsewhere: every line a path
// or a file URL. Such a paste asks the clipboard for its files instead.
export function namesOnlyFiles(text: string): boolean {
  const lines = text.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');
  return lines.length > 0 && lines.every((line) => line.startsWith('/') || line.toLowerCase().startsWith('file:'));
}

// The Base64 of a data URL's bytes ("data:<type>;base64,<text>").
export function dataUrlBase64(url: string): string {
  const comma = url.indexOf(',');
  return comma >= 0 ? url.slice(comma + 1) : '';
}
