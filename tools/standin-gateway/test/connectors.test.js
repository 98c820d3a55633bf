'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { inProcess } = require('../test-support/harness');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-connectors-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function control(h, name, ref, filePath, expiresAt) {
  h.sendLine(`${JSON.stringify({ expiresAt, name, path: filePath, ref, type: 'control' })}\n`);
}

test('control frames are remembered and never answered', () => {
  const h = inProcess();
  const before = h.frames.length;
  control(h, 'package.source_ref', 'sfr_1', '/nowhere', h.timers.now() + 600_000);
  assert.equal(h.frames.length, before);
  assert.ok(h.stderr.some((line) => line.startsWith('standin.control_remembered')));
});

test('an import preview reads the file of a live source reference', (t) => {
  const h = inProcess();
  const dir = tempDir(t);
  const file = path.join(dir, 'a.orvex-connector');
  fs.writeFileSync(file, 'package bytes');
  control(h, 'package.source_ref', 'sfr_live', file, h.timers.now() + 600_000);
  const id = h.send('connector.package.import.preview', { clientOperationId: 'op', sourceFileRef: 'sfr_live' });
  const data = h.result(id).payload.data;
  assert.equal(data.byteSize, 13);
  assert.equal(data.packageDigest, `sha256:${crypto.createHash('sha256').update('package bytes').digest('hex')}`);
  const unknown = h.send('connector.package.import.preview', { clientOperationId: 'op', sourceFileRef: 'sfr_other' });
  assert.equal(h.result(unknown).payload.error.code, 'package.ref_unknown');
});

test('a reference is forgotten at its expiresAt', (t) => {
  const h = inProcess();
  const file = path.join(tempDir(t), 'a.orvex-connector');
  fs.writeFileSync(file, 'x');
  control(h, 'package.source_ref', 'sfr_old', file, h.timers.now());
  const id = h.send('connector.package.verify', { sourceFileRef: 'sfr_old' });
  assert.equal(h.result(id).payload.error.code, 'package.ref_unknown');
});

test('a build commit writes the chosen number of bytes to the export reference', (t) => {
  const h = inProcess({ STANDIN_EXPORT_BYTES: '1000' });
  const file = path.join(tempDir(t), 'orvex-publish-1-sfr_x');
  control(h, 'package.export_ref', 'sfr_x', file, h.timers.now() + 600_000);
  const id = h.send('connector.package.build.commit', {
    clientOperationId: 'op',
    buildPlanId: 'plan',
    expectedSourceRevision: 'rev_1',
    exportFileRef: 'sfr_x',
  });
  assert.equal(h.result(id).payload.ok, true);
  const written = fs.readFileSync(file);
  assert.equal(written.length, 1000);
  assert.equal(written[251], 0);
  assert.equal(written[250], 250);
});

test('connectors are listed, toggled and removed under the command id', () => {
  const h = inProcess();
  const list = h.send('connector.list', {});
  const connectors = h.result(list).payload.data.connectors;
  assert.deepEqual(connectors.map((c) => c.name), ['Calendar', 'Team wiki']);
  const ref = { kind: 'readonlySource', readonlySourceId: 'src_wiki' };
  const toggled = h.send('connector.set_enabled', { instanceRef: ref, enabled: true, adapterKind: 'http', adapterSchemaVersion: 2 });
  assert.equal(h.result(toggled).payload.data.connector.enabled, true);
  const removed = h.send('connector.remove', { instanceRef: ref, adapterKind: 'http', adapterSchemaVersion: 2 });
  assert.equal(h.result(removed).payload.data.removed, true);
  const missing = h.send('connector.detect', { instanceRef: ref, adapterKind: 'http', adapterSchemaVersion: 2 });
  assert.equal(h.result(missing).payload.error.code, 'connector.not_found');
  assert.ok(h.result(h.send('connector.catalog.list', {})).payload.data.catalog.length > 0);
});
