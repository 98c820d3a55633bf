// Turns the Gateway's event frames, the stored history and the page's own
// actions into the message list of each conversation. Pure: the view keeps
// the state and feeds every "gateway:frame" event through here.
import type {
  AssistantItem,
  ChatItem,
  GatewayFrame,
  NoticeItem,
  PermissionItem,
  PlanItem,
  Question,
  QuestionItem,
  ReplyStatus,
  SessionThread,
  ThinkingItem,
  ToolCallItem,
  UserItem,
} from './types';

export type Threads = Readonly<Record<string, SessionThread>>;

// One message of a stored session as "load_session" pages it.
export interface HistoryItem {
  locator?: string;
  index?: number;
  role?: string;
  text?: string;
  turnId?: string | null;
  aborted?: boolean;
  truncated?: boolean;
  totalBytes?: number;
  contentCursor?: string;
}

export type ThreadAction =
  | { type: 'frame'; frame: GatewayFrame }
  // the frames that came in since the last animation frame, in order
  | { type: 'frames'; frames: GatewayFrame[] }
  | { type: 'history'; sessionId: string; items: HistoryItem[]; olderCursor: string | null; older: boolean }
  | { type: 'sent'; sessionId: string; turnId: string; text: string; attachments: string[] }
  | { type: 'sendAccepted'; sessionId: string; turnId: string }
  | { type: 'sendFailed'; sessionId: string; turnId: string; error: string }
  | { type: 'discard'; sessionId: string; key: string }
  | { type: 'steered'; sessionId: string; key: string; text: string }
  | { type: 'steerSettled'; sessionId: string; key: string; error?: string }
  | { type: 'answering'; sessionId: string; requestId: string }
  | { type: 'answerFailed'; sessionId: string; requestId: string; error: string }
  | { type: 'fullText'; sessionId: string; key: string; text: string }
  | { type: 'stale'; sessionId?: string }
  // the sessions no view shows any more: their messages are let go of
  | { type: 'release'; keep: string[] }
  | { type: 'connectionLost'; message: string };

export const EMPTY_THREAD: SessionThread = { items: [], turn: null, olderCursor: null, loaded: false };

type Data = Record<string, unknown>;

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

function replace(items: ChatItem[], index: number, item: ChatItem): ChatItem[] {
  const next = items.slice();
  next[index] = item;
  return next;
}

function withPiece(pieces: string[], index: number | null | unknown, delta: string): string[] {
  const next = pieces.slice();
  if (typeof index === 'number' && Number.isInteger(index) && index >= 0) {
    next[index] = delta;
  } else {
    next.push(delta);
  }
  return next;
}

export function replyText(item: AssistantItem | ThinkingItem): string {
  return item.kind === 'assistant' ? replyParts(item).join('') : item.pieces.join('');
}

// Items never change, so a reply drawn again at every frame is cut into its
// chunks once; the cache lets go of the items the list let go of.
const REPLY_PARTS = new WeakMap<AssistantItem, string[]>();

// The reply as the chunks it is drawn in: the settled ones, then the rest.
export function replyParts(item: AssistantItem): string[] {
  const known = REPLY_PARTS.get(item);
  if (known) return known;
  let parts: string[];
  if (item.text === null) {
    parts = [...item.settled, item.pieces.join('')];
  } else {
    const settled = item.settled.length > 0 ? item.settled.join('') : '';
    parts = item.text.startsWith(settled) ? [...item.settled, item.text.slice(settled.length)] : [item.text];
  }
  if (item.suffix) parts[parts.length - 1] += item.suffix;
  REPLY_PARTS.set(item, parts);
  return parts;
}

// A chunk closes at the first paragraph end, outside code, after this many
// pieces.
const CHUNK_PIECES = 200;
const FENCE = /^\s*```/gm;

// The length in pieces of the next chunk that can settle, or 0. Only pieces
// that have all come count, and the open end keeps at least one.
function chunkEnd(pieces: string[]): number {
  let text = '';
  for (let at = 0; at < pieces.length - 1; at += 1) {
    const piece = pieces[at];
    if (piece === undefined) return 0;
    text += piece;
    if (at >= CHUNK_PIECES - 1 && piece.endsWith('\n\n') && (text.match(FENCE)?.length ?? 0) % 2 === 0) return at + 1;
  }
  return 0;
}

// Moves the leading pieces of a long stream into settled chunks, so that a
// new piece redraws only the open end. Decided by the pieces alone, so pieces
// taken one by one or in a batch settle alike.
function settle(part: AssistantItem): AssistantItem {
  let { pieces, first } = part;
  let settled = part.settled;
  for (let length = chunkEnd(pieces); length > 0; length = chunkEnd(pieces)) {
    settled = [...settled, pieces.slice(0, length).join('')];
    pieces = pieces.slice(length);
    first += length;
  }
  return settled === part.settled ? part : { ...part, settled, pieces, first };
}

// A finished reply keeps its text once: its chunks become pieces of the
// full text and its streamed pieces go.
function finished(reply: AssistantItem, text: string, status: ReplyStatus): AssistantItem {
  let at = 0;
  const settled: string[] = [];
  for (const chunk of reply.settled) {
    if (!text.startsWith(chunk, at)) return { ...reply, settled: [], pieces: [], text, status };
    settled.push(text.slice(at, at + chunk.length));
    at += chunk.length;
  }
  return { ...reply, settled, pieces: [], text, status };
}

function questions(value: unknown): Question[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry, position): Question[] => {
    if (!entry || typeof entry !== 'object') return [];
    const raw = entry as Data;
    const options = Array.isArray(raw.options)
      ? raw.options.flatMap((option) =>
          option && typeof option === 'object' && typeof (option as Data).label === 'string'
            ? [{ label: (option as Data).label as string, description: text((option as Data).description) ?? '' }]
            : [],
        )
      : [];
    return [
      {
        id: text(raw.id) ?? `q${position + 1}`,
        header: text(raw.header) ?? '',
        question: text(raw.question) ?? '',
        options,
        multiSelect: raw.multiSelect === true,
      },
    ];
  });
}

// A turn that ends takes its open requests with it and stops its stream.
function endTurn(thread: SessionThread, turnId: string | null, status: ReplyStatus, reason: string | null): SessionThread {
  const belongs = (item: ChatItem) => turnId === null || !('turnId' in item) || item.turnId === turnId || item.turnId === null;
  const items = thread.items.map((item): ChatItem => {
    if (!belongs(item)) return item;
    switch (item.kind) {
      case 'assistant':
        return item.status === 'streaming' ? { ...item, status } : item;
      case 'thinking':
        return item.done ? item : { ...item, done: true };
      case 'tool':
        return item.status === 'running' ? { ...item, status: status === 'completed' ? 'completed' : 'failed' } : item;
      case 'plan':
      case 'question':
      case 'permission':
        return item.state === 'open' || item.state === 'answering' ? { ...item, state: 'expired' } : item;
      default:
        return item;
    }
  });
  const endsCurrent = thread.turn !== null && (turnId === null || thread.turn.turnId === turnId);
  const stopped = reason === 'session_deleted' ? [] : items;
  return { ...thread, items: stopped, turn: endsCurrent ? null : thread.turn };
}

// Message ids are the Gateway's and start again with each of its lives: a
// message is known by its id within its turn.
function sameMessage(item: AssistantItem | ThinkingItem, messageId: string, turnId: string | null): boolean {
  return item.messageId === messageId && (turnId === null || item.turnId === null || item.turnId === turnId);
}

function findIndex(items: ChatItem[], match: (item: ChatItem) => boolean): number {
  for (let index = items.length - 1; index >= 0; index -= 1) {
    if (match(items[index])) return index;
  }
  return -1;
}

function upsertRequest<T extends PlanItem | QuestionItem | PermissionItem>(thread: SessionThread, item: T): SessionThread {
  const at = findIndex(thread.items, (existing) => existing.key === item.key);
  const items = at >= 0 ? replace(thread.items, at, item) : [...thread.items, item];
  return { ...thread, items };
}

function resolveRequest(
  thread: SessionThread,
  requestId: string,
  change: (item: PlanItem | QuestionItem | PermissionItem) => ChatItem,
): SessionThread {
  const at = findIndex(
    thread.items,
    (item) => (item.kind === 'plan' || item.kind === 'question' || item.kind === 'permission') && item.requestId === requestId,
  );
  if (at < 0) return thread;
  return { ...thread, items: replace(thread.items, at, change(thread.items[at] as PlanItem | QuestionItem | PermissionItem)) };
}

function running(thread: SessionThread, turnId: string | null): SessionThread {
  if (!turnId || (thread.turn && thread.turn.turnId === turnId && thread.turn.phase !== 'sending')) return thread;
  return { ...thread, turn: { turnId, phase: 'running' } };
}

// A tool's input or output as shown: text as it is, anything else as JSON.
function shownText(value: unknown): string {
  return typeof value === 'string' ? value : value === undefined ? '' : JSON.stringify(value);
}

// Tool calls started and finished ("tool.started", "tool.completed"), in
// order: the thread's items are copied once for the run and the calls found
// through an index of them, so a turn of thousands of calls costs a pass over
// the list per batch, not one per call.
function applyToolRun(thread: SessionThread, run: { name: string; data: Data }[]): SessionThread | null {
  // where the last item of each key, and the last tool call of each id, stands
  const byKey = new Map<string, number>();
  const byCall = new Map<string, number>();
  thread.items.forEach((item, at) => {
    byKey.set(item.key, at);
    if (item.kind === 'tool') byCall.set(item.toolCallId, at);
  });
  let items: ChatItem[] | null = null;
  let head = thread;
  const put = (at: number, call: ToolCallItem) => {
    items ??= thread.items.slice();
    items[at] = call;
    if (at >= (byKey.get(call.key) ?? -1)) byKey.set(call.key, at);
    if (at >= (byCall.get(call.toolCallId) ?? -1)) byCall.set(call.toolCallId, at);
  };
  for (const { name, data } of run) {
    const toolCallId = text(data.toolCallId);
    if (!toolCallId) continue;
    if (name === 'tool.started') {
      const turnId = text(data.turnId);
      const call: ToolCallItem = {
        kind: 'tool',
        key: `x:${toolCallId}`,
        toolCallId,
        turnId,
        toolName: text(data.toolName) ?? '',
        input: shownText(data.input),
        output: '',
        status: 'running',
      };
      head = running(head, turnId);
      put(byKey.get(call.key) ?? (items ?? thread.items).length, call);
      continue;
    }
    const found = byCall.get(toolCallId);
    if (found === undefined) continue;
    const call = (items ?? thread.items)[found] as ToolCallItem;
    const status = data.status === 'failed' || typeof data.error === 'string' ? 'failed' : 'completed';
    put(found, { ...call, output: shownText(data.output) || (text(data.error) ?? ''), status });
  }
  if (items === null && head === thread) return null;
  return { ...head, items: items ?? thread.items };
}

// The event frame's effect on the one conversation it names.
function applyEvent(thread: SessionThread, name: string, data: Data): SessionThread | null {
  const turnId = text(data.turnId);
  switch (name) {
    case 'session.status': {
      const status = text(data.status);
      if (status === 'idle') {
        if (thread.turn && turnId && thread.turn.turnId !== turnId) return thread;
        return thread.turn ? { ...thread, turn: null } : thread;
      }
      if ((status === 'accepted' || status === 'running' || status === 'waiting') && turnId) {
        return { ...thread, turn: { turnId, phase: status } };
      }
      return null;
    }
    case 'message.delta': {
      const messageId = text(data.messageId);
      const delta = text(data.delta);
      if (!messageId || delta === null) return null;
      const base = running(thread, turnId);
      // the reply has begun: whatever the agent thought before it is done
      const items = base.items.map((item) =>
        item.kind === 'thinking' && !item.done && item.turnId === turnId ? { ...item, done: true } : item,
      );
      const index = typeof data.index === 'number' && Number.isInteger(data.index) && data.index >= 0 ? data.index : null;
      const at = findIndex(items, (item) => item.kind === 'assistant' && sameMessage(item, messageId, turnId));
      if (at >= 0) {
        const reply = items[at] as AssistantItem;
        if (reply.status !== 'streaming' || (index !== null && index < reply.first)) return { ...base, items };
        const interrupted = items.slice(at + 1).some((item) => item.kind !== 'user' && item.kind !== 'thinking');
        if (!interrupted) {
          return { ...base, items: replace(items, at, settle({ ...reply, pieces: withPiece(reply.pieces, index === null ? null : index - reply.first, delta) })) };
        }
        // the reply goes on below the plan, question or tool call that came
        // in between, as a further part of the same message
        const first = index ?? reply.first + reply.pieces.length;
        const part: AssistantItem = { ...reply, key: `a:${turnId ?? ''}:${messageId}:${first}`, first, settled: [], pieces: [delta], text: null, status: 'streaming' };
        return { ...base, items: [...replace(items, at, { ...reply, status: 'completed' }), part] };
      }
      const reply: AssistantItem = {
        kind: 'assistant',
        key: `a:${turnId ?? ''}:${messageId}`,
        messageId,
        turnId,
        first: 0,
        settled: [],
        pieces: withPiece([], index, delta),
        text: null,
        status: 'streaming',
      };
      return { ...base, items: [...items, reply] };
    }
    case 'message.completed': {
      const messageId = text(data.messageId);
      const full = text(data.text);
      if (!messageId || full === null) return null;
      const raw = text(data.status);
      const status: ReplyStatus = raw === 'aborted' || raw === 'forced' ? raw : 'completed';
      const at = findIndex(thread.items, (item) => item.kind === 'assistant' && sameMessage(item, messageId, turnId));
      if (at >= 0) {
        // the whole text, less what the earlier parts of the message show
        const before = thread.items
          .slice(0, at)
          .filter((item): item is AssistantItem => item.kind === 'assistant' && sameMessage(item, messageId, turnId))
          .map(replyText)
          .join('');
        const reply = thread.items[at] as AssistantItem;
        const rest = full.startsWith(before) ? full.slice(before.length) : full;
        return { ...thread, items: replace(thread.items, at, finished(reply, rest, status)) };
      }
      if (full === '') return thread;
      const reply: AssistantItem = { kind: 'assistant', key: `a:${turnId ?? ''}:${messageId}`, messageId, turnId, first: 0, settled: [], pieces: [], text: full, status };
      return { ...thread, items: [...thread.items, reply] };
    }
    case 'turn.completed': {
      const raw = text(data.status);
      const status: ReplyStatus = raw === 'aborted' || raw === 'forced' ? raw : 'completed';
      return endTurn(thread, turnId, status, text(data.reason));
    }
    case 'turn.steered': {
      const message = text(data.message);
      if (message === null) return null;
      // the page's own steer comes back as this event, whether or not the
      // command has answered yet
      const at = thread.items.findIndex((item) => item.kind === 'user' && item.steer === true && !item.echoed && item.text === message);
      if (at >= 0) {
        return { ...thread, items: replace(thread.items, at, { ...(thread.items[at] as UserItem), pending: false, echoed: true, turnId }) };
      }
      return {
        ...thread,
        items: [...thread.items, { kind: 'user', key: `s:${thread.items.length}:${turnId ?? ''}`, text: message, turnId, attachments: [], steer: true, echoed: true }],
      };
    }
    case 'thinking.delta': {
      const messageId = text(data.messageId) ?? `thinking:${turnId ?? ''}`;
      const delta = text(data.delta);
      if (delta === null) return null;
      const base = running(thread, turnId);
      const at = findIndex(base.items, (item) => item.kind === 'thinking' && sameMessage(item, messageId, turnId));
      if (at >= 0) {
        const thought = base.items[at] as ThinkingItem;
        return { ...base, items: replace(base.items, at, { ...thought, pieces: withPiece(thought.pieces, data.index, delta) }) };
      }
      const thought: ThinkingItem = { kind: 'thinking', key: `t:${messageId}`, messageId, turnId, pieces: withPiece([], data.index, delta), done: false };
      return { ...base, items: [...base.items, thought] };
    }
    case 'tool.started':
    case 'tool.completed':
      return applyToolRun(thread, [{ name, data }]);
    case 'plan.request': {
      const requestId = text(data.requestId);
      if (!requestId) return null;
      return upsertRequest(thread, {
        kind: 'plan',
        key: `p:${requestId}`,
        requestId,
        turnId,
        title: text(data.title) ?? '',
        steps: texts(data.steps),
        markdown: text(data.markdown) ?? '',
        state: 'open',
      });
    }
    case 'question.request': {
      const requestId = text(data.requestId);
      if (!requestId) return null;
      return upsertRequest(thread, {
        kind: 'question',
        key: `q:${requestId}`,
        requestId,
        turnId,
        questions: questions(data.questions),
        state: 'open',
      });
    }
    case 'permission.request': {
      const requestId = text(data.requestId);
      if (!requestId) return null;
      return upsertRequest(thread, {
        kind: 'permission',
        key: `r:${requestId}`,
        requestId,
        turnId,
        toolName: text(data.toolName) ?? '',
        action: text(data.action) ?? '',
        command: text(data.command) ?? '',
        description: text(data.description) ?? '',
        decisions: texts(data.decisions),
        state: 'open',
      });
    }
    case 'plan.resolved': {
      const requestId = text(data.requestId);
      if (!requestId) return null;
      return resolveRequest(thread, requestId, (item) =>
        item.kind === 'plan'
          ? { ...item, state: 'resolved', approved: data.approved === true, steps: data.approved === true ? texts(data.steps) : item.steps, error: undefined }
          : item,
      );
    }
    case 'question.resolved': {
      const requestId = text(data.requestId);
      if (!requestId) return null;
      return resolveRequest(thread, requestId, (item) =>
        item.kind === 'question' ? { ...item, state: 'resolved', answerText: text(data.answerText) ?? '', error: undefined } : item,
      );
    }
    case 'permission.resolved': {
      const requestId = text(data.requestId);
      if (!requestId) return null;
      return resolveRequest(thread, requestId, (item) =>
        item.kind === 'permission'
          ? { ...item, state: 'resolved', decision: text(data.decision) ?? '', scope: text(data.scope) ?? '', error: undefined }
          : item,
      );
    }
    case 'session.compacting': {
      const notice: NoticeItem = { kind: 'notice', key: `c:${thread.items.length}`, notice: 'compacting', text: text(data.trigger) ?? '' };
      return { ...thread, items: [...thread.items, notice] };
    }
    case 'session.compacted': {
      const at = findIndex(thread.items, (item) => item.kind === 'notice' && item.notice === 'compacting');
      const done: NoticeItem = {
        kind: 'notice',
        key: at >= 0 ? thread.items[at].key : `c:${thread.items.length}`,
        notice: 'compacted',
        text: text(data.trigger) ?? '',
        tokensFreed: typeof data.tokensFreed === 'number' ? data.tokensFreed : undefined,
        messagesSummarized: typeof data.messagesSummarized === 'number' ? data.messagesSummarized : undefined,
      };
      return { ...thread, items: at >= 0 ? replace(thread.items, at, done) : [...thread.items, done] };
    }
    case 'session.reverted':
      // the stored messages changed under the list: read them again
      return { ...thread, loaded: false };
    default:
      return null;
  }
}

function sessionOf(data: Data): string | null {
  const id = text(data.sessionId);
  return id && id.trim() ? id : null;
}

function historyItem(item: HistoryItem, position: number): ChatItem | null {
  const key = `h:${item.locator ?? item.index ?? position}`;
  const body = typeof item.text === 'string' ? item.text : '';
  const turnId = typeof item.turnId === 'string' ? item.turnId : null;
  switch (item.role) {
    case 'user':
      return { kind: 'user', key, text: body, turnId, attachments: [] };
    case 'assistant':
      return {
        kind: 'assistant',
        key,
        messageId: key,
        turnId,
        first: 0,
        settled: [],
        pieces: [],
        text: body,
        status: item.aborted ? 'aborted' : 'completed',
        contentCursor: item.truncated && item.contentCursor ? item.contentCursor : undefined,
        totalBytes: item.truncated ? item.totalBytes : undefined,
      };
    case 'summary':
      return { kind: 'notice', key, notice: 'summary', text: body };
    default:
      return null;
  }
}

type FrameEvent = { sessionId: string; name: string; data: Data };

// A frame's event, when it is one that names its session.
export function eventOf(frame: GatewayFrame): FrameEvent | null {
  if (frame.type !== 'event' || !frame.payload || typeof frame.payload.name !== 'string') return null;
  const data = frame.payload.data;
  if (!data || typeof data !== 'object') return null;
  const sessionId = sessionOf(data as Data);
  return sessionId ? { sessionId, name: frame.payload.name, data: data as Data } : null;
}

function applyFrame(state: Threads, frame: GatewayFrame): Threads {
  const event = eventOf(frame);
  return event ? updateThread(state, event.sessionId, (thread) => applyEvent(thread, event.name, event.data)) : state;
}

function isDeltaOf(event: FrameEvent | null, sessionId: string, messageId: unknown): boolean {
  return event !== null && event.name === 'message.delta' && event.sessionId === sessionId && event.data.messageId === messageId && typeof event.data.delta === 'string';
}

// A run of pieces of one message in a row: the first goes the usual way
// (it may open the reply or a further part of it), the rest land in that
// part with one copy of its pieces, not one per piece.
function applyDeltaRun(state: Threads, sessionId: string, run: Data[]): Threads {
  const opened = updateThread(state, sessionId, (thread) => applyEvent(thread, 'message.delta', run[0]));
  const thread = opened[sessionId];
  if (!thread || run.length === 1) return opened;
  const at = findIndex(thread.items, (item) => item.kind === 'assistant' && sameMessage(item, run[0].messageId as string, text(run[0].turnId)));
  const part = at >= 0 ? (thread.items[at] as AssistantItem) : null;
  if (!part || part.status !== 'streaming') return opened;
  const pieces = part.pieces.slice();
  for (const data of run.slice(1)) {
    const index = data.index;
    if (typeof index === 'number' && Number.isInteger(index) && index >= 0) {
      if (index >= part.first) pieces[index - part.first] = data.delta as string;
    } else {
      pieces.push(data.delta as string);
    }
  }
  return { ...opened, [sessionId]: { ...thread, items: replace(thread.items, at, settle({ ...part, pieces })) } };
}

function isToolEvent(event: FrameEvent | null, sessionId: string): boolean {
  return event !== null && event.sessionId === sessionId && (event.name === 'tool.started' || event.name === 'tool.completed');
}

// The events from frames[at] on that `belongs` takes, in a row, and the index
// of the first frame after them.
function takeRun(frames: GatewayFrame[], at: number, belongs: (event: FrameEvent | null) => boolean): [FrameEvent[], number] {
  const run: FrameEvent[] = [];
  for (; at < frames.length; at += 1) {
    const event = eventOf(frames[at]);
    if (!belongs(event)) break;
    run.push(event!);
  }
  return [run, at];
}

// Runs of pieces of one message, and of tool calls of one session, are each
// applied in one step; every other frame on its own.
function applyFrames(state: Threads, frames: GatewayFrame[]): Threads {
  let next = state;
  for (let at = 0; at < frames.length; ) {
    const event = eventOf(frames[at]);
    if (event && isDeltaOf(event, event.sessionId, event.data.messageId)) {
      const [run, end] = takeRun(frames, at, (following) => isDeltaOf(following, event.sessionId, event.data.messageId));
      next = applyDeltaRun(next, event.sessionId, run.map((delta) => delta.data));
      at = end;
    } else if (event && isToolEvent(event, event.sessionId)) {
      const [run, end] = takeRun(frames, at, (following) => isToolEvent(following, event.sessionId));
      next = updateThread(next, event.sessionId, (thread) => applyToolRun(thread, run));
      at = end;
    } else {
      next = applyFrame(next, frames[at]);
      at += 1;
    }
  }
  return next;
}

function updateThread(state: Threads, sessionId: string, change: (thread: SessionThread) => SessionThread | null): Threads {
  const thread = state[sessionId] ?? EMPTY_THREAD;
  const next = change(thread);
  if (next === null || next === thread) return state;
  return { ...state, [sessionId]: next };
}

// A thread holds something only the page knows (a running turn, a send that
// failed, a reply cut off, a request waiting for the user): it is kept.
function holdsPageState(thread: SessionThread): boolean {
  return (
    thread.turn !== null ||
    thread.items.some(
      (item) =>
        (item.kind === 'user' && (item.error !== undefined || item.pending === true)) ||
        (item.kind === 'assistant' && item.status === 'interrupted') ||
        ((item.kind === 'plan' || item.kind === 'question' || item.kind === 'permission') && (item.state === 'open' || item.state === 'answering')),
    )
  );
}

// Lets go of the threads of sessions that are no longer shown; opening one
// again reads its history afresh.
function release(state: Threads, keep: readonly string[]): Threads {
  const kept = new Set(keep);
  const gone = Object.keys(state).filter((sessionId) => !kept.has(sessionId) && !holdsPageState(state[sessionId]));
  if (gone.length === 0) return state;
  const next: Record<string, SessionThread> = { ...state };
  for (const sessionId of gone) delete next[sessionId];
  return next;
}

export function threadsReducer(state: Threads, action: ThreadAction): Threads {
  switch (action.type) {
    case 'release':
      return release(state, action.keep);
    case 'frame':
      return applyFrame(state, action.frame);
    case 'frames':
      return applyFrames(state, action.frames);
    case 'history':
      return updateThread(state, action.sessionId, (thread) => {
        const stored = action.items.map(historyItem).filter((item): item is ChatItem => item !== null);
        if (action.older) {
          const known = new Set(thread.items.map((item) => item.key));
          return { ...thread, items: [...stored.filter((item) => !known.has(item.key)), ...thread.items], olderCursor: action.olderCursor };
        }
        // The running turn is told best by its live events, a failed send only
        // by the page; everything else the store has.
        const turnId = thread.turn?.turnId ?? null;
        const storedTurns = new Set(stored.map((item) => ('turnId' in item ? item.turnId : null)));
        const ofTurn = (item: ChatItem) => turnId !== null && 'turnId' in item && item.turnId === turnId;
        const keep = thread.items.filter((item) => {
          if (item.key.startsWith('h:')) return false;
          if (item.kind === 'user') return item.error !== undefined || !storedTurns.has(item.turnId);
          return ofTurn(item);
        });
        const settled = stored.filter((item) => item.kind === 'user' || !ofTurn(item));
        // A reply cut off by a lost Gateway that never stored it stays, with
        // why it stopped, after its turn's message.
        const answered = new Set(stored.filter((item) => item.kind === 'assistant').map((item) => (item as AssistantItem).turnId));
        for (const item of thread.items) {
          if (item.kind !== 'assistant' || item.status !== 'interrupted' || item.turnId === null || answered.has(item.turnId)) continue;
          const after = findIndex(settled, (entry) => 'turnId' in entry && entry.turnId === item.turnId);
          if (after >= 0) settled.splice(after + 1, 0, item);
        }
        return { ...thread, items: [...settled, ...keep], olderCursor: action.olderCursor, loaded: true };
      });
    case 'sent':
      return updateThread(state, action.sessionId, (thread) => ({
        ...thread,
        items: [
          ...thread.items,
          { kind: 'user', key: `u:${action.turnId}`, text: action.text, turnId: action.turnId, attachments: action.attachments, pending: true },
        ],
        turn: { turnId: action.turnId, phase: 'sending' },
      }));
    case 'sendAccepted':
      return updateThread(state, action.sessionId, (thread) => {
        const at = thread.items.findIndex((item) => item.key === `u:${action.turnId}`);
        const items = at >= 0 ? replace(thread.items, at, { ...(thread.items[at] as ChatItem & { kind: 'user' }), pending: false }) : thread.items;
        const turn = thread.turn && thread.turn.turnId === action.turnId && thread.turn.phase === 'sending' ? { ...thread.turn, phase: 'accepted' as const } : thread.turn;
        return { ...thread, items, turn };
      });
    case 'discard':
      return updateThread(state, action.sessionId, (thread) => {
        const items = thread.items.filter((item) => item.key !== action.key);
        return items.length === thread.items.length ? null : { ...thread, items };
      });
    case 'sendFailed':
      return updateThread(state, action.sessionId, (thread) => {
        const at = thread.items.findIndex((item) => item.key === `u:${action.turnId}`);
        const items = at >= 0 ? replace(thread.items, at, { ...(thread.items[at] as ChatItem & { kind: 'user' }), pending: false, error: action.error }) : thread.items;
        const turn = thread.turn && thread.turn.turnId === action.turnId ? null : thread.turn;
        return { ...thread, items, turn };
      });
    case 'steered':
      return updateThread(state, action.sessionId, (thread) => ({
        ...thread,
        items: [
          ...thread.items,
          { kind: 'user', key: action.key, text: action.text, turnId: thread.turn?.turnId ?? null, attachments: [], steer: true, pending: true },
        ],
      }));
    case 'steerSettled':
      return updateThread(state, action.sessionId, (thread) => {
        const at = thread.items.findIndex((item) => item.key === action.key);
        if (at < 0) return null;
        return { ...thread, items: replace(thread.items, at, { ...(thread.items[at] as UserItem), pending: false, error: action.error }) };
      });
    case 'answering':
      return updateThread(state, action.sessionId, (thread) =>
        resolveRequest(thread, action.requestId, (item) => (item.state === 'open' ? { ...item, state: 'answering', error: undefined } : item)),
      );
    case 'answerFailed':
      return updateThread(state, action.sessionId, (thread) =>
        resolveRequest(thread, action.requestId, (item) => (item.state === 'answering' ? { ...item, state: 'open', error: action.error } : item)),
      );
    case 'fullText':
      return updateThread(state, action.sessionId, (thread) => {
        const at = thread.items.findIndex((item) => item.key === action.key);
        if (at < 0 || thread.items[at].kind !== 'assistant') return null;
        const reply = thread.items[at] as AssistantItem;
        return { ...thread, items: replace(thread.items, at, { ...reply, text: action.text, contentCursor: undefined, totalBytes: undefined }) };
      });
    case 'stale': {
      // the next look at a stale conversation reads it from the Gateway again
      const ids = action.sessionId ? [action.sessionId] : Object.keys(state);
      return ids.reduce((next, sessionId) => updateThread(next, sessionId, (thread) => (thread.loaded ? { ...thread, loaded: false } : null)), state);
    }
    case 'connectionLost': {
      let changed = false;
      const next: Record<string, SessionThread> = {};
      for (const [sessionId, thread] of Object.entries(state)) {
        const streaming = thread.items.some((item) => item.kind === 'assistant' && item.status === 'streaming');
        if (!thread.turn && !streaming) {
          next[sessionId] = thread;
          continue;
        }
        changed = true;
        const suffix = `\n\n**Error:** ${action.message}`;
        const items = thread.items.map((item): ChatItem => {
          if (item.kind === 'assistant' && item.status === 'streaming') return { ...item, status: 'interrupted', suffix };
          if (item.kind === 'thinking' && !item.done) return { ...item, done: true };
          if (item.kind === 'tool' && item.status === 'running') return { ...item, status: 'failed' };
          if ((item.kind === 'plan' || item.kind === 'question' || item.kind === 'permission') && (item.state === 'open' || item.state === 'answering')) {
            return { ...item, state: 'expired' };
          }
          if (item.kind === 'user' && item.pending) return { ...item, pending: false };
          return item;
        });
        // a turn that had not begun to answer still tells the user why it stopped
        const notice: NoticeItem[] = streaming ? [] : [{ kind: 'notice', key: `e:${thread.items.length}`, notice: 'error', text: action.message }];
        next[sessionId] = { ...thread, items: [...items, ...notice], turn: null };
      }
      return changed ? next : state;
    }
  }
}
