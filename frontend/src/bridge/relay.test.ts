import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';

type RelayModule = typeof import('./relay');
type GatewayModule = typeof import('./gateway');

let relay: RelayModule;
let gateway: GatewayModule;
let mock: MockBridge;
let diagnostics: string;

const RETRYABLE = { code: 'runtime-gateway.send.restarting', retryable: true, message: 'Gateway is restarting' };
const NOT_READY = 'Local Gateway command channel is not ready';

// Each handler answers from its list of outcomes in turn; an Error entry rejects.
function sequence(...outcomes: unknown[]) {
  let next = 0;
  return () => {
    const outcome = outcomes[Math.min(next, outcomes.length - 1)];
    next += 1;
    if (outcome instanceof Error) throw (outcome as Error & { value?: unknown }).value ?? outcome.message;
    return outcome;
  };
}

function failing(value: unknown): Error {
  return Object.assign(new Error('failure'), { value });
}

async function setup(commands: Record<string, (args: Record<string, unknown>) => unknown>) {
  vi.resetModules();
  diagnostics = 'starting';
  mock = installMockBridge({ get_gateway_diagnostics: () => ({ status: diagnostics }), ...commands });
  gateway = await import('./gateway');
  relay = await import('./relay');
  await gateway.startGatewayTracking();
}

function sent(command: string): number {
  return mock.calls.filter((call) => call.command === command).length;
}

function settle<T>(promise: Promise<T>) {
  const state: { value?: T; error?: unknown; done: boolean } = { done: false };
  promise.then(
    (value) => Object.assign(state, { value, done: true }),
    (error) => Object.assign(state, { error, done: true }),
  );
  return state;
}

// Every test imports a fresh module graph; the first import pays for the transforms.
beforeAll(async () => {
  await import('./relay');
}, 60_000);
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__ORVEX_BRIDGE__;
});

describe('retryable chat send', () => {
  it('is sent once more after the Gateway is ready again, not twice', async () => {
    await setup({ send_message: sequence(failing(RETRYABLE), { accepted: true }) });
    const call = settle(relay.relay('send_message', { message: 'hi' }));
    await vi.advanceTimersByTimeAsync(100);
    expect(call.done).toBe(false);
    mock.fire('gateway:ready', { attempt: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(call).toMatchObject({ done: true, value: { accepted: true } });
    expect(sent('send_message')).toBe(2);
    expect(mock.calls.filter((c) => c.command === 'send_message').every((c) => c.args.message === 'hi')).toBe(true);
  });

  it('is not sent again when the Gateway reports it is disabled', async () => {
    await setup({ send_message: sequence(failing(RETRYABLE), { accepted: true }) });
    const call = settle(relay.relay('send_message', { message: 'hi' }));
    await vi.advanceTimersByTimeAsync(10);
    mock.fire('gateway:disabled');
    await vi.advanceTimersByTimeAsync(0);
    expect((call.error as Error).message).toBe('local Gateway runtime is disabled');
    expect(sent('send_message')).toBe(1);
  });

  it('waits for the resynchronisation after the restart, but not beyond 30 s', async () => {
    await setup({ send_message: sequence(failing(RETRYABLE), 'ok') });
    gateway.onGatewayResync(() => new Promise(() => {}));
    const call = settle(relay.relay('send_message', {}));
    await vi.advanceTimersByTimeAsync(10);
    mock.fire('gateway:ready', { attempt: 2 });
    await vi.advanceTimersByTimeAsync(29_000);
    expect(sent('send_message')).toBe(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(call).toMatchObject({ done: true, value: 'ok' });
  });

  it('replays as soon as the resynchronisation is done', async () => {
    await setup({ send_message: sequence(failing(RETRYABLE), 'ok') });
    let finish!: () => void;
    gateway.onGatewayResync(() => new Promise<void>((resolve) => (finish = resolve)));
    const call = settle(relay.relay('send_message', {}));
    await vi.advanceTimersByTimeAsync(10);
    mock.fire('gateway:ready', { attempt: 1 });
    await vi.advanceTimersByTimeAsync(500);
    expect(call.done).toBe(false);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(call.value).toBe('ok');
  });

  it('rejects with the replay failure', async () => {
    await setup({ send_message: sequence(failing(RETRYABLE), failing('model refused')) });
    diagnostics = 'ready';
    const call = settle(relay.relay('send_message', {}));
    await vi.advanceTimersByTimeAsync(0);
    expect(call.error).toBe('model refused');
    expect(sent('send_message')).toBe(2);
  });
});

describe('a command channel that is not ready', () => {
  it.each(['set_config', 'set_config_batch', 'switch_model'])('%s resolves with nothing', async (command) => {
    await setup({ [command]: sequence(failing(NOT_READY)) });
    await expect(relay.relay(command, {})).resolves.toBeUndefined();
    expect(sent('get_gateway_diagnostics')).toBe(0);
  });

  it('shares one wait between callers and times each out naming its own command', async () => {
    await setup({ list_sessions: sequence(failing(NOT_READY)), list_skills: sequence(failing(NOT_READY)) });
    const first = settle(relay.relay('list_sessions', {}));
    const second = settle(relay.relay('list_skills', {}));
    await vi.advanceTimersByTimeAsync(10);
    // the tracker's listener plus one of the shared wait
    expect(mock.listenerCount('gateway:ready')).toBe(2);
    await vi.advanceTimersByTimeAsync(8_000);
    expect((first.error as Error).message).toBe(
      'local Gateway command channel is not ready after waiting to retry list_sessions',
    );
    expect((second.error as Error).message).toBe(
      'local Gateway command channel is not ready after waiting to retry list_skills',
    );
    expect(mock.listenerCount('gateway:ready')).toBe(1);
  });

  it('retries once on readiness; a second failure rejects', async () => {
    await setup({ list_sessions: sequence(failing(NOT_READY), ['s1']), load_session: sequence(failing(NOT_READY)) });
    const ok = settle(relay.relay('list_sessions', {}));
    const bad = settle(relay.relay('load_session', { sessionId: 'x' }));
    await vi.advanceTimersByTimeAsync(10);
    mock.fire('gateway:ready', { attempt: 0 });
    await vi.advanceTimersByTimeAsync(0);
    expect(ok.value).toEqual(['s1']);
    expect(bad.error).toBe(NOT_READY);
    expect(sent('load_session')).toBe(2);
  });

  it('goes on at once when the diagnostics say ready', async () => {
    await setup({ list_sessions: sequence(failing(NOT_READY), 'again') });
    diagnostics = ' Ready ';
    await expect(relay.relay('list_sessions', {})).resolves.toBe('again');
    expect(mock.listenerCount('gateway:ready')).toBe(1);
  });

  it('asks the diagnostics again once subscribed, catching a readiness in between', async () => {
    let asked = 0;
    await setup({
      list_sessions: sequence(failing(NOT_READY), 'again'),
      get_gateway_diagnostics: () => ({ status: ++asked >= 2 ? 'ready' : 'starting' }),
    });
    const call = settle(relay.relay('list_sessions', {}));
    await vi.advanceTimersByTimeAsync(0);
    expect(call.value).toBe('again');
    expect(asked).toBe(2);
  });

  it.each([
    [{ attempts: 3, reason: 'spawn failed\nexit 1' }, ': spawn failed exit 1'],
    [{ attempts: 3, reason: '  ' }, ''],
    [{ attempts: 3 }, ''],
    [{ reason: `  ${'r'.repeat(300)}  ` }, `: ${'r'.repeat(240)}`],
  ])('a failed restart %j ends the wait with its reason', async (payload, suffix) => {
    await setup({ list_sessions: sequence(failing(NOT_READY)) });
    const call = settle(relay.relay('list_sessions', {}));
    await vi.advanceTimersByTimeAsync(10);
    mock.fire('gateway:restartFailed', payload);
    await vi.advanceTimersByTimeAsync(0);
    expect((call.error as Error).message).toBe(
      `local Gateway restart failed while waiting for command channel readiness${suffix}`,
    );
  });
});

describe('a lost connection', () => {
  it('ends running work once per 1.2 s and resolves for abort', async () => {
    await setup({ abort: sequence(failing('IPC channel is closed')) });
    const handler = vi.fn();
    relay.onConnectionLost(handler);
    await expect(relay.relay('abort', { sessionId: 's' })).resolves.toBeUndefined();
    expect(handler).toHaveBeenCalledWith(
      '后端连接已断开（Runtime Gateway 已退出或重启）。已自动结束当前生成。',
    );
    await relay.relay('abort', { sessionId: 's' });
    expect(handler).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1_200);
    await relay.relay('abort', { sessionId: 's' });
    expect(handler).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['send_message', true, true],
    ['new_chat', true, true],
    ['set_config_snapshot', false, true],
    ['permission_mode_get', false, true],
    ['steer', true, false],
    ['list_sessions', false, false],
  ])('%s: handling %s, rejects %s', async (command, handles, rejects) => {
    await setup({ [command]: sequence(failing('channel closed')) });
    const handler = vi.fn();
    relay.onConnectionLost(handler);
    const call = settle(relay.relay(command, {}));
    await vi.advanceTimersByTimeAsync(0);
    expect(handler).toHaveBeenCalledTimes(handles ? 1 : 0);
    expect('error' in call).toBe(rejects);
    if (rejects) expect(call.error).toBe('channel closed');
  });
});

describe('other outcomes', () => {
  it.each([
    'getWorktreeStatus is disabled',
    'Git worktree status is disabled until a Gateway git/worktree plan is implemented',
  ])('get_worktree_status failing with "%s" resolves with nothing', async (message) => {
    await setup({ get_worktree_status: sequence(failing(message)) });
    await expect(relay.relay('get_worktree_status', {})).resolves.toBeUndefined();
  });

  it('passes any other failure on unchanged', async () => {
    const record = { code: 'session.not_found', message: 'no such session' };
    await setup({ load_session: sequence(failing(record)) });
    await expect(relay.relay('load_session', {})).rejects.toBe(record);
  });

  it('resolves with nothing and warns once without the desktop bridge', async () => {
    await setup({});
    delete window.__ORVEX_BRIDGE__;
    const { logClient } = await import('../logging');
    const add = vi.spyOn(logClient(), 'add');
    await expect(relay.relay('list_sessions', {})).resolves.toBeUndefined();
    await expect(relay.relay('send_message', {})).resolves.toBeUndefined();
    expect(add.mock.calls.filter(([entry]) => entry.event === 'relay.bridge_unavailable')).toHaveLength(1);
  });
});

describe('routing', () => {
  it.each([
    ['send_message', true],
    ['connector_list', true],
    ['pick_connector_package_file', true],
    ['stop_process', true],
    ['set_work_dir', false],
    ['agent_command', false],
    ['get_gateway_diagnostics', false],
    ['start_screenshot_capture', false],
  ])('%s takes the relay path: %s', (command, relayed) => {
    expect(relay.isRelayed(command)).toBe(relayed);
  });
});
