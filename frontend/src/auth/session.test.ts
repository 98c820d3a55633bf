import { describe, expect, it, vi } from 'vitest';
import { AUTH_ENV_CACHE_KEY, AUTH_ENV_KEY, AUTH_API_BASE_KEY, authEnvironment, deviceId, DEVICE_ID_KEY } from './environment';
import { createSignInStore, STORED_SIGN_IN_WAIT_MS, userFromAnswer, type SignInCommands, type SignInState } from './session';

const USER = { id: 'user-1', name: 'Ada', email: 'ada@example.test', company_id: 'c1' };
const ENV = { nemoraAuthBase: 'http://auth', envKey: 'staging', cloudWebUrl: 'http://web', authBackend: 'cloud' as const, configured: true };

type Api = { [K in keyof SignInCommands]: ReturnType<typeof vi.fn> };

function fakeApi(overrides: Partial<Record<keyof SignInCommands, (args?: unknown) => unknown>> = {}): Api {
  const answers: Record<keyof SignInCommands, (args?: unknown) => unknown> = {
    nemoraCurrentUser: (args) =>
      (args as { token: string }).token ? USER : Promise.reject('Nemora auth token is empty'),
    startLoginFlow: () => null,
    cancelLoginFlow: () => null,
    exchangeNemoraDesktopCode: () => 'exchanged-token',
    nemoraLocalLogin: () => 'local-token',
    nemoraLogout: () => ({}),
    setConfigSnapshot: () => null,
    getSignInTokens: () => null,
    saveSignInTokens: () => null,
    removeSignInTokens: () => null,
    ...overrides,
  };
  return Object.fromEntries(
    Object.entries(answers).map(([name, answer]) => [name, vi.fn(async (args?: unknown) => answer(args))]),
  ) as unknown as Api;
}

function store(api: Api, offered = true, configured = true) {
  let clock = 1_000;
  return createSignInStore({
    api: api as unknown as SignInCommands,
    environment: () => ({ ...ENV, configured }),
    device: () => 'desktop-d1',
    language: () => 'zh',
    now: () => clock++,
    offered: () => offered,
  });
}

const kind = (state: SignInState) => state.kind;

describe('checking the stored sign-in', () => {
  it.each([
    ['no session yet', fakeApi(), 'signedOut'],
    ['a native side without sign-in', fakeApi({ nemoraCurrentUser: () => Promise.reject('Unknown command: nemora_current_user') }), 'notOffered'],
    ['a native side that answers a blank token', fakeApi({ nemoraCurrentUser: () => null }), 'notOffered'],
  ])('%s → %s', async (_, api, expected) => {
    const signIn = store(api);
    await signIn.check();
    expect(kind(signIn.get())).toBe(expected);
    expect(signIn.get()).not.toHaveProperty('error', expect.anything());
    expect(api.setConfigSnapshot).not.toHaveBeenCalled();
  });

  // The page's first render would otherwise run twice before its first frame.
  it.each([
    ['outside the shell', false, true],
    ['with a configured service', true, true],
    ['without a configured service', true, false],
  ])('a check that starts where the store started tells no one (%s)', async (_, offered, configured) => {
    const signIn = store(fakeApi(), offered, configured);
    const before = signIn.get();
    const heard = vi.fn();
    signIn.subscribe(heard);
    const checked = signIn.check();
    expect(heard).not.toHaveBeenCalled();
    expect(signIn.get()).toBe(before);
    await checked;
  });

  it('runs without an account outside the shell and asks nothing', async () => {
    const api = fakeApi();
    const signIn = store(api, false);
    await signIn.check();
    expect(kind(signIn.get())).toBe('notOffered');
    expect(api.nemoraCurrentUser).not.toHaveBeenCalled();
  });

  it('shows the notice when the service cannot be reached, and a retry signs in again', async () => {
    let reachable = true;
    const api = fakeApi({
      nemoraCurrentUser: () => (reachable ? USER : Promise.reject('current user request failed: connection refused')),
    });
    const signIn = store(api);
    await signIn.localLogin('ada', 'pw');
    reachable = false;
    await signIn.check();
    expect(signIn.get()).toEqual({ kind: 'unavailable', message: 'current user request failed: connection refused' });
    reachable = true;
    await signIn.check();
    expect(kind(signIn.get())).toBe('signedIn');
    expect(api.nemoraCurrentUser).toHaveBeenLastCalledWith({ nemoraAuthBase: 'http://auth', token: 'local-token' });
  });

  it('takes a rejected token as signed out', async () => {
    let rejected = false;
    const api = fakeApi({ nemoraCurrentUser: () => (rejected ? Promise.reject('current user failed (401): expired') : USER) });
    const signIn = store(api);
    await signIn.localLogin('ada', 'pw');
    rejected = true;
    await signIn.check();
    expect(signIn.get()).toMatchObject({ kind: 'signedOut', error: 'current user failed (401): expired' });
  });
});

describe('the sign-in kept in the keyring', () => {
  it('is read back at start while the first view checks the stored sign-in', async () => {
    let release: (value: unknown) => void = () => undefined;
    const api = fakeApi({
      getSignInTokens: () => new Promise((resolve) => (release = resolve)),
    });
    const signIn = store(api);
    const checked = signIn.check();
    expect(kind(signIn.get())).toBe('checking');
    release({ token: 'kept-token', googleAccessToken: 'kept-google' });
    await checked;
    expect(api.getSignInTokens).toHaveBeenCalledWith({ envKey: 'staging' });
    expect(api.nemoraCurrentUser).toHaveBeenCalledWith({ nemoraAuthBase: 'http://auth', token: 'kept-token' });
    expect(signIn.get()).toMatchObject({
      kind: 'signedIn',
      account: { token: 'kept-token', googleAccessToken: 'kept-google', method: 'oauth', userId: 'user-1' },
    });
    expect(api.saveSignInTokens).not.toHaveBeenCalled();
  });

  it.each([
    ['a local login', (s: ReturnType<typeof store>) => s.localLogin('ada', 'pw'), { envKey: 'staging', token: 'local-token' }],
    [
      'a browser sign-in with a Google token',
      async (s: ReturnType<typeof store>) => {
        await s.startBrowserSignIn();
        await s.completeBrowserSignIn({ token: 'g-token', hasGoogleToken: true, googleAccessToken: 'ggl' });
      },
      { envKey: 'staging', token: 'g-token', googleAccessToken: 'ggl' },
    ],
  ])('keeps %s and sign-out removes it', async (_, signInBy, kept) => {
    const api = fakeApi();
    const signIn = store(api);
    await signInBy(signIn);
    expect(api.saveSignInTokens).toHaveBeenCalledWith(kept);
    expect(api.removeSignInTokens).not.toHaveBeenCalled();
    await signIn.signOut();
    expect(api.removeSignInTokens).toHaveBeenCalledWith({ envKey: 'staging' });
  });

  it('forgets a kept sign-in the service rejects', async () => {
    const api = fakeApi({
      getSignInTokens: () => ({ token: 'old-token' }),
      nemoraCurrentUser: () => Promise.reject('current user failed (401): expired'),
    });
    const signIn = store(api);
    await signIn.check();
    expect(signIn.get()).toMatchObject({ kind: 'signedOut', error: 'current user failed (401): expired' });
    expect(api.removeSignInTokens).toHaveBeenCalledWith({ envKey: 'staging' });
  });

  it('gives up on a keyring that never answers and shows the dialog', async () => {
    vi.useFakeTimers();
    try {
      const api = fakeApi({ getSignInTokens: () => new Promise(() => undefined) });
      const signIn = store(api);
      const checked = signIn.check();
      await vi.advanceTimersByTimeAsync(STORED_SIGN_IN_WAIT_MS);
      await checked;
      expect(kind(signIn.get())).toBe('signedOut');
    } finally {
      vi.useRealTimers();
    }
  });

  it('signs in and out without waiting for the keyring to take the tokens', async () => {
    const api = fakeApi({ saveSignInTokens: () => new Promise(() => undefined), removeSignInTokens: () => new Promise(() => undefined) });
    const signIn = store(api);
    await signIn.localLogin('ada', 'pw');
    expect(api.setConfigSnapshot).toHaveBeenCalledTimes(1);
    await signIn.signOut();
    expect(api.nemoraLogout).toHaveBeenCalled();
  });

  it('still signs in when the keyring cannot be reached', async () => {
    const api = fakeApi({
      getSignInTokens: () => Promise.reject('keychain write failed: no bus'),
      saveSignInTokens: () => Promise.reject('keychain write error'),
    });
    const signIn = store(api);
    await signIn.check();
    expect(kind(signIn.get())).toBe('signedOut');
    await signIn.localLogin('ada', 'pw');
    expect(kind(signIn.get())).toBe('signedIn');
  });
});

describe('the browser sign-in', () => {
  it('starts the flow with the environment, the language and the device id', async () => {
    const api = fakeApi();
    const signIn = store(api);
    await signIn.startBrowserSignIn();
    expect(kind(signIn.get())).toBe('waiting');
    expect(api.startLoginFlow).toHaveBeenCalledWith({
      cloudWebUrl: 'http://web',
      envKey: 'staging',
      locale: 'zh',
      authBackend: 'cloud',
      authFlavor: undefined,
      nemoraAuthBase: 'http://auth',
      deviceId: 'desktop-d1',
    });
  });

  it.each([
    ['a token', { token: 'cloud-token', hasGoogleToken: false }, 'cloud-token', 'email', false],
    ['a token with a Google token', { token: 'g-token', hasGoogleToken: true, googleAccessToken: 'ggl' }, 'g-token', 'oauth', false],
    ['a code and state', { code: 'c1', state: 's1', hasGoogleToken: false }, 'exchanged-token', 'email', true],
  ])('completes with %s', async (_, payload, token, method, exchanged) => {
    const api = fakeApi();
    const signIn = store(api);
    await signIn.startBrowserSignIn();
    await signIn.completeBrowserSignIn(payload);
    const state = signIn.get();
    expect(state).toMatchObject({ kind: 'signedIn', account: { token, method, userId: 'user-1', name: 'Ada', companyId: 'c1' } });
    expect(api.exchangeNemoraDesktopCode).toHaveBeenCalledTimes(exchanged ? 1 : 0);
    if (exchanged) {
      expect(api.exchangeNemoraDesktopCode).toHaveBeenCalledWith({ nemoraAuthBase: 'http://auth', code: 'c1', state: 's1', deviceId: 'desktop-d1' });
    }
    expect(api.setConfigSnapshot).toHaveBeenCalledWith({
      config: { cloudIdentityRevision: 1_000, cloudAuthPhase: 'authenticated', cloudExternalUserId: 'user-1', cloudCompanyId: 'c1' },
    });
  });

  it.each([
    ['an error event with a message', (s: ReturnType<typeof store>) => s.failBrowserSignIn('Login authorization state does not match.'), 'Login authorization state does not match.'],
    ['an error event without one', (s: ReturnType<typeof store>) => s.failBrowserSignIn(''), ''],
    ['a failed code exchange', (s: ReturnType<typeof store>) => s.completeBrowserSignIn({ code: 'bad', state: 's' }), 'desktop exchange failed'],
    ['a callback with neither token nor code', (s: ReturnType<typeof store>) => s.completeBrowserSignIn({}), ''],
  ])('returns to the dialog on %s', async (_, end, error) => {
    const api = fakeApi({ exchangeNemoraDesktopCode: () => Promise.reject('desktop exchange failed') });
    const signIn = store(api);
    await signIn.startBrowserSignIn();
    await end(signIn);
    expect(signIn.get()).toEqual({ kind: 'signedOut', error });
    expect(api.setConfigSnapshot).not.toHaveBeenCalled();
  });

  it('shows a refused start in the dialog', async () => {
    const signIn = store(fakeApi({ startLoginFlow: () => Promise.reject('login flow already active') }));
    await signIn.startBrowserSignIn();
    expect(signIn.get()).toEqual({ kind: 'signedOut', error: 'login flow already active' });
  });

  it('cancels from the waiting view, and later events change nothing', async () => {
    const api = fakeApi();
    const signIn = store(api);
    await signIn.startBrowserSignIn();
    await signIn.cancelBrowserSignIn();
    expect(api.cancelLoginFlow).toHaveBeenCalledTimes(1);
    await signIn.completeBrowserSignIn({ token: 'late' });
    signIn.failBrowserSignIn('late error');
    expect(signIn.get()).toEqual({ kind: 'signedOut' });
    expect(api.nemoraCurrentUser).not.toHaveBeenCalled();
  });

  it('ignores the answer of an exchange the user cancelled meanwhile', async () => {
    let release: (token: string) => void = () => undefined;
    const api = fakeApi({ exchangeNemoraDesktopCode: () => new Promise((resolve) => (release = resolve)) });
    const signIn = store(api);
    await signIn.startBrowserSignIn();
    const finishing = signIn.completeBrowserSignIn({ code: 'c', state: 's' });
    expect(kind(signIn.get())).toBe('finishing');
    await signIn.signOut();
    release('too-late');
    await finishing;
    expect(kind(signIn.get())).toBe('signedOut');
    expect(api.nemoraCurrentUser).not.toHaveBeenCalled();
  });
});

describe('without a configured identity service', () => {
  it('opens the application, offers the dialog with a way back and returns there after signing out', async () => {
    const api = fakeApi({ startLoginFlow: () => Promise.reject('login flow already active') });
    const signIn = store(api, true, false);
    // the application shows from the start, with no checking view before it
    expect(signIn.get()).toEqual({ kind: 'anonymous' });
    const checking = signIn.check();
    expect(signIn.get()).toEqual({ kind: 'anonymous' });
    await checking;
    expect(signIn.get()).toEqual({ kind: 'anonymous' });
    signIn.offerSignIn();
    expect(signIn.get()).toEqual({ kind: 'signedOut', optional: true });
    signIn.declineSignIn();
    expect(signIn.get()).toEqual({ kind: 'anonymous' });
    signIn.offerSignIn();
    await signIn.startBrowserSignIn();
    // a failure stays in the dialog, to be read
    expect(signIn.get()).toEqual({ kind: 'signedOut', error: 'login flow already active', optional: true });
    await signIn.localLogin('ada', 'pw');
    expect(kind(signIn.get())).toBe('signedIn');
    signIn.declineSignIn();
    signIn.offerSignIn();
    expect(kind(signIn.get())).toBe('signedIn');
    await signIn.signOut();
    expect(signIn.get()).toEqual({ kind: 'anonymous' });
  });
});

describe('local login and sign-out', () => {
  it("shows the service's message for a wrong password, the fallback for an empty one", async () => {
    const messages = ['invalid username or password', ''];
    const signIn = store(fakeApi({ nemoraLocalLogin: () => Promise.reject(messages.shift()) }));
    await signIn.localLogin('ada', 'wrong');
    expect(signIn.get()).toEqual({ kind: 'signedOut', localError: 'invalid username or password' });
    await signIn.localLogin('ada', 'wrong');
    expect(signIn.get()).toEqual({ kind: 'signedOut', localError: '' });
  });

  it('signs in with the local token and signs out through nemora_logout, committing both identities in order', async () => {
    const api = fakeApi();
    const signIn = store(api);
    await signIn.localLogin(' ada ', 'p w');
    expect(api.nemoraLocalLogin).toHaveBeenCalledWith({ nemoraAuthBase: 'http://auth', username: 'ada', password: 'p w' });
    expect(signIn.get()).toMatchObject({ kind: 'signedIn', account: { token: 'local-token', method: 'email' } });
    await signIn.signOut();
    expect(api.nemoraLogout).toHaveBeenCalledWith({ nemoraAuthBase: 'http://auth', token: 'local-token', googleAccessToken: undefined });
    expect(signIn.get()).toEqual({ kind: 'signedOut' });
    const commits = api.setConfigSnapshot.mock.calls.map(([args]) => (args as { config: Record<string, unknown> }).config);
    expect(commits).toEqual([
      { cloudIdentityRevision: 1_000, cloudAuthPhase: 'authenticated', cloudExternalUserId: 'user-1', cloudCompanyId: 'c1' },
      { cloudIdentityRevision: 1_001, cloudAuthPhase: 'signed_out', cloudExternalUserId: '', cloudCompanyId: '' },
    ]);
    // the next check finds no session
    await signIn.check();
    expect(kind(signIn.get())).toBe('signedOut');
  });

  it('signs out even when the service or the Gateway refuses', async () => {
    const signIn = store(fakeApi({ nemoraLogout: () => Promise.reject('offline'), setConfigSnapshot: () => Promise.reject({ code: 'x' }) }));
    await signIn.localLogin('ada', 'pw');
    await signIn.signOut();
    expect(signIn.get()).toEqual({ kind: 'signedOut' });
  });
});

describe('reading answers and settings', () => {
  it.each([
    [{ id: 'u', name: 'N' }, { userId: 'u', name: 'N' }],
    [{ data: { user_id: 7, username: 'nick', email: 'e@x' } }, { userId: '7', name: 'nick', email: 'e@x' }],
    [{ id: 'u', email: 'e@x', companyId: 'c', companyName: 'Acme' }, { userId: 'u', name: 'e@x', email: 'e@x', companyId: 'c', companyName: 'Acme' }],
    [{ name: 'no id' }, null],
    ['text', null],
  ])('user %j', (answer, user) => {
    const read = userFromAnswer(answer);
    expect(read === null ? null : JSON.parse(JSON.stringify(read))).toEqual(user);
  });

  it('reads the environment, the cached entry winning, and keeps one device id', () => {
    localStorage.clear();
    expect(authEnvironment()).toEqual({ authBackend: 'cloud', envKey: undefined, nemoraAuthBase: undefined, cloudWebUrl: undefined, authFlavor: undefined, configured: false });
    localStorage.setItem(AUTH_ENV_KEY, 'staging');
    localStorage.setItem(AUTH_API_BASE_KEY, 'http://default');
    localStorage.setItem(AUTH_ENV_CACHE_KEY, JSON.stringify([{ key: 'staging', authBackend: 'nemora', apiBase: 'http://staging', authFlavor: 'enterprise' }]));
    expect(authEnvironment()).toMatchObject({ envKey: 'staging', nemoraAuthBase: 'http://staging', authBackend: 'nemora', authFlavor: 'enterprise', configured: true });
    localStorage.setItem(AUTH_ENV_CACHE_KEY, 'not json');
    expect(authEnvironment()).toMatchObject({ nemoraAuthBase: 'http://default', authBackend: 'cloud' });
    const id = deviceId();
    expect(id).toMatch(/^desktop-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    expect(deviceId()).toBe(id);
    expect(localStorage.getItem(DEVICE_ID_KEY)).toBe(id);
    localStorage.clear();
  });
});
