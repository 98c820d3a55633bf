'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { inProcess } = require('../test-support/harness');

function parse(h, name, context) {
  const params = { attachment: { name, kind: 'file', source: 'composer' } };
  if (context) params.context = context;
  const commandId = h.send('attachment.parse', params);
  return () => h.frames.filter((f) => f.commandId === commandId);
}

test('attachment.parse: each marker in the file name gives its reply', () => {
  const h = inProcess();
  const cases = [
    ['report.pdf', (f) => f.type === 'result' && f.payload.ok && f.payload.data.status === 'ready'],
    ['a[parse-processing].pdf', (f) => f.type === 'result' && f.payload.data.status === 'processing' && !('parseError' in f.payload.data)],
    ['a[parse-failed].pdf', (f) => f.type === 'result' && f.payload.ok === false && f.payload.error.message === 'cannot parse a[parse-failed].pdf'],
    ['a[parse-error].pdf', (f) => f.type === 'error' && f.error.message === 'unsupported document a[parse-error].pdf'],
    ['a[parse-error-bare].pdf', (f) => f.type === 'error' && f.error.code === 'attachment.unsupported' && !('message' in f.error)],
    ['a[parse-empty].pdf', (f) => f.type === 'result' && f.payload.ok === true && !('data' in f.payload)],
  ];
  for (const [name, check] of cases) {
    const frames = parse(h, name)();
    assert.equal(frames.length, 1, name);
    assert.ok(check(frames[0]), `${name}: ${JSON.stringify(frames[0])}`);
  }
});

test('attachment.parse: a ready record carries more than its status, the work directory included', () => {
  const h = inProcess();
  const [frame] = parse(h, 'notes.txt', { workDir: '/home/ana' })();
  assert.deepEqual(frame.payload.data, {
    status: 'ready',
    parseStatus: 'ready',
    name: 'notes.txt',
    text: 'Parsed text of notes.txt',
    pages: 1,
    workDir: '/home/ana',
  });
});

test('attachment.parse: slow replies come after their delay, silent ones never', () => {
  const h = inProcess();
  const slow = parse(h, 'big[parse-slow-1500].pdf');
  const silent = parse(h, 'x[parse-silent].pdf');
  const start = h.timers.now();
  assert.equal(slow().length, 0);
  h.timers.runAll();
  assert.equal(h.timers.now() - start, 1500);
  assert.equal(slow()[0].payload.data.status, 'ready');
  assert.equal(silent().length, 0);
});

test('attachment.parse: a scripted reply still wins over the marker', () => {
  const h = inProcess({}, { replies: { 'attachment.parse': [{ result: { ok: true, data: { status: 'scripted' } } }] } });
  assert.equal(parse(h, 'a[parse-silent].pdf')()[0].payload.data.status, 'scripted');
});
