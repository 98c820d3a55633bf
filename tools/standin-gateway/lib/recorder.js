'use strict';

const fs = require('node:fs');

/**
 * Appends every received frame, as the line it came in, to a file. Writes are
 * synchronous so that a frame is on disk before its reply is written: a test
 * that saw the reply can read the record.
 *
 * @param {string} path
 * @return {{ok: true, recorder: {record: (line: string) => void, close: () => void}}
 *   |{ok: false, message: string}}
 */
function openRecorder(path) {
  let fd;
  try {
    fd = fs.openSync(path, 'a');
  } catch (err) {
    return { ok: false, message: `cannot open the record file ${path}: ${err.message}` };
  }
  return {
    ok: true,
    recorder: {
      record(line) {
        fs.writeSync(fd, `${line}\n`);
      },
      close() {
        fs.closeSync(fd);
      },
    },
  };
}

module.exports = { openRecorder };
