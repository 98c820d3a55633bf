'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const BIN = path.join(__dirname, '..', 'bin', 'fake-services.js');

async function startFake() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-services-test-'));
  const record = path.join(dir, 'record.jsonl');
  const child = spawn(process.execPath, [BIN], { env: { ...process.env, FAKE_RECORD: record }, stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(JSON.parse(text.split('\n')[0]));
    });
    child.on('exit', (code) => reject(new Error(`fake ended with ${code}`)));
  });
  const records = () => fs.readFileSync(record, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const control = (route, body) => fetch(`${ready.control}${route}`, { method: 'POST', body: JSON.stringify(body ?? {}) }).then((r) => r.json());
  const stop = () => {
    child.stdin.end();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { ready, records, control, stop };
}

// A raw request, so that lying lengths and resets are seen as they are.
function rawGet(origin, target) {
  const { port } = new URL(origin);
  return new Promise((resolve) => {
    const socket = net.connect(Number(port), '127.0.0.1', () => socket.write(`GET ${target} HTTP/1.1\r\nHost: x\r\n\r\n`));
    let bytes = Buffer.alloc(0);
    socket.on('data', (chunk) => { bytes = Buffer.concat([bytes, chunk]); });
    socket.on('error', (err) => resolve({ bytes, error: err.code }));
    socket.on('close', () => resolve({ bytes, error: null }));
  });
}

test('the fake serves its routes, scripted answers and failures, and records every request', async (t) => {
  const fake = await startFake();
  t.after(fake.stop);

  await t.test('its own sign-in pages send the browser back with a token, or a code and the state', async () => {
    const back = 'http://127.0.0.1:9/auth/login?trace_id=tr1';
    const cloud = await fetch(`${fake.ready.service}/auth/login?toClient=${encodeURIComponent(back)}`, { redirect: 'manual' });
    assert.equal(cloud.status, 302);
    const token = new URL(cloud.headers.get('location'));
    assert.equal(`${token.origin}${token.pathname}`, 'http://127.0.0.1:9/auth/login');
    assert.equal(token.searchParams.get('trace_id'), 'tr1');
    assert.equal(token.searchParams.get('token'), 'fake-cloud-token');
    const centre = await fetch(
      `${fake.ready.service}/authorize?redirect_uri=${encodeURIComponent('http://127.0.0.1:9/auth/login')}&state=st1`,
      { redirect: 'manual' },
    );
    const code = new URL(centre.headers.get('location'));
    assert.equal(code.searchParams.get('code'), 'fake-code-1');
    assert.equal(code.searchParams.get('state'), 'st1');
  });

  await t.test('built-in routes answer JSON and echo the execution id', async () => {
    const response = await fetch(`${fake.ready.service}/api/nemora/auth/me?x=1`, { headers: { 'X-Execution-ID': 'exec-1', Authorization: 'Bearer t' } });
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('x-execution-id'), 'exec-1');
    assert.equal((await response.json()).id, 'user-fake-1');
    const line = fake.records().at(-1);
    assert.equal(line.listener, 'service');
    assert.equal(line.target, '/api/nemora/auth/me?x=1');
    assert.ok(line.headers.some(([n, v]) => n.toLowerCase() === 'authorization' && v === 'Bearer t'));
  });

  await t.test('scripted answers come in order with their headers', async () => {
    await fake.control('/routes', { routes: [{ method: 'GET', path: '/api/nemora/auth/me', answers: [
      { status: 503, retryAfter: 2, executionId: 'other', clientIp: '203.0.113.7' }, { status: 200, body: { text: 'done' } },
    ] }] });
    const first = await fetch(`${fake.ready.service}/api/nemora/auth/me`, { headers: { 'X-Execution-ID': 'e' } });
    assert.deepEqual([first.status, first.headers.get('retry-after'), first.headers.get('x-execution-id'), first.headers.get('x-esa-client-ip')],
      [503, '2', 'other', '203.0.113.7']);
    await first.arrayBuffer();
    const second = await fetch(`${fake.ready.service}/api/nemora/auth/me`);
    assert.equal(await second.text(), 'done');
    await fake.control('/reset');
  });

  await t.test('a lying length, a reset and a stall cut the body short', async () => {
    await fake.control('/routes', { routes: [
      { path: '/lie', answers: [{ status: 200, body: { text: 'short' }, declaredLength: 50 }] },
      { path: '/reset', answers: [{ status: 200, body: { bytes: 1000 }, resetAfterBytes: 10 }] },
    ] });
    const lie = await rawGet(fake.ready.service, '/lie');
    assert.match(lie.bytes.toString(), /Content-Length: 50\r\n\r\nshort$/);
    // Whether the reset shows as an error depends on when it lands; the body
    // is cut short either way.
    const reset = await rawGet(fake.ready.service, '/reset');
    const text = reset.bytes.toString('latin1');
    assert.match(text, /Content-Length: 1000\r\n\r\n/);
    assert.equal(text.length - text.indexOf('\r\n\r\n') - 4, 10);
    await fake.control('/reset');
  });

  await t.test('a held answer waits for its release', async () => {
    await fake.control('/routes', { routes: [{ path: '/held', answers: [{ status: 200, body: { text: 'now' }, hold: 'gate' }] }] });
    const pending = fetch(`${fake.ready.service}/held`).then((r) => r.text());
    await fake.control('/release', { name: 'gate' });
    assert.equal(await pending, 'now');
    await fake.control('/reset');
  });

  await t.test('a client that gives up on a held answer is counted as dropped', async () => {
    await fake.control('/routes', { routes: [{ path: '/held-drop', answers: [{ status: 200, hold: 'drop-gate' }] }] });
    const stats = () => fetch(`${fake.ready.control}/stats`).then((r) => r.json());
    const before = (await stats()).dropped.service;
    const { port } = new URL(fake.ready.service);
    await new Promise((resolve) => {
      const socket = net.connect(Number(port), '127.0.0.1', () => socket.write('GET /held-drop HTTP/1.1\r\nHost: x\r\n\r\n'));
      socket.on('error', () => {});
      // Closed once the request is recorded, with its answer still held.
      const poll = setInterval(() => {
        if (fake.records().some((r) => r.target === '/held-drop')) {
          clearInterval(poll);
          socket.end(resolve);
        }
      }, 10);
    });
    while ((await stats()).dropped.service === before) await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal((await stats()).dropped.service, before + 1);
    const answered = await fetch(`${fake.ready.service}/api/nemora/auth/me`);
    assert.equal(answered.status, 200);
    assert.equal((await stats()).dropped.service, before + 1);
    await fake.control('/release', { name: 'drop-gate' });
    await fake.control('/reset');
  });

  await t.test('HTTPS is trusted with the CA of this run only', async () => {
    const ca = fs.readFileSync(fake.ready.ca);
    const get = (options) => new Promise((resolve) => {
      https.get(`${fake.ready.tls}/chat/completions`, options, (res) => resolve(res.statusCode)).on('error', (err) => resolve(err.code));
    });
    assert.equal(await get({ ca }), 404); // GET has no route; the handshake worked
    assert.equal(await get({}), 'UNABLE_TO_VERIFY_LEAF_SIGNATURE');
  });
});
