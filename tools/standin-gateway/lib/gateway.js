'use strict';

const { EVENTS, FRAME_ERRORS, HANDSHAKE_IDS, COMMAND_ERRORS } = require('./constants');
const { LineFramer } = require('./framing');
const protocol = require('./protocol');
const { runCommand, READ_COMMANDS } = require('./commands');
const { createOutput } = require('./output');
const { createStore } = require('./sessions');
const { createTurnRunner } = require('./turns');
const { SEED_SESSIONS, attachmentParseSteps } = require('./scenarios');
const { stateText } = require('./state-file');
const { createReplies, stepFrame } = require('./replies');
const { createConnectors } = require('./connectors');
const { createControls } = require('./controls');
const { createWorkbench, workbenchCommands } = require('./workbench');

// Events after which the store differs from what was saved.
const CHANGING_EVENTS = new Set([EVENTS.SESSION_UPDATED, EVENTS.SESSION_COMPACTED, EVENTS.SESSION_DELETED]);

const HANDSHAKE_COMMANDS = Object.keys(HANDSHAKE_IDS);

// What the composer offers to pick; none of them is a real model.
const MODELS = Object.freeze([
  Object.freeze({ id: 'standin-echo', label: 'Stand-in echo' }),
  Object.freeze({ id: 'standin-careful', label: 'Stand-in careful' }),
]);

/**
 * One life of the stand-in: reads command frames, answers each with one result,
 * and applies the scenario. Everything outside (streams, clock, timers, exit)
 * comes in through `io`, so tests drive it in-process.
 *
 * @param {object} options from readOptions
 * @param {{
 *   writeLine: (data: string|Buffer) => void,
 *   exit: (code: number) => void,
 *   timers: {setTimeout: Function, clearTimeout: Function},
 *   now: () => number,
 *   pid: number,
 *   version: string,
 *   log: {info: Function, warn: Function},
 *   recorder?: {record: (line: string) => void},
 *   state?: {saved: object|null, save: (text: string) => void},
 *   replies?: object, the scripted replies (see replies.js)
 * }} io
 */
function createGateway(options, io) {
  const { traits } = options;
  const { log } = io;
  const framer = new LineFramer({ maxLineBytes: options.maxLineBytes });
  const output = createOutput({
    writeLine: io.writeLine,
    exit: io.exit,
    crashAfter: traits.crashes ? options.crashAfter : 0,
    exitCode: options.exitCode,
    log,
  });
  const store = createStore({ now: io.now, seeds: SEED_SESSIONS, saved: io.state?.saved ?? null });
  store.workbench = createWorkbench(io.state?.saved?.workbench ?? null);
  let savedText = io.state ? stateText(store) : null;
  let seq = 0;
  let collected = null; // events emitted while a handler runs, sent after its result
  let closed = false;
  const answeredHandshake = new Set();
  const scripted = io.replies ? createReplies(io.replies) : null;

  function emit(origin, name, data) {
    const frame = protocol.eventFrame(++seq, origin, name, data);
    if (collected) {
      collected.push(frame);
    } else {
      output.send(frame);
      if (CHANGING_EVENTS.has(name)) persist();
    }
  }

  function persist() {
    if (!io.state) return;
    const text = stateText(store);
    if (text === savedText) return;
    try {
      io.state.save(text);
      savedText = text;
    } catch (err) {
      log.warn(`saving the sessions failed: ${err.message}`);
    }
  }

  const ctx = {
    store,
    emit,
    now: io.now,
    state: { config: { model: MODELS[0].id, models: MODELS }, permissionMode: 'default' },
    info: { pid: io.pid, version: io.version, scenario: options.scenario, startedAtMs: io.now() },
  };
  ctx.connectors = createConnectors({ now: io.now, exportBytes: options.exportBytes });
  ctx.workbenchCommands = workbenchCommands({
    workbench: store.workbench,
    store,
    config: () => ctx.state.config,
    refs: ctx.connectors,
    now: io.now,
    emit,
    stateDir: options.stateDir ?? null,
    appHome: options.appHome ?? null,
  });
  const controls = createControls({
    send: (frame) => output.send(frame),
    refs: ctx.connectors.refs,
    script: io.replies?.controls ?? {},
    log,
  });
  ctx.turns = createTurnRunner({
    store,
    emit,
    timers: io.timers,
    deltaMs: options.deltaMs,
    permissionMode: () => ctx.state.permissionMode,
    now: io.now,
    log,
  });

  function start() {
    if (traits.exitsAtStart) {
      log.info('standin.exit_now', `exiting with code ${options.exitCode} before the ready frame`);
      io.exit(options.exitCode);
      return;
    }
    log.info('standin.started', `scenario ${options.scenario}, pid ${io.pid}`);
    output.send(protocol.readyFrame({ pid: io.pid, version: io.version, scenario: options.scenario }));
  }

  /** @param {Buffer} chunk bytes read from standard input */
  function input(chunk) {
    for (const item of framer.push(chunk)) receive(item);
  }

  /** Standard input ended: a last unterminated line still counts, then the life ends. */
  function endInput() {
    for (const item of framer.end()) receive(item);
    close('stdin_closed');
  }

  function close(reason) {
    if (closed) return;
    closed = true;
    output.send(protocol.closedFrame(reason));
    output.stop();
    io.exit(0);
  }

  function receive(item) {
    if (output.stopped) return;
    if (item.error) {
      reject(item.error);
      return;
    }
    if (item.line.trim() === '') return;
    const parsed = protocol.parseFrameLine(item.line);
    if (io.recorder && parsed.error?.code !== FRAME_ERRORS.INVALID_JSON) record(item.line);
    if (parsed.error) reject(parsed.error, parsed.commandId);
    else if (parsed.control) controlFrame(parsed.control);
    else serve(parsed.command);
  }

  // Only template control requests are answered.
  function controlFrame({ name, frame }) {
    if (ctx.connectors.control(frame)) log.info('standin.control_remembered', `control frame ${name} for ${frame.ref}`);
    else if (controls.handle(frame)) log.info('standin.control_answered', `control request ${name}`);
    else log.info('standin.control_ignored', `control frame ${name} is not served`);
  }

  /** A cue from STANDIN_CONTROL. */
  function cue(kind, argument) {
    if (output.stopped) return;
    if (kind === 'release') controls.release(argument);
    else if (kind === 'emit') output.send(argument);
    else if (kind === 'exit') {
      log.info('standin.cued_exit', 'exiting on cue');
      output.stop();
      io.exit(0);
    }
  }

  function record(line) {
    try {
      io.recorder.record(line);
    } catch (err) {
      log.warn(`recording a frame failed: ${err.message}`);
    }
  }

  function reject(error, commandId) {
    log.warn(`${error.code}: ${error.message}`);
    output.send(protocol.errorFrame(++seq, error, commandId));
  }

  function serve(command) {
    const steps =
      scripted?.steps(command.name) ?? (command.name === 'attachment.parse' ? attachmentParseSteps(command.params) : null);
    const verified = steps ? null : controls.templateVerify(command);
    if (steps) {
      play(command, steps);
    } else if (verified) {
      output.send(protocol.resultFrame(command, protocol.ok(verified)));
    } else if (traits.delaysHandshake && HANDSHAKE_COMMANDS.includes(command.name)) {
      io.timers.setTimeout(() => reply(command), options.delayMs);
    } else {
      reply(command);
    }
  }

  function play(command, steps) {
    for (let i = 0; i < steps.length; i++) {
      const step = steps[i];
      if ('delayMs' in step) {
        io.timers.setTimeout(() => play(command, steps.slice(i + 1)), step.delayMs);
        return;
      }
      if (output.stopped) return;
      if ('exit' in step) {
        log.info('standin.scripted_exit', `exiting with code ${step.exit} while answering ${command.name}`);
        output.stop();
        io.exit(step.exit);
        return;
      }
      output.send(stepFrame(step, command, ++seq));
    }
  }

  function reply(command) {
    collected = [];
    let result;
    try {
      result = runCommand(ctx, command);
    } catch (err) {
      log.warn(`${command.name} failed inside the stand-in: ${err.stack}`);
      result = protocol.fail(COMMAND_ERRORS.INTERNAL, `${command.name} failed inside the stand-in: ${err.message}`);
    }
    const events = collected;
    collected = null;
    if (!READ_COMMANDS.has(command.name)) persist();
    output.send(protocol.resultFrame(command, result));
    for (const frame of events) output.send(frame);
    if (HANDSHAKE_COMMANDS.includes(command.name)) noteHandshake(command.name);
  }

  function noteHandshake(name) {
    if (answeredHandshake.size === HANDSHAKE_COMMANDS.length) return;
    answeredHandshake.add(name);
    if (answeredHandshake.size < HANDSHAKE_COMMANDS.length) return;
    log.info('standin.handshake_answered', 'all four handshake commands answered');
    if (traits.writesGarbage) output.startGarbage(options.oversizedBytes);
    if (traits.writesDeepFrames) output.writeDeepFrames();
    if (traits.writesHugeFrame) {
      emit(null, EVENTS.HUGE_FRAME, { bytes: options.hugeBytes, filler: 'x'.repeat(options.hugeBytes) });
    }
  }

  return { start, input, endInput, close, cue };
}

module.exports = { createGateway };
