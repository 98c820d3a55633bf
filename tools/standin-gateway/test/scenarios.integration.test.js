'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { HANDSHAKE_IDS } = require('../lib/constants');
const { spawnStandin } = require('../test-support/harness');

const isReady = (f) => f.type === 'lifecycle' && f.payload.status === 'ready';

async function handshake(s) {
  await s.waitFor(isReady);
  for (const [name, id] of Object.entries(HANDSHAKE_IDS)) {
    s.send(name, {}, { commandId: id });
    await s.waitForResult(id);
  }
}

// Each test owns its child process, so they run side by side.
describe('scenarios of a spawned stand-in', { concurrency: true, timeout: 60_000 }, () => {
  it('exit-now: exits with STANDIN_EXIT_CODE and writes no frame', async () => {
    const s = spawnStandin({ STANDIN_SCENARIO: 'exit-now', STANDIN_EXIT_CODE: '3' });
    assert.deepEqual(await s.exited, { code: 3, signal: null });
    assert.equal(s.frames.length, 0);
  });

  it('crash-after: the life ends mid-handshake with STANDIN_EXIT_CODE', async () => {
    const s = spawnStandin({ STANDIN_SCENARIO: 'crash-after', STANDIN_CRASH_AFTER: '2', STANDIN_EXIT_CODE: '5' });
    await s.waitFor(isReady);
    s.send('runtime.version.get', {}, { commandId: HANDSHAKE_IDS['runtime.version.get'] });
    assert.deepEqual(await s.exited, { code: 5, signal: null });
    assert.deepEqual(s.frames.map((f) => f.type), ['lifecycle', 'result']);
  });

  it('slow-handshake: a handshake reply takes at least STANDIN_DELAY_MS', async (t) => {
    const s = spawnStandin({ STANDIN_SCENARIO: 'slow-handshake', STANDIN_DELAY_MS: '300' });
    t.after(() => s.kill());
    await s.waitFor(isReady);
    const sent = Date.now();
    s.send('runtime.version.get', {}, { commandId: HANDSHAKE_IDS['runtime.version.get'] });
    await s.waitForResult(HANDSHAKE_IDS['runtime.version.get']);
    assert.ok(Date.now() - sent >= 290, `replied after ${Date.now() - sent} ms`);
  });

  it('garbage: the oversized line, then lines that are not frames come between valid frames', async (t) => {
    const s = spawnStandin({ STANDIN_SCENARIO: 'garbage', STANDIN_OVERSIZED_BYTES: String(1024 * 1024) });
    t.after(() => s.kill());
    await handshake(s);
    const oversized = await s.waitFor((f) => f.payload?.name === 'standin.oversized_line');
    assert.equal(JSON.stringify(oversized).length, 1024 * 1024);
    assert.equal(s.garbage.length, 0, 'the handshake is clean');
    const ids = [1, 2, 3, 4, 5, 6].map(() => s.send('config.get'));
    await s.waitForResult(ids.at(-1));
    // Five are not JSON or not UTF-8; the lone surrogate parses here.
    assert.equal(s.garbage.length, 5);
    assert.equal(s.garbage.filter((g) => g.code === 'STANDIN_ERR_INVALID_UTF8').length, 2);
    assert.equal(s.frames.filter((f) => f.payload?.name === 'standin.lone_surrogate').length, 1);
    for (const id of ids) assert.equal(s.frames.find((f) => f.commandId === id).payload.ok, true);
  });

  it('huge-frame: one frame of several MB arrives whole after the handshake', async (t) => {
    const s = spawnStandin({ STANDIN_SCENARIO: 'huge-frame', STANDIN_HUGE_BYTES: String(6 * 1024 * 1024) });
    t.after(() => s.kill());
    await handshake(s);
    const huge = await s.waitFor((f) => f.payload?.name === 'standin.huge_frame');
    assert.equal(huge.payload.data.filler.length, 6 * 1024 * 1024);
    const id = s.send('config.get');
    assert.equal((await s.waitForResult(id)).payload.ok, true, 'served as usual afterwards');
  });

  it('no-stdin: the ready frame comes, commands are never read and the pipe fills', async (t) => {
    const s = spawnStandin({ STANDIN_SCENARIO: 'no-stdin' });
    t.after(() => s.kill());
    await s.waitFor(isReady);
    s.send('runtime.version.get', {}, { commandId: HANDSHAKE_IDS['runtime.version.get'] });
    // A pipe holds far less than this; with nobody reading, the write backs up.
    const accepted = s.child.stdin.write('x'.repeat(4 * 1024 * 1024));
    assert.equal(accepted, false);
    await assert.rejects(s.waitForResult(HANDSHAKE_IDS['runtime.version.get'], 300));
    assert.equal(s.child.exitCode, null, 'still running');
  });

  it('an unknown scenario refuses to start with exit code 2 and says why', async () => {
    const s = spawnStandin({ STANDIN_SCENARIO: 'chaos' });
    assert.deepEqual(await s.exited, { code: 2, signal: null });
    assert.match(s.stderr, /^standin-gateway: unknown STANDIN_SCENARIO "chaos"/m);
  });

  it('a record file that cannot be opened refuses to start with exit code 2', async () => {
    const s = spawnStandin({ STANDIN_RECORD: '/nonexistent-dir/frames.jsonl' });
    assert.deepEqual(await s.exited, { code: 2, signal: null });
    assert.match(s.stderr, /cannot open the record file/);
  });
});
