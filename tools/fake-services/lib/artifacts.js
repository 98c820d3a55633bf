'use strict';

// Disk images to download: N seeded bytes (the same for the same seed) or a
// file, answered whole or by ranges. What the ranged answer claims is data
// too, so a test can remove or falsify each part: the Content-Range (text or
// a "*" total), the Accept-Ranges header, a 200 to a Range, a short 206.

const crypto = require('node:crypto');
const fs = require('node:fs');

const seededCache = new Map();

/** N bytes from a seed, by SHA-256 in counter mode; cached per (bytes, seed). */
function seededBytes(bytes, seed = 1) {
  const key = `${bytes}:${seed}`;
  if (!seededCache.has(key)) {
    const out = Buffer.alloc(bytes);
    for (let block = 0, offset = 0; offset < bytes; block += 1, offset += 32) {
      crypto.createHash('sha256').update(`${seed}:${block}`).digest().copy(out, offset);
    }
    seededCache.set(key, out);
  }
  return seededCache.get(key);
}

/** @param {{seeded?: {bytes: number, seed?: number}, file?: string}} source */
const fileCache = new Map();

/** A file read once while its size and time stay, so each range costs no read. */
function fileBytes(path) {
  const { size, mtimeMs } = fs.statSync(path);
  const cached = fileCache.get(path);
  if (cached && cached.size === size && cached.mtimeMs === mtimeMs) return cached.bytes;
  const bytes = fs.readFileSync(path);
  fileCache.set(path, { size, mtimeMs, bytes });
  return bytes;
}

function artifactBytes(source) {
  if (source.file) return fileBytes(source.file);
  return seededBytes(source.seeded?.bytes ?? 0, source.seeded?.seed ?? 1);
}

/** Size and digests of an artifact source, for tests to compare with. */
function artifactFacts(source) {
  const bytes = artifactBytes(source);
  return {
    size: bytes.length,
    md5: crypto.createHash('md5').update(bytes).digest('hex'),
    sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
  };
}

/** The first "bytes=<start>-[<end>]" of a Range header, null, or "past" when it starts at or past the end. */
function requestedRange(header, total) {
  const match = /^bytes=(\d+)-(\d*)$/.exec(header ?? '');
  if (!match) return null;
  const start = Number(match[1]);
  if (start >= total) return 'past';
  const end = match[2] === '' ? total - 1 : Math.min(Number(match[2]), total - 1);
  if (start > end) return null;
  return { start, end };
}

/**
 * Status, extra headers and body of an artifact answer.
 * @param {object} answer the answer with `artifact` and optional `ranges`
 *   {ignore, acceptRanges (false drops it, a text replaces it), contentRange (text), total ("*"), shortBy}
 * @param {string|undefined} rangeHeader
 */
function artifactAnswer(answer, rangeHeader) {
  const bytes = artifactBytes(answer.artifact);
  const ranges = answer.ranges ?? {};
  const headers = [];
  if (ranges.acceptRanges !== false) headers.push(['Accept-Ranges', typeof ranges.acceptRanges === 'string' ? ranges.acceptRanges : 'bytes']);
  const range = ranges.ignore ? null : requestedRange(rangeHeader, bytes.length);
  if (!range) return { status: answer.status ?? 200, headers, body: bytes };
  // As a server that knows ranges answers a range past the end.
  if (range === 'past') return { status: 416, headers: [...headers, ['Content-Range', `bytes */${bytes.length}`]], body: Buffer.alloc(0) };
  let body = bytes.subarray(range.start, range.end + 1);
  if (Number.isSafeInteger(ranges.shortBy)) body = body.subarray(0, Math.max(0, body.length - ranges.shortBy));
  const total = ranges.total ?? bytes.length;
  headers.push(['Content-Range', ranges.contentRange ?? `bytes ${range.start}-${range.end}/${total}`]);
  return { status: 206, headers, body };
}

module.exports = { seededBytes, artifactBytes, artifactFacts, artifactAnswer, requestedRange };
