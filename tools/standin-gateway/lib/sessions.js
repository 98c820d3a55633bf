'use strict';

const { COMMAND_ERRORS } = require('./constants');
const { ok, fail } = require('./protocol');

// The in-memory conversation store. A message's index is its position in the
// session; compaction renumbers, revert keeps a prefix.

const DEFAULT_TITLE = 'New chat';
const TITLE_CHARS = 60;
// Longer messages are shown as a preview with a cursor for the full content.
const PREVIEW_BYTES = 4096;
const DEFAULT_PAGE_LIMIT = 50;
const DEFAULT_CONTENT_BYTES = 64 * 1024;
const DEFAULT_SEARCH_LIMIT = 20;
const CONTEXT_RADIUS = 2;
const SNIPPET_CHARS = 40;
// Compaction keeps the latest exchange verbatim.
const COMPACT_KEEP = 2;

/**
 * A store with the sessions an earlier life saved, else with the seeds.
 * @param {{now: () => number, seeds?: Array<object>, saved?: {planningDefault: boolean, sessions: Array<object>}|null}} options
 */
function createStore({ now, seeds = [], saved = null }) {
  const store = { sessions: new Map(), now, planningDefault: saved?.planningDefault ?? false };
  if (saved) {
    for (const value of saved.sessions) store.sessions.set(value.sessionId, savedSession(value));
    return store;
  }
  const start = now();
  for (const seed of seeds) {
    const createdAtMs = start - seed.ageMs;
    const session = newSession(seed, createdAtMs);
    session.title = seed.title;
    session.messages = seed.messages.map((m, i) => ({
      role: m.role,
      text: m.text,
      turnId: m.turnId ?? null,
      createdAtMs: createdAtMs + (i + 1) * 1000,
    }));
    session.updatedAtMs = session.messages.at(-1)?.createdAtMs ?? createdAtMs;
    store.sessions.set(session.sessionId, session);
  }
  return store;
}

function savedSession(value) {
  const session = newSession(value, numberOr(value.createdAtMs, 0), value.planning === true);
  if (typeof value.title === 'string') session.title = value.title;
  session.updatedAtMs = numberOr(value.updatedAtMs, session.createdAtMs);
  session.messages = value.messages.map((m) => {
    const message = { role: m.role, text: m.text, turnId: typeof m.turnId === 'string' ? m.turnId : null, createdAtMs: numberOr(m.createdAtMs, session.createdAtMs) };
    if (m.aborted === true) message.aborted = true;
    return message;
  });
  return session;
}

function numberOr(value, fallback) {
  return Number.isFinite(value) ? value : fallback;
}

function newSession(fields, createdAtMs, planning = false) {
  return {
    sessionId: fields.sessionId,
    title: DEFAULT_TITLE,
    mode: fields.mode,
    visibility: fields.visibility ?? 'visible',
    source: fields.source ?? 'desktop',
    scope: fields.scope ?? null,
    workDir: fields.workDir ?? null,
    workspaceRoute: fields.workspaceRoute ?? null,
    planning,
    createdAtMs,
    updatedAtMs: createdAtMs,
    messages: [],
  };
}

/**
 * The session as lists and mutation replies show it, without its messages.
 * @param {object} session
 * @param {string} status "idle", "running" or "waiting", from the turn runner
 */
function sessionSummary(session, status = 'idle') {
  const last = session.messages.at(-1);
  return {
    sessionId: session.sessionId,
    title: session.title,
    mode: session.mode,
    visibility: session.visibility,
    source: session.source,
    scope: session.scope,
    workDir: session.workDir,
    workspaceRoute: session.workspaceRoute,
    planning: session.planning,
    status,
    messageCount: session.messages.length,
    preview: last ? last.text.slice(0, 120) : '',
    createdAtMs: session.createdAtMs,
    updatedAtMs: session.updatedAtMs,
  };
}

function findSession(store, sessionId) {
  return typeof sessionId === 'string' ? store.sessions.get(sessionId) : undefined;
}

function notFound(sessionId) {
  return fail(COMMAND_ERRORS.SESSION_NOT_FOUND, `Session not found: ${sessionId}`);
}

function invalid(message) {
  return fail(COMMAND_ERRORS.PARAMS_INVALID, message);
}

/**
 * Sessions newest first. Hidden sessions show only with includeAll.
 * @return {Array<object>} the matching sessions (not summaries) before the limit
 */
function listSessions(store, { query, mode, modes, scopeWorkDir, includeAll } = {}) {
  const needle = typeof query === 'string' && query.trim() !== '' ? query.trim().toLowerCase() : null;
  const wantedModes = new Set(Array.isArray(modes) ? modes : []);
  if (typeof mode === 'string' && mode !== '') wantedModes.add(mode);
  return [...store.sessions.values()]
    .filter((s) => includeAll === true || s.visibility !== 'hidden')
    .filter((s) => wantedModes.size === 0 || wantedModes.has(s.mode))
    .filter((s) => typeof scopeWorkDir !== 'string' || s.workDir === scopeWorkDir)
    .filter((s) => needle === null || matchesQuery(s, needle))
    .sort((a, b) => b.updatedAtMs - a.updatedAtMs || a.sessionId.localeCompare(b.sessionId));
}

function matchesQuery(session, needle) {
  if (session.title.toLowerCase().includes(needle)) return true;
  return session.messages.some((m) => m.text.toLowerCase().includes(needle));
}

/**
 * Creates the session, or gives the existing one of that id: the application
 * retries creation after a restart and expects the same session back.
 * @return {object} the session
 */
function createSession(store, fields) {
  const existing = store.sessions.get(fields.sessionId);
  if (existing) return existing;
  const session = newSession(fields, store.now(), store.planningDefault);
  store.sessions.set(session.sessionId, session);
  return session;
}

/**
 * Applies the keys present in `changes` (scope, workDir, workspaceRoute).
 */
function updateSession(store, session, changes) {
  for (const key of ['scope', 'workDir', 'workspaceRoute']) {
    if (Object.hasOwn(changes, key)) session[key] = changes[key] ?? null;
  }
  touch(store, session);
}

function deleteSession(store, session) {
  store.sessions.delete(session.sessionId);
}

function resetSession(store, session) {
  session.messages = [];
  session.title = DEFAULT_TITLE;
  touch(store, session);
}

/**
 * Drops the message at `messageIndex` and everything after it.
 * @return {number} messages left
 */
function revertSession(store, session, messageIndex) {
  if (messageIndex < session.messages.length) {
    session.messages = session.messages.slice(0, messageIndex);
    touch(store, session);
  }
  return session.messages.length;
}

/**
 * Replaces (or creates) a session from messages the page kept. Objects give
 * their role and their `content` or `text`; bare strings are user messages;
 * anything else is skipped.
 */
function restoreSession(store, { sessionId, mode, messages, workDir, scope }) {
  const session = store.sessions.get(sessionId) ?? newSession({ sessionId, mode }, store.now(), store.planningDefault);
  session.mode = mode;
  if (typeof workDir === 'string') session.workDir = workDir;
  if (typeof scope === 'string') session.scope = scope;
  const at = store.now();
  session.messages = messages.flatMap((m) => {
    const restored = restoredMessage(m);
    return restored ? [{ ...restored, turnId: null, createdAtMs: at }] : [];
  });
  const firstUser = session.messages.find((m) => m.role === 'user');
  session.title = firstUser ? titleFrom(firstUser.text) : DEFAULT_TITLE;
  store.sessions.set(sessionId, session);
  touch(store, session);
  return session;
}

function restoredMessage(value) {
  if (typeof value === 'string') return { role: 'user', text: value };
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const role = typeof value.role === 'string' && value.role !== '' ? value.role : 'user';
  let text;
  if (typeof value.content === 'string') text = value.content;
  else if (typeof value.text === 'string') text = value.text;
  else text = JSON.stringify(value.content ?? value);
  return { role, text };
}

/**
 * @param {{role: string, text: string, turnId?: string, aborted?: boolean}} message
 */
function appendMessage(store, session, message) {
  const entry = { role: message.role, text: message.text, turnId: message.turnId ?? null, createdAtMs: store.now() };
  if (message.aborted) entry.aborted = true;
  if (message.role === 'user' && session.title === DEFAULT_TITLE && message.text.trim() !== '') {
    session.title = titleFrom(message.text);
  }
  session.messages.push(entry);
  touch(store, session);
}

/**
 * Puts earlier messages in before the session's last one (the message that
 * asked for them), stamped a second apart up to now.
 * @param {Array<{role: string, text: string}>} messages
 */
function insertBeforeLast(store, session, messages) {
  const at = Math.max(session.messages.length - 1, 0);
  const end = store.now();
  const entries = messages.map((m, i) => ({ role: m.role, text: m.text, turnId: null, createdAtMs: end - (messages.length - i) * 1000 }));
  session.messages = session.messages.slice(0, at).concat(entries, session.messages.slice(at));
  touch(store, session);
}

function titleFrom(text) {
  const firstLine = text.trim().split('\n', 1)[0];
  const chars = [...firstLine];
  return chars.length > TITLE_CHARS ? `${chars.slice(0, TITLE_CHARS).join('')}…` : firstLine;
}

/**
 * Folds all but the latest messages into one summary message.
 * @return {object} the counts that "session.compacted" reports
 */
function compactSession(store, session) {
  const before = session.messages;
  const tokensBefore = estimateTokens(before);
  const folded = before.length > COMPACT_KEEP ? before.slice(0, before.length - COMPACT_KEEP) : [];
  if (folded.length > 0) {
    const digest = folded.map((m) => `${m.role}: ${m.text}`).join(' | ');
    const summary = {
      role: 'summary',
      text: `Summary of ${folded.length} earlier messages: ${[...digest].slice(0, 200).join('')}`,
      turnId: null,
      createdAtMs: store.now(),
    };
    session.messages = [summary, ...before.slice(folded.length)];
    touch(store, session);
  }
  const tokensAfter = estimateTokens(session.messages);
  return {
    beforeMessages: before.length,
    afterMessages: session.messages.length,
    messagesSummarized: folded.length,
    tokensBefore,
    tokensAfter,
    tokensFreed: tokensBefore - tokensAfter,
  };
}

// Roughly four bytes a token; the stand-in has no tokenizer.
function estimateTokens(messages) {
  return messages.reduce((sum, m) => sum + Math.ceil(Buffer.byteLength(m.text) / 4), 0);
}

function touch(store, session) {
  session.updatedAtMs = Math.max(store.now(), session.updatedAtMs);
}

/**
 * One page of the display, newest first: without a cursor the latest items,
 * with "before:<index>" the items before that index. Items come back oldest
 * first; `nextCursor` leads to older ones.
 */
function displayPage(session, { cursor, limit, maxBytes }) {
  let before = session.messages.length;
  if (cursor !== undefined && cursor !== null && cursor !== '') {
    const match = /^before:(\d+)$/.exec(cursor);
    if (!match) return invalid(`Unknown display cursor: ${cursor}`);
    before = Math.min(Number(match[1]), session.messages.length);
  }
  const count = Math.min(before, positiveOr(limit, DEFAULT_PAGE_LIMIT));
  const order = [];
  for (let i = before - 1; i >= before - count; i--) order.push(i);
  const items = itemsWithinBudget(session, order, maxBytes);
  const oldest = items.length > 0 ? items[0].index : before;
  return ok({
    sessionId: session.sessionId,
    items,
    hasMore: oldest > 0,
    nextCursor: oldest > 0 ? `before:${oldest}` : null,
    totalItems: session.messages.length,
  });
}

/**
 * The full text of one message in byte ranges: "content:<index>" or
 * "content:<index>:<byte offset>". Ranges end on character boundaries.
 */
function displayContent(session, { cursor, maxBytes }) {
  const match = /^content:(\d+)(?::(\d+))?$/.exec(cursor);
  if (!match) return invalid(`Unknown content cursor: ${cursor}`);
  const index = Number(match[1]);
  const message = session.messages[index];
  if (!message) return invalid(`No message at index ${index}`);
  const slice = sliceUtf8(message.text, Number(match[2] ?? 0), positiveOr(maxBytes, DEFAULT_CONTENT_BYTES));
  return ok({
    sessionId: session.sessionId,
    cursor,
    index,
    role: message.role,
    offset: slice.start,
    text: slice.text,
    totalBytes: slice.total,
    nextCursor: slice.end < slice.total ? `content:${index}:${slice.end}` : null,
  });
}

/**
 * The items around one locator ("msg:<index>"); under a byte budget the ones
 * nearest the anchor are kept.
 */
function displayContext(session, { locator, maxBytes }) {
  const match = /^msg:(\d+)$/.exec(locator);
  if (!match) return invalid(`Unknown display locator: ${locator}`);
  const anchor = Number(match[1]);
  if (anchor >= session.messages.length) return invalid(`No message at index ${anchor}`);
  const order = [anchor];
  for (let d = 1; d <= CONTEXT_RADIUS; d++) {
    if (anchor - d >= 0) order.push(anchor - d);
    if (anchor + d < session.messages.length) order.push(anchor + d);
  }
  return ok({ sessionId: session.sessionId, locator, anchorIndex: anchor, items: itemsWithinBudget(session, order, maxBytes) });
}

/**
 * Case-insensitive search, first match of each message, oldest first. Stops
 * at `limit` matches or when the next message would pass `maxScanBytes`;
 * "search:<index>" resumes there.
 */
function displaySearch(session, { query, cursor, limit, maxScanBytes }) {
  let start = 0;
  if (cursor !== undefined && cursor !== null && cursor !== '') {
    const match = /^search:(\d+)$/.exec(cursor);
    if (!match) return invalid(`Unknown search cursor: ${cursor}`);
    start = Number(match[1]);
  }
  const pattern = new RegExp(escapeRegExp(query), 'iu');
  const wanted = positiveOr(limit, DEFAULT_SEARCH_LIMIT);
  const matches = [];
  let scannedBytes = 0;
  let scannedItems = 0;
  let nextCursor = null;
  for (let i = start; i < session.messages.length; i++) {
    const text = session.messages[i].text;
    const bytes = Buffer.byteLength(text);
    const overBudget = typeof maxScanBytes === 'number' && scannedItems > 0 && scannedBytes + bytes > maxScanBytes;
    if (matches.length >= wanted || overBudget) {
      nextCursor = `search:${i}`;
      break;
    }
    scannedBytes += bytes;
    scannedItems += 1;
    const found = pattern.exec(text);
    if (found) {
      matches.push({
        locator: `msg:${i}`,
        index: i,
        role: session.messages[i].role,
        matchOffset: found.index,
        snippet: snippet(text, found.index, found[0].length),
      });
    }
  }
  return ok({ sessionId: session.sessionId, query, matches, scannedItems, nextCursor });
}

function snippet(text, at, length) {
  const from = Math.max(0, at - SNIPPET_CHARS);
  const to = Math.min(text.length, at + length + SNIPPET_CHARS);
  return `${from > 0 ? '…' : ''}${text.slice(from, to)}${to < text.length ? '…' : ''}`;
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function itemsWithinBudget(session, order, maxBytes) {
  const items = [];
  let used = 0;
  for (const index of order) {
    const item = displayItem(session, index);
    const bytes = Buffer.byteLength(item.text);
    // The first item always fits, so a small budget still makes progress.
    if (items.length > 0 && typeof maxBytes === 'number' && used + bytes > maxBytes) break;
    items.push(item);
    used += bytes;
  }
  return items.sort((a, b) => a.index - b.index);
}

function displayItem(session, index) {
  const message = session.messages[index];
  const item = {
    locator: `msg:${index}`,
    index,
    role: message.role,
    text: message.text,
    turnId: message.turnId,
    createdAtMs: message.createdAtMs,
  };
  if (message.aborted) item.aborted = true;
  const totalBytes = Buffer.byteLength(message.text);
  if (totalBytes > PREVIEW_BYTES) {
    item.text = sliceUtf8(message.text, 0, PREVIEW_BYTES).text;
    item.truncated = true;
    item.totalBytes = totalBytes;
    item.contentCursor = `content:${index}`;
  }
  return item;
}

/**
 * Bytes [start, start + maxBytes) of the text's UTF-8 form, both ends moved to
 * character boundaries; at least one character when any is left.
 */
function sliceUtf8(text, start, maxBytes) {
  const bytes = Buffer.from(text, 'utf8');
  const isContinuation = (i) => i < bytes.length && (bytes[i] & 0xc0) === 0x80;
  let from = Math.min(start, bytes.length);
  while (isContinuation(from)) from++;
  let end = Math.min(bytes.length, from + maxBytes);
  while (end > from && isContinuation(end)) end--;
  if (end === from && from < bytes.length) {
    end = from + 1;
    while (isContinuation(end)) end++;
  }
  return { text: bytes.subarray(from, end).toString('utf8'), start: from, end, total: bytes.length };
}

function positiveOr(value, fallback) {
  return Number.isInteger(value) && value > 0 ? value : fallback;
}

module.exports = {
  createStore,
  sessionSummary,
  findSession,
  notFound,
  listSessions,
  createSession,
  updateSession,
  deleteSession,
  resetSession,
  revertSession,
  restoreSession,
  appendMessage,
  insertBeforeLast,
  compactSession,
  displayPage,
  displayContent,
  displayContext,
  displaySearch,
  sliceUtf8,
  PREVIEW_BYTES,
};
