'use strict';

const { PROTOCOL_VERSION, COMMAND_ERRORS, EVENTS, SESSION_MODES } = require('./constants');
const { ok, fail, isObject } = require('./protocol');
const sessions = require('./sessions');
const { CONNECTOR_COMMANDS } = require('./connectors');
const { WORKBENCH_COMMANDS } = require('./workbench');

// One handler per Gateway command the stand-in serves. A handler takes the
// gateway context and the parsed command and gives exactly one reply,
// {ok: true, data} or {ok: false, error}; events it emits follow the reply.

const CAPABILITIES = Object.freeze([
  'chat',
  'sessions',
  'session.display',
  'plan',
  'question',
  'permission',
  'compaction',
  'turn.abort',
  'turn.steer',
  'turn.force_complete',
]);

const PERMISSION_MODES = Object.freeze(['default', 'full_access']);

const HANDLERS = {
  'runtime.version.get': (ctx) =>
    ok({ name: 'orvex-standin-gateway', version: ctx.info.version, protocolVersion: PROTOCOL_VERSION, node: process.version }),
  'runtime.schema.get': () =>
    ok({ protocolVersion: PROTOCOL_VERSION, commands: COMMAND_NAMES, events: Object.values(EVENTS).sort() }),
  'runtime.health.get': (ctx) =>
    ok({
      status: 'ok',
      pid: ctx.info.pid,
      uptimeMs: ctx.now() - ctx.info.startedAtMs,
      scenario: ctx.info.scenario,
      sessions: ctx.store.sessions.size,
    }),
  'capability.list': () => ok({ capabilities: CAPABILITIES, modes: SESSION_MODES }),

  'session.send': (ctx, cmd) => ctx.turns.start(cmd, { cua: false }),
  'cua.send': (ctx, cmd) => ctx.turns.start(cmd, { cua: true }),
  'turn.abort': (ctx, { params }) => {
    const sessionId = text(params.sessionId);
    const outcome = ctx.turns.abort(sessionId, text(params.turnId), text(params.reason) ?? 'user_abort');
    const data = { sessionId: sessionId ?? null, ...outcome };
    // Nothing survives a stand-in restart, so there is never a turn to recover.
    if (params.recoverInterrupted === true) data.recovered = false;
    return ok(data);
  },
  'cua.abort': (ctx, { params }) => {
    const sessionId = text(params.sessionId);
    return ok({ sessionId: sessionId ?? null, ...ctx.turns.abort(sessionId, undefined, 'user_abort') });
  },
  'cua.wait_decision': (ctx, { params }) =>
    fail(COMMAND_ERRORS.REQUEST_NOT_FOUND, `No computer-use run is waiting for a decision: ${params.requestId}`),
  'turn.steer': (ctx, { params }) => {
    const steered = ctx.turns.steer(text(params.sessionId), typeof params.message === 'string' ? params.message : '');
    return steered ? ok(steered) : fail(COMMAND_ERRORS.TURN_NOT_RUNNING, 'No turn is running in this session');
  },
  'turn.force_complete': (ctx, { params }) => {
    const sessionId = text(params.sessionId);
    return ok({ sessionId: sessionId ?? null, ...ctx.turns.forceComplete(sessionId) });
  },
  'plan.respond': (ctx, { params }) => ctx.turns.respond('plan', params),
  'question.respond': (ctx, { params }) => ctx.turns.respond('question', params),
  'permission.respond': (ctx, { params }) => ctx.turns.respond('permission', params),
  'planning.set': (ctx, cmd) => {
    const { params } = cmd;
    const enabled = params.enabled === true;
    const sessionId = text(params.sessionId);
    if (sessionId) {
      const session = sessions.findSession(ctx.store, sessionId);
      if (!session) return sessions.notFound(sessionId);
      session.planning = enabled;
    } else {
      // Without a session the switch is the default of every session.
      ctx.store.planningDefault = enabled;
      for (const session of ctx.store.sessions.values()) session.planning = enabled;
    }
    ctx.emit(cmd, EVENTS.PLANNING_CHANGED, { sessionId: sessionId ?? null, enabled });
    return ok({ sessionId: sessionId ?? null, enabled });
  },
  'permission.mode.get': (ctx) => ok({ mode: ctx.state.permissionMode }),
  'permission.mode.set': (ctx, { params }) => {
    if (!PERMISSION_MODES.includes(params.mode)) {
      return invalid(`permission mode must be default or full_access: ${params.mode}`);
    }
    ctx.state.permissionMode = params.mode;
    return ok({ mode: params.mode });
  },

  'session.list': (ctx, { params }) => {
    const found = sessions.listSessions(ctx.store, params);
    const limit = Number.isInteger(params.limit) && params.limit > 0 ? params.limit : found.length;
    return ok({
      sessions: found.slice(0, limit).map((s) => ctx.turns.summary(s)),
      total: found.length,
      hasMore: found.length > limit,
    });
  },
  'session.create': (ctx, cmd) => {
    const { params } = cmd;
    const sessionId = text(params.sessionId);
    if (!sessionId) return invalid('session.create sessionId must be a non-empty string');
    if (!SESSION_MODES.includes(params.mode)) return invalid(`session.create mode is unsupported: ${params.mode}`);
    const session = sessions.createSession(ctx.store, {
      sessionId,
      mode: params.mode,
      visibility: text(params.visibility),
      source: text(params.source),
      scope: text(params.scope),
      workDir: text(params.workDir),
    });
    return updated(ctx, cmd, session);
  },
  'session.update': withSession((ctx, cmd, session) => {
    sessions.updateSession(ctx.store, session, cmd.params);
    return updated(ctx, cmd, session);
  }),
  'session.delete': withSession((ctx, cmd, session) => {
    ctx.turns.abort(session.sessionId, undefined, 'session_deleted');
    sessions.deleteSession(ctx.store, session);
    ctx.emit(cmd, EVENTS.SESSION_DELETED, { sessionId: session.sessionId });
    return ok({ sessionId: session.sessionId, deleted: true });
  }),
  'session.reset': withIdleSession((ctx, cmd, session) => {
    sessions.resetSession(ctx.store, session);
    return updated(ctx, cmd, session);
  }),
  'session.revert': withIdleSession((ctx, cmd, session) => {
    const { messageIndex } = cmd.params;
    if (!Number.isInteger(messageIndex) || messageIndex < 0) {
      return invalid('session.revert messageIndex must be a non-negative integer');
    }
    const afterMessages = sessions.revertSession(ctx.store, session, messageIndex);
    ctx.emit(cmd, EVENTS.SESSION_REVERTED, { sessionId: session.sessionId, ok: true, messageIndex, afterMessages });
    ctx.emit(cmd, EVENTS.SESSION_UPDATED, { session: ctx.turns.summary(session) });
    return ok({ sessionId: session.sessionId, messageIndex, afterMessages });
  }),
  'session.restore': (ctx, cmd) => {
    const { params } = cmd;
    const sessionId = text(params.sessionId);
    if (!sessionId) return invalid('session.restore sessionId must be a non-empty string');
    if (typeof params.mode !== 'string' || !Array.isArray(params.messages)) {
      return invalid('session.restore needs a mode and a messages array');
    }
    if (ctx.turns.sessionState(sessionId) !== 'idle') return busy(sessionId);
    const session = sessions.restoreSession(ctx.store, {
      sessionId,
      mode: params.mode,
      messages: params.messages,
      workDir: params.workDir,
      scope: params.scope,
    });
    return updated(ctx, cmd, session);
  },
  'session.compact': withSession((ctx, cmd, session) => {
    const counts = ctx.turns.compact(cmd, session, 'manual');
    ctx.emit(cmd, EVENTS.SESSION_UPDATED, { session: ctx.turns.summary(session) });
    return ok({ sessionId: session.sessionId, ...counts });
  }),
  'session.turn_states': (ctx, { params }) => {
    const turnIds = Array.isArray(params.turnIds) ? params.turnIds.filter((t) => typeof t === 'string') : [];
    return ok({ sessionId: params.sessionId ?? null, turns: ctx.turns.turnStates(params.sessionId, turnIds) });
  },
  'session.display_page': withSession((ctx, { params }, session) => sessions.displayPage(session, params)),
  'session.display_content': withSession((ctx, { params }, session) =>
    typeof params.cursor === 'string' ? sessions.displayContent(session, params) : invalid('session.display_content needs a cursor'),
  ),
  'session.display_context': withSession((ctx, { params }, session) =>
    typeof params.locator === 'string' ? sessions.displayContext(session, params) : invalid('session.display_context needs a locator'),
  ),
  'session.display_search': withSession((ctx, { params }, session) =>
    text(params.query) ? sessions.displaySearch(session, params) : invalid('session.display_search needs a non-blank query'),
  ),

  'config.get': (ctx) => ok({ ...ctx.state.config }),
  'config.set': (ctx, { params }) => {
    let keys;
    if (isObject(params.config)) {
      keys = Object.keys(params.config);
      Object.assign(ctx.state.config, params.config);
    } else if (text(params.key)) {
      keys = [params.key];
      ctx.state.config[params.key] = params.value ?? null;
    } else {
      return invalid('config.set needs a key or a config object');
    }
    return ok({ keys });
  },
};

// Commands that only read the store: their answers need not wait for the
// whole store to be written out and compared with what was saved, which for
// a session of thousands of turns takes longer than the answer itself.
const READ_COMMANDS = Object.freeze(
  new Set([
    'runtime.version.get',
    'runtime.schema.get',
    'runtime.health.get',
    'capability.list',
    'permission.mode.get',
    'session.list',
    'session.turn_states',
    'session.display_page',
    'session.display_content',
    'session.display_context',
    'session.display_search',
    'config.get',
  ]),
);

// "attachment.parse" plays the steps of its file name's marker (scenarios.js).
const COMMAND_NAMES = Object.freeze(
  [...Object.keys(HANDLERS), ...CONNECTOR_COMMANDS, ...WORKBENCH_COMMANDS, 'attachment.parse'].sort(),
);

/**
 * Serves one parsed command.
 * @return {{ok: boolean, data?: *, error?: object}}
 */
function runCommand(ctx, command) {
  const connectorHandlers = ctx.connectors?.handlers ?? {};
  const workbenchHandlers = ctx.workbenchCommands ?? {};
  if (Object.hasOwn(HANDLERS, command.name)) return HANDLERS[command.name](ctx, command);
  if (Object.hasOwn(connectorHandlers, command.name)) return connectorHandlers[command.name](ctx, command);
  if (Object.hasOwn(workbenchHandlers, command.name)) return workbenchHandlers[command.name](command);
  return fail(COMMAND_ERRORS.UNSUPPORTED, `The stand-in Gateway does not serve ${command.name}`);
}

function withSession(handler) {
  return (ctx, cmd) => {
    const session = sessions.findSession(ctx.store, cmd.params.sessionId);
    return session ? handler(ctx, cmd, session) : sessions.notFound(cmd.params.sessionId);
  };
}

function withIdleSession(handler) {
  return withSession((ctx, cmd, session) =>
    ctx.turns.sessionState(session.sessionId) === 'idle' ? handler(ctx, cmd, session) : busy(session.sessionId),
  );
}

function updated(ctx, cmd, session) {
  const summary = ctx.turns.summary(session);
  ctx.emit(cmd, EVENTS.SESSION_UPDATED, { session: summary });
  return ok({ session: summary });
}

function busy(sessionId) {
  return fail(COMMAND_ERRORS.SESSION_BUSY, `A turn is running in session ${sessionId}`);
}

function invalid(message) {
  return fail(COMMAND_ERRORS.PARAMS_INVALID, message);
}

function text(value) {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : undefined;
}

module.exports = { runCommand, COMMAND_NAMES, CAPABILITIES, READ_COMMANDS };
