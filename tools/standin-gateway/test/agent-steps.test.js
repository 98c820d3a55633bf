'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { inProcess, spawnStandin } = require('../test-support/harness');
const { streamPieces, STREAM_PIECE_CHARS } = require('../lib/scenarios');

function send(h, message, sessionId = 's1') {
  return h.send('session.send', { message, mode: 'chat', sessionId, turnId: `t-${sessionId}` });
}

function eventsOf(h, commandId) {
  return h.frames.filter((f) => f.type === 'event' && f.commandId === commandId);
}

test('a permission turn thinks first, and once allowed reports its tool call before the reply', () => {
  const h = inProcess();
  const id = send(h, '/permission please');
  h.timers.runUntil(() => h.events('permission.request').length === 1);
  const thoughts = h.events('thinking.delta').map((f) => f.payload.data);
  assert.ok(thoughts.length > 3, 'the thought streams in pieces');
  assert.deepEqual(thoughts.map((d) => d.index), thoughts.map((_, i) => i));
  assert.equal(new Set(thoughts.map((d) => d.messageId)).size, 1);
  assert.match(thoughts.map((d) => d.delta).join(''), /needs the shell/);
  const names = eventsOf(h, id).map((f) => f.payload.name);
  assert.ok(names.lastIndexOf('thinking.delta') < names.indexOf('message.delta'), 'thinking comes before the reply');

  const requestId = h.events('permission.request')[0].payload.data.requestId;
  h.send('permission.respond', { requestId, decision: 'allow' });
  h.timers.runAll();
  const [started] = h.events('tool.started');
  const [completed] = h.events('tool.completed');
  assert.deepEqual(started.payload.data, {
    sessionId: 's1',
    turnId: 't-s1',
    toolCallId: started.payload.data.toolCallId,
    toolName: 'shell',
    input: { command: 'ls -la' },
  });
  assert.equal(completed.payload.data.toolCallId, started.payload.data.toolCallId);
  assert.equal(completed.payload.data.status, 'completed');
  assert.match(completed.payload.data.output, /README\.md/);
  const after = eventsOf(h, id).map((f) => f.payload.name);
  const resolvedAt = after.indexOf('permission.resolved');
  assert.deepEqual(
    after.filter((n, i) => i > resolvedAt && n !== 'session.status').slice(0, 3),
    ['tool.started', 'tool.completed', 'message.delta'],
  );
  // the tool call is not part of the stored reply
  const page = h.result(h.send('session.display_page', { sessionId: 's1' })).payload.data;
  assert.match(page.items.at(-1).text, /^I would like to run a command in the workspace\. Ran `ls -la`/);
});

test('a denied permission runs no tool', () => {
  const h = inProcess();
  send(h, '/permission');
  h.timers.runUntil(() => h.events('permission.request').length === 1);
  h.send('permission.respond', { requestId: h.events('permission.request')[0].payload.data.requestId, decision: 'deny' });
  h.timers.runAll();
  assert.equal(h.events('tool.started').length, 0);
  assert.match(h.events('message.completed')[0].payload.data.text, /Permission denied/);
});

test('"/stream N" streams N pieces of the same width and tells how long it took', () => {
  for (const [message, count] of [
    ['/stream 25', 25],
    ['/stream 1', 1],
    ['/stream 0', 1],
    ['/stream', 1000],
    ['please /stream 3 now', 3],
  ]) {
    const h = inProcess({ STANDIN_DELTA_MS: '0' });
    send(h, message);
    h.timers.runAll();
    const deltas = h.events('message.delta').map((f) => f.payload.data.delta);
    assert.equal(deltas.length, count, message);
    assert.ok(deltas.every((d) => d.length === STREAM_PIECE_CHARS), message);
    assert.match(deltas.at(-1), new RegExp(`^\\[${count}/${count}\\] end of stream\\.`), message);
    assert.equal(h.events('turn.completed')[0].payload.data.status, 'completed');
    const line = h.stderr.find((l) => l.startsWith('standin.stream_emitted '));
    assert.deepEqual(Object.keys(JSON.parse(line.slice(line.indexOf(' ') + 1))), ['sessionId', 'pieces', 'firstToLastMs'], message);
  }
  assert.equal(streamPieces('/stream 99999999').length, 1_000_000);
  assert.equal(streamPieces('/stream 20').filter((p) => p.endsWith('\n\n')).length, 2);
});

test('without a pause the pieces go out in bursts, so an abort still stops a long stream', async (t) => {
  const s = spawnStandin({ STANDIN_DELTA_MS: '0' });
  t.after(() => s.kill());
  const id = s.send('session.send', { message: '/stream 200000', mode: 'chat', sessionId: 'b1', turnId: 't1' });
  await s.waitFor((f) => f.payload?.name === 'message.delta' && f.payload.data.index >= 100);
  s.send('turn.abort', { sessionId: 'b1', turnId: 't1' });
  const end = await s.waitFor((f) => f.commandId === id && f.payload?.name === 'turn.completed');
  assert.equal(end.payload.data.status, 'aborted');
  const deltas = s.frames.filter((f) => f.payload?.name === 'message.delta').length;
  assert.ok(deltas < 200000, `${deltas} pieces went out before the abort`);
});

test('"/heavy KIND" sends one turn of heavy input whole, in order, and ends it', () => {
  const paragraph = (at) => `Paragraph ${at + 1} ${'of the single megabyte piece '.repeat(34)}`.slice(0, 998);
  const code = 'abcdefghij'.repeat(10_000);
  for (const [message, pieces, text, calls] of [
    ['/heavy piece', 1, Array.from({ length: 1000 }, (_, at) => paragraph(at)).join('\n\n'), 0],
    ['/heavy', 1, null, 0],
    ['/heavy lines', 10_000, Array.from({ length: 10_000 }, (_, at) => `Line ${at + 1} of the long message.\n`).join(''), 0],
    ['/heavy code', 102, `Here it is:\n\n\`\`\`\n${code}\n\`\`\`\n`, 0],
    ['/heavy tools', 0, '', 10_000],
  ]) {
    const h = inProcess({ STANDIN_DELTA_MS: '0' });
    send(h, message);
    h.timers.runAll();
    const deltas = h.events('message.delta');
    assert.equal(deltas.length, pieces, message);
    assert.deepEqual(deltas.map((f) => f.payload.data.index), deltas.map((_, at) => at), message);
    const completed = h.events('message.completed')[0].payload.data.text;
    assert.equal(completed, deltas.map((f) => f.payload.data.delta).join(''), message);
    if (text !== null) assert.equal(completed, text, message);
    const started = h.events('tool.started').map((f) => f.payload.data);
    const finished = h.events('tool.completed').map((f) => f.payload.data);
    assert.equal(started.length, calls, message);
    assert.deepEqual(finished.map((c) => c.toolCallId), started.map((c) => c.toolCallId), message);
    if (calls > 0) {
      assert.deepEqual(started.at(-1), { sessionId: 's1', turnId: started.at(-1).turnId, toolCallId: `heavy_call_${calls - 1}`, toolName: `tool_${calls - 1}`, input: { at: calls - 1 } });
      assert.ok(finished.every((c, at) => c.status === 'completed' && c.output === `done ${at}`), message);
    }
    assert.equal(h.events('turn.completed')[0].payload.data.status, 'completed', message);
  }
});

test('"/history N" puts N earlier turns of every shape before the message, and pages them oldest first', () => {
  for (const [message, turns] of [
    ['/history 7', 7],
    ['/history 0', 1],
    ['/history', 100],
  ]) {
    const h = inProcess({ STANDIN_DELTA_MS: '0' });
    send(h, message);
    h.timers.runAll();
    assert.equal(h.events('turn.completed')[0].payload.data.status, 'completed', message);
    assert.equal(h.events('message.completed')[0].payload.data.text, `The session now holds ${turns} earlier turns.`, message);
    const first = h.result(h.send('session.display_page', { sessionId: 's1', limit: 100000 })).payload.data;
    assert.equal(first.totalItems, turns * 2 + 2, message);
    const roles = first.items.map((item) => item.role);
    assert.deepEqual(roles.slice(-2), ['user', 'assistant'], message);
    assert.equal(first.items.at(-2).text, message);
    assert.ok(roles.slice(0, -2).every((role, i) => role === (i % 2 === 0 ? 'user' : 'assistant')), message);
  }
  const h = inProcess({ STANDIN_DELTA_MS: '0' });
  send(h, '/history 2000');
  h.timers.runAll();
  const latest = h.result(h.send('session.display_page', { sessionId: 's1', limit: 10 })).payload.data;
  assert.equal(latest.nextCursor, 'before:3992');
  const older = h.result(h.send('session.display_page', { sessionId: 's1', cursor: latest.nextCursor, limit: 10 })).payload.data;
  const replies = older.items.filter((item) => item.role === 'assistant').map((item) => item.text);
  assert.ok(replies.every((text) => Buffer.byteLength(text) < 4096), 'a reply fits a display preview');
  const shapes = new Set(replies.map((text) => /\((\w+)\)\./.exec(text)[1]));
  assert.deepEqual([...shapes].sort(), ['code', 'list', 'paragraphs', 'thinking', 'tool']);
  assert.match(replies.find((text) => text.includes('(code)')), /```cpp\n[^]*\n```/);
});
