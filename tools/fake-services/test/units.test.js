'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { createRequestReader } = require('../lib/http-parser');
const { pathMatcher, createRouteTable } = require('../lib/routes');
const { recordOf } = require('../lib/record');
const { redirectLocation, renderAnswer } = require('../lib/answers');

function readAll(bytes, cut) {
  const requests = [];
  const errors = [];
  const reader = createRequestReader((r) => requests.push(r), (e) => errors.push(e));
  for (let i = 0; i < bytes.length; i += cut) reader.push(Buffer.from(bytes.subarray(i, i + cut)));
  return { requests, errors };
}

test('requests split at every byte, chunked or with a length, keep header order and spelling', () => {
  const wire = Buffer.from('POST /a?x=1 HTTP/1.1\r\nHost: h\r\nX-B: 2\r\nx-a: 1\r\nContent-Length: 3\r\n\r\nabc'
    + 'PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n3\r\n!!!\r\n0\r\n\r\n');
  for (const cut of [1, 7, wire.length]) {
    const { requests, errors } = readAll(wire, cut);
    assert.deepEqual(errors, []);
    assert.equal(requests.length, 2);
    assert.equal(requests[0].target, '/a?x=1');
    assert.deepEqual(requests[0].headers.map(([n]) => n), ['Host', 'X-B', 'x-a', 'Content-Length']);
    assert.equal(requests[0].body.toString(), 'abc');
    assert.equal(requests[1].body.toString(), 'hi!!!');
  }
});

test('a malformed request line or length is refused, not guessed', () => {
  assert.deepEqual(readAll(Buffer.from('NONSENSE\r\n\r\n'), 100).errors, ['bad request line']);
  assert.deepEqual(readAll(Buffer.from('GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n'), 100).errors, ['bad content length']);
});

test('path patterns: exact, prefix with *, and regular expressions between slashes', () => {
  const cases = [
    ['/api/x', '/api/x', true], ['/api/x', '/api/x/y', false],
    ['/api/*', '/api/x/y', true], ['/^\\/api\\/t\\/[^/]+$/', '/api/t/1', true], ['/^\\/api\\/t\\/[^/]+$/', '/api/t/1/2', false],
  ];
  for (const [pattern, path, expected] of cases) assert.equal(pathMatcher(pattern)(path), expected, `${pattern} ${path}`);
});

test('a route gives its answers in order, repeats the last, and scenario routes win over built-in ones', () => {
  const table = createRouteTable();
  table.add([{ method: 'GET', path: '/api/nemora/auth/me', answers: [{ status: 503 }, { status: 200 }] }]);
  const statuses = [1, 2, 3].map(() => table.answerFor('service', 'GET', '/api/nemora/auth/me').status);
  assert.deepEqual(statuses, [503, 200, 200]);
  table.reset();
  assert.equal(table.answerFor('service', 'GET', '/api/nemora/auth/me').body.json.id, 'user-fake-1');
  assert.equal(table.answerFor('service', 'GET', '/nothing'), null);
});

test('multipart parts are recorded with name, file name, type, size and hash', () => {
  const body = Buffer.from('--B\r\nContent-Disposition: form-data; name="file"; filename="a.txt"\r\nContent-Type: text/plain\r\n\r\nhello\r\n'
    + '--B\r\nContent-Disposition: form-data; name="isPublic"\r\n\r\ntrue\r\n--B--\r\n');
  const line = recordOf('service', 1, { method: 'POST', target: '/u', headers: [['Content-Type', 'multipart/form-data; boundary=B']], body });
  assert.deepEqual(line.parts.map((p) => [p.name, p.fileName, p.type, p.size]), [['file', 'a.txt', 'text/plain', 5], ['isPublic', null, null, 4]]);
  assert.equal(line.parts[0].sha256, '2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824');
});

test('redirects point at the same or the second origin, or at a URL from the query with pairs appended', () => {
  const origins = { service: 'http://127.0.0.1:1', second: 'http://127.0.0.1:2' };
  const request = { target: '/login?redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb%3Ftrace_id%3Dt&state=s1', headers: [] };
  const cases = [
    [{ to: 'same', path: '/x' }, 'http://127.0.0.1:1/x'],
    [{ to: 'second' }, 'http://127.0.0.1:2/login'],
    [{ to: 'file:///etc/passwd' }, 'file:///etc/passwd'],
    [{ fromQuery: 'redirect_uri', append: { code: 'c1' }, copyQuery: ['state'] }, 'http://127.0.0.1:9/cb?trace_id=t&code=c1&state=s1'],
  ];
  for (const [redirect, expected] of cases) assert.equal(redirectLocation(redirect, request, origins, 'service'), expected);
});

test('the execution id is echoed by default, falsified or left out on request', () => {
  const request = { method: 'GET', target: '/', headers: [['X-Execution-ID', 'id-1']], body: Buffer.alloc(0) };
  const head = (answer) => renderAnswer(answer, request, { origins: {}, listener: 'service' }).head.toString();
  assert.match(head({}), /X-Execution-ID: id-1\r\n/);
  assert.match(head({ executionId: 'other' }), /X-Execution-ID: other\r\n/);
  assert.doesNotMatch(head({ executionId: 'none' }), /X-Execution-ID/);
  assert.match(head({ declaredLength: 99, body: { text: 'short' } }), /Content-Length: 99\r\n/);
});

test('every scenario file holds routes the fake takes', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { routesProblem } = require('../lib/routes');
  const folder = path.join(__dirname, '..', 'scenarios');
  const files = fs.readdirSync(folder).filter((name) => name.endsWith('.json'));
  assert.ok(files.length > 0);
  for (const name of files) {
    const { routes } = JSON.parse(fs.readFileSync(path.join(folder, name), 'utf8'));
    assert.equal(routesProblem(routes), null, name);
  }
});

test('the enterprise scenario: the package and the connector download agree with the documents naming them', () => {
  const crypto = require('node:crypto');
  const { routes } = require('../scenarios/enterprise.json');
  const answerOf = (method, path) => routes.find((r) => r.method === method && r.path === path).answers[0];
  const sha256 = (base64) => crypto.createHash('sha256').update(Buffer.from(base64, 'base64')).digest('hex');
  const document = answerOf('GET', '/api/talvo/templates/tpl-ent-1').body.json.data;
  assert.equal(document.source_state, 'published');
  assert.equal(sha256(answerOf('GET', '/api/talvo/templates/tpl-ent-1/package').body.base64), document.package_blob.sha256);
  const recheck = answerOf('POST', '/api/talvo/templates/tpl-ent-1/download').body.json.data;
  for (const key of ['template_id', 'version_id', 'company_id', 'content_hash', 'source_state', 'package_blob']) {
    assert.deepEqual(recheck[key], document[key], key);
  }
  const [shared] = answerOf('GET', '/api/talvo/shared-resources*').body.json.data.items;
  const download = answerOf('GET', `/api/talvo/connectors/${shared.id}/download`);
  const headers = Object.fromEntries(download.headers);
  assert.equal(headers['X-Orvex-Enterprise-Connector'], 'true');
  assert.equal(headers['X-Orvex-Package-Digest'], shared.package_digest);
  assert.equal(`sha256:${sha256(download.body.base64)}`, shared.package_digest);
});

test('the release decision follows the query, points at the HTTPS listener and agrees with the metadata', () => {
  const { bodyBytes } = require('../lib/answers');
  const origins = { service: 'http://127.0.0.1:1', tls: 'https://127.0.0.1:2' };
  const request = { target: '/api/v1/releases/orvex-app/meta-info?flavor=enterprise&platform=macos&arch=aarch64&currentVersion=3.14.0' };
  const decision = JSON.parse(bodyBytes({ releaseDecision: { channel: 'candidate', documentationUrl: 'https://docs.example' } }, request, origins).bytes);
  assert.equal(decision.flavor, 'enterprise');
  assert.equal(decision.channel, 'candidate');
  assert.equal(decision.documentationUrl, 'https://docs.example');
  assert.equal(decision.updateAvailable, true);
  assert.equal(decision.metaUrl, 'https://127.0.0.1:2/orvex-app/desktop/v3/enterprise/update-meta-mac.json');
  assert.ok(Date.parse(decision.expiresAt) > Date.now());
  const metadata = JSON.parse(bodyBytes({ releaseMetadata: { notes: '' } }, request, origins).bytes);
  assert.equal(metadata.notes, '');
  assert.equal(metadata.releaseVersion, decision.version);
  assert.equal(metadata.artifacts[0].sha256, decision.artifactSha256);
  assert.equal(metadata.artifacts[0].size, decision.artifactSize);
});

test('artifacts: seeded bytes repeat per seed, ranges answer 206 unless removed or falsified', () => {
  const { seededBytes, artifactAnswer, artifactFacts } = require('../lib/artifacts');
  assert.deepEqual(seededBytes(100, 7), seededBytes(100, 7));
  assert.notDeepEqual(seededBytes(100, 7), seededBytes(100, 8));
  const artifact = { seeded: { bytes: 1000, seed: 3 } };
  const whole = seededBytes(1000, 3);
  const cases = [
    [{}, undefined, 200, whole.length, null, 'bytes'],
    [{}, 'bytes=0-0', 206, 1, 'bytes 0-0/1000', 'bytes'],
    [{}, 'bytes=900-', 206, 100, 'bytes 900-999/1000', 'bytes'],
    [{ ranges: { ignore: true } }, 'bytes=900-', 200, 1000, null, 'bytes'],
    [{ ranges: { total: '*', acceptRanges: false } }, 'bytes=0-0', 206, 1, 'bytes 0-0/*', null],
    [{ ranges: { contentRange: 'bytes 5-9/1000', acceptRanges: 'none' } }, 'bytes=0-4', 206, 5, 'bytes 5-9/1000', 'none'],
    [{ ranges: { shortBy: 10 } }, 'bytes=100-199', 206, 90, 'bytes 100-199/1000', 'bytes'],
    [{}, 'bytes=2000-', 416, 0, 'bytes */1000', 'bytes'],
    [{}, 'bytes=1000-', 416, 0, 'bytes */1000', 'bytes'],
    [{ ranges: { ignore: true } }, 'bytes=1000-', 200, 1000, null, 'bytes'],
  ];
  for (const [extra, range, status, length, contentRange, acceptRanges] of cases) {
    const served = artifactAnswer({ artifact, ...extra }, range);
    const header = (name) => served.headers.find(([key]) => key === name)?.[1] ?? null;
    assert.equal(served.status, status, `${range} ${JSON.stringify(extra)}`);
    assert.equal(served.body.length, length);
    assert.equal(header('Content-Range'), contentRange);
    assert.equal(header('Accept-Ranges'), acceptRanges);
  }
  assert.deepEqual(artifactAnswer({ artifact }, 'bytes=900-').body, whole.subarray(900));
  assert.equal(artifactFacts(artifact).size, 1000);
  assert.match(artifactFacts(artifact).sha256, /^[0-9a-f]{64}$/);
});

test('a scenario answers before the scenarios it includes, and the try scenario holds every service', () => {
  const { readOptions } = require('../lib/options');
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-scenario-'));
  try {
    const route = (answer) => ({ path: '/x', answers: [{ body: { text: answer } }] });
    fs.writeFileSync(path.join(dir, 'base.json'), JSON.stringify({ routes: [route('base'), { path: '/y', answers: [{}] }] }));
    fs.writeFileSync(path.join(dir, 'top.json'), JSON.stringify({ include: ['base.json'], routes: [route('top')] }));
    fs.writeFileSync(path.join(dir, 'loop.json'), JSON.stringify({ include: ['loop.json'] }));
    const read = readOptions({ FAKE_SCENARIO: path.join(dir, 'top.json') });
    assert.equal(read.ok, true, read.message);
    const table = createRouteTable();
    table.add(read.options.routes);
    assert.equal(table.answerFor('service', 'GET', '/x').body.text, 'top');
    assert.ok(table.answerFor('service', 'GET', '/y'));
    assert.match(readOptions({ FAKE_SCENARIO: path.join(dir, 'loop.json') }).message, /includes itself/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const tried = readOptions({ FAKE_SCENARIO: path.join(__dirname, '..', 'scenarios', 'try.json') });
  assert.equal(tried.ok, true, tried.message);
  const table = createRouteTable();
  table.add(tried.options.routes);
  assert.equal(table.answerFor('service', 'GET', '/api/nemora/auth/me').body.json.company_id, 'c1');
  const listed = table.answerFor('service', 'GET', '/api/talvo/templates/marketplace.json').body.json.templates.map((t) => t.id);
  assert.deepEqual(listed, ['tpl-ent-1', 'tpl-fake-1', 'tpl-fake-2']);
  for (const [method, target] of [
    ['GET', '/api/talvo/templates/tpl-ent-1/package'],
    ['GET', '/api/talvo/connectors/res-ent-1/download'],
    ['GET', '/api/stowra/document-spaces'],
    ['POST', '/api/nemora/auth/local/login'],
    ['GET', '/api/v1/releases/orvex-app/meta-info'],
    ['GET', '/auth/login'],
  ]) {
    assert.ok(table.answerFor('service', method, target), `${method} ${target}`);
  }
  assert.equal(table.answerFor('tls', 'PUT', '/bucket/held').hold, undefined, 'no upload waits for a release');
});
