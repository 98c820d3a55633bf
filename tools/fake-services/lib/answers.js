'use strict';

// Turns an answer description into bytes on the socket. Answers are data (see
// ../ROUTES.md); everything a test may need to go wrong is a field: a delay
// before the head, a declared length that lies, a stall or a reset after some
// bytes, a hold until released, redirects, echoed or falsified execution ids.

const { releaseDecision, releaseMetadata } = require('./releases');
const { artifactAnswer } = require('./artifacts');

const REASONS = {
  200: 'OK', 201: 'Created', 204: 'No Content', 206: 'Partial Content', 301: 'Moved Permanently', 302: 'Found', 303: 'See Other',
  307: 'Temporary Redirect', 308: 'Permanent Redirect', 400: 'Bad Request', 401: 'Unauthorized', 402: 'Payment Required',
  403: 'Forbidden', 404: 'Not Found', 408: 'Request Timeout', 409: 'Conflict', 418: "I'm a teapot", 425: 'Too Early',
  429: 'Too Many Requests', 500: 'Internal Server Error', 501: 'Not Implemented', 502: 'Bad Gateway',
  503: 'Service Unavailable', 504: 'Gateway Timeout',
};

/**
 * The body bytes of an answer.
 * @param {object|undefined} body {json} | {text} | {base64} | {bytes: N} | {stream: N} | {echoRequest: true}
 *   | {releaseDecision: overrides} | {releaseMetadata: overrides}
 * @param {object} request
 * @param {Record<string, string>} origins listener name → origin
 * @return {{bytes: Buffer, type: string|null, streamLength?: number}}
 */
function bodyBytes(body, request, origins = {}) {
  if (body === undefined || body === null) return { bytes: Buffer.alloc(0), type: null };
  if (Object.hasOwn(body, 'json')) return { bytes: Buffer.from(JSON.stringify(body.json)), type: 'application/json' };
  if (Object.hasOwn(body, 'releaseDecision')) {
    return { bytes: Buffer.from(JSON.stringify(releaseDecision(body.releaseDecision, request, origins))), type: 'application/json' };
  }
  if (Object.hasOwn(body, 'releaseMetadata')) {
    return { bytes: Buffer.from(JSON.stringify(releaseMetadata(body.releaseMetadata))), type: 'application/json' };
  }
  if (typeof body.text === 'string') return { bytes: Buffer.from(body.text, 'utf8'), type: 'text/plain; charset=utf-8' };
  if (typeof body.base64 === 'string') return { bytes: Buffer.from(body.base64, 'base64'), type: 'application/octet-stream' };
  if (Number.isSafeInteger(body.bytes)) return { bytes: Buffer.alloc(body.bytes, 'x'), type: 'application/octet-stream' };
  // Written piece by piece by the server, never held whole.
  if (Number.isSafeInteger(body.stream)) return { bytes: Buffer.alloc(0), type: 'application/octet-stream', streamLength: body.stream };
  if (body.echoRequest) {
    const echo = {
      method: request.method,
      target: request.target,
      headers: request.headers,
      body: request.body.toString('utf8'),
    };
    return { bytes: Buffer.from(JSON.stringify(echo)), type: 'application/json' };
  }
  return { bytes: Buffer.alloc(0), type: null };
}

function requestHeader(request, name) {
  return request.headers.find(([key]) => key.toLowerCase() === name)?.[1];
}

/**
 * Where a redirect answer points.
 * @param {object} redirect {to: 'same'|'second'|'tls'|URL, path, fromQuery, append, copyQuery}
 * @param {object} request
 * @param {Record<string, string>} origins listener name → origin
 * @param {string} listener
 */
function redirectLocation(redirect, request, origins, listener) {
  const incoming = new URL(request.target, 'http://fake.invalid');
  let location;
  if (redirect.fromQuery) {
    location = incoming.searchParams.get(redirect.fromQuery) ?? '';
  } else if (typeof redirect.to === 'string' && /^[a-z][a-z0-9+.-]*:/i.test(redirect.to)) {
    location = redirect.to;
  } else {
    const origin = origins[redirect.to === 'same' || redirect.to === undefined ? listener : redirect.to];
    location = `${origin}${redirect.path ?? incoming.pathname}`;
  }
  const pairs = [];
  for (const [key, value] of Object.entries(redirect.append ?? {})) pairs.push([key, String(value)]);
  for (const key of redirect.copyQuery ?? []) {
    const value = incoming.searchParams.get(key);
    if (value !== null) pairs.push([key, value]);
  }
  if (pairs.length === 0) return location;
  const query = new URLSearchParams(pairs).toString();
  return `${location}${location.includes('?') ? '&' : '?'}${query}`;
}

/**
 * The head and the body of an answer, ready to write.
 * @return {{head: Buffer, body: Buffer, chunked: boolean}}
 */
function renderAnswer(answer, request, context) {
  let status = answer.redirect ? answer.redirect.status ?? 302 : answer.status ?? 200;
  const { bytes: raw, type: rawType, streamLength } = bodyBytes(answer.body, request, context.origins);
  let type = rawType;
  // "{{port:NAME}}" in a JSON or text body becomes that listener's port, so a
  // scenario file can point at the fake's own HTTPS listener.
  let bytes = raw.length && type !== 'application/octet-stream'
    ? Buffer.from(raw.toString('utf8').replace(/\{\{port:(\w+)\}\}/g, (whole, name) => (context.origins[name] ?? whole).split(':').pop()))
    : raw;
  const headers = [];
  if (answer.artifact) {
    const served = artifactAnswer(answer, requestHeader(request, 'range'));
    ({ status } = served);
    bytes = served.body;
    type = 'application/octet-stream';
    headers.push(...served.headers);
  }
  if (type && !(answer.headers ?? []).some(([name]) => name.toLowerCase() === 'content-type')) headers.push(['Content-Type', type]);
  const executionId = answer.executionId ?? 'echo';
  if (executionId === 'echo') {
    const sent = requestHeader(request, 'x-execution-id');
    if (sent !== undefined) headers.push(['X-Execution-ID', sent]);
  } else if (executionId !== 'none') {
    headers.push(['X-Execution-ID', executionId]);
  }
  if (answer.clientIp !== undefined) headers.push(['X-ESA-Client-IP', answer.clientIp]);
  if (answer.retryAfter !== undefined) headers.push(['Retry-After', String(answer.retryAfter)]);
  if (answer.redirect) headers.push(['Location', redirectLocation(answer.redirect, request, context.origins, context.listener)]);
  for (const [name, value] of answer.headers ?? []) headers.push([name, String(value)]);
  const chunked = answer.chunked === true;
  if (chunked) headers.push(['Transfer-Encoding', 'chunked']);
  else headers.push(['Content-Length', String(answer.declaredLength ?? streamLength ?? bytes.length)]);
  if (answer.close) headers.push(['Connection', 'close']);
  const reason = REASONS[status] ?? 'Answer';
  const lines = [`HTTP/1.1 ${status} ${reason}`, ...headers.map(([name, value]) => `${name}: ${value}`)];
  return { head: Buffer.from(`${lines.join('\r\n')}\r\n\r\n`, 'latin1'), body: bytes, chunked, streamLength };
}

module.exports = { renderAnswer, redirectLocation, bodyBytes, REASONS };
