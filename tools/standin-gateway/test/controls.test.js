'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { inProcess } = require('../test-support/harness');
const { checkControls } = require('../lib/controls');

const BIN = path.join(__dirname, '..', 'bin', 'standin-gateway.js');

function request(h, name, params, requestId) {
  h.sendLine(`${JSON.stringify({ name, params, requestId, type: 'control' })}\n`);
}

function answersTo(h, requestId) {
  return h.frames.filter((f) => f.type === 'control' && f.requestId === requestId);
}

test('unscripted template controls answer the shapes the native side relies on', () => {
  const h = inProcess();
  const cases = [
    ['template.maintenance.begin', { operation: 'delete', operationId: 'op', templateId: 't', templateInstanceId: 'i' },
      { operation: 'delete', operationId: 'op', templateId: 't', templateInstanceId: 'i',
        identityKey: 'standin_identity_key', maintenanceToken: 'standin_maintenance_token', state: 'active' }],
    ['template.maintenance.list', {}, { operations: [] }],
    ['template.authoring.recover', { templateId: 't', templateInstanceId: 'i' }, { templateId: 't', templateInstanceId: 'i', recovered: true }],
    ['template.connector.check', {}, { accepted: true }],
    ['template.connector.acceptance.commit', {}, { ok: true, accepted: true }],
    ['template.skill.references.validate', {}, { valid: true, diagnostic: null }],
  ];
  cases.forEach(([name, params, result], i) => {
    request(h, name, params, `req_${i}`);
    assert.deepEqual(answersTo(h, `req_${i}`), [
      { type: 'control', name: 'template.maintenance.result', requestId: `req_${i}`, ok: true, result },
    ], name);
  });
});

test('the authoring validation answers by phase and writes the prepared candidate first', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-authoring-'));
  const h = inProcess();
  const candidate = { templateInstanceId: 'i', templateMarkdown: '# Hi\n', templateFilename: 'WORKFLOW.md', dependencies: [], attachments: [] };
  const cases = [
    [{ phase: 'existing', operationRoot: root, sourceTemplateId: 't' }, { existingSkills: {} }],
    [{ phase: 'prepare', operationRoot: root, candidate }, { skills: [] }],
    [{ phase: 'digest', operationRoot: root, candidate }, { digest: 'sha256:standin', valid: true }],
  ];
  cases.forEach(([params, result], i) => {
    request(h, 'template.authoring.validate', params, `auth_${i}`);
    assert.deepEqual(answersTo(h, `auth_${i}`)[0].result, result, params.phase);
  });
  assert.equal(fs.readFileSync(path.join(root, 'prepared', 'WORKFLOW.md'), 'utf8'), '# Hi\n');
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(root, 'prepared', 'template-dependencies.json'), 'utf8')),
    { schema_version: 1, dependencies: [] });
  fs.rmSync(root, { recursive: true, force: true });
});

test('scripted controls play their replies in order and hold until released', () => {
  const controls = {
    'template.connector.check': [
      { error: { code: 'agent-core.x', details: { object: 'fileCount' } } },
      { twice: { accepted: true } },
      { wrongId: { accepted: true } },
      { never: true },
      { hold: { ok: { accepted: false } } },
      { frame: { type: 'control', name: 'template.maintenance.result', requestId: '$requestId', ok: 1 } },
    ],
  };
  assert.equal(checkControls(controls), null);
  const h = inProcess({}, { replies: { controls } });
  for (let i = 0; i < 6; i++) request(h, 'template.connector.check', {}, `r${i}`);
  assert.deepEqual(answersTo(h, 'r0')[0].error, { code: 'agent-core.x', details: { object: 'fileCount' } });
  assert.equal(answersTo(h, 'r1').length, 2);
  assert.equal(answersTo(h, 'r2').length, 0);
  assert.equal(answersTo(h, 'r2_other').length, 1);
  assert.equal(answersTo(h, 'r3').length, 0);
  assert.equal(answersTo(h, 'r4').length, 0);
  assert.equal(answersTo(h, 'r5')[0].ok, 1);
  h.gateway.cue('release', 'template.connector.check');
  assert.deepEqual(answersTo(h, 'r4')[0].result, { accepted: false });
});

test('a bad controls section is refused', () => {
  assert.match(checkControls({ 'template.connector.check': [{ ok: 1, never: true }] }), /exactly one/);
  assert.match(checkControls([]), /not a JSON object/);
});

test('a template verification answers the bare digest of the referenced file', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-controls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'package.orvex-connector');
  fs.writeFileSync(file, 'connector bytes');
  const h = inProcess();
  h.sendLine(`${JSON.stringify({ expiresAt: h.timers.now() + 600_000, name: 'package.source_ref', path: file, ref: 'sfr_a', type: 'control' })}\n`);
  const id = 'cmd_template_connector_verify_verify_0123';
  h.sendLine(`${JSON.stringify({ commandId: id, id: `frame_${id}`, payload: { id, name: 'connector.package.verify', params: { sourceFileRef: 'sfr_a' }, protocolVersion: '1' }, protocolVersion: '1', type: 'command' })}\n`);
  const result = h.frames.find((f) => f.type === 'result' && f.commandId === id);
  assert.deepEqual(result.payload.data, { ok: true, packageDigest: crypto.createHash('sha256').update('connector bytes').digest('hex') });
});

test('the cue channel releases held replies, emits frames and ends the process', { timeout: 60_000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-cue-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fifo = path.join(dir, 'cue');
  require('node:child_process').execFileSync('mkfifo', [fifo]);
  const replies = path.join(dir, 'replies.json');
  fs.writeFileSync(replies, JSON.stringify({ controls: { 'template.connector.check': [{ hold: { ok: { accepted: true } } }] } }));
  const child = spawn(process.execPath, [BIN], { env: { ...process.env, STANDIN_CONTROL: fifo, STANDIN_REPLIES: replies } });
  t.after(() => child.kill('SIGKILL'));
  const streams = { stdout: '', stderr: '' };
  const seenOn = (stream, text) => new Promise((resolve) => {
    const look = () => (streams[stream].includes(text) ? resolve() : child[stream].once('data', look));
    look();
  });
  const seen = (text) => seenOn('stdout', text);
  for (const stream of ['stdout', 'stderr']) {
    child[stream].setEncoding('utf8');
    child[stream].on('data', (chunk) => { streams[stream] += chunk; });
  }
  await seen('lifecycle_ready');
  child.stdin.write(`${JSON.stringify({ name: 'template.connector.check', params: {}, requestId: 'held_1', type: 'control' })}\n`);
  // The request and the cue come on two channels: a release read before the
  // request releases nothing.
  await seenOn('stderr', 'control request template.connector.check');
  const cue = fs.openSync(fifo, 'w');
  fs.writeSync(cue, 'release template.connector.check\n');
  await seen('"requestId":"held_1"');
  fs.writeSync(cue, `emit ${JSON.stringify({ type: 'control', name: 'template.connector.check.updated', data: { templateId: 't' } })}\n`);
  await seen('template.connector.check.updated');
  // One cue in two writes cut inside a character, then a cue of 8 MB.
  const split = Buffer.from(`emit ${JSON.stringify({ type: 'control', name: 'cue.split', data: { title: '周报' } })}\n`);
  const cut = split.indexOf(Buffer.from('周')) + 1;
  fs.writeSync(cue, split.subarray(0, cut));
  await new Promise((resolve) => setTimeout(resolve, 50));
  fs.writeSync(cue, split.subarray(cut));
  await seen('"title":"周报"');
  fs.writeSync(cue, `emit ${JSON.stringify({ type: 'control', name: 'cue.long', data: { filler: 'x'.repeat(8_000_000) } })}\n`);
  await seen('"name":"cue.long"');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  fs.writeSync(cue, 'exit\n');
  fs.closeSync(cue);
  assert.equal(await exited, 0);
});
