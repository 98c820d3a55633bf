'use strict';

const { EVENTS, COMMAND_ERRORS } = require('./constants');
const { ok, fail } = require('./protocol');
const fs = require('fs');
const path = require('path');
const sessions = require('./sessions');
const { turnScript, streamPieces, heavyTurn, historyMessages } = require('./scenarios');

// Runs chat turns from their scripts: streams text in pieces, stops at plan,
// question and permission requests until they are answered, and ends each turn
// exactly once (completed, aborted or forced). One turn per session at a time.

const FORCED_NOTE = '[Finished early on request.]';
// Without a pause between pieces, this many go out before the stand-in reads
// its input again, so an abort still gets through a long stream.
const BURST_PIECES = 64;

/**
 * @param {{
 *   store: object,
 *   emit: (origin: object|null, name: string, data: object) => void,
 *   timers: {setTimeout: Function, clearTimeout: Function},
 *   deltaMs: number,
 *   permissionMode: () => string,
 *   now: () => number,
 *   log: {info: Function},
 * }} deps
 */
function createTurnRunner({ store, emit, timers, deltaMs, permissionMode, now, log }) {
  const active = new Map(); // sessionId -> turn
  const requests = new Map(); // requestId -> turn
  const history = new Map(); // sessionId + NUL + turnId -> state
  let seq = 0;

  function start(command, { cua }) {
    const params = command.params;
    const message = typeof params.message === 'string' ? params.message : '';
    const sessionId = nonBlank(params.sessionId) ?? `session_${++seq}`;
    const turnId = nonBlank(params.turnId) ?? `turn_${++seq}`;
    if (active.has(sessionId)) {
      return fail(COMMAND_ERRORS.SESSION_BUSY, `A turn is already running in session ${sessionId}`);
    }
    const session =
      sessions.findSession(store, sessionId) ??
      sessions.createSession(store, { sessionId, mode: cua ? 'cua' : nonBlank(params.mode) ?? 'chat' });
    sessions.appendMessage(store, session, { role: 'user', text: message, turnId });

    const turn = {
      sessionId,
      turnId,
      origin: { commandId: command.commandId, traceId: command.traceId },
      messageId: `assistant_${++seq}`,
      queue: [...turnScript(message, { cua, planning: session.planning })],
      pieces: [],
      text: '',
      deltas: 0,
      thought: null, // {messageId, pieces, index} while the agent thinks aloud
      stream: null, // {pieces, firstAtMs} of a "/stream" step
      toolCalls: null, // {made, left} of a "/heavy tools" step
      state: 'running',
      request: null,
      timer: null,
      vars: { message, answer: '', plan: '', turns: '' },
    };
    active.set(sessionId, turn);
    history.set(historyKey(turn), 'running');
    schedule(turn, 0, () => {
      status(turn, 'accepted');
      status(turn, 'running');
      emit(turn.origin, EVENTS.SESSION_UPDATED, { session: summary(session) });
      advance(turn);
    });
    return ok({ sessionId, turnId, status: 'accepted' });
  }

  function advance(turn) {
    if (turn.state !== 'running') return;
    for (let sent = 0; sent < BURST_PIECES; sent++) {
      if (turn.thought?.pieces.length > 0) {
        think(turn);
      } else if (turn.pieces.length > 0) {
        say(turn);
      } else if (turn.toolCalls?.left > 0) {
        callTool(turn);
      } else {
        break;
      }
      if (deltaMs > 0 || turn.state !== 'running') break;
    }
    if (turn.thought?.pieces.length > 0 || turn.pieces.length > 0 || turn.toolCalls?.left > 0) {
      schedule(turn, deltaMs, () => advance(turn));
      return;
    }
    if (turn.stream) streamed(turn);
    const step = turn.queue.shift();
    if (!step) {
      finish(turn, 'completed');
    } else if (step.say !== undefined) {
      turn.pieces = splitPieces(step.raw ? step.say : render(step.say, turn.vars));
      advance(turn);
    } else if (step.think !== undefined) {
      turn.thought = { messageId: `thinking_${++seq}`, pieces: splitPieces(step.think), index: 0 };
      advance(turn);
    } else if (step.stream) {
      turn.pieces = streamPieces(turn.vars.message);
      turn.stream = { pieces: turn.pieces.length, firstAtMs: null };
      advance(turn);
    } else if (step.heavy) {
      const heavy = heavyTurn(turn.vars.message);
      turn.pieces = heavy.pieces;
      turn.toolCalls = { made: 0, left: heavy.toolCalls };
      advance(turn);
    } else if (step.history) {
      const session = sessions.findSession(store, turn.sessionId);
      const messages = historyMessages(turn.vars.message);
      if (session) sessions.insertBeforeLast(store, session, messages);
      turn.vars.turns = String(messages.length / 2);
      advance(turn);
    } else if (step.edit) {
      editWorkspace(turn, step.edit);
      advance(turn);
    } else if (step.tool) {
      useTool(turn, step);
    } else if (step.ask) {
      ask(turn, step);
    } else if (step.compact) {
      const session = sessions.findSession(store, turn.sessionId);
      if (session) compact(turn.origin, session, step.compact);
      advance(turn);
    }
  }

  function say(turn) {
    const delta = turn.pieces.shift();
    if (turn.stream && turn.stream.firstAtMs === null) turn.stream.firstAtMs = now();
    turn.text += delta;
    emit(turn.origin, EVENTS.MESSAGE_DELTA, {
      sessionId: turn.sessionId,
      turnId: turn.turnId,
      messageId: turn.messageId,
      index: turn.deltas++,
      delta,
    });
  }

  function think(turn) {
    const { thought } = turn;
    emit(turn.origin, EVENTS.THINKING_DELTA, {
      sessionId: turn.sessionId,
      turnId: turn.turnId,
      messageId: thought.messageId,
      index: thought.index++,
      delta: thought.pieces.shift(),
    });
  }

  // One call of a "/heavy tools" turn, started and finished at once.
  function callTool(turn) {
    const at = turn.toolCalls.made++;
    turn.toolCalls.left--;
    const call = { sessionId: turn.sessionId, turnId: turn.turnId, toolCallId: `heavy_call_${at}`, toolName: `tool_${at}` };
    emit(turn.origin, EVENTS.TOOL_STARTED, { ...call, input: { at } });
    emit(turn.origin, EVENTS.TOOL_COMPLETED, { ...call, status: 'completed', output: `done ${at}` });
  }

  // The benchmark reads how long the stand-in itself took to write the pieces.
  function streamed(turn) {
    const { pieces, firstAtMs } = turn.stream;
    turn.stream = null;
    log.info('standin.stream_emitted', JSON.stringify({ sessionId: turn.sessionId, pieces, firstToLastMs: now() - firstAtMs }));
  }

  /**
   * Really changes files in the session's workspace, each change reported as
   * a "file.changed" event with the content before and after, as the page
   * keeps it for undo. Without a workspace nothing is touched.
   */
  function editWorkspace(turn, edits) {
    const root = sessions.findSession(store, turn.sessionId)?.workDir;
    if (typeof root !== 'string' || !path.isAbsolute(root)) return;
    for (const edit of edits) {
      const target = path.join(root, edit.path);
      const before = fs.existsSync(target) ? fs.readFileSync(target, 'utf8') : undefined;
      let after = '';
      if (edit.type === 'delete') {
        fs.rmSync(target, { force: true });
      } else {
        after = edit.type === 'create' ? edit.content : (before ?? '') + edit.content;
        fs.mkdirSync(path.dirname(target), { recursive: true });
        fs.writeFileSync(target, after);
      }
      emit(turn.origin, EVENTS.FILE_CHANGED, {
        sessionId: turn.sessionId,
        turnId: turn.turnId,
        filePath: edit.path,
        type: edit.type,
        ...(before === undefined ? {} : { before }),
        after,
      });
    }
  }

  /** A tool call the agent makes on its own: started now, finished one pause later. */
  function useTool(turn, step) {
    const call = { sessionId: turn.sessionId, turnId: turn.turnId, toolCallId: `tool_${++seq}`, toolName: step.tool };
    emit(turn.origin, EVENTS.TOOL_STARTED, { ...call, input: step.input });
    schedule(turn, deltaMs, () => {
      emit(turn.origin, EVENTS.TOOL_COMPLETED, { ...call, status: 'completed', output: step.output });
      advance(turn);
    });
  }

  function ask(turn, step) {
    const requestId = `${step.ask}_${++seq}`;
    const where = { requestId, sessionId: turn.sessionId, turnId: turn.turnId };
    if (step.ask === 'permission' && permissionMode() === 'full_access') {
      emit(turn.origin, EVENTS.PERMISSION_RESOLVED, { ...where, decision: 'allow', scope: 'full_access' });
      turn.queue.unshift(...step.then.allow);
      advance(turn);
      return;
    }
    turn.state = 'waiting';
    turn.request = { requestId, kind: step.ask, step };
    requests.set(requestId, turn);
    history.set(historyKey(turn), 'waiting');
    if (step.ask === 'plan') {
      const markdown = [`### ${step.title}`, ...step.steps.map((s, i) => `${i + 1}. ${s}`)].join('\n');
      emit(turn.origin, EVENTS.PLAN_REQUEST, { ...where, title: step.title, steps: step.steps, markdown });
    } else if (step.ask === 'question') {
      emit(turn.origin, EVENTS.QUESTION_REQUEST, { ...where, questions: step.questions });
    } else {
      emit(turn.origin, EVENTS.PERMISSION_REQUEST, {
        ...where,
        toolName: step.toolName,
        action: step.action,
        command: step.command,
        description: step.description,
        decisions: ['allow', 'allow_session', 'always', 'deny'],
      });
    }
    status(turn, 'waiting', { requestId });
  }

  /**
   * Answers an open request; the turn goes on with the branch the answer picks.
   * @param {'plan'|'question'|'permission'} kind
   */
  function respond(kind, params) {
    const turn = requests.get(params.requestId);
    if (!turn || turn.request.kind !== kind) {
      return fail(COMMAND_ERRORS.REQUEST_NOT_FOUND, `No open ${kind} request: ${params.requestId}`);
    }
    const where = { requestId: params.requestId, sessionId: turn.sessionId, turnId: turn.turnId };
    const { step } = turn.request;
    let branch;
    let reply;
    if (kind === 'plan') {
      const approved = params.approved === true;
      const steps = chosenPlan(params, step.steps);
      turn.vars.plan = steps.join('; ');
      branch = approved ? 'approved' : 'declined';
      emit(turn.origin, EVENTS.PLAN_RESOLVED, { ...where, approved, steps });
      reply = { requestId: params.requestId, accepted: true, approved };
    } else if (kind === 'question') {
      const answerText = typeof params.answerText === 'string' ? params.answerText : '';
      const answers = params.answers ?? null;
      turn.vars.answer = answerText.trim() !== '' ? answerText : answers !== null ? JSON.stringify(answers) : '(no answer)';
      branch = 'answered';
      emit(turn.origin, EVENTS.QUESTION_RESOLVED, { ...where, answerText, answers });
      reply = { requestId: params.requestId, accepted: true };
    } else {
      if (params.decision !== 'allow' && params.decision !== 'deny') {
        return fail(COMMAND_ERRORS.PARAMS_INVALID, `permission.respond decision must be allow or deny: ${params.decision}`);
      }
      const scope = typeof params.scope === 'string' ? params.scope : 'once';
      turn.vars.answer = params.decision;
      branch = params.decision;
      emit(turn.origin, EVENTS.PERMISSION_RESOLVED, { ...where, decision: params.decision, scope });
      reply = { requestId: params.requestId, accepted: true, decision: params.decision, scope };
    }
    requests.delete(params.requestId);
    turn.request = null;
    turn.state = 'running';
    history.set(historyKey(turn), 'running');
    turn.queue.unshift(...step.then[branch]);
    status(turn, 'running');
    schedule(turn, 0, () => advance(turn));
    return ok(reply);
  }

  /**
   * Stops the running turn of a session; with a turn id, only that turn.
   * @return {{aborted: boolean, turnId: string|null}}
   */
  function abort(sessionId, turnId, reason) {
    const turn = active.get(sessionId);
    if (!turn || (turnId && turnId !== turn.turnId)) return { aborted: false, turnId: turnId ?? null };
    finish(turn, 'aborted', { reason });
    return { aborted: true, turnId: turn.turnId };
  }

  /** Ends the running turn now with what it has said so far. */
  function forceComplete(sessionId) {
    const turn = active.get(sessionId);
    if (!turn) return { forced: false, turnId: null };
    const delta = turn.text === '' || /\s$/.test(turn.text) ? FORCED_NOTE : ` ${FORCED_NOTE}`;
    turn.pieces = [];
    turn.thought = null;
    turn.queue = [];
    turn.text += delta;
    emit(turn.origin, EVENTS.MESSAGE_DELTA, {
      sessionId: turn.sessionId,
      turnId: turn.turnId,
      messageId: turn.messageId,
      index: turn.deltas++,
      delta,
    });
    finish(turn, 'forced', { reason: 'user_force_answer' });
    return { forced: true, turnId: turn.turnId };
  }

  /** Adds the user's steering message to the running turn's reply. */
  function steer(sessionId, message) {
    const turn = active.get(sessionId);
    if (!turn) return null;
    turn.queue.unshift({ say: ` (Steering noted: ${message}) `, raw: true });
    emit(turn.origin, EVENTS.TURN_STEERED, { sessionId, turnId: turn.turnId, message });
    return { steered: true, sessionId, turnId: turn.turnId };
  }

  function finish(turn, state, extra = {}) {
    if (turn.timer !== null) timers.clearTimeout(turn.timer);
    turn.timer = null;
    if (turn.request) requests.delete(turn.request.requestId);
    turn.request = null;
    turn.state = 'done';
    active.delete(turn.sessionId);
    history.set(historyKey(turn), state);
    const session = sessions.findSession(store, turn.sessionId);
    if (session && (turn.text !== '' || state === 'completed')) {
      sessions.appendMessage(store, session, {
        role: 'assistant',
        text: turn.text,
        turnId: turn.turnId,
        aborted: state === 'aborted',
      });
    }
    const where = { sessionId: turn.sessionId, turnId: turn.turnId };
    emit(turn.origin, EVENTS.MESSAGE_COMPLETED, { ...where, messageId: turn.messageId, role: 'assistant', text: turn.text, status: state });
    emit(turn.origin, EVENTS.TURN_COMPLETED, { ...where, status: state, ...extra });
    emit(turn.origin, EVENTS.SESSION_STATUS, { ...where, status: 'idle' });
    if (session) emit(turn.origin, EVENTS.SESSION_UPDATED, { session: summary(session) });
  }

  /**
   * Compacts a session and reports it; used by turns and by "session.compact".
   * @param {'auto'|'manual'} trigger
   */
  function compact(origin, session, trigger) {
    emit(origin, EVENTS.SESSION_COMPACTING, { sessionId: session.sessionId, trigger });
    const counts = sessions.compactSession(store, session);
    emit(origin, EVENTS.SESSION_COMPACTED, { sessionId: session.sessionId, ok: true, trigger, ...counts });
    return counts;
  }

  function status(turn, value, extra = {}) {
    emit(turn.origin, EVENTS.SESSION_STATUS, { sessionId: turn.sessionId, turnId: turn.turnId, status: value, ...extra });
  }

  function schedule(turn, ms, fn) {
    turn.timer = timers.setTimeout(() => {
      turn.timer = null;
      fn();
    }, ms);
  }

  function summary(session) {
    return sessions.sessionSummary(session, sessionState(session.sessionId));
  }

  /** @return {'idle'|'running'|'waiting'} */
  function sessionState(sessionId) {
    const turn = active.get(sessionId);
    return turn ? turn.state : 'idle';
  }

  /** States of named turns: running, waiting, completed, aborted, forced or unknown. */
  function turnStates(sessionId, turnIds) {
    return turnIds.map((turnId) => ({ turnId, state: history.get(`${sessionId}\u0000${turnId}`) ?? 'unknown' }));
  }

  return { start, respond, abort, forceComplete, steer, compact, sessionState, turnStates, summary };
}

function chosenPlan(params, fallback) {
  if (Array.isArray(params.userPlan)) {
    const steps = params.userPlan.filter((s) => typeof s === 'string' && s !== '');
    if (steps.length > 0) return steps;
  }
  if (typeof params.editedPlan === 'string' && params.editedPlan !== '') return [params.editedPlan];
  return [...fallback];
}

function historyKey(turn) {
  return `${turn.sessionId}\u0000${turn.turnId}`;
}

function render(text, vars) {
  return text.replace(/\{(message|answer|plan|turns)\}/g, (_, key) => vars[key]);
}

/** Pieces of a streamed text: one word each, with its surrounding white space. */
function splitPieces(text) {
  return text.match(/\s*\S+\s*/g) ?? (text === '' ? [] : [text]);
}

function nonBlank(value) {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : undefined;
}

module.exports = { createTurnRunner, splitPieces };
