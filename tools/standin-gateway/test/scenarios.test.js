'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { HANDSHAKE_IDS } = require('../lib/constants');
const { inProcess } = require('../test-support/harness');

function isJson(line) {
  if (typeof line !== 'string') return false;
  try {
    JSON.parse(line);
    return true;
  } catch {
    return false;
  }
}

function handshake(h) {
  for (const [name, id] of Object.entries(HANDSHAKE_IDS)) h.send(name, {}, { commandId: id });
}

test('slow-handshake: handshake replies come after the delay, other commands at once', () => {
  const h = inProcess({ STANDIN_SCENARIO: 'slow-handshake', STANDIN_DELAY_MS: '1500' });
  const start = h.timers.now();
  h.send('runtime.version.get', {}, { commandId: HANDSHAKE_IDS['runtime.version.get'] });
  const other = h.send('config.get');
  assert.ok(h.result(other), 'a normal command is not delayed');
  assert.equal(h.result(HANDSHAKE_IDS['runtime.version.get']), undefined);
  h.timers.runAll();
  assert.equal(h.timers.now() - start, 1500);
  assert.equal(h.result(HANDSHAKE_IDS['runtime.version.get']).payload.ok, true);
});

test('crash-after: exits with the code right after the Nth frame and writes nothing more', () => {
  const h = inProcess({ STANDIN_SCENARIO: 'crash-after', STANDIN_CRASH_AFTER: '3', STANDIN_EXIT_CODE: '9' });
  handshake(h);
  assert.deepEqual(h.exits, [9]);
  assert.deepEqual(
    h.frames.map((f) => f.commandId ?? f.payload.status),
    ['ready', 'cmd_gateway_runtime_version', 'cmd_gateway_runtime_schema'],
  );
  h.send('config.get');
  assert.equal(h.frames.length, 3);
});

test('crash-after 1: the ready frame alone is written', () => {
  const h = inProcess({ STANDIN_SCENARIO: 'crash-after' });
  assert.equal(h.frames.length, 1);
  assert.deepEqual(h.exits, [1]);
});

test('garbage: none before the handshake is answered, then the oversized line, then garbage before every frame', () => {
  const h = inProcess({ STANDIN_SCENARIO: 'garbage', STANDIN_DELTA_MS: '0', STANDIN_OVERSIZED_BYTES: '1000' });
  handshake(h);
  assert.equal(h.raw.length, 6, 'ready and four replies, clean, then the oversized line');
  const oversized = h.raw[5];
  assert.equal(Buffer.byteLength(oversized), 1000);
  assert.equal(JSON.parse(oversized).payload.name, 'standin.oversized_line', 'a frame in every respect but its size');
  h.send('config.get');
  h.send('session.list');
  const after = h.raw.slice(6);
  assert.equal(after.length, 4);
  for (const [i, line] of after.entries()) {
    assert.equal(isJson(line), i % 2 === 1, `line ${i}: ${JSON.stringify(line)}`);
  }
});

test('garbage: the oversized line is 70 MiB unless told otherwise, and at its shortest still a whole frame', () => {
  const h = inProcess({ STANDIN_SCENARIO: 'garbage' });
  handshake(h);
  assert.deepEqual(h.raw[5], { code: 'STANDIN_ERR_LINE_TOO_LONG', message: h.raw[5].message });
  assert.match(h.raw[5].message, new RegExp(`^line of at least ${70 * 1024 * 1024} bytes`));
  const tiny = inProcess({ STANDIN_SCENARIO: 'garbage', STANDIN_OVERSIZED_BYTES: '1' });
  handshake(tiny);
  assert.equal(JSON.parse(tiny.raw[5]).payload.data.filler, '', 'the shortest such frame');
});

test('garbage: every kind of garbage line comes round, the 0xFF byte and the lone surrogate included', () => {
  const h = inProcess({ STANDIN_SCENARIO: 'garbage', STANDIN_OVERSIZED_BYTES: '1000' });
  handshake(h);
  for (let i = 0; i < 6; i++) h.send('config.get');
  const garbage = h.raw.slice(6).filter((_, i) => i % 2 === 0);
  const notUtf8 = garbage.filter((g) => g.code === 'STANDIN_ERR_INVALID_UTF8');
  assert.deepEqual(
    notUtf8.map((g) => g.message),
    ['line of 29 bytes is not valid UTF-8', 'line of 1 bytes is not valid UTF-8'],
  );
  const surrogate = garbage.find((g) => typeof g === 'string' && g.includes('\\ud800'));
  assert.ok(surrogate, 'the escape is written as it is, not as a character');
  assert.equal(JSON.parse(surrogate).payload.data.text, '\ud800', 'JSON.parse takes it; a UTF-8 text cannot');
  assert.equal(new Set(garbage.map((g) => JSON.stringify(g))).size, 6);
});

test('deep-frames: after the handshake, one frame per depth as deep as named, then an unterminated line of brackets', () => {
  const h = inProcess({ STANDIN_SCENARIO: 'deep-frames' });
  handshake(h);
  const lines = h.raw.slice(5);
  assert.equal(lines.length, 5);
  const depthOf = (text) => {
    let depth = 0;
    let deepest = 0;
    for (const c of text) {
      if (c === '{' || c === '[') deepest = Math.max(deepest, ++depth);
      else if (c === '}' || c === ']') depth--;
    }
    return { deepest, open: depth };
  };
  for (const [i, depth] of [100, 128, 129, 100000].entries()) {
    assert.deepEqual(depthOf(lines[i]), { deepest: depth, open: 0 }, `line ${i}`);
    if (depth < 1000) assert.equal(JSON.parse(lines[i]).payload.depth, depth);
  }
  const unclosed = lines[4];
  assert.equal(unclosed.length, 8 * 1024 * 1024);
  assert.match(unclosed, /^\[+$/);
  h.send('config.get');
  assert.equal(h.raw.length, 11, 'then commands are answered as in chat');
});

test('huge-frame: one event of the asked size follows the last handshake reply', () => {
  const h = inProcess({ STANDIN_SCENARIO: 'huge-frame', STANDIN_HUGE_BYTES: '3000000' });
  handshake(h);
  const last = h.frames.at(-1);
  assert.equal(last.payload.name, 'standin.huge_frame');
  assert.equal(last.payload.data.bytes, 3000000);
  assert.equal(last.payload.data.filler.length, 3000000);
  assert.equal(h.frames.at(-2).commandId, HANDSHAKE_IDS['capability.list']);
  handshake(h);
  assert.equal(h.events('standin.huge_frame').length, 1, 'a second handshake does not repeat it');
});

test('exit-now: exits with the code before writing anything', () => {
  const h = inProcess({ STANDIN_SCENARIO: 'exit-now', STANDIN_EXIT_CODE: '4' });
  assert.deepEqual(h.exits, [4]);
  assert.equal(h.raw.length, 0);
});
