'use strict';

// Shared test doubles: the application's command frame, a virtual clock with
// timers, the gateway wired to in-memory streams, and the real stand-in
// spawned over pipes.

const path = require('node:path');
const { spawn } = require('node:child_process');
const { LineFramer } = require('../lib/framing');
const { readOptions } = require('../lib/options');
const { createGateway } = require('../lib/gateway');

const BIN = path.join(__dirname, '..', 'bin', 'standin-gateway.js');

/** A command frame exactly as the application writes it. */
function commandFrame(name, params, commandId, traceId) {
  const frame = { commandId, id: `frame_${commandId}`, payload: { id: commandId, name, params, protocolVersion: '1' } };
  if (traceId) frame.payload.traceId = traceId;
  frame.protocolVersion = '1';
  if (traceId) frame.traceId = traceId;
  frame.type = 'command';
  return frame;
}

/** Timers on a virtual clock; nothing runs until the test says so. */
function fakeTimers(startMs = 1_700_000_000_000) {
  let now = startMs;
  let nextHandle = 1;
  const pending = new Map();
  return {
    now: () => now,
    setTimeout(fn, ms) {
      const handle = nextHandle++;
      pending.set(handle, { at: now + Math.max(0, ms), fn });
      return handle;
    },
    clearTimeout(handle) {
      pending.delete(handle);
    },
    /** Runs due timers in time order until none is left (or `limit` ran). */
    runAll(limit = 100_000) {
      for (let ran = 0; pending.size > 0; ran++) {
        if (ran >= limit) throw new Error('timers keep re-arming');
        this.runNext();
      }
    },
    /** Runs timers until `predicate()` holds. */
    runUntil(predicate, limit = 100_000) {
      for (let ran = 0; !predicate(); ran++) {
        if (pending.size === 0 || ran >= limit) throw new Error('condition never held');
        this.runNext();
      }
    },
    runNext() {
      let first;
      for (const [handle, timer] of pending) {
        if (!first || timer.at < first[1].at) first = [handle, timer];
      }
      pending.delete(first[0]);
      now = first[1].at;
      first[1].fn();
    },
    get size() {
      return pending.size;
    },
  };
}

/**
 * The gateway on in-memory streams. `frames` holds every JSON line written,
 * `raw` every line as written (garbage included). `state` stands for the
 * state directory ({saved, save}).
 */
function inProcess(env = {}, { state, replies } = {}) {
  const read = readOptions(env);
  if (!read.ok) throw new Error(read.message);
  const timers = fakeTimers();
  const raw = [];
  const frames = [];
  const exits = [];
  const stderr = [];
  const recorded = [];
  const framer = new LineFramer();
  const gateway = createGateway(read.options, {
    writeLine(data) {
      for (const item of framer.push(Buffer.from(data))) {
        raw.push(item.line ?? item.error);
        try {
          frames.push(JSON.parse(item.line));
        } catch {
          // garbage: kept in raw only
        }
      }
    },
    exit: (code) => exits.push(code),
    timers,
    now: timers.now,
    pid: 4242,
    version: '0.0.0-test',
    log: { info: (event, message) => stderr.push(`${event} ${message}`), warn: (m) => stderr.push(m) },
    recorder: { record: (line) => recorded.push(line) },
    state,
    replies,
  });
  let counter = 0;
  const harness = {
    gateway,
    timers,
    raw,
    frames,
    exits,
    stderr,
    recorded,
    /** Sends a command; gives its command id. */
    send(name, params = {}, { commandId = `cmd_test_${name}_${++counter}`, traceId } = {}) {
      gateway.input(Buffer.from(`${JSON.stringify(commandFrame(name, params, commandId, traceId))}\n`));
      return commandId;
    },
    sendLine(text) {
      gateway.input(Buffer.from(text));
    },
    result(commandId) {
      return frames.find((f) => f.type === 'result' && f.commandId === commandId);
    },
    events(name) {
      return frames.filter((f) => f.type === 'event' && f.payload.name === name);
    },
    eventNames() {
      return frames.filter((f) => f.type === 'event').map((f) => f.payload.name);
    },
  };
  gateway.start();
  return harness;
}

/**
 * The real stand-in as a child process. Frames arrive in `frames`; lines that
 * are not JSON in `garbage`.
 */
function spawnStandin(env = {}) {
  const child = spawn(process.execPath, [BIN], {
    env: { ...process.env, STANDIN_DELTA_MS: '0', ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  // Writes still pending when a test kills the child fail with EPIPE; expected.
  child.stdin.on('error', () => {});
  const framer = new LineFramer();
  const frames = [];
  const garbage = [];
  let stderr = '';
  const waiters = new Set();
  const check = () => {
    for (const w of waiters) w();
  };
  child.stdout.on('data', (chunk) => {
    for (const item of framer.push(chunk)) {
      if (item.error) garbage.push(item.error);
      else {
        try {
          frames.push(JSON.parse(item.line));
        } catch {
          garbage.push(item.line);
        }
      }
    }
    check();
  });
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  // 'close', not 'exit': only then has all it wrote to its pipes been read.
  const exited = new Promise((resolve) => {
    child.on('close', (code, signal) => {
      check();
      resolve({ code, signal });
    });
  });
  let counter = 0;
  return {
    child,
    frames,
    garbage,
    exited,
    get stderr() {
      return stderr;
    },
    send(name, params = {}, { commandId = `cmd_test_${++counter}`, traceId } = {}) {
      child.stdin.write(`${JSON.stringify(commandFrame(name, params, commandId, traceId))}\n`);
      return commandId;
    },
    /** Resolves with the first frame that satisfies `predicate`. */
    waitFor(predicate, timeoutMs = 15_000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiters.delete(test);
          const state = `pid ${child.pid}, exit ${child.exitCode ?? child.signalCode}, stderr ${JSON.stringify(stderr.slice(-500))}, garbage ${JSON.stringify(garbage).slice(0, 300)}`;
          reject(new Error(`no matching frame within ${timeoutMs} ms (${state}); got ${JSON.stringify(frames).slice(0, 2000)}`));
        }, timeoutMs);
        const test = () => {
          const found = frames.find(predicate);
          if (found) {
            clearTimeout(timer);
            waiters.delete(test);
            resolve(found);
          }
        };
        waiters.add(test);
        test();
      });
    },
    waitForResult(commandId, timeoutMs) {
      return this.waitFor((f) => f.type === 'result' && f.commandId === commandId, timeoutMs);
    },
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      return exited;
    },
  };
}

module.exports = { BIN, commandFrame, fakeTimers, inProcess, spawnStandin };
