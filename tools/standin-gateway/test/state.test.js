'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { inProcess, spawnStandin } = require('../test-support/harness');
const { openStateDir, parseState, STATE_FILE } = require('../lib/state-file');
const { READ_COMMANDS } = require('../lib/commands');

const isReady = (f) => f.type === 'lifecycle' && f.payload.status === 'ready';
const turnEnd = (f) => f.type === 'event' && f.payload.name === 'turn.completed';

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-state-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function pageOf(s, sessionId) {
  const id = s.send('session.display_page', { sessionId });
  return s.waitForResult(id).then((r) => r.payload);
}

describe('sessions kept in the state directory', { concurrency: true, timeout: 60_000 }, () => {
  it('a conversation and its reply come back in the next life of the stand-in', async (t) => {
    const dir = tempDir(t);
    const first = spawnStandin({ STANDIN_STATE_DIR: dir });
    t.after(() => first.kill());
    await first.waitFor(isReady);
    first.send('session.send', { message: 'keep me', mode: 'code', sessionId: 'kept', turnId: 't1' });
    await first.waitFor(turnEnd);
    first.send('session.delete', { sessionId: 'standin-welcome' });
    await first.waitFor((f) => f.payload?.name === 'session.deleted');
    first.child.kill('SIGTERM');
    await first.exited;

    const second = spawnStandin({ STANDIN_STATE_DIR: dir });
    t.after(() => second.kill());
    await second.waitFor(isReady);
    const listed = await second.waitForResult(second.send('session.list', {}));
    const ids = listed.payload.data.sessions.map((s) => s.sessionId);
    assert.deepEqual(ids, ['kept', 'standin-code-review']);
    const kept = listed.payload.data.sessions[0];
    assert.equal(kept.title, 'keep me');
    assert.equal(kept.mode, 'code');
    const page = await pageOf(second, 'kept');
    assert.deepEqual(
      page.data.items.map((i) => [i.role, i.turnId]),
      [
        ['user', 't1'],
        ['assistant', 't1'],
      ],
    );
    assert.match(page.data.items[1].text, /You said: "keep me"/);
  });

  it('an unreadable state file is moved aside and the sample sessions come back', async (t) => {
    const dir = tempDir(t);
    fs.writeFileSync(path.join(dir, STATE_FILE), '{"version":1,"sessions":[');
    const s = spawnStandin({ STANDIN_STATE_DIR: dir });
    t.after(() => s.kill());
    await s.waitFor(isReady);
    const listed = await s.waitForResult(s.send('session.list', {}));
    assert.equal(listed.payload.data.total, 2);
    assert.match(s.stderr, /was not readable; moved to .*unreadable-\d+/);
    const aside = fs.readdirSync(dir).filter((name) => name.startsWith(`${STATE_FILE}.unreadable-`));
    assert.equal(aside.length, 1);
    assert.equal(fs.readFileSync(path.join(dir, aside[0]), 'utf8'), '{"version":1,"sessions":[');
  });

  it('a state directory that cannot be made stops the stand-in with code 2', async (t) => {
    const dir = tempDir(t);
    const file = path.join(dir, 'a-file');
    fs.writeFileSync(file, '');
    const s = spawnStandin({ STANDIN_STATE_DIR: path.join(file, 'state') });
    const { code } = await s.exited;
    assert.equal(code, 2);
    assert.match(s.stderr, /cannot create the state directory/);
  });
});

describe('what is saved and when', () => {
  it('is written after a change, not after a read, and holds the whole store', () => {
    const writes = [];
    const h = inProcess({}, { state: { saved: null, save: (text) => writes.push(text) } });
    h.send('session.list', {});
    h.send('session.display_page', { sessionId: 'standin-welcome' });
    assert.equal(writes.length, 0, 'reading changes nothing');
    h.send('session.send', { message: 'hello', mode: 'chat', sessionId: 'w1', turnId: 't1' });
    assert.equal(writes.length, 1, 'the user message is saved with the accepted send');
    h.timers.runAll();
    assert.equal(writes.length, 2, 'the reply is saved when the turn ends');
    const saved = parseState(writes.at(-1));
    const session = saved.sessions.find((s) => s.sessionId === 'w1');
    assert.deepEqual(session.messages.map((m) => m.role), ['user', 'assistant']);
    assert.equal(saved.sessions.length, 3);
  });

  it('the commands answered without saving change nothing that would be saved', () => {
    const writes = [];
    const h = inProcess({}, { state: { saved: null, save: (text) => writes.push(text) } });
    h.send('session.send', { message: 'hello', mode: 'chat', sessionId: 'w1', turnId: 't1' });
    h.timers.runAll();
    const saved = writes.length;
    const session = { sessionId: 'w1' };
    const params = {
      'session.turn_states': { sessionId: 'w1', turnIds: ['t1'] },
      'session.display_page': session,
      'session.display_content': { ...session, cursor: 'content:1' },
      'session.display_context': { ...session, locator: 'msg:1' },
      'session.display_search': { ...session, query: 'hello' },
    };
    for (const name of READ_COMMANDS) {
      const result = h.result(h.send(name, params[name] ?? {}));
      assert.equal(result.payload.ok, true, `${name}: ${JSON.stringify(result.payload.error)}`);
    }
    // Any other command is followed by a save when the store differs from the last one written.
    h.send('no.such.command', {});
    assert.equal(writes.length, saved, 'a command answered without saving changed the store');
  });

  it('a saved store replaces the seeds, messages and flags included', () => {
    const saved = parseState(
      JSON.stringify({
        version: 1,
        planningDefault: true,
        sessions: [
          {
            sessionId: 'only',
            mode: 'cowork',
            title: 'Only one',
            planning: true,
            createdAtMs: 10,
            updatedAtMs: 20,
            messages: [
              { role: 'user', text: 'go', turnId: 'a', createdAtMs: 11 },
              { role: 'assistant', text: 'stopp', turnId: 'a', createdAtMs: 12, aborted: true },
            ],
          },
          { sessionId: 'broken', messages: 'not a list' },
        ],
      }),
    );
    const h = inProcess({}, { state: { saved, save: () => {} } });
    const list = h.result(h.send('session.list', {})).payload.data;
    assert.deepEqual(
      list.sessions.map((s) => [s.sessionId, s.mode, s.title, s.planning, s.updatedAtMs]),
      [['only', 'cowork', 'Only one', true, 20]],
    );
    const page = h.result(h.send('session.display_page', { sessionId: 'only' })).payload.data;
    assert.equal(page.items[1].aborted, true);
    h.send('session.create', { sessionId: 'new', mode: 'chat' });
    assert.equal(h.result(h.send('session.list', { mode: 'chat' })).payload.data.sessions[0].planning, true);
  });

  it('reads only state files of its own version', () => {
    for (const text of ['', 'null', '[]', '{"sessions":[]}', '{"version":2,"sessions":[]}', '{"version":1}']) {
      assert.equal(parseState(text), null, text);
    }
    assert.deepEqual(parseState('{"version":1,"sessions":[]}'), { planningDefault: false, sessions: [], workbench: null });
  });

  it('an empty directory has nothing saved and is written whole', (t) => {
    const dir = path.join(tempDir(t), 'nested', 'state');
    const opened = openStateDir(dir);
    assert.equal(opened.ok, true);
    assert.equal(opened.state.saved, null);
    opened.state.save('{"version":1,"sessions":[]}');
    assert.deepEqual(fs.readdirSync(dir), [STATE_FILE]);
    assert.deepEqual(openStateDir(dir).state.saved, { planningDefault: false, sessions: [], workbench: null });
  });
});
