'use strict';

const fs = require('node:fs');
const { PROTOCOL_VERSION, FRAME_TYPES } = require('./constants');
const { isObject } = require('./protocol');
const { checkControls } = require('./controls');

// Scripted replies: a JSON file maps a Gateway command name to what the
// stand-in sends back under the command's id in place of its own answer.
// A name maps to a list of steps played for every call, or to
// {"calls": [steps, steps, …]} whose n-th list serves the n-th call (the
// last one repeats). Steps, in order:
//   {"result": <payload>}          a result frame, the payload as written
//   {"error": <error>|null}        an error frame, with that "error" or none
//   {"event": {"name", "data"}}    an event frame
//   {"accepted": true}             a "session.status" event with status "accepted"
//   {"delayMs": n}                 the steps after it wait n ms
//   {"exit": code}                 the process exits
// An empty list sends nothing. The key "controls" is not a command: it
// scripts the template control requests (controls.js).

const STEP_KEYS = Object.freeze(['result', 'error', 'event', 'accepted', 'delayMs', 'exit']);

/**
 * @param {string} path
 * @return {{ok: true, script: object}|{ok: false, message: string}}
 */
function readReplies(path) {
  let script;
  try {
    script = JSON.parse(fs.readFileSync(path, 'utf8'));
  } catch (err) {
    return { ok: false, message: `cannot read the replies file ${path}: ${err.message}` };
  }
  const problem = checkScript(script);
  return problem ? { ok: false, message: `replies file ${path}: ${problem}` } : { ok: true, script };
}

function checkScript(script) {
  if (!isObject(script)) return 'not a JSON object';
  if (Object.hasOwn(script, 'controls')) {
    const problem = checkControls(script.controls);
    if (problem) return problem;
  }
  for (const [name, entry] of Object.entries(script)) {
    if (name === 'controls') continue;
    const lists = isObject(entry) ? entry.calls : [entry];
    if (!Array.isArray(lists) || lists.length === 0) return `${name}: needs a list of steps or {"calls": [...]}`;
    for (const steps of lists) {
      if (!Array.isArray(steps)) return `${name}: a call's steps are not a list`;
      for (const step of steps) {
        const keys = isObject(step) ? Object.keys(step) : [];
        if (keys.length !== 1 || !STEP_KEYS.includes(keys[0])) {
          return `${name}: a step must have exactly one of ${STEP_KEYS.join(', ')}: ${JSON.stringify(step)}`;
        }
      }
    }
  }
  return null;
}

/**
 * Plays the script. `steps(name)` gives the next call's steps, or null when
 * the script does not name the command.
 * @param {object} script
 */
function createReplies(script) {
  const calls = new Map();
  return {
    steps(name) {
      if (name === 'controls' || !Object.hasOwn(script, name)) return null;
      const entry = script[name];
      if (!isObject(entry)) return entry;
      const n = calls.get(name) ?? 0;
      calls.set(name, n + 1);
      return entry.calls[Math.min(n, entry.calls.length - 1)];
    },
  };
}

/**
 * The frame one step sends for `command`, or null for the steps that send
 * nothing.
 * @param {object} step
 * @param {{commandId: string, name: string, traceId?: string}} command
 * @param {number} seq
 */
function stepFrame(step, command, seq) {
  const head = (type, id) => {
    const frame = { type, protocolVersion: PROTOCOL_VERSION, id, commandId: command.commandId };
    if (command.traceId) frame.traceId = command.traceId;
    return frame;
  };
  if ('result' in step) {
    return { ...head(FRAME_TYPES.RESULT, `result_${command.commandId}`), command: command.name, payload: step.result };
  }
  if ('error' in step) {
    const frame = head(FRAME_TYPES.ERROR, `error_${seq}`);
    if (step.error !== null) frame.error = step.error;
    return frame;
  }
  if ('event' in step) {
    return { ...head(FRAME_TYPES.EVENT, `event_${seq}`), payload: { name: step.event.name, data: step.event.data } };
  }
  if ('accepted' in step) {
    return { ...head(FRAME_TYPES.EVENT, `event_${seq}`), payload: { name: 'session.status', data: { status: 'accepted' } } };
  }
  return null;
}

module.exports = { readReplies, createReplies, stepFrame };
