'use strict';

const { PROTOCOL_VERSION, FRAME_TYPES, FRAME_ERRORS } = require('./constants');

/**
 * The first frame of a life; the application waits for it before the handshake.
 * @param {{pid: number, version: string, scenario: string}} info
 */
function readyFrame({ pid, version, scenario }) {
  return {
    type: FRAME_TYPES.LIFECYCLE,
    protocolVersion: PROTOCOL_VERSION,
    id: 'lifecycle_ready',
    payload: { status: 'ready', pid, version, protocolVersion: PROTOCOL_VERSION, scenario },
  };
}

/**
 * The last frame of a life, written when the stand-in stops on its own terms.
 * @param {string} reason
 */
function closedFrame(reason) {
  return {
    type: FRAME_TYPES.LIFECYCLE,
    protocolVersion: PROTOCOL_VERSION,
    id: 'lifecycle_closed',
    payload: { status: 'closed', reason },
  };
}

/**
 * The reply to one command: `reply` is {ok: true, data} or {ok: false, error}.
 * @param {{commandId: string, name: string, traceId?: string}} command
 * @param {{ok: boolean, data?: *, error?: object}} reply
 */
function resultFrame(command, reply) {
  const frame = {
    type: FRAME_TYPES.RESULT,
    protocolVersion: PROTOCOL_VERSION,
    id: `result_${command.commandId}`,
    commandId: command.commandId,
    command: command.name,
  };
  if (command.traceId) frame.traceId = command.traceId;
  frame.payload = reply.ok ? { ok: true, data: reply.data ?? null } : { ok: false, error: reply.error };
  return frame;
}

/**
 * An event; `origin` is the command that caused it (its id and trace id are
 * copied so the application can tie the event to the command), or null.
 * @param {number} seq
 * @param {{commandId: string, traceId?: string}|null} origin
 * @param {string} name
 * @param {*} data
 */
function eventFrame(seq, origin, name, data) {
  const frame = { type: FRAME_TYPES.EVENT, protocolVersion: PROTOCOL_VERSION, id: `event_${seq}` };
  if (origin) {
    frame.commandId = origin.commandId;
    if (origin.traceId) frame.traceId = origin.traceId;
  }
  frame.payload = { name, data };
  return frame;
}

/**
 * Reports a line the stand-in could not read as a command.
 * @param {number} seq
 * @param {{code: string, message: string}} error
 * @param {string} [commandId] when the frame was readable enough to name one
 */
function errorFrame(seq, error, commandId) {
  const frame = { type: FRAME_TYPES.ERROR, protocolVersion: PROTOCOL_VERSION, id: `error_${seq}` };
  if (commandId) frame.commandId = commandId;
  frame.error = { code: error.code, message: error.message, retryable: false };
  return frame;
}

function ok(data) {
  return { ok: true, data };
}

function fail(code, message, retryable = false) {
  return { ok: false, error: { code, message, retryable } };
}

/**
 * Reads one received line.
 * @param {string} line
 * @return {{command: {commandId: string, name: string, params: object, traceId?: string}}
 *   |{control: {name: string|null, frame: object}}
 *   |{error: {code: string, message: string}, commandId?: string}}
 */
function parseFrameLine(line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch (err) {
    return { error: { code: FRAME_ERRORS.INVALID_JSON, message: `frame is not JSON: ${err.message}` } };
  }
  return readFrame(value);
}

/** @private */
function readFrame(value) {
  if (!isObject(value)) return invalid('frame is not a JSON object');
  const commandId = typeof value.commandId === 'string' ? value.commandId : undefined;
  if (value.type === FRAME_TYPES.CONTROL) {
    return { control: { name: typeof value.name === 'string' ? value.name : null, frame: value } };
  }
  if (value.type !== FRAME_TYPES.COMMAND) {
    return invalid(`frame type ${JSON.stringify(value.type ?? null)} is not "command" or "control"`, commandId);
  }
  const payload = value.payload;
  if (!isObject(payload)) return invalid('command frame has no payload object', commandId);
  const id = commandId ?? (typeof payload.id === 'string' ? payload.id : undefined);
  if (!id) return invalid('command frame has no commandId');
  if (typeof payload.name !== 'string' || payload.name === '') {
    return invalid('command frame has no payload.name', id);
  }
  const params = payload.params === undefined ? {} : payload.params;
  if (!isObject(params)) return invalid('command params are not an object', id);
  const command = { commandId: id, name: payload.name, params };
  const traceId = typeof value.traceId === 'string' ? value.traceId : payload.traceId;
  if (typeof traceId === 'string' && traceId !== '') command.traceId = traceId;
  return { command };
}

function invalid(message, commandId) {
  const result = { error: { code: FRAME_ERRORS.INVALID_FRAME, message } };
  if (commandId) result.commandId = commandId;
  return result;
}

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

module.exports = {
  readyFrame,
  closedFrame,
  resultFrame,
  eventFrame,
  errorFrame,
  parseFrameLine,
  ok,
  fail,
  isObject,
};
