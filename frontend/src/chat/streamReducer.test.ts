import { describe, expect, it } from 'vitest';
import { replyParts, replyText, threadsReducer, type ThreadAction, type Threads } from './streamReducer';
import type { AssistantItem, ChatItem, GatewayFrame, PermissionItem, PlanItem, QuestionItem } from './types';

const S = 'session-1';
const T = 'turn-1';

function event(name: string, data: Record<string, unknown>): ThreadAction {
  const frame: GatewayFrame = { type: 'event', id: `event_${name}`, commandId: 'cmd_desktop_send_1_1', payload: { name, data } };
  return { type: 'frame', frame };
}

const delta = (index: number, text: string, messageId = 'assistant_1') =>
  event('message.delta', { sessionId: S, turnId: T, messageId, index, delta: text });

function run(actions: ThreadAction[], start: Threads = {}): Threads {
  return actions.reduce(threadsReducer, start);
}

function items(state: Threads): ChatItem[] {
  return state[S].items;
}

function reply(state: Threads): AssistantItem {
  const found = items(state).filter((item): item is AssistantItem => item.kind === 'assistant');
  expect(found).toHaveLength(1);
  return found[0];
}

const sent: ThreadAction = { type: 'sent', sessionId: S, turnId: T, text: 'hello', attachments: [] };

describe('a chat turn', () => {
  it('streams deltas into one reply, in index order, and ends with the completion', () => {
    let state = run([sent, { type: 'sendAccepted', sessionId: S, turnId: T }, event('session.status', { sessionId: S, turnId: T, status: 'running' })]);
    expect(state[S].turn).toEqual({ turnId: T, phase: 'running' });
    state = run([delta(0, 'This '), delta(1, 'is '), delta(3, 'you'), delta(2, 'for '), delta(1, 'is ')], state);
    expect(replyText(reply(state))).toBe('This is for you');
    expect(reply(state).status).toBe('streaming');

    state = run(
      [
        event('message.completed', { sessionId: S, turnId: T, messageId: 'assistant_1', role: 'assistant', text: 'This is for you.', status: 'completed' }),
        event('turn.completed', { sessionId: S, turnId: T, status: 'completed' }),
        event('session.status', { sessionId: S, turnId: T, status: 'idle' }),
      ],
      state,
    );
    expect(replyText(reply(state))).toBe('This is for you.');
    expect(reply(state).status).toBe('completed');
    expect(state[S].turn).toBeNull();
    expect(items(state).map((item) => item.kind)).toEqual(['user', 'assistant']);
    expect(items(state)[0]).toMatchObject({ kind: 'user', text: 'hello', pending: false });
  });

  it.each([
    ['aborted', 'user_abort', 'aborted'],
    ['forced', 'user_force_answer', 'forced'],
  ])('a turn ended as %s mid-stream keeps the text so far and stops streaming', (status, reason, shown) => {
    const state = run([sent, delta(0, 'Half '), delta(1, 'way'), event('turn.completed', { sessionId: S, turnId: T, status, reason })]);
    expect(replyText(reply(state))).toBe('Half way');
    expect(reply(state).status).toBe(shown);
    expect(state[S].turn).toBeNull();
    // a late piece of the ended stream changes nothing
    const after = threadsReducer(state, delta(2, ' more'));
    expect(replyText(reply(after))).toBe('Half way');
  });

  it('a failed send marks the message and frees the composer', () => {
    const state = run([sent, { type: 'sendFailed', sessionId: S, turnId: T, error: 'local Gateway command channel is not ready' }]);
    expect(items(state)[0]).toMatchObject({ kind: 'user', pending: false, error: 'local Gateway command channel is not ready' });
    expect(state[S].turn).toBeNull();
  });

  it('a steer shows once, whether its echo comes before or after the answer, and a refused one says why', () => {
    const running = run([sent, event('session.status', { sessionId: S, turnId: T, status: 'running' })]);
    const steers = (state: Threads) => items(state).filter((item) => item.kind === 'user' && item.steer);
    for (const order of [
      [event('turn.steered', { sessionId: S, turnId: T, message: 'also tests' }), { type: 'steerSettled', sessionId: S, key: 's:1' } as ThreadAction],
      [{ type: 'steerSettled', sessionId: S, key: 's:1' } as ThreadAction, event('turn.steered', { sessionId: S, turnId: T, message: 'also tests' })],
    ]) {
      const state = run([{ type: 'steered', sessionId: S, key: 's:1', text: 'also tests' }, ...order], running);
      expect(steers(state)).toEqual([expect.objectContaining({ key: 's:1', text: 'also tests', pending: false, turnId: T })]);
    }
    const elsewhere = run([event('turn.steered', { sessionId: S, turnId: T, message: 'from another window' })], running);
    expect(steers(elsewhere)).toEqual([expect.objectContaining({ text: 'from another window', echoed: true })]);
    const refused = run([{ type: 'steered', sessionId: S, key: 's:2', text: 'late' }, { type: 'steerSettled', sessionId: S, key: 's:2', error: 'turn.not_running' }], running);
    expect(steers(refused)).toEqual([expect.objectContaining({ pending: false, error: 'turn.not_running' })]);
  });

  it('a stale idle status of an earlier turn does not end the current one', () => {
    const state = run([sent, event('session.status', { sessionId: S, turnId: 'turn-0', status: 'idle' })]);
    expect(state[S].turn).toEqual({ turnId: T, phase: 'sending' });
  });
});

describe('thinking and tool calls', () => {
  it('keeps the thought until the reply begins and follows a tool call to its end', () => {
    const state = run([
      sent,
      event('thinking.delta', { sessionId: S, turnId: T, messageId: 'think_1', index: 0, delta: 'Look at ' }),
      event('thinking.delta', { sessionId: S, turnId: T, messageId: 'think_1', index: 1, delta: 'the files.' }),
      event('tool.started', { sessionId: S, turnId: T, toolCallId: 'call_1', toolName: 'shell', input: { command: 'ls' } }),
    ]);
    expect(items(state).slice(1)).toEqual([
      expect.objectContaining({ kind: 'thinking', pieces: ['Look at ', 'the files.'], done: false }),
      expect.objectContaining({ kind: 'tool', toolName: 'shell', input: '{"command":"ls"}', status: 'running' }),
    ]);
    const after = run(
      [
        event('tool.completed', { sessionId: S, turnId: T, toolCallId: 'call_1', output: 'notes.md', status: 'completed' }),
        delta(0, 'Found it.'),
      ],
      state,
    );
    expect(items(after).slice(1).map((item) => [item.kind, 'done' in item ? item.done : (item as { status: string }).status])).toEqual([
      ['thinking', true],
      ['tool', 'completed'],
      ['assistant', 'streaming'],
    ]);
    const failed = run([event('tool.completed', { sessionId: S, turnId: T, toolCallId: 'call_1', error: 'exit 1' })], state);
    expect(items(failed)[2]).toMatchObject({ status: 'failed', output: 'exit 1' });
  });
});

describe('requests answered in place', () => {
  const plan = event('plan.request', { requestId: 'plan_1', sessionId: S, turnId: T, title: 'Plan', steps: ['One', 'Two', 7], markdown: '1. One' });
  const question = event('question.request', {
    requestId: 'question_1',
    sessionId: S,
    turnId: T,
    questions: [{ id: 'q1', header: 'Colour', question: 'Which?', options: [{ label: 'Red', description: 'warm' }, { nolabel: true }], multiSelect: false }],
  });
  const permission = event('permission.request', {
    requestId: 'permission_1',
    sessionId: S,
    turnId: T,
    toolName: 'shell',
    action: 'run',
    command: 'ls -la',
    description: 'List files',
    decisions: ['allow', 'allow_session', 'always', 'deny'],
  });

  it('shows a plan, marks it while answering and resolves it by the Gateway event', () => {
    let state = run([sent, plan, event('session.status', { sessionId: S, turnId: T, status: 'waiting', requestId: 'plan_1' })]);
    const card = items(state)[1] as PlanItem;
    expect(card).toMatchObject({ kind: 'plan', requestId: 'plan_1', steps: ['One', 'Two'], state: 'open' });
    expect(state[S].turn?.phase).toBe('waiting');

    state = run([{ type: 'answering', sessionId: S, requestId: 'plan_1' }], state);
    expect((items(state)[1] as PlanItem).state).toBe('answering');
    state = run([event('plan.resolved', { requestId: 'plan_1', sessionId: S, turnId: T, approved: true, steps: ['Two'] })], state);
    expect(items(state)[1]).toMatchObject({ state: 'resolved', approved: true, steps: ['Two'] });
  });

  it('a reply that goes on after a request continues below it, and the completion fills both parts', () => {
    let state = run([sent, delta(0, 'Here '), delta(1, 'is a plan.'), plan, { type: 'answering', sessionId: S, requestId: 'plan_1' }]);
    state = run([delta(2, ' Done'), delta(3, ' now.'), delta(1, 'late')], state);
    expect(items(state).map((item) => [item.kind, item.kind === 'assistant' ? replyText(item) : ''])).toEqual([
      ['user', ''],
      ['assistant', 'Here is a plan.'],
      ['plan', ''],
      ['assistant', ' Done now.'],
    ]);
    state = run([event('message.completed', { sessionId: S, turnId: T, messageId: 'assistant_1', text: 'Here is a plan. Done now!', status: 'completed' })], state);
    const parts = items(state).filter((item): item is AssistantItem => item.kind === 'assistant');
    expect(parts.map((part) => [replyText(part), part.status])).toEqual([
      ['Here is a plan.', 'completed'],
      [' Done now!', 'completed'],
    ]);
  });

  it('an answer the native side refused reopens the request with the reason', () => {
    const state = run([
      sent,
      plan,
      { type: 'answering', sessionId: S, requestId: 'plan_1' },
      { type: 'answerFailed', sessionId: S, requestId: 'plan_1', error: 'local Gateway command queue timed out' },
    ]);
    expect(items(state)[1]).toMatchObject({ state: 'open', error: 'local Gateway command queue timed out' });
  });

  it('reads questions and permission requests, keeping only usable options', () => {
    const state = run([sent, question, permission]);
    const asked = items(state)[1] as QuestionItem;
    expect(asked.questions).toEqual([
      { id: 'q1', header: 'Colour', question: 'Which?', options: [{ label: 'Red', description: 'warm' }], multiSelect: false },
    ]);
    expect(items(state)[2] as PermissionItem).toMatchObject({ command: 'ls -la', decisions: ['allow', 'allow_session', 'always', 'deny'], state: 'open' });
    const resolved = run(
      [
        event('question.resolved', { requestId: 'question_1', sessionId: S, turnId: T, answerText: 'Red' }),
        event('permission.resolved', { requestId: 'permission_1', sessionId: S, turnId: T, decision: 'allow', scope: 'session' }),
      ],
      state,
    );
    expect(items(resolved)[1]).toMatchObject({ state: 'resolved', answerText: 'Red' });
    expect(items(resolved)[2]).toMatchObject({ state: 'resolved', decision: 'allow', scope: 'session' });
  });

  it('requests still open when their turn ends are no longer answerable', () => {
    const state = run([sent, plan, question, event('turn.completed', { sessionId: S, turnId: T, status: 'aborted', reason: 'user_abort' })]);
    expect(items(state).filter((item) => 'state' in item).map((item) => (item as PlanItem).state)).toEqual(['expired', 'expired']);
  });
});

describe('frames the view does not use', () => {
  it.each<[string, GatewayFrame]>([
    ['an unknown event', { type: 'event', payload: { name: 'agent.heartbeat', data: { sessionId: S } } }],
    ['an event without a session', { type: 'event', payload: { name: 'message.delta', data: { turnId: T, messageId: 'm', delta: 'x' } } }],
    ['an event with a blank session', { type: 'event', payload: { name: 'message.delta', data: { sessionId: ' ', messageId: 'm', delta: 'x' } } }],
    ['a result frame', { type: 'result', command: 'session.send', payload: { ok: true, data: { sessionId: S, turnId: T } } }],
    ['a lifecycle frame', { type: 'lifecycle', payload: { status: 'ready' } }],
    ['an event without data', { type: 'event', payload: { name: 'message.delta' } }],
    ['a delta that is not text', { type: 'event', payload: { name: 'message.delta', data: { sessionId: S, messageId: 'm', delta: 5 } } }],
  ])('%s leaves the state as it was', (_, frame) => {
    const state = run([sent]);
    expect(threadsReducer(state, { type: 'frame', frame })).toBe(state);
  });
});

describe('history and lost connections', () => {
  it('history keeps the reply still streaming for the running turn', () => {
    const state = run([
      sent,
      delta(0, 'live'),
      {
        type: 'history',
        sessionId: S,
        older: false,
        olderCursor: 'before:3',
        items: [
          { locator: 'msg:3', index: 3, role: 'user', text: 'earlier', turnId: 'turn-0' },
          { locator: 'msg:4', index: 4, role: 'assistant', text: 'old answer', turnId: 'turn-0', truncated: true, totalBytes: 9000, contentCursor: 'content:4' },
          { locator: 'msg:5', index: 5, role: 'user', text: 'hello', turnId: T },
        ],
      },
    ]);
    expect(items(state).map((item) => [item.kind, item.kind === 'assistant' ? replyText(item) : (item as { text: string }).text])).toEqual([
      ['user', 'earlier'],
      ['assistant', 'old answer'],
      ['user', 'hello'],
      ['assistant', 'live'],
    ]);
    expect(items(state)[1]).toMatchObject({ contentCursor: 'content:4', totalBytes: 9000 });
    expect(state[S]).toMatchObject({ loaded: true, olderCursor: 'before:3' });
  });

  it('a lost connection ends every stream with the message and idles every session', () => {
    const other = 'session-2';
    const state = run([
      sent,
      delta(0, 'Partial'),
      { type: 'sent', sessionId: other, turnId: 'turn-2', text: 'second', attachments: [] },
      { type: 'connectionLost', message: 'Backend connection was lost.' },
    ]);
    expect(replyText(reply(state))).toBe('Partial\n\n**Error:** Backend connection was lost.');
    expect(reply(state).status).toBe('interrupted');
    expect(state[S].turn).toBeNull();
    expect(state[other].turn).toBeNull();
    // the turn that had not answered yet says why it stopped
    expect(state[other].items[state[other].items.length - 1]).toMatchObject({ kind: 'notice', notice: 'error', text: 'Backend connection was lost.' });
    expect(threadsReducer(state, { type: 'connectionLost', message: 'again' })).toBe(state);
  });

  it('a message id that a restarted Gateway gives again opens a new reply in the new turn', () => {
    const cut = run([sent, delta(0, 'Partial'), { type: 'connectionLost', message: 'lost' }]);
    const again = event('message.delta', { sessionId: S, turnId: 'turn-2', messageId: 'assistant_1', index: 0, delta: 'Fresh' });
    const done = event('message.completed', { sessionId: S, turnId: 'turn-2', messageId: 'assistant_1', role: 'assistant', text: 'Fresh start', status: 'completed' });
    const state = run([{ type: 'sent', sessionId: S, turnId: 'turn-2', text: 'back?', attachments: [] }, again, done], cut);
    const replies = items(state).filter((item): item is AssistantItem => item.kind === 'assistant');
    expect(replies.map((item) => [item.turnId, item.status, replyText(item)])).toEqual([
      [T, 'interrupted', 'Partial\n\n**Error:** lost'],
      ['turn-2', 'completed', 'Fresh start'],
    ]);
    expect(new Set(replies.map((item) => item.key)).size).toBe(2);
  });

  it.each([
    ['the Gateway stored no reply: the cut-off one stays after its message', [], ['hello', 'Partial\n\n**Error:** lost', 'later']],
    ['the Gateway stored the reply: that one wins', [{ locator: 'msg:1', index: 1, role: 'assistant', text: 'Partial, stored', turnId: T }], ['hello', 'Partial, stored', 'later']],
  ])('after a lost connection, history where %s', (_, storedReply, shown) => {
    const cut = run([sent, delta(0, 'Partial'), { type: 'connectionLost', message: 'lost' }]);
    const state = threadsReducer(cut, {
      type: 'history',
      sessionId: S,
      older: false,
      olderCursor: null,
      items: [
        { locator: 'msg:0', index: 0, role: 'user', text: 'hello', turnId: T },
        ...storedReply,
        { locator: 'msg:5', index: 5, role: 'user', text: 'later', turnId: 'turn-2' },
      ],
    });
    expect(items(state).map((item) => (item.kind === 'assistant' ? replyText(item) : (item as { text: string }).text))).toEqual(shown);
  });
});

describe('frames taken in a batch', () => {
  const frameOf = (action: ThreadAction): GatewayFrame => (action as { type: 'frame'; frame: GatewayFrame }).frame;
  // the same frames one at a time, as one batch, and as two batches split at `split`
  const threeWays = (start: Threads, actions: ThreadAction[], split: number) => ({
    oneByOne: run(actions, start),
    batched: threadsReducer(start, { type: 'frames', frames: actions.map(frameOf) }),
    halves: threadsReducer(threadsReducer(start, { type: 'frames', frames: actions.slice(0, split).map(frameOf) }), {
      type: 'frames',
      frames: actions.slice(split).map(frameOf),
    }),
  });
  const other = (index: number, text: string) =>
    event('message.delta', { sessionId: 'session-2', turnId: 'turn-9', messageId: 'assistant_9', index, delta: text });
  const permission = event('permission.request', { sessionId: S, turnId: T, requestId: 'permission_1', toolName: 'shell', command: 'ls', decisions: ['allow', 'deny'] });
  const completed = event('message.completed', { sessionId: S, turnId: T, messageId: 'assistant_1', role: 'assistant', text: 'a b c', status: 'completed' });
  const thought = event('thinking.delta', { sessionId: S, turnId: T, messageId: 'thinking_1', index: 0, delta: 'hmm ' });
  const noIndex = event('message.delta', { sessionId: S, turnId: T, messageId: 'assistant_1', delta: 'tail ' });
  const started = (id: string, sessionId = S, input: unknown = { id }) =>
    event('tool.started', { sessionId, turnId: T, toolCallId: id, toolName: `tool ${id}`, input });
  const finished = (id: string | undefined, sessionId = S, extra: Record<string, unknown> = {}) =>
    event('tool.completed', { sessionId, turnId: T, toolCallId: id, output: `done ${id}`, ...extra });

  it.each([
    ['pieces in order', [delta(0, 'a '), delta(1, 'b '), delta(2, 'c')]],
    ['pieces out of order and repeated', [delta(2, 'c'), delta(0, 'a '), delta(1, 'b '), delta(0, 'a ')]],
    ['pieces without an index', [delta(0, 'a '), noIndex, noIndex]],
    ['two sessions interleaved', [delta(0, 'a '), other(0, 'x '), delta(1, 'b '), other(1, 'y ')]],
    ['a request in between opens a further part', [thought, delta(0, 'a '), delta(1, 'b '), permission, delta(2, 'c '), delta(3, 'd ')]],
    ['a late piece before the further part', [delta(0, 'a '), permission, delta(2, 'c '), delta(1, 'b '), delta(3, 'd ')]],
    ['pieces after the completion are dropped', [delta(0, 'a '), completed, delta(1, 'late '), delta(2, 'later')]],
    ['a turn that ends with pieces behind it', [delta(0, 'a '), event('turn.completed', { sessionId: S, turnId: T, status: 'aborted' }), delta(1, 'b ')]],
    ['frames that name no session', [delta(0, 'a '), event('message.delta', { turnId: T, messageId: 'assistant_1', index: 1, delta: 'b' }), delta(1, 'c')]],
    ['tool calls between pieces', [delta(0, 'a '), started('c1'), finished('c1'), started('c2'), delta(1, 'b '), finished('c2', S, { status: 'failed' })]],
    ['a call started twice, and finishes of unknown or no calls', [started('c1'), started('c1', S, 'again'), finished('nope'), finished(undefined), finished('c1'), finished('c1', S, { output: 'twice' })]],
    ['calls finished out of order and in another session', [started('c1'), started('c2'), started('c9', 'session-2'), finished('c2'), finished('c9', 'session-2'), finished('c1')]],
    ['a call that names no id', [event('tool.started', { sessionId: S, turnId: T, toolName: 'x' }), started('c1'), finished('c1')]],
  ])('%s give what they give one at a time', (_, actions) => {
    const start = run([sent, event('session.status', { sessionId: S, turnId: T, status: 'running' })]);
    const oneByOne = run(actions, start);
    const batched = threadsReducer(start, { type: 'frames', frames: actions.map(frameOf) });
    expect(batched).toEqual(oneByOne);
  });

  // every tenth piece ends a paragraph; `fence` opens a code block at that piece and closes it 300 later
  const long = (count: number, fence = -1, order: (index: number) => number = (index) => index) =>
    Array.from({ length: count }, (_, at) => {
      const index = order(at);
      const text = index === fence ? '```\n' : index === fence + 300 ? '```\n\n' : `piece ${index}${(index + 1) % 10 === 0 ? '\n\n' : ' '}`;
      return delta(index, text);
    });
  const swapPairs = (at: number) => (at % 2 === 0 ? at + 1 : at - 1);

  it.each([
    ['in order', long(1000)],
    ['in swapped pairs', long(1000, -1, swapPairs)],
    ['with a code block across a chunk end', long(1000, 150)],
  ])('a long stream %s settles into the same chunks one by one or batched, and loses no text', (_, actions) => {
    const { oneByOne, batched, halves } = threeWays(run([sent]), actions, 333);
    expect(batched).toEqual(oneByOne);
    expect(halves).toEqual(oneByOne);
    const whole = actions
      .map((action) => ((frameOf(action).payload!.data as { index: number; delta: string })))
      .sort((a, b) => a.index - b.index)
      .map((data) => data.delta)
      .join('');
    const part = reply(oneByOne);
    expect(replyText(part)).toBe(whole);
    expect(part.settled.length).toBeGreaterThan(2);
    expect(part.settled.every((chunk) => chunk.endsWith('\n\n') && (chunk.match(/^```/gm)?.length ?? 0) % 2 === 0)).toBe(true);
    // the completed text wins and keeps the chunks it starts with
    const done = threadsReducer(oneByOne, event('message.completed', { sessionId: S, turnId: T, messageId: 'assistant_1', role: 'assistant', text: `${whole}!`, status: 'completed' }));
    expect(replyParts(reply(done)).slice(0, -1)).toEqual(part.settled);
    expect(replyText(reply(done))).toBe(`${whole}!`);
  });

  it('thousands of tool calls come out the same one by one, batched or in two halves', () => {
    const count = 2000;
    // each call finishes three calls later, and the last ones in reverse
    const actions = Array.from({ length: count }, (_, at) => [started(`c${at}`), ...(at >= 3 ? [finished(`c${at - 3}`)] : [])]).flat();
    actions.push(finished(`c${count - 1}`), finished(`c${count - 2}`), finished(`c${count - 3}`));
    const start = run([sent, event('session.status', { sessionId: S, turnId: T, status: 'running' })]);
    const { oneByOne, batched, halves } = threeWays(start, actions, 1001);
    expect(batched).toEqual(oneByOne);
    expect(halves).toEqual(oneByOne);
    const calls = items(oneByOne).filter((item) => item.kind === 'tool');
    expect(calls).toHaveLength(count);
    expect(calls.every((call, at) => call.kind === 'tool' && call.toolCallId === `c${at}` && call.status === 'completed' && call.output === `done c${at}`)).toBe(true);
  });

  it('a completed text that differs from the stream is drawn whole', () => {
    const streamed = run(long(500), run([sent]));
    expect(reply(streamed).settled.length).toBeGreaterThan(0);
    const done = threadsReducer(streamed, event('message.completed', { sessionId: S, turnId: T, messageId: 'assistant_1', role: 'assistant', text: 'rewritten', status: 'completed' }));
    expect(replyParts(reply(done))).toEqual(['rewritten']);
  });

  it('copies the pieces once for a run, and leaves state alone for frames that change nothing', () => {
    const start = run([sent]);
    const frames = Array.from({ length: 5000 }, (_, index) => frameOf(delta(index, 'x')));
    const state = threadsReducer(start, { type: 'frames', frames });
    // no paragraph ends, so nothing settles
    expect(reply(state).pieces).toHaveLength(5000);
    expect(threadsReducer(state, { type: 'frames', frames: [] })).toBe(state);
    expect(threadsReducer(state, { type: 'frames', frames: [{ type: 'result', commandId: 'x' }] })).toBe(state);
  });
});

describe('sessions no longer shown', () => {
  const history = (sessionId: string): ThreadAction => ({
    type: 'history',
    sessionId,
    items: [
      { locator: 'msg:0', role: 'user', text: 'hi' },
      { locator: 'msg:1', role: 'assistant', text: 'hello' },
    ],
    olderCursor: null,
    older: false,
  });

  it('let go of their messages unless the page alone holds something of them', () => {
    const cases: Array<{ name: string; actions: ThreadAction[]; kept: boolean }> = [
      { name: 'a stored history', actions: [history('x')], kept: false },
      { name: 'a finished turn', actions: [history('x'), { ...sent, sessionId: 'x' }, { type: 'sendAccepted', sessionId: 'x', turnId: T }, event('turn.completed', { sessionId: 'x', turnId: T, status: 'completed' })], kept: false },
      { name: 'a running turn', actions: [history('x'), { ...sent, sessionId: 'x' }, { type: 'sendAccepted', sessionId: 'x', turnId: T }], kept: true },
      { name: 'a send that failed', actions: [history('x'), { ...sent, sessionId: 'x' }, { type: 'sendFailed', sessionId: 'x', turnId: T, error: 'no' }], kept: true },
      {
        name: 'a reply cut off by a lost Gateway',
        actions: [
          history('x'),
          { ...sent, sessionId: 'x' },
          { type: 'sendAccepted', sessionId: 'x', turnId: T },
          event('message.delta', { sessionId: 'x', turnId: T, messageId: 'a', index: 0, delta: 'half' }),
          { type: 'connectionLost', message: 'lost' },
        ],
        kept: true,
      },
    ];
    for (const { name, actions, kept } of cases) {
      const before = run([...actions, history('shown')]);
      const after = threadsReducer(before, { type: 'release', keep: ['shown'] });
      expect({ name, kept: 'x' in after }).toEqual({ name, kept });
      expect(after.shown, name).toBe(before.shown);
      if (kept) expect(after.x, name).toBe(before.x);
    }
    const quiet = run([history('shown')]);
    expect(threadsReducer(quiet, { type: 'release', keep: ['shown'] })).toBe(quiet);
  });
});
