'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { inProcess } = require('../test-support/harness');
const { readReplies } = require('../lib/replies');

const OWN = (h, id) => h.frames.filter((f) => f.commandId === id);

test('each step sends its frame under the command id, in order', () => {
  const h = inProcess({}, {
    replies: {
      'memory.list': [
        { event: { name: 'memory.progress', data: { n: 1 } } },
        { result: { ok: true, data: { items: [] } } },
      ],
      'memory.delete': [{ error: { code: 'memory.not_found', message: 'no such slug' } }],
      'memory.search': [{ error: null }],
      'config.set': [{ accepted: true }, { result: { ok: false, error: { message: 'refused' } } }],
    },
  });
  const list = h.send('memory.list', {}, { traceId: 't-1' });
  assert.deepEqual(OWN(h, list).map((f) => [f.type, f.traceId]), [['event', 't-1'], ['result', 't-1']]);
  assert.deepEqual(OWN(h, list)[0].payload, { name: 'memory.progress', data: { n: 1 } });
  assert.deepEqual(h.result(list).payload, { ok: true, data: { items: [] } });

  const [failed] = OWN(h, h.send('memory.delete', { slug: 'x' }));
  assert.equal(failed.type, 'error');
  assert.deepEqual(failed.error, { code: 'memory.not_found', message: 'no such slug' });
  const [bare] = OWN(h, h.send('memory.search', { query: 'q' }));
  assert.equal(bare.type, 'error');
  assert.equal('error' in bare, false, 'an error frame without an error object');

  const set = OWN(h, h.send('config.set', { config: {} }));
  assert.deepEqual(set[0].payload, { name: 'session.status', data: { status: 'accepted' } });
  assert.deepEqual(set[1].payload, { ok: false, error: { message: 'refused' } });
});

test('delays hold the later steps, an empty list answers nothing, an exit ends the life', () => {
  const h = inProcess({}, {
    replies: {
      'runtime.deps.status': [{ delayMs: 500 }, { result: { ok: true, data: 1 } }],
      'config.get': [],
      'runtime.deps.gc': [{ exit: 3 }, { result: { ok: true } }],
    },
  });
  const late = h.send('runtime.deps.status');
  assert.equal(h.result(late), undefined);
  h.timers.runAll();
  assert.deepEqual(h.result(late).payload, { ok: true, data: 1 });

  const silent = h.send('config.get');
  h.timers.runAll();
  assert.deepEqual(OWN(h, silent), []);

  const gone = h.send('runtime.deps.gc');
  assert.deepEqual(h.exits, [3]);
  assert.deepEqual(OWN(h, gone), []);
});

test('calls play their own lists in turn, the last repeating; unscripted commands are served as usual', () => {
  const h = inProcess({}, {
    replies: { 'config.get': { calls: [[{ result: { ok: true, data: 'first' } }], [{ result: { ok: true, data: 'later' } }]] } },
  });
  const answers = [1, 2, 3].map(() => h.result(h.send('config.get')).payload.data);
  assert.deepEqual(answers, ['first', 'later', 'later']);
  assert.equal(h.result(h.send('permission.mode.get')).payload.data.mode, 'default');
});

test('a replies file that cannot be played is refused with its reason', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-replies-'));
  const cases = [
    ['not json', 'cannot read the replies file'],
    ['[]', 'not a JSON object'],
    ['{"config.get": {"calls": []}}', 'needs a list of steps'],
    ['{"config.get": [{"result": {}, "exit": 1}]}', 'a step must have exactly one of'],
    ['{"config.get": [{"wait": 1}]}', 'a step must have exactly one of'],
  ];
  for (const [text, reason] of cases) {
    const file = path.join(dir, 'replies.json');
    fs.writeFileSync(file, text);
    const read = readReplies(file);
    assert.equal(read.ok, false, text);
    assert.match(read.message, new RegExp(reason), text);
  }
  fs.writeFileSync(path.join(dir, 'ok.json'), '{"config.get": [{"result": {"ok": true}}]}');
  assert.equal(readReplies(path.join(dir, 'ok.json')).ok, true);
  fs.rmSync(dir, { recursive: true });
});
