'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { inProcess } = require('../test-support/harness');

function send(h, message, { sessionId = 'chat-1', turnId = `turn-${h.frames.length}`, traceId, name = 'session.send' } = {}) {
  const params = { attachments: [], message, mode: 'chat', sessionId, turnId };
  return h.send(name, params, { commandId: `cmd_desktop_send_1_${h.frames.length}`, traceId });
}

function turnFrames(h, commandId) {
  return h.frames.filter((f) => f.commandId === commandId);
}

function streamed(h, commandId) {
  return turnFrames(h, commandId)
    .filter((f) => f.type === 'event' && f.payload.name === 'message.delta')
    .map((f) => f.payload.data.delta)
    .join('');
}

function completed(h, commandId) {
  return turnFrames(h, commandId).find((f) => f.type === 'event' && f.payload.name === 'turn.completed');
}

test('a chat turn: accepted result first, then accepted and running, text in pieces, one completion, idle', () => {
  const h = inProcess();
  const id = send(h, 'hello there', { traceId: 'trace-7' });
  const result = h.frames.at(-1);
  assert.equal(result.type, 'result');
  assert.equal(result.commandId, id);
  assert.deepEqual(result.payload, { ok: true, data: { sessionId: 'chat-1', turnId: 'turn-1', status: 'accepted' } });

  h.timers.runAll();
  const frames = turnFrames(h, id);
  assert.ok(frames.every((f) => f.traceId === 'trace-7'), 'every frame of the turn carries its trace id');
  const names = frames.filter((f) => f.type === 'event').map((f) => f.payload.name);
  const statuses = frames.filter((f) => f.payload.name === 'session.status').map((f) => f.payload.data.status);
  assert.deepEqual(statuses, ['accepted', 'running', 'idle']);
  assert.ok(names.filter((n) => n === 'message.delta').length > 3, 'the reply streams in several pieces');
  assert.deepEqual(names.slice(-4), ['message.completed', 'turn.completed', 'session.status', 'session.updated']);

  const text = streamed(h, id);
  assert.match(text, /You said: "hello there"/);
  const done = frames.find((f) => f.payload.name === 'message.completed').payload.data;
  assert.equal(done.text, text);
  assert.equal(completed(h, id).payload.data.status, 'completed');
  const indexes = frames.filter((f) => f.payload.name === 'message.delta').map((f) => f.payload.data.index);
  assert.deepEqual(indexes, indexes.map((_, i) => i));
});

test('the turn is kept: the session shows the user message and the reply', () => {
  const h = inProcess();
  send(h, 'remember this', { sessionId: 'fresh' });
  h.timers.runAll();
  const page = h.result(h.send('session.display_page', { sessionId: 'fresh' })).payload.data;
  assert.deepEqual(
    page.items.map((i) => [i.role, i.turnId]),
    [
      ['user', 'turn-1'],
      ['assistant', 'turn-1'],
    ],
  );
  assert.equal(page.items[0].text, 'remember this');
  const list = h.result(h.send('session.list', {})).payload.data;
  assert.equal(list.sessions[0].sessionId, 'fresh');
  assert.equal(list.sessions[0].title, 'remember this');
});

test('a second turn in a session that is still running is refused as busy; once done it is served', () => {
  const h = inProcess();
  send(h, 'first');
  const refused = h.result(send(h, 'second'));
  assert.equal(refused.payload.ok, false);
  assert.equal(refused.payload.error.code, 'session.busy');
  h.timers.runAll();
  assert.equal(h.result(send(h, 'third')).payload.ok, true);
});

test('plan requests: the turn waits for the answer and goes on along the branch it picks', () => {
  const cases = [
    [{ approved: true }, /Plan approved\. Working through: Read the workspace; Make the change; Run the tests\./],
    [{ approved: true, userPlan: ['Only this'] }, /Working through: Only this\./],
    [{ approved: true, editedPlan: 'Edited plan' }, /Working through: Edited plan\./],
    [{ approved: false }, /Plan declined/],
  ];
  for (const [answer, expected] of cases) {
    const h = inProcess();
    const id = send(h, 'please /plan it');
    h.timers.runAll();
    const request = h.events('plan.request')[0].payload.data;
    assert.deepEqual(request.steps, ['Read the workspace', 'Make the change', 'Run the tests']);
    assert.equal(request.sessionId, 'chat-1');
    assert.equal(h.events('session.status').at(-1).payload.data.status, 'waiting');
    assert.equal(h.events('session.status').at(-1).payload.data.requestId, request.requestId);
    assert.equal(h.timers.size, 0, 'nothing runs while the plan waits');
    assert.equal(completed(h, id), undefined);

    const reply = h.result(h.send('plan.respond', { requestId: request.requestId, ...answer }));
    assert.equal(reply.payload.ok, true);
    assert.equal(reply.payload.data.approved, answer.approved);
    h.timers.runAll();
    assert.equal(h.events('plan.resolved')[0].payload.data.approved, answer.approved);
    assert.match(streamed(h, id), expected);
    assert.equal(completed(h, id).payload.data.status, 'completed');
  }
});

test('question requests: the answer text, or the structured answers, is used in the reply', () => {
  const cases = [
    [{ answerText: 'TypeScript' }, /You answered: TypeScript\./],
    [{ answerText: '', answers: { q1: 'C++' } }, /You answered: {"q1":"C\+\+"}\./],
  ];
  for (const [answer, expected] of cases) {
    const h = inProcess();
    const id = send(h, '/question');
    h.timers.runAll();
    const request = h.events('question.request')[0].payload.data;
    assert.equal(request.questions[0].id, 'q1');
    h.send('question.respond', { requestId: request.requestId, ...answer });
    h.timers.runAll();
    assert.match(streamed(h, id), expected);
    assert.equal(h.events('question.resolved').length, 1);
  }
});

test('permission requests: allow and deny pick their branch; the reply says the answer was accepted', () => {
  for (const [decision, scope, expected] of [
    ['allow', 'session', /Ran `ls -la`/],
    ['deny', 'once', /Permission denied/],
  ]) {
    const h = inProcess();
    const id = send(h, 'run /permission');
    h.timers.runAll();
    const request = h.events('permission.request')[0].payload.data;
    assert.equal(request.command, 'ls -la');
    const reply = h.result(h.send('permission.respond', { requestId: request.requestId, decision, scope }, { commandId: 'cmd_desktop_workspace_permission_1_1' }));
    assert.equal(reply.payload.data.accepted, true);
    h.timers.runAll();
    assert.deepEqual(h.events('permission.resolved')[0].payload.data.decision, decision);
    assert.match(streamed(h, id), expected);
  }
});

test('in full access mode a permission request is granted without asking', () => {
  const h = inProcess();
  h.send('permission.mode.set', { mode: 'full_access' });
  assert.deepEqual(h.result(h.send('permission.mode.get')).payload.data, { mode: 'full_access' });
  const id = send(h, '/permission');
  h.timers.runAll();
  assert.equal(h.events('permission.request').length, 0);
  assert.equal(h.events('permission.resolved')[0].payload.data.scope, 'full_access');
  assert.match(streamed(h, id), /Ran `ls -la`/);
});

test('answers to unknown, finished or mismatched requests are refused', () => {
  const h = inProcess();
  send(h, '/plan');
  h.timers.runAll();
  const { requestId } = h.events('plan.request')[0].payload.data;
  const cases = [
    ['plan.respond', { requestId: 'plan_nope', approved: true }, 'request.not_found'],
    ['question.respond', { requestId, answerText: 'x' }, 'request.not_found'],
    ['permission.respond', { requestId, decision: 'allow', scope: 'once' }, 'request.not_found'],
    ['cua.wait_decision', { requestId, decision: 'continue' }, 'request.not_found'],
  ];
  for (const [name, params, code] of cases) {
    assert.equal(h.result(h.send(name, params)).payload.error.code, code, name);
  }
  assert.equal(h.result(h.send('plan.respond', { requestId, approved: true })).payload.ok, true);
  assert.equal(h.result(h.send('plan.respond', { requestId, approved: true })).payload.error.code, 'request.not_found');
});

test('aborting a turn mid-stream ends it once as aborted and stops its pieces', () => {
  const h = inProcess();
  const id = send(h, '/long');
  h.timers.runUntil(() => h.events('message.delta').length === 5);
  const abort = h.result(h.send('turn.abort', { sessionId: 'chat-1', turnId: 'turn-1', reason: 'user_abort' }, { commandId: 'cmd_desktop_abort_1_1' }));
  assert.deepEqual(abort.payload.data, { sessionId: 'chat-1', aborted: true, turnId: 'turn-1' });
  h.timers.runAll();
  assert.equal(h.events('message.delta').length, 5, 'no piece after the abort');
  assert.equal(completed(h, id).payload.data.status, 'aborted');
  assert.equal(h.events('turn.completed').length, 1);
  assert.equal(h.events('session.status').at(-1).payload.data.status, 'idle');

  const page = h.result(h.send('session.display_page', { sessionId: 'chat-1' })).payload.data;
  assert.equal(page.items[1].aborted, true);
  assert.equal(page.items[1].text, streamed(h, id));
  const states = h.result(h.send('session.turn_states', { sessionId: 'chat-1', turnIds: ['turn-1', 'other'] })).payload.data;
  assert.deepEqual(states.turns, [
    { turnId: 'turn-1', state: 'aborted' },
    { turnId: 'other', state: 'unknown' },
  ]);
  assert.equal(h.result(h.send('turn.abort', { sessionId: 'chat-1' })).payload.data.aborted, false);
});

test('an abort naming another turn, or another session, leaves the running turn alone', () => {
  const h = inProcess();
  const id = send(h, 'hi');
  assert.equal(h.result(h.send('turn.abort', { sessionId: 'chat-1', turnId: 'stale' })).payload.data.aborted, false);
  assert.equal(h.result(h.send('cua.abort', { sessionId: 'elsewhere' })).payload.data.aborted, false);
  h.timers.runAll();
  assert.equal(completed(h, id).payload.data.status, 'completed');
});

test('an abort while a request waits ends the turn and the request with it', () => {
  const h = inProcess();
  const id = send(h, '/question');
  h.timers.runAll();
  const { requestId } = h.events('question.request')[0].payload.data;
  h.send('turn.abort', { sessionId: 'chat-1' });
  assert.equal(completed(h, id).payload.data.status, 'aborted');
  assert.equal(h.result(h.send('question.respond', { requestId, answerText: 'late' })).payload.error.code, 'request.not_found');
});

test('force complete ends the turn at once with a closing note', () => {
  const h = inProcess();
  const id = send(h, '/long');
  h.timers.runUntil(() => h.events('message.delta').length === 3);
  assert.equal(h.result(h.send('turn.force_complete', { sessionId: 'chat-1', mode: 'chat', reason: 'user_force_answer' })).payload.data.forced, true);
  h.timers.runAll();
  assert.match(streamed(h, id), /\[Finished early on request\.\]$/);
  assert.equal(completed(h, id).payload.data.status, 'forced');
  assert.equal(h.events('message.delta').length, 4);
});

test('steering adds the message to the running reply; without a running turn it is refused', () => {
  const h = inProcess();
  const id = send(h, 'hi');
  const steer = h.result(h.send('turn.steer', { message: 'shorter, please', sessionId: 'chat-1' }, { commandId: 'cmd_desktop_steer_1_1' }));
  assert.deepEqual(steer.payload.data, { steered: true, sessionId: 'chat-1', turnId: 'turn-1' });
  h.timers.runAll();
  assert.match(streamed(h, id), /\(Steering noted: shorter, please\)/);
  assert.equal(h.events('turn.steered').length, 1);
  assert.equal(h.result(h.send('turn.steer', { message: 'late', sessionId: 'chat-1' })).payload.error.code, 'turn.not_running');
});

test('"/compact" compacts the session inside the turn, between its pieces', () => {
  const h = inProcess();
  const id = send(h, 'go /compact', { sessionId: 'standin-code-review' });
  h.timers.runAll();
  const names = turnFrames(h, id).filter((f) => f.type === 'event').map((f) => f.payload.name);
  const at = names.indexOf('session.compacting');
  assert.ok(names.slice(0, at).includes('message.delta') && names.slice(at).includes('message.delta'));
  assert.equal(names[at + 1], 'session.compacted');
  const compacted = h.events('session.compacted')[0].payload.data;
  assert.equal(compacted.trigger, 'auto');
  assert.equal(compacted.beforeMessages, 5);
  assert.equal(compacted.afterMessages, 3);
});

test('a manual compaction answers with the counts and reports under its own command id', () => {
  const h = inProcess();
  const id = h.send('session.compact', { metadata: { taskTitleSnapshot: '上下文压缩' }, mode: 'code', sessionId: 'standin-code-review', trigger: 'manual' });
  const result = h.result(id);
  assert.equal(result.payload.data.messagesSummarized, 2);
  const compacted = h.events('session.compacted')[0];
  assert.equal(compacted.commandId, id);
  assert.equal(compacted.payload.data.ok, true);
  assert.equal(compacted.payload.data.trigger, 'manual');
  assert.ok(h.frames.indexOf(result) < h.frames.indexOf(compacted), 'events follow the result');
});

test('planning switched on for a session makes its next turn ask for a plan', () => {
  const h = inProcess();
  h.send('session.create', { mode: 'code', sessionId: 'p', source: 'desktop', visibility: 'visible' });
  h.send('planning.set', { enabled: true, sessionId: 'p' });
  assert.deepEqual(h.events('planning.changed')[0].payload.data, { sessionId: 'p', enabled: true });
  send(h, 'no keyword here', { sessionId: 'p' });
  h.timers.runAll();
  assert.equal(h.events('plan.request').length, 1);
  assert.equal(h.result(h.send('planning.set', { enabled: true, sessionId: 'missing' })).payload.error.code, 'session.not_found');
});

test('a computer-use turn creates a cua session and streams a reply', () => {
  const h = inProcess();
  const id = h.send('cua.send', { attachments: [], message: 'open the browser', sessionId: 'cua-1', turnId: 't' });
  h.timers.runAll();
  assert.match(streamed(h, id), /Computer use is simulated here/);
  assert.equal(h.result(h.send('session.list', { modes: ['cua'] })).payload.data.sessions[0].sessionId, 'cua-1');
});

test('session mutations answer with the session and report session.updated after the result', () => {
  const h = inProcess();
  const create = h.send('session.create', { mode: 'chat', sessionId: 'm', scope: 'conversation', source: 'desktop', visibility: 'visible' });
  const created = h.result(create);
  assert.equal(created.payload.data.session.sessionId, 'm');
  assert.equal(created.payload.data.session.scope, 'conversation');
  const event = h.events('session.updated').at(-1);
  assert.equal(event.commandId, create);
  assert.ok(h.frames.indexOf(created) < h.frames.indexOf(event));

  const update = h.result(h.send('session.update', { sessionId: 'm', workDir: '/tmp/w', workspaceRoute: { kind: 'local' } }));
  assert.equal(update.payload.data.session.workDir, '/tmp/w');
  assert.deepEqual(update.payload.data.session.workspaceRoute, { kind: 'local' });
  assert.equal(h.result(h.send('session.update', { sessionId: 'm', workDir: null })).payload.data.session.workDir, null);

  send(h, 'one', { sessionId: 'm' });
  h.timers.runAll();
  const reverted = h.result(h.send('session.revert', { messageIndex: 1, sessionId: 'm' })).payload.data;
  assert.deepEqual(reverted, { sessionId: 'm', messageIndex: 1, afterMessages: 1 });
  assert.deepEqual(h.events('session.reverted')[0].payload.data, { sessionId: 'm', ok: true, messageIndex: 1, afterMessages: 1 });

  assert.equal(h.result(h.send('session.reset', { sessionId: 'm' })).payload.data.session.messageCount, 0);
  const deleted = h.result(h.send('session.delete', { sessionId: 'm' }));
  assert.deepEqual(deleted.payload.data, { sessionId: 'm', deleted: true });
  assert.equal(h.events('session.deleted')[0].payload.data.sessionId, 'm');
  assert.equal(h.result(h.send('session.display_page', { sessionId: 'm' })).payload.error.code, 'session.not_found');
});

test('deleting a session with a running turn aborts the turn first', () => {
  const h = inProcess();
  const id = send(h, '/long', { sessionId: 'gone' });
  h.timers.runUntil(() => h.events('message.delta').length === 2);
  h.send('session.delete', { sessionId: 'gone' });
  h.timers.runAll();
  assert.equal(completed(h, id).payload.data.status, 'aborted');
  assert.equal(h.result(h.send('session.list', {})).payload.data.sessions.some((s) => s.sessionId === 'gone'), false);
});

test('reset, revert and restore wait for the running turn', () => {
  const h = inProcess();
  send(h, 'busy', { sessionId: 'b' });
  for (const [name, params] of [
    ['session.reset', { sessionId: 'b' }],
    ['session.revert', { sessionId: 'b', messageIndex: 0 }],
    ['session.restore', { sessionId: 'b', mode: 'chat', messages: [] }],
  ]) {
    assert.equal(h.result(h.send(name, params)).payload.error.code, 'session.busy', name);
  }
});

test('session queries for a missing session fail with session.not_found and retryable false', () => {
  const h = inProcess();
  for (const name of ['session.display_page', 'session.display_content', 'session.display_context', 'session.display_search', 'session.update', 'session.reset', 'session.compact']) {
    const { payload } = h.result(h.send(name, { sessionId: 'nope', cursor: 'content:0', locator: 'msg:0', query: 'x' }));
    assert.deepEqual(payload.error, { code: 'session.not_found', message: 'Session not found: nope', retryable: false }, name);
  }
});

test('the seeded sessions can be listed and read through every display query', () => {
  const h = inProcess();
  const list = h.result(h.send('session.list', { limit: 1 })).payload.data;
  assert.equal(list.total, 2);
  assert.equal(list.hasMore, true);
  assert.equal(list.sessions.length, 1);
  const page = h.result(h.send('session.display_page', { sessionId: 'standin-code-review' })).payload.data;
  const long = page.items.find((i) => i.truncated);
  const content = h.result(h.send('session.display_content', { sessionId: 'standin-code-review', cursor: long.contentCursor })).payload.data;
  assert.equal(content.nextCursor, null);
  assert.equal(Buffer.byteLength(content.text), long.totalBytes);
  const search = h.result(h.send('session.display_search', { sessionId: 'standin-code-review', query: 'module_42' })).payload.data;
  assert.deepEqual(search.matches.map((m) => m.index), [1, 3]);
  const context = h.result(h.send('session.display_context', { sessionId: 'standin-code-review', locator: 'msg:3' })).payload.data;
  assert.deepEqual(context.items.map((i) => i.index), [1, 2, 3]);
});

test('configuration: single keys and whole objects are stored and read back', () => {
  const h = inProcess();
  h.send('config.set', { key: 'model', value: 'other-model' }, { commandId: 'cmd_desktop_switch_model_1_1' });
  const commit = h.send('config.set', { config: { cloudAuthPhase: 'authenticated', cloudIdentityRevision: 3 } }, { commandId: 'cmd_desktop_config_snapshot_1_2' });
  assert.equal(h.result(commit).payload.ok, true, 'the identity commit is accepted by an ok result');
  assert.deepEqual(h.result(h.send('config.get')).payload.data, {
    model: 'other-model',
    models: [
      { id: 'standin-echo', label: 'Stand-in echo' },
      { id: 'standin-careful', label: 'Stand-in careful' },
    ],
    cloudAuthPhase: 'authenticated',
    cloudIdentityRevision: 3,
  });
  assert.equal(h.result(h.send('config.set', {})).payload.error.code, 'standin.params_invalid');
});

test('standard input ending writes the closing lifecycle frame and exits with 0', () => {
  const h = inProcess();
  h.gateway.endInput();
  assert.deepEqual(h.frames.at(-1).payload, { status: 'closed', reason: 'stdin_closed' });
  assert.deepEqual(h.exits, [0]);
});

test('a last command without a newline is still served when input ends', () => {
  const h = inProcess();
  h.sendLine('{"type":"command","commandId":"cmd_last","payload":{"name":"config.get","params":{}}}');
  h.gateway.endInput();
  assert.equal(h.result('cmd_last').payload.ok, true);
});
