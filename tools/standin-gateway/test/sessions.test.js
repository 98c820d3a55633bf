'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const sessions = require('../lib/sessions');

function storeWith(texts, extra = {}) {
  let now = 1000;
  const store = sessions.createStore({ now: () => now++ });
  const session = sessions.createSession(store, { sessionId: 's', mode: 'chat', ...extra });
  texts.forEach((text, i) => sessions.appendMessage(store, session, { role: i % 2 ? 'assistant' : 'user', text }));
  return { store, session };
}

const numbered = (n) => Array.from({ length: n }, (_, i) => `message ${i}`);

test('display pages run from the newest items back through "before:" cursors until the first', () => {
  const { session } = storeWith(numbered(7));
  const seen = [];
  let cursor;
  for (;;) {
    const { data } = sessions.displayPage(session, { cursor, limit: 3 });
    seen.unshift(...data.items.map((i) => i.index));
    if (!data.hasMore) {
      assert.equal(data.nextCursor, null);
      break;
    }
    cursor = data.nextCursor;
  }
  assert.deepEqual(seen, [0, 1, 2, 3, 4, 5, 6]);
});

test('a display page keeps to maxBytes but always holds at least one item', () => {
  const { session } = storeWith(['aaaa', 'bbbb', 'cccc']);
  assert.deepEqual(sessions.displayPage(session, { maxBytes: 8 }).data.items.map((i) => i.text), ['bbbb', 'cccc']);
  assert.deepEqual(sessions.displayPage(session, { maxBytes: 1 }).data.items.map((i) => i.text), ['cccc']);
});

test('a long message shows a preview with a content cursor; the content reads back whole, cut on characters', () => {
  // Three-byte characters, so byte limits fall inside characters.
  const long = '中'.repeat(3000);
  const { session } = storeWith([long]);
  const [item] = sessions.displayPage(session, {}).data.items;
  assert.equal(item.truncated, true);
  assert.equal(item.totalBytes, 9000);
  assert.ok(Buffer.byteLength(item.text) <= sessions.PREVIEW_BYTES);
  assert.ok(long.startsWith(item.text));

  let text = '';
  let cursor = item.contentCursor;
  while (cursor) {
    const { data } = sessions.displayContent(session, { cursor, maxBytes: 1000 });
    assert.ok(!data.text.includes('\ufffd'));
    text += data.text;
    cursor = data.nextCursor;
  }
  assert.equal(text, long);
});

test('a content range smaller than one character still moves forward by one character', () => {
  assert.deepEqual(sessions.sliceUtf8('中文', 0, 1), { text: '中', start: 0, end: 3, total: 6 });
  assert.equal(sessions.sliceUtf8('中文', 1, 3).text, '文', 'an offset inside a character moves to the next one');
});

test('bad cursors and locators are refused as invalid params', () => {
  const { session } = storeWith(numbered(2));
  const cases = [
    sessions.displayPage(session, { cursor: 'page-2' }),
    sessions.displayContent(session, { cursor: 'content:9' }),
    sessions.displayContent(session, { cursor: 'msg:0' }),
    sessions.displayContext(session, { locator: 'msg:2' }),
    sessions.displaySearch(session, { query: 'x', cursor: 'next' }),
  ];
  for (const reply of cases) assert.equal(reply.error.code, 'standin.params_invalid');
});

test('display context gives the anchor and its neighbours, nearest first under a budget', () => {
  const { session } = storeWith(['aa', 'bb', 'cc', 'dd', 'ee', 'ff']);
  const all = sessions.displayContext(session, { locator: 'msg:3' }).data;
  assert.equal(all.anchorIndex, 3);
  assert.deepEqual(all.items.map((i) => i.index), [1, 2, 3, 4, 5]);
  const tight = sessions.displayContext(session, { locator: 'msg:3', maxBytes: 6 }).data;
  assert.deepEqual(tight.items.map((i) => i.index), [2, 3, 4]);
});

test('display search is case-insensitive, stops at the limit and resumes from its cursor', () => {
  const { session } = storeWith(['Alpha one', 'beta', 'ALPHA two', 'alpha three']);
  const first = sessions.displaySearch(session, { query: 'alpha', limit: 2 }).data;
  assert.deepEqual(first.matches.map((m) => m.index), [0, 2]);
  assert.equal(first.matches[1].snippet, 'ALPHA two');
  const rest = sessions.displaySearch(session, { query: 'alpha', cursor: first.nextCursor }).data;
  assert.deepEqual(rest.matches.map((m) => m.locator), ['msg:3']);
  assert.equal(rest.nextCursor, null);
});

test('display search treats the query as text, not as a pattern', () => {
  const { session } = storeWith(['a+b', 'aab']);
  assert.deepEqual(sessions.displaySearch(session, { query: 'a+b' }).data.matches.map((m) => m.index), [0]);
});

test('display search stops before the message that would pass maxScanBytes', () => {
  const { session } = storeWith(['needle 1', 'needle 2', 'needle 3']);
  const { data } = sessions.displaySearch(session, { query: 'needle', maxScanBytes: 10 });
  assert.deepEqual(data.matches.map((m) => m.index), [0]);
  assert.equal(data.nextCursor, 'search:1');
});

test('revert drops the message at the index and everything after it', () => {
  const cases = [
    [0, 0],
    [2, 2],
    [4, 4],
    [9, 4],
  ];
  for (const [index, left] of cases) {
    const { store, session } = storeWith(numbered(4));
    assert.equal(sessions.revertSession(store, session, index), left, `index ${index}`);
    assert.deepEqual(session.messages.map((m) => m.text), numbered(left));
  }
});

test('compaction folds all but the last two messages into one summary and reports the counts', () => {
  const { store, session } = storeWith(numbered(5));
  const counts = sessions.compactSession(store, session);
  const { beforeMessages, afterMessages, messagesSummarized } = counts;
  assert.deepEqual({ beforeMessages, afterMessages, messagesSummarized }, { beforeMessages: 5, afterMessages: 3, messagesSummarized: 3 });
  assert.equal(counts.tokensFreed, counts.tokensBefore - counts.tokensAfter);
  assert.equal(session.messages[0].role, 'summary');
  assert.deepEqual(session.messages.slice(1).map((m) => m.text), ['message 3', 'message 4']);

  const short = storeWith(numbered(2));
  assert.equal(sessions.compactSession(short.store, short.session).messagesSummarized, 0);
  assert.equal(short.session.messages.length, 2);
});

test('session list filters by visibility, mode, work directory and query, newest first', () => {
  let now = 0;
  const store = sessions.createStore({ now: () => (now += 10) });
  const add = (sessionId, fields, text) => {
    const s = sessions.createSession(store, { sessionId, mode: 'chat', ...fields });
    if (text) sessions.appendMessage(store, s, { role: 'user', text });
  };
  add('a', {}, 'about apples');
  add('b', { mode: 'code', workDir: '/w' }, 'about bread');
  add('c', { visibility: 'hidden' }, 'about apples too');
  const ids = (params) => sessions.listSessions(store, params).map((s) => s.sessionId);
  assert.deepEqual(ids({}), ['b', 'a']);
  assert.deepEqual(ids({ includeAll: true }), ['c', 'b', 'a']);
  assert.deepEqual(ids({ modes: ['code'] }), ['b']);
  assert.deepEqual(ids({ mode: 'chat' }), ['a']);
  assert.deepEqual(ids({ scopeWorkDir: '/w' }), ['b']);
  assert.deepEqual(ids({ query: 'APPLES', includeAll: true }), ['c', 'a']);
});

test('creating an existing session gives it back unchanged', () => {
  const { store, session } = storeWith(['kept']);
  assert.equal(sessions.createSession(store, { sessionId: 's', mode: 'code' }), session);
  assert.equal(session.mode, 'chat');
  assert.equal(session.messages.length, 1);
});

test('restore takes roles and texts from objects, keeps bare strings and skips the rest', () => {
  const store = sessions.createStore({ now: () => 5 });
  const session = sessions.restoreSession(store, {
    sessionId: 'r',
    mode: 'cua',
    messages: [{ role: 'user', content: 'hello' }, { role: 'assistant', text: 'hi' }, 'bare', 7, null, { content: [1] }],
  });
  assert.deepEqual(
    session.messages.map((m) => [m.role, m.text]),
    [
      ['user', 'hello'],
      ['assistant', 'hi'],
      ['user', 'bare'],
      ['user', '[1]'],
    ],
  );
  assert.equal(session.title, 'hello');
  assert.equal(session.mode, 'cua');
});

test('the first user message names an untitled session', () => {
  const { session } = storeWith([`  ${'long title '.repeat(10)}\nsecond line`]);
  assert.equal([...session.title].length, 61);
  assert.ok(session.title.startsWith('long title'));
  assert.ok(session.title.endsWith('…'));
});
