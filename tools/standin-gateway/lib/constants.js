'use strict';

// Protocol strings shared by every module. PROTOCOL.md is the reader's copy.

const PROTOCOL_VERSION = '1';

const FRAME_TYPES = Object.freeze({
  COMMAND: 'command',
  CONTROL: 'control',
  RESULT: 'result',
  EVENT: 'event',
  LIFECYCLE: 'lifecycle',
  ERROR: 'error',
});

// Codes of frames the stand-in could not read. They travel in "error" frames,
// never in results, because no command can be named for them.
const FRAME_ERRORS = Object.freeze({
  LINE_TOO_LONG: 'STANDIN_ERR_LINE_TOO_LONG',
  INVALID_UTF8: 'STANDIN_ERR_INVALID_UTF8',
  INVALID_JSON: 'STANDIN_ERR_INVALID_JSON',
  INVALID_FRAME: 'STANDIN_ERR_INVALID_FRAME',
});

// Codes of commands the stand-in read but refuses; they travel in results
// with "ok": false. An "error" frame would make the application mark the
// whole runtime unavailable, which a refused command does not deserve.
const COMMAND_ERRORS = Object.freeze({
  UNSUPPORTED: 'standin.command_unsupported',
  PARAMS_INVALID: 'standin.params_invalid',
  SESSION_NOT_FOUND: 'session.not_found',
  SESSION_BUSY: 'session.busy',
  TURN_NOT_RUNNING: 'turn.not_running',
  REQUEST_NOT_FOUND: 'request.not_found',
  INTERNAL: 'standin.internal_error',
});

const HANDSHAKE_IDS = Object.freeze({
  'runtime.version.get': 'cmd_gateway_runtime_version',
  'runtime.schema.get': 'cmd_gateway_runtime_schema',
  'runtime.health.get': 'cmd_gateway_runtime_health',
  'capability.list': 'cmd_gateway_runtime_capability',
});

const EVENTS = Object.freeze({
  SESSION_STATUS: 'session.status',
  MESSAGE_DELTA: 'message.delta',
  MESSAGE_COMPLETED: 'message.completed',
  THINKING_DELTA: 'thinking.delta',
  TOOL_STARTED: 'tool.started',
  TOOL_COMPLETED: 'tool.completed',
  FILE_CHANGED: 'file.changed',
  TURN_COMPLETED: 'turn.completed',
  TURN_STEERED: 'turn.steered',
  PLAN_REQUEST: 'plan.request',
  PLAN_RESOLVED: 'plan.resolved',
  QUESTION_REQUEST: 'question.request',
  QUESTION_RESOLVED: 'question.resolved',
  PERMISSION_REQUEST: 'permission.request',
  PERMISSION_RESOLVED: 'permission.resolved',
  SESSION_COMPACTING: 'session.compacting',
  SESSION_COMPACTED: 'session.compacted',
  SESSION_REVERTED: 'session.reverted',
  SESSION_UPDATED: 'session.updated',
  SESSION_DELETED: 'session.deleted',
  PLANNING_CHANGED: 'planning.changed',
  HUGE_FRAME: 'standin.huge_frame',
});

const SESSION_MODES = Object.freeze(['chat', 'code', 'cowork', 'cua']);

module.exports = {
  PROTOCOL_VERSION,
  FRAME_TYPES,
  FRAME_ERRORS,
  COMMAND_ERRORS,
  HANDSHAKE_IDS,
  EVENTS,
  SESSION_MODES,
};
