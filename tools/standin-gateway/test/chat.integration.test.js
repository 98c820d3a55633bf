'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { HANDSHAKE_IDS } = require('../lib/constants');
const { TURN_SCRIPTS } = require('../lib/scenarios');
const { splitPieces } = require('../lib/turns');
const { spawnStandin } = require('../test-support/harness');

const isReady = (f) => f.type === 'lifecycle' && f.payload.status === 'ready';

async function handshake(s) {
  await s.waitFor(isReady);
  // One command at a time, as the application does it.
  for (const [name, id] of Object.entries(HANDSHAKE_IDS)) {
    s.send(name, {}, { commandId: id });
    const result = await s.waitForResult(id);
    assert.equal(result.payload.ok, true, name);
  }
}

function turnEnd(commandId) {
  return (f) => f.commandId === commandId && f.type === 'event' && f.payload.name === 'turn.completed';
}

// Each test owns its child process, so they run side by side.
describe('chat over the pipes of a spawned stand-in', { concurrency: true, timeout: 60_000 }, () => {
  it('a person can chat end to end over the pipes', async (t) => {
    const s = spawnStandin();
    t.after(() => s.kill());
    await handshake(s);
    const id = s.send('session.send', { attachments: [], message: 'hello over pipes', mode: 'chat', sessionId: 'p1', turnId: 't1' }, { commandId: 'cmd_desktop_send_1_1' });
    const accepted = await s.waitForResult(id);
    assert.equal(accepted.payload.ok, true);
    const end = await s.waitFor(turnEnd(id));
    assert.equal(end.payload.data.status, 'completed');
    const text = s.frames
      .filter((f) => f.commandId === id && f.payload?.name === 'message.delta')
      .map((f) => f.payload.data.delta)
      .join('');
    assert.match(text, /You said: "hello over pipes"/);
    assert.match(s.stderr, /^\[orvex-provider\] \{"event":"standin\.started"/m);
  });

  it('"/edit" really changes the workspace and reports each change with its contents', async (t) => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-edit-'));
    t.after(() => fs.rmSync(root, { recursive: true, force: true }));
    fs.writeFileSync(path.join(root, 'README.md'), '# Demo\n');
    fs.writeFileSync(path.join(root, 'old.txt'), 'old\n');
    const s = spawnStandin();
    t.after(() => s.kill());
    await handshake(s);
    await s.waitForResult(s.send('session.create', { sessionId: 'e1', mode: 'cowork', workDir: root }));
    const id = s.send('session.send', { attachments: [], message: '/edit', mode: 'cowork', sessionId: 'e1', turnId: 't1' });
    await s.waitFor(turnEnd(id));
    const changes = s.frames.filter((f) => f.commandId === id && f.payload?.name === 'file.changed').map((f) => f.payload.data);
    assert.deepEqual(changes, [
      { sessionId: 'e1', turnId: 't1', filePath: 'README.md', type: 'edit', before: '# Demo\n', after: '# Demo\n\nEdited by the stand-in.\n' },
      { sessionId: 'e1', turnId: 't1', filePath: 'notes/todo.md', type: 'create', after: "# To do\n- check the stand-in's edits\n" },
      { sessionId: 'e1', turnId: 't1', filePath: 'old.txt', type: 'delete', before: 'old\n', after: '' },
    ]);
    assert.equal(fs.readFileSync(path.join(root, 'README.md'), 'utf8'), changes[0].after);
    assert.equal(fs.readFileSync(path.join(root, 'notes', 'todo.md'), 'utf8'), changes[1].after);
    assert.equal(fs.existsSync(path.join(root, 'old.txt')), false);
  });

  it('a turn aborted mid-stream over the pipes stops streaming', async (t) => {
    const s = spawnStandin({ STANDIN_DELTA_MS: '20' });
    t.after(() => s.kill());
    await s.waitFor(isReady);
    const id = s.send('session.send', { attachments: [], message: '/long', mode: 'chat', sessionId: 'p2', turnId: 't1' });
    await s.waitFor(() => s.frames.filter((f) => f.payload?.name === 'message.delta').length >= 3);
    s.send('turn.abort', { reason: 'user_abort', sessionId: 'p2', turnId: 't1' });
    const end = await s.waitFor(turnEnd(id));
    assert.equal(end.payload.data.status, 'aborted');
    const deltas = s.frames.filter((f) => f.payload?.name === 'message.delta').length;
    const whole = splitPieces(TURN_SCRIPTS.find((t) => t.keyword === '/long').steps[0].say).length;
    assert.ok(deltas < whole, `${deltas} of the ${whole} pieces were sent`);
  });

  it('STANDIN_RECORD appends every received frame as one JSON line', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-record-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'frames.jsonl');
    fs.writeFileSync(file, '{"earlier":true}\n');
    const s = spawnStandin({ STANDIN_RECORD: file });
    t.after(() => s.kill());
    await s.waitFor(isReady);
    const a = s.send('config.get', {}, { traceId: 'tr' });
    const b = s.send('session.list', { limit: 1 });
    await s.waitForResult(b);
    const lines = fs.readFileSync(file, 'utf8').trimEnd().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((l) => l.commandId ?? 'kept'), ['kept', a, b]);
    assert.equal(lines[1].traceId, 'tr');
    assert.deepEqual(lines[2].payload.params, { limit: 1 });
  });

  it('a command of several MB, written at once, arrives whole', async (t) => {
    const s = spawnStandin();
    t.after(() => s.kill());
    await s.waitFor(isReady);
    const dataUrl = `data:image/png;base64,${'A'.repeat(4 * 1024 * 1024)}`;
    const attachment = { dataUrl, mimeType: 'image/png', name: 'big.png', type: 'image' };
    const id = s.send('session.send', { attachments: [attachment], message: 'big 中文 attachment', mode: 'chat', sessionId: 'p3', turnId: 't1' });
    assert.equal((await s.waitForResult(id)).payload.ok, true);
    await s.waitFor(turnEnd(id));
    const text = s.frames.filter((f) => f.commandId === id && f.payload?.name === 'message.delta').map((f) => f.payload.data.delta).join('');
    assert.match(text, /big 中文 attachment/);
  });

  it('a line over STANDIN_MAX_LINE_BYTES gets an error frame and the stand-in keeps serving', async (t) => {
    const s = spawnStandin({ STANDIN_MAX_LINE_BYTES: '1000' });
    t.after(() => s.kill());
    await s.waitFor(isReady);
    s.send('config.set', { key: 'k', value: 'x'.repeat(5000) });
    const error = await s.waitFor((f) => f.type === 'error');
    assert.equal(error.error.code, 'STANDIN_ERR_LINE_TOO_LONG');
    const id = s.send('config.get');
    assert.equal((await s.waitForResult(id)).payload.ok, true);
  });

  it('closing standard input ends the life with a closing frame and exit code 0', async () => {
    const s = spawnStandin();
    await s.waitFor(isReady);
    s.child.stdin.end();
    const closed = await s.waitFor((f) => f.type === 'lifecycle' && f.payload.status === 'closed');
    assert.equal(closed.payload.reason, 'stdin_closed');
    assert.deepEqual(await s.exited, { code: 0, signal: null });
  });

  it('SIGTERM ends the life with a closing frame and exit code 0', async () => {
    const s = spawnStandin();
    await s.waitFor(isReady);
    s.child.kill('SIGTERM');
    const closed = await s.waitFor((f) => f.type === 'lifecycle' && f.payload.status === 'closed');
    assert.equal(closed.payload.reason, 'signal');
    assert.deepEqual(await s.exited, { code: 0, signal: null });
  });
});
