'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');

/**
 * The record line of one request: listener, connection, method, raw target,
 * headers in order, body size and SHA-256, the body as JSON when it is JSON,
 * the parts of a multipart body, and the decoded `content_base64` of a JSON
 * body.
 *
 * @param {string} listener
 * @param {number} connection
 * @param {{method: string, target: string, headers: string[][], body: Buffer}} request
 * @return {object}
 */
function recordOf(listener, connection, request) {
  const line = {
    listener,
    connection,
    method: request.method,
    target: request.target,
    headers: request.headers,
    bodySize: request.body.length,
    bodySha256: sha256(request.body),
  };
  const type = request.headers.find(([name]) => name.toLowerCase() === 'content-type')?.[1] ?? '';
  const json = looksLikeJson(request.body, type) ? parseJson(request.body) : undefined;
  if (json !== undefined) line.json = json;
  if (typeof json?.content_base64 === 'string') {
    // A connector package upload: what the Base64 stands for, and the text
    // itself only while it is small enough to read in a record.
    const content = Buffer.from(json.content_base64, 'base64');
    line.content = { size: content.length, sha256: sha256(content) };
    if (json.content_base64.length > 4096) json.content_base64 = `<${json.content_base64.length} characters>`;
  }
  const boundary = /^multipart\/form-data;.*boundary="?([^";]+)"?/i.exec(type)?.[1];
  if (boundary) line.parts = multipartParts(request.body, boundary);
  return line;
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// Decoding a large binary body as text only to fail costs more than the
// request; JSON is declared or starts with an object or array.
function looksLikeJson(bytes, type) {
  if (/json/i.test(type)) return true;
  for (const byte of bytes) {
    if (byte === 0x20 || byte === 0x09 || byte === 0x0a || byte === 0x0d) continue;
    return byte === 0x7b || byte === 0x5b;
  }
  return false;
}

function parseJson(bytes) {
  if (bytes.length === 0) return undefined;
  try {
    return JSON.parse(bytes.toString('utf8'));
  } catch {
    return undefined;
  }
}

function multipartParts(body, boundary) {
  const delimiter = Buffer.from(`--${boundary}`);
  const parts = [];
  let start = body.indexOf(delimiter);
  while (start >= 0) {
    const next = body.indexOf(delimiter, start + delimiter.length);
    if (next < 0) break;
    const chunk = body.subarray(start + delimiter.length + 2, next - 2);
    const headEnd = chunk.indexOf('\r\n\r\n');
    if (headEnd >= 0) {
      const head = chunk.subarray(0, headEnd).toString('utf8');
      const content = chunk.subarray(headEnd + 4);
      const disposition = /content-disposition:([^\r\n]*)/i.exec(head)?.[1] ?? '';
      parts.push({
        name: /\bname="([^"]*)"/.exec(disposition)?.[1] ?? null,
        fileName: /\bfilename="([^"]*)"/.exec(disposition)?.[1] ?? null,
        type: /content-type:\s*([^\r\n]*)/i.exec(head)?.[1] ?? null,
        size: content.length,
        sha256: sha256(content),
      });
    }
    start = next;
  }
  return parts;
}

/**
 * Appends lines synchronously, so a request is on disk before its answer
 * leaves: a test that has the answer can read the record.
 *
 * @param {string|null} path
 */
function openRecord(path) {
  if (!path) return { write() {} };
  const fd = fs.openSync(path, 'a');
  return {
    write(line) {
      fs.writeSync(fd, `${JSON.stringify(line)}\n`);
    },
  };
}

module.exports = { recordOf, openRecord, sha256 };
