'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { LineFramer } = require('./framing');
const { isObject } = require('./protocol');

// The Gateway core's side of the template control channel: a control frame
// {"name","params","requestId","type":"control"} named below is answered with
// one "template.maintenance.result" frame under its requestId. Unscripted
// names get the answers the native side relies on; the replies file's
// "controls" section scripts them per name (see PROTOCOL.md).

const RESULT_NAME = 'template.maintenance.result';
const TEMPLATE_VERIFY_PREFIX = 'cmd_template_connector_verify_';
const FIXED_TOKEN = 'standin_maintenance_token';
const FIXED_KEY = 'standin_identity_key';

const REPLY_KEYS = Object.freeze(['ok', 'error', 'hold', 'never', 'twice', 'wrongId', 'frame']);

function grant(params, state) {
  const fields = {};
  for (const key of ['operation', 'operationId', 'templateId', 'templateInstanceId']) {
    if (params[key] !== undefined) fields[key] = params[key];
  }
  return { ...fields, identityKey: params.identityKey ?? FIXED_KEY, maintenanceToken: params.maintenanceToken ?? FIXED_TOKEN, state };
}

let plans = 0;

// "existing" of a local template, "prepare" and "digest" of a candidate.
const AUTHORING_ANSWERS = Object.freeze({
  existing: { existingSkills: {} },
  prepare: { skills: [] },
  digest: { digest: 'sha256:standin', valid: true },
});

// What the core writes below "operationRoot" before it answers "prepare": the
// candidate's markdown and its dependency manifest under "prepared".
function writePrepared(params) {
  if (params.phase !== 'prepare' || typeof params.operationRoot !== 'string' || !isObject(params.candidate)) return;
  const candidate = params.candidate;
  const dir = path.join(params.operationRoot, 'prepared');
  fs.mkdirSync(dir, { recursive: true });
  const name = candidate.templateFilename === 'WORKFLOW.md' ? 'WORKFLOW.md' : 'TEMPLATE.md';
  fs.writeFileSync(path.join(dir, name), String(candidate.templateMarkdown ?? ''));
  const dependencies = Array.isArray(candidate.dependencies) ? candidate.dependencies : [];
  fs.writeFileSync(path.join(dir, 'template-dependencies.json'), JSON.stringify({ schema_version: 1, dependencies }));
}

const DEFAULTS = Object.freeze({
  'template.maintenance.begin': (params) => grant(params, 'active'),
  'template.maintenance.finish': (params) => grant(params, 'finished'),
  'template.maintenance.check': (params) => grant(params, 'active'),
  'template.maintenance.list': () => ({ operations: [] }),
  'template.authoring.validate': (params) => AUTHORING_ANSWERS[params.phase] ?? { existingSkills: {}, skills: [], digest: null },
  'template.authoring.recover': (params) => ({ templateId: params.templateId, templateInstanceId: params.templateInstanceId, recovered: true }),
  'template.connector.check': () => ({ accepted: true }),
  'template.connector.acceptance.preview': (params, digestOf) => ({
    ok: true,
    packageDigest: digestOf(params.sourceFileRef) ?? String(params.expectedPackageDigest ?? '').replace(/^sha256:/, ''),
    acceptancePlanId: `plan_acceptance_${++plans}`,
    requiredConsent: { acceptUnverifiedPublisher: false, acceptExecutableCode: false, acceptInsecureHttp: false },
    displayName: 'Stand-in connector',
    accepted: false,
  }),
  'template.connector.acceptance.commit': () => ({ ok: true, accepted: true }),
  'template.skill.references.validate': () => ({ valid: true, diagnostic: null }),
});

const TEMPLATE_CONTROLS = Object.freeze(Object.keys(DEFAULTS));

/** A problem with the "controls" section of a replies file, or null. */
function checkControls(section) {
  if (!isObject(section)) return 'controls: not a JSON object';
  for (const [name, replies] of Object.entries(section)) {
    if (!Array.isArray(replies) || replies.length === 0) return `controls.${name}: needs a non-empty list of replies`;
    for (const reply of replies) {
      const keys = isObject(reply) ? Object.keys(reply) : [];
      if (keys.length !== 1 || !REPLY_KEYS.includes(keys[0])) {
        return `controls.${name}: a reply must have exactly one of ${REPLY_KEYS.join(', ')}: ${JSON.stringify(reply)}`;
      }
    }
  }
  return null;
}

/**
 * @param {{send: (frame: object) => void, refs: Map, script?: object, log: object}} io
 */
function createControls({ send, refs, script = {}, log }) {
  const calls = new Map();
  const held = new Map(); // name → frames waiting for "release <name>"

  function digestOf(ref) {
    const entry = typeof ref === 'string' ? refs.get(ref) : undefined;
    if (!entry || entry.kind !== 'package.source_ref') return null;
    try {
      return crypto.createHash('sha256').update(fs.readFileSync(entry.path)).digest('hex');
    } catch {
      return null;
    }
  }

  function okFrame(requestId, result) {
    const frame = { type: 'control', name: RESULT_NAME, requestId, ok: true };
    if (result !== undefined) frame.result = result;
    return frame;
  }

  function errorFrame(requestId, error) {
    return { type: 'control', name: RESULT_NAME, requestId, ok: false, error };
  }

  // The frames one reply sends at once, and those it holds.
  function framesFor(reply, name, requestId, params) {
    if ('ok' in reply) return [okFrame(requestId, reply.ok)];
    if ('error' in reply) return [errorFrame(requestId, reply.error)];
    if ('twice' in reply) return [okFrame(requestId, reply.twice), okFrame(requestId, reply.twice)];
    if ('wrongId' in reply) return [okFrame(`${requestId}_other`, reply.wrongId)];
    if ('frame' in reply) return [JSON.parse(JSON.stringify(reply.frame).replaceAll('$requestId', requestId))];
    if ('hold' in reply) {
      const inner = isObject(reply.hold) ? framesFor(reply.hold, name, requestId, params) : [okFrame(requestId, DEFAULTS[name]?.(params, digestOf))];
      if (!held.has(name)) held.set(name, []);
      held.get(name).push(...inner);
      return [];
    }
    return []; // never
  }

  /** True when the frame is a template control request (answered or not). */
  function handle(frame) {
    if (!TEMPLATE_CONTROLS.includes(frame.name) && !Object.hasOwn(script, frame.name)) return false;
    if (typeof frame.requestId !== 'string') return true;
    const params = isObject(frame.params) ? frame.params : {};
    if (frame.name === 'template.authoring.validate') {
      try {
        writePrepared(params);
      } catch (err) {
        log.warn(`template.authoring.validate: cannot write the prepared files: ${err.message}`);
      }
    }
    const replies = script[frame.name];
    if (replies) {
      const n = calls.get(frame.name) ?? 0;
      calls.set(frame.name, n + 1);
      for (const out of framesFor(replies[Math.min(n, replies.length - 1)], frame.name, frame.requestId, params)) send(out);
      return true;
    }
    send(okFrame(frame.requestId, DEFAULTS[frame.name](params, digestOf)));
    return true;
  }

  /** Sends every reply held for `name`; the number sent. */
  function release(name) {
    const frames = held.get(name) ?? [];
    held.delete(name);
    for (const frame of frames) send(frame);
    log.info('standin.control_released', `released ${frames.length} held ${name} replies`);
    return frames.length;
  }

  /** The digest answer of "connector.package.verify" for a template verification, or null. */
  function templateVerify(command) {
    if (typeof command.commandId !== 'string' || !command.commandId.startsWith(TEMPLATE_VERIFY_PREFIX)) return null;
    const digest = digestOf(command.params?.sourceFileRef);
    return digest === null ? null : { ok: true, packageDigest: digest };
  }

  return { handle, release, templateVerify };
}

/**
 * Reads cue lines from the FIFO at `path`: "release <name>", "emit <frame JSON>",
 * "exit". Opened read-write so that a writer closing never ends the stream.
 */
function openCueChannel(path, { release, emit, exit, log }) {
  const net = require('node:net');
  let fd;
  try {
    fd = fs.openSync(path, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  } catch (err) {
    return { ok: false, message: `cannot open STANDIN_CONTROL ${path}: ${err.message}` };
  }
  const socket = new net.Socket({ fd, readable: true, writable: false });
  socket.unref();
  // Cut on bytes like stdin, so a long cue is not scanned again per chunk
  // and a character split across chunks stays whole.
  const framer = new LineFramer();
  socket.on('data', (chunk) => {
    for (const item of framer.push(chunk)) {
      if (item.error) {
        log.warn(`STANDIN_CONTROL: ${item.error.message}`);
        continue;
      }
      const line = item.line.trim();
      if (line === '') continue;
      if (line === 'exit') exit();
      else if (line.startsWith('release ')) release(line.slice(8).trim());
      else if (line.startsWith('emit ')) {
        try {
          emit(JSON.parse(line.slice(5)));
        } catch (err) {
          log.warn(`STANDIN_CONTROL: cannot emit ${line.slice(5)}: ${err.message}`);
        }
      } else log.warn(`STANDIN_CONTROL: unknown cue ${line}`);
    }
  });
  return { ok: true };
}

module.exports = { createControls, checkControls, openCueChannel, TEMPLATE_CONTROLS, RESULT_NAME };
