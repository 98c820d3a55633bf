// Suggested tasks for the start screen. "suggest_actions" only queues the
// request; the Gateway's answer comes back as a "gateway:frame": a result of
// "workspace.suggestions.generate" or an event whose data names our request.
import { commands, failureMessage } from '../bridge';
import type { GatewayFrame } from '../chat/types';
import { logger } from '../logging';

export const SUGGESTION_COUNT = 4;
const GENERATE = 'workspace.suggestions.generate';
const log = logger('start-suggestions');

export interface SuggestionRequest {
  lang: 'zh' | 'en';
  mode: string;
  workspace?: string;
  requestId?: string;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function suggestionText(item: unknown): string | null {
  if (typeof item === 'string') return item.trim() || null;
  const entry = record(item);
  for (const key of ['prompt', 'text', 'title', 'label']) {
    const value = entry[key];
    if (typeof value === 'string' && value.trim()) return value.trim();
  }
  return null;
}

// The suggestions a frame carries for `requestId`, or null when it is not an
// answer to that request. A frame without a request id answers the one the
// page has outstanding.
export function suggestionsFromFrame(frame: GatewayFrame | undefined, requestId: string): string[] | null {
  if (!frame) return null;
  const payload = record(frame.payload);
  const isResult = frame.type === 'result' && frame.command === GENERATE && payload.ok === true;
  const isEvent = frame.type === 'event' && typeof payload.name === 'string' && payload.name.startsWith('workspace.suggestions');
  if (!isResult && !isEvent) return null;
  const data = record(payload.data);
  if (typeof data.requestId === 'string' && data.requestId !== requestId) return null;
  const list = Array.isArray(payload.data) ? payload.data : Array.isArray(data.suggestions) ? data.suggestions : null;
  if (!list) return null;
  const texts = list.map(suggestionText).filter((text): text is string => text !== null);
  return Array.from(new Set(texts)).slice(0, SUGGESTION_COUNT);
}

export async function requestSuggestions(
  request: SuggestionRequest,
  api: Pick<typeof commands, 'suggestActions'> = commands,
): Promise<string> {
  const requestId = request.requestId ?? `suggest-${crypto.randomUUID()}`;
  try {
    await api.suggestActions({
      profession: {},
      lang: request.lang,
      count: SUGGESTION_COUNT,
      requestId,
      force: false,
      mode: request.mode,
      workspace: request.workspace,
    });
  } catch (error) {
    log.warn('start.suggestions_failed', 'The start screen asked for no suggestions', { error: failureMessage(error) });
  }
  return requestId;
}
