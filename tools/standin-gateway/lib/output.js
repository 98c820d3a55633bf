'use strict';

const { encodeFrame } = require('./framing');
const { GARBAGE_LINES, oversizedLine, DEEP_FRAME_DEPTHS, deepFrameLine, unclosedLine } = require('./scenarios');

/**
 * The stdout side: one frame per line, with the scenario's faults applied.
 * After the crash point nothing more is written.
 *
 * @param {{
 *   writeLine: (data: string|Buffer) => void,
 *   exit: (code: number) => void,
 *   crashAfter?: number,  frames to write before exiting; 0 never
 *   exitCode?: number,
 *   log?: {info: Function},
 * }} options
 */
function createOutput({ writeLine, exit, crashAfter = 0, exitCode = 1, log }) {
  let written = 0;
  let stopped = false;
  let garbage = false;
  let garbageIndex = 0;

  function send(frame) {
    if (stopped) return;
    if (garbage) {
      const line = GARBAGE_LINES[garbageIndex++ % GARBAGE_LINES.length];
      writeLine(Buffer.concat([Buffer.from(line), Buffer.from('\n')]));
    }
    writeLine(encodeFrame(frame));
    written += 1;
    if (crashAfter > 0 && written >= crashAfter) {
      stopped = true;
      log?.info('standin.crash', `exiting with code ${exitCode} after ${written} frames`);
      exit(exitCode);
    }
  }

  return {
    send,
    /** Nothing more is written, for instance after the closing frame. */
    stop() {
      stopped = true;
    },
    /**
     * Writes one line of `oversizedBytes` at once; from then on a garbage
     * line precedes every frame.
     * @param {number} oversizedBytes
     */
    startGarbage(oversizedBytes) {
      if (stopped) return;
      writeLine(`${oversizedLine(oversizedBytes)}\n`);
      garbage = true;
    },
    /** The deep-frames lines, one after another, at once. */
    writeDeepFrames() {
      if (stopped) return;
      for (const depth of DEEP_FRAME_DEPTHS) writeLine(`${deepFrameLine(depth)}\n`);
      writeLine(`${unclosedLine()}\n`);
    },
    get stopped() {
      return stopped;
    },
  };
}

module.exports = { createOutput };
