'use strict';

// The listeners of the fake and what happens on each connection.

const net = require('node:net');
const tls = require('node:tls');
const { createRequestReader } = require('./http-parser');
const { renderAnswer } = require('./answers');
const { artifactFacts } = require('./artifacts');
const { createRouteTable, routesProblem } = require('./routes');
const { recordOf } = require('./record');

const NOT_FOUND = Object.freeze({ status: 404, body: { json: { error: { message: 'no fake route for this request' } } } });

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

/**
 * Starts every listener on a free loopback port.
 *
 * @param {{record: {write: (line: object) => void}, certificates: {cert: string, key: string}|null,
 *   routes?: object[], fs: typeof import('node:fs')}} options
 */
async function startFakes(options) {
  const table = createRouteTable();
  if (options.routes) table.add(options.routes);
  const held = new Map(); // hold name → callbacks waiting for release
  const released = new Set();
  const connections = { service: 0, second: 0, tls: 0, silent: 0 };
  // Connections the client gave up on while one of its answers was still
  // pending (held, delayed or being written): what a cancelled call leaves.
  const dropped = { service: 0, second: 0, tls: 0 };
  const sockets = new Set();
  let nextConnection = 1;
  const origins = {};

  function release(name) {
    released.add(name);
    for (const resume of held.get(name) ?? []) resume();
    held.delete(name);
  }

  function waitHold(name) {
    if (released.has(name)) return Promise.resolve();
    return new Promise((resolve) => {
      if (!held.has(name)) held.set(name, []);
      held.get(name).push(resolve);
    });
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function writeAnswer(socket, answer, request, listener) {
    if (answer.delayMs) await sleep(answer.delayMs);
    if (answer.hold) await waitHold(answer.hold);
    if (socket.destroyed) return;
    const { head, body, chunked, streamLength } = renderAnswer(answer, request, { origins, listener });
    if (streamLength !== undefined) return writeStream(socket, head, streamLength, answer);
    let payload = body;
    if (chunked) {
      const pieces = [];
      const size = answer.chunkBytes ?? 1024;
      for (let offset = 0; offset < body.length; offset += size) {
        const piece = body.subarray(offset, offset + size);
        pieces.push(Buffer.from(`${piece.length.toString(16)}\r\n`), piece, Buffer.from('\r\n'));
      }
      pieces.push(Buffer.from('0\r\n\r\n'));
      payload = Buffer.concat(pieces);
    }
    if (answer.bodyHold) {
      socket.write(head);
      await waitHold(answer.bodyHold);
      if (socket.destroyed) return 'gone';
      socket.write(payload);
      return answer.close ? (socket.end(), 'gone') : 'kept';
    }
    // Only the part sent is joined to the head: an image of hundreds of
    // megabytes is never copied per request.
    const upTo = (bytes) => Buffer.concat([head, payload.subarray(0, bytes)]);
    if (Number.isSafeInteger(answer.resetAfterBytes)) {
      socket.write(upTo(answer.resetAfterBytes), () => socket.resetAndDestroy());
      return 'gone';
    }
    if (Number.isSafeInteger(answer.trickleBytesPerSecond) && answer.trickleBytesPerSecond > 0) {
      // A tenth of the rate every 100 ms, so the rate holds over any second.
      socket.write(head);
      const step = Math.max(1, Math.floor(answer.trickleBytesPerSecond / 10));
      for (let offset = 0; offset < payload.length && !socket.destroyed; offset += step) {
        socket.write(payload.subarray(offset, offset + step));
        await sleep(100);
      }
      return 'kept';
    }
    if (Number.isSafeInteger(answer.stallAfterBytes)) {
      socket.write(upTo(answer.stallAfterBytes));
      return 'gone'; // the rest never comes; the socket stays open
    }
    // One write for an ordinary answer, so head and body leave together; a
    // large one is not copied just to join it to its head.
    if (payload.length <= 1 << 20) socket.write(Buffer.concat([head, payload]));
    else {
      socket.write(head);
      socket.write(payload);
    }
    if (answer.close || answer.declaredLength !== undefined) {
      socket.end();
      return 'gone';
    }
    return 'kept';
  }

  // A generated body of any size, written as the socket drains, so a
  // gigabyte costs the fake no more memory than a piece.
  async function writeStream(socket, head, length, answer) {
    const piece = Buffer.alloc(64 * 1024, 'x');
    const stallAt = Number.isSafeInteger(answer.stallAfterBytes) ? answer.stallAfterBytes : null;
    const end = stallAt === null ? length : Math.min(stallAt, length);
    socket.write(head);
    for (let sent = 0; sent < end && !socket.destroyed;) {
      const size = Math.min(piece.length, end - sent);
      sent += size;
      if (!socket.write(size === piece.length ? piece : piece.subarray(0, size))) {
        await new Promise((resolve) => {
          const go = () => {
            socket.off('drain', go);
            socket.off('close', go);
            resolve();
          };
          socket.on('drain', go);
          socket.on('close', go);
        });
      }
    }
    return stallAt === null ? 'kept' : 'gone';
  }

  function serve(listener) {
    return (socket) => {
      connections[listener] += 1;
      const connection = nextConnection++;
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      let pending = 0;
      let gaveUp = false;
      const peerGone = () => {
        if (pending > 0 && !gaveUp) {
          gaveUp = true;
          dropped[listener] += 1;
        }
      };
      socket.on('end', peerGone);
      socket.on('error', peerGone);
      // Requests on one connection are answered in order.
      let queue = Promise.resolve('kept');
      const reader = createRequestReader(
        (request) => {
          options.record.write(recordOf(listener, connection, request));
          const path = request.target.split('?')[0];
          const answer = table.answerFor(listener, request.method, path) ?? NOT_FOUND;
          pending += 1;
          queue = queue
            .then((state) => (state === 'kept' ? writeAnswer(socket, answer, request, listener) : state))
            .finally(() => { pending -= 1; });
        },
        () => socket.destroy(),
      );
      socket.on('data', (chunk) => reader.push(chunk));
    };
  }

  const servers = [];
  const service = net.createServer(serve('service'));
  const second = net.createServer(serve('second'));
  const silent = net.createServer((socket) => {
    connections.silent += 1;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.on('data', () => {});
  });
  servers.push(service, second, silent);
  const ports = {
    service: await listen(service),
    second: await listen(second),
    silent: await listen(silent),
  };
  origins.service = `http://127.0.0.1:${ports.service}`;
  origins.second = `http://127.0.0.1:${ports.second}`;
  if (options.certificates) {
    const secure = tls.createServer({
      cert: options.fs.readFileSync(options.certificates.cert),
      key: options.fs.readFileSync(options.certificates.key),
    }, serve('tls'));
    secure.on('tlsClientError', () => {});
    servers.push(secure);
    ports.tls = await listen(secure);
    origins.tls = `https://127.0.0.1:${ports.tls}`;
  }
  // A port that was free a moment ago and is closed now.
  const closedServer = net.createServer();
  const closedPort = await listen(closedServer);
  await new Promise((resolve) => closedServer.close(resolve));

  const control = net.createServer((socket) => {
    socket.on('error', () => {});
    const reader = createRequestReader((request) => {
      const reply = controlReply(request);
      const body = Buffer.from(JSON.stringify(reply.body));
      socket.write(`HTTP/1.1 ${reply.status} OK\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`);
      socket.write(body);
    }, () => socket.destroy());
    socket.on('data', (chunk) => reader.push(chunk));
  });
  servers.push(control);
  ports.control = await listen(control);

  function controlReply(request) {
    let input = {};
    if (request.body.length) {
      try {
        input = JSON.parse(request.body.toString('utf8'));
      } catch {
        return { status: 400, body: { error: 'the body must be JSON' } };
      }
    }
    const route = `${request.method} ${request.target}`;
    if (route === 'POST /routes') {
      const problem = routesProblem(input.routes);
      if (problem) return { status: 400, body: { error: problem } };
      table.add(input.routes);
      return { status: 200, body: { ok: true } };
    }
    if (route === 'POST /reset') {
      table.reset();
      released.clear();
      return { status: 200, body: { ok: true } };
    }
    if (route === 'POST /release') {
      release(String(input.name));
      return { status: 200, body: { ok: true } };
    }
    if (route === 'GET /stats') return { status: 200, body: { connections, dropped } };
    if (route === 'POST /artifact') return { status: 200, body: artifactFacts(input) };
    return { status: 404, body: { error: `unknown control request ${route}` } };
  }

  return {
    ready: {
      service: origins.service,
      second: origins.second,
      tls: origins.tls ?? null,
      silent: `http://127.0.0.1:${ports.silent}`,
      closed: `http://127.0.0.1:${closedPort}`,
      control: `http://127.0.0.1:${ports.control}`,
    },
    connections,
    release,
    close() {
      for (const socket of sockets) socket.destroy();
      return Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));
    },
  };
}

module.exports = { startFakes };
