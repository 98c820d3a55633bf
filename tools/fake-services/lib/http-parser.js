'use strict';

// Reads HTTP/1.1 requests off a byte stream by hand, so that the raw target
// and the headers in their order and spelling are what was sent.

const MAX_HEAD_BYTES = 64 * 1024;
// Room for the largest connector package upload: 64 MiB in Base64 inside JSON.
const MAX_BODY_BYTES = 96 * 1024 * 1024;

/**
 * Feeds chunks in; calls `onRequest` for every complete request, in order.
 * A malformed request calls `onError` with a short reason and stops reading.
 *
 * @param {(request: object) => void} onRequest
 * @param {(reason: string) => void} onError
 * @return {{push: (chunk: Buffer) => void}}
 */
function createRequestReader(onRequest, onError) {
  let buffer = Buffer.alloc(0);
  let failed = false;
  // Chunks of a body still arriving are joined once it is all there, not at
  // every chunk: a large upload would otherwise be copied over and over.
  let waiting = [];
  let waitingBytes = 0;
  let needed = 0;

  function fail(reason) {
    failed = true;
    onError(reason);
  }

  function tryOne() {
    const headEnd = buffer.indexOf('\r\n\r\n');
    if (headEnd < 0) {
      if (buffer.length > MAX_HEAD_BYTES) fail('request head too long');
      return false;
    }
    const lines = buffer.subarray(0, headEnd).toString('latin1').split('\r\n');
    const [method, target, version] = lines[0].split(' ');
    if (!method || !target || !/^HTTP\/1\.[01]$/.test(version ?? '')) {
      fail('bad request line');
      return false;
    }
    const headers = [];
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      if (colon <= 0) {
        fail('bad header line');
        return false;
      }
      headers.push([line.slice(0, colon), line.slice(colon + 1).trim()]);
    }
    const header = (name) => headers.find(([key]) => key.toLowerCase() === name)?.[1];
    let offset = headEnd + 4;
    let body;
    if ((header('transfer-encoding') ?? '').toLowerCase().includes('chunked')) {
      const parts = [];
      for (;;) {
        const lineEnd = buffer.indexOf('\r\n', offset);
        if (lineEnd < 0) return false;
        const size = parseInt(buffer.subarray(offset, lineEnd).toString('latin1'), 16);
        if (!Number.isSafeInteger(size) || size < 0) {
          fail('bad chunk size');
          return false;
        }
        if (buffer.length < lineEnd + 2 + size + 2) return false;
        if (size === 0) {
          offset = lineEnd + 4;
          break;
        }
        parts.push(buffer.subarray(lineEnd + 2, lineEnd + 2 + size));
        offset = lineEnd + 2 + size + 2;
      }
      body = Buffer.concat(parts);
    } else {
      const length = Number(header('content-length') ?? '0');
      if (!Number.isSafeInteger(length) || length < 0 || length > MAX_BODY_BYTES) {
        fail('bad content length');
        return false;
      }
      if (buffer.length < offset + length) {
        needed = offset + length;
        return false;
      }
      body = Buffer.from(buffer.subarray(offset, offset + length));
      offset += length;
    }
    buffer = buffer.subarray(offset);
    needed = 0;
    onRequest({ method, target, version, headers, body });
    return true;
  }

  return {
    push(chunk) {
      if (failed) return;
      waiting.push(chunk);
      waitingBytes += chunk.length;
      if (buffer.length + waitingBytes < needed) return;
      buffer = buffer.length ? Buffer.concat([buffer, ...waiting]) : Buffer.concat(waiting);
      waiting = [];
      waitingBytes = 0;
      while (!failed && tryOne()) {
        // one request per round
      }
    },
  };
}

module.exports = { createRequestReader, MAX_BODY_BYTES };
