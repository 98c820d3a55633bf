'use strict';

const { FRAME_ERRORS } = require('./constants');

const NEWLINE = 0x0a;
const CARRIAGE_RETURN = 0x0d;

// Frames carry chat attachments as data URLs, so lines of several MiB are
// normal; the limit only guards memory against a stream that never ends a line.
const DEFAULT_MAX_LINE_BYTES = 64 * 1024 * 1024;

/**
 * Splits a byte stream into lines, one per frame.
 *
 * Lines are cut on bytes and decoded whole, so a UTF-8 character split across
 * chunks stays intact. A line longer than `maxLineBytes` is discarded up to its
 * newline and reported once; bytes that are not UTF-8 are reported too. Either
 * way the next line is read normally.
 */
class LineFramer {
  /**
   * @param {{maxLineBytes?: number}} [options]
   */
  constructor({ maxLineBytes = DEFAULT_MAX_LINE_BYTES } = {}) {
    this.maxLineBytes = maxLineBytes;
    this.parts = [];
    this.bufferedBytes = 0;
    this.skippedBytes = 0;
    this.skipping = false;
    this.decoder = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
  }

  /**
   * @param {Buffer|Uint8Array} chunk
   * @return {Array<{line: string}|{error: {code: string, message: string}}>}
   */
  push(chunk) {
    const items = [];
    let start = 0;
    for (;;) {
      const newline = chunk.indexOf(NEWLINE, start);
      if (newline === -1) {
        this.append(chunk.subarray(start));
        return items;
      }
      this.append(chunk.subarray(start, newline));
      items.push(this.finishLine());
      start = newline + 1;
    }
  }

  /**
   * The stream ended: a last line without a newline is still a line.
   * @return {Array<{line: string}|{error: {code: string, message: string}}>}
   */
  end() {
    if (this.bufferedBytes === 0 && !this.skipping) return [];
    return [this.finishLine()];
  }

  /** @private */
  append(part) {
    if (part.length === 0) return;
    if (this.skipping) {
      this.skippedBytes += part.length;
      return;
    }
    if (this.bufferedBytes + part.length > this.maxLineBytes) {
      this.skippedBytes = this.bufferedBytes + part.length;
      this.parts = [];
      this.bufferedBytes = 0;
      this.skipping = true;
      return;
    }
    // Chunks are often reused by the reader; keep a copy.
    this.parts.push(Buffer.from(part));
    this.bufferedBytes += part.length;
  }

  /** @private */
  finishLine() {
    if (this.skipping) {
      const seen = this.skippedBytes;
      this.skipping = false;
      this.skippedBytes = 0;
      return frameError(
        FRAME_ERRORS.LINE_TOO_LONG,
        `line of at least ${seen} bytes exceeds the limit of ${this.maxLineBytes} bytes`,
      );
    }
    let bytes = this.parts.length === 1 ? this.parts[0] : Buffer.concat(this.parts, this.bufferedBytes);
    this.parts = [];
    this.bufferedBytes = 0;
    if (bytes.length > 0 && bytes[bytes.length - 1] === CARRIAGE_RETURN) bytes = bytes.subarray(0, -1);
    try {
      return { line: this.decoder.decode(bytes) };
    } catch {
      return frameError(FRAME_ERRORS.INVALID_UTF8, `line of ${bytes.length} bytes is not valid UTF-8`);
    }
  }
}

function frameError(code, message) {
  return { error: { code, message } };
}

/**
 * One frame as the bytes of one line: compact JSON and a newline. JSON escapes
 * every line feed inside strings, so the text never breaks the framing.
 * @param {object} frame
 * @return {string}
 */
function encodeFrame(frame) {
  return `${JSON.stringify(frame)}\n`;
}

module.exports = { LineFramer, encodeFrame, DEFAULT_MAX_LINE_BYTES };
