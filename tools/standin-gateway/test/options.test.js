'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { readOptions } = require('../lib/options');

test('no variables give the chat scenario and the defaults', () => {
  const { ok, options } = readOptions({});
  assert.equal(ok, true);
  assert.equal(options.scenario, 'chat');
  assert.equal(options.recordPath, null);
  assert.equal(options.delayMs, 2000);
  assert.equal(options.exitCode, 1);
});

test('numbers are read from the environment', () => {
  const { options } = readOptions({ STANDIN_SCENARIO: ' crash-after ', STANDIN_CRASH_AFTER: '3', STANDIN_EXIT_CODE: '0', STANDIN_RECORD: '/tmp/r.jsonl' });
  assert.equal(options.scenario, 'crash-after');
  assert.equal(options.traits.crashes, true);
  assert.equal(options.crashAfter, 3);
  assert.equal(options.exitCode, 0);
  assert.equal(options.recordPath, '/tmp/r.jsonl');
});

test('an unknown scenario or a bad number is refused with a message naming it', () => {
  const cases = [
    [{ STANDIN_SCENARIO: 'Chat' }, /unknown STANDIN_SCENARIO "Chat"; known: chat, slow-handshake/],
    [{ STANDIN_DELAY_MS: '-1' }, /STANDIN_DELAY_MS must be a whole number/],
    [{ STANDIN_DELAY_MS: '1.5' }, /STANDIN_DELAY_MS/],
    [{ STANDIN_CRASH_AFTER: '0' }, /STANDIN_CRASH_AFTER must be a whole number from 1/],
    [{ STANDIN_EXIT_CODE: '256' }, /STANDIN_EXIT_CODE must be a whole number from 0 to 255/],
    [{ STANDIN_HUGE_BYTES: 'lots' }, /STANDIN_HUGE_BYTES/],
  ];
  for (const [env, message] of cases) {
    const read = readOptions(env);
    assert.equal(read.ok, false, JSON.stringify(env));
    assert.match(read.message, message);
  }
});
