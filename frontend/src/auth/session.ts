// The page's sign-in: checking the stored session, the browser sign-in and
// its way back ("auth:login-callback", "auth:login-error"), local login,
// the session-unavailable notice and sign-out. The session's tokens are held
// in this page instance's memory and kept at rest in the desktop keyring
// (never in page storage), so a sign-in outlives the page; the signed-in
// user's identity is committed to the Gateway once known.
import { commands, failureMessage, listen, pageBridge, type Unlisten } from '../bridge';
import { isMissingCommand } from '../bridge/missing-command';
import { logger } from '../logging';
import { authEnvironment, deviceId, type AuthEnvironment } from './environment';

export type SignInMethod = 'oauth' | 'email';

export interface SignedInAccount {
  base?: string;
  envKey?: string;
  token: string;
  googleAccessToken?: string;
  userId: string;
  name: string;
  email?: string;
  companyId?: string;
  companyName?: string;
  method: SignInMethod;
}

export type SignInState =
  | { kind: 'checking' }
  // The sign-in dialog; `error` is what the last attempt ended with.
  // `optional`: no identity service is configured, the user may go back.
  | { kind: 'signedOut'; error?: string; localError?: string; busy?: 'local'; optional?: boolean }
  | { kind: 'waiting' }
  | { kind: 'finishing' }
  | { kind: 'signedIn'; account: SignedInAccount }
  | { kind: 'unavailable'; message: string }
  // This native side has no sign-in commands: the page runs without an account.
  | { kind: 'notOffered' }
  // Signing in is offered but not required: no identity service is configured.
  | { kind: 'anonymous' };

function sameState(a: SignInState, b: SignInState): boolean {
  const keys = Object.keys(a) as Array<keyof SignInState>;
  return keys.length === Object.keys(b).length && keys.every((key) => a[key] === b[key]);
}

export interface LoginCallbackPayload {
  traceId?: string | null;
  state?: string | null;
  hasGoogleToken?: boolean;
  code?: string | null;
  token?: string | null;
  googleAccessToken?: string | null;
}

export type SignInCommands = Pick<
  typeof commands,
  | 'nemoraCurrentUser'
  | 'startLoginFlow'
  | 'cancelLoginFlow'
  | 'exchangeNemoraDesktopCode'
  | 'nemoraLocalLogin'
  | 'nemoraLogout'
  | 'setConfigSnapshot'
  | 'getSignInTokens'
  | 'saveSignInTokens'
  | 'removeSignInTokens'
>;

export interface SignInOptions {
  api?: SignInCommands;
  environment?: () => AuthEnvironment;
  device?: () => string;
  language?: () => string;
  now?: () => number;
  // Whether there is a native side to sign in through at all.
  offered?: () => boolean;
}

export interface SignInStore {
  get(): SignInState;
  subscribe(listener: () => void): () => void;
  check(): Promise<void>;
  startBrowserSignIn(): Promise<void>;
  cancelBrowserSignIn(): Promise<void>;
  completeBrowserSignIn(payload: LoginCallbackPayload): Promise<void>;
  failBrowserSignIn(message: string): void;
  // From the application without an account: the dialog, or back from it.
  offerSignIn(): void;
  declineSignIn(): void;
  localLogin(username: string, password: string): Promise<void>;
  signOut(): Promise<void>;
}

const log = logger('auth');

export const STORED_SIGN_IN_WAIT_MS = 30_000;

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function text(value: unknown): string | undefined {
  if (typeof value === 'number') return String(value);
  return typeof value === 'string' && value.trim() ? value.trim() : undefined;
}

// The identity service's user record, bare or under "data".
export function userFromAnswer(answer: unknown): { userId: string; name: string; email?: string; companyId?: string; companyName?: string } | null {
  const outer = record(answer);
  const user = Object.keys(record(outer.data)).length ? record(outer.data) : outer;
  const userId = text(user.id) ?? text(user.user_id) ?? text(user.userId);
  if (!userId) return null;
  const email = text(user.email);
  return {
    userId,
    name: text(user.name) ?? text(user.username) ?? text(user.nickname) ?? email ?? userId,
    email,
    companyId: text(user.company_id) ?? text(user.companyId),
    companyName: text(user.company_name) ?? text(user.companyName),
  };
}

// A rejected token reads as signed out; anything else leaves the session
// standing but unreachable for now.
function sessionRejected(message: string): boolean {
  return /\b401\b|unauthori[sz]ed|token is empty|token (is )?(invalid|expired)/i.test(message);
}

export function createSignInStore(options: SignInOptions = {}): SignInStore {
  const api = options.api ?? commands;
  const environment = options.environment ?? (() => authEnvironment());
  const device = options.device ?? (() => deviceId());
  const language = options.language ?? (() => 'en');
  const now = options.now ?? Date.now;
  const offered = options.offered ?? (() => pageBridge() !== undefined);

  // Without an identity service to answer to, the application shows at once
  // and the check only tells whether signing in is offered at all.
  const quietStart = (): SignInState =>
    !offered() ? { kind: 'notOffered' } : environment().configured ? { kind: 'checking' } : { kind: 'anonymous' };
  let state: SignInState = quietStart();
  const listeners = new Set<() => void>();
  let token = '';
  let googleAccessToken: string | undefined;
  let revision = 0;
  // A newer attempt makes the answers of older ones stale.
  let attempt = 0;

  // The dialog, or the application without an account when signing in is
  // not required and nothing went wrong.
  function signedOut(details: { error?: string; localError?: string; busy?: 'local' } = {}, quiet = false): SignInState {
    const optional = !environment().configured;
    if (optional && quiet) return { kind: 'anonymous' };
    return { kind: 'signedOut', ...details, ...(optional ? { optional } : {}) };
  }

  // An answer that changes nothing leaves the page as it is: a new object
  // alone would render the whole application again.
  function set(next: SignInState): void {
    if (sameState(state, next)) return;
    state = next;
    for (const listener of Array.from(listeners)) listener();
  }

  // Revisions only grow, also across reloads of the page: the Gateway keeps
  // the last identity it committed.
  function nextRevision(): number {
    revision = Math.max(revision + 1, Math.floor(now()));
    return revision;
  }

  async function commitIdentity(phase: string, userId = '', companyId = ''): Promise<void> {
    try {
      await api.setConfigSnapshot({
        config: {
          cloudIdentityRevision: nextRevision(),
          cloudAuthPhase: phase,
          cloudExternalUserId: userId,
          cloudCompanyId: companyId,
        },
      });
    } catch (error) {
      log.warn('auth.identity_commit_failed', 'The signed-in identity was not committed to the Gateway', {
        phase,
        error: failureMessage(error),
      });
    }
  }

  const envArgs = (): { envKey?: string } => {
    const envKey = environment().envKey;
    return envKey ? { envKey } : {};
  };

  // The keyring is where a sign-in waits between runs; failing to reach it
  // costs only the next start's sign-in. Nothing waits for a write: the
  // keyring may sit on its own prompt for as long as the user lets it.
  async function keep(google?: string): Promise<void> {
    try {
      await api.saveSignInTokens({ ...envArgs(), token, ...(google ? { googleAccessToken: google } : {}) });
    } catch (error) {
      log.warn('auth.keep_failed', 'The sign-in was not kept in the keyring', { error: failureMessage(error) });
    }
  }

  async function forget(): Promise<void> {
    try {
      await api.removeSignInTokens(envArgs());
    } catch (error) {
      if (!isMissingCommand(error))
        log.warn('auth.forget_failed', 'The kept sign-in was not removed from the keyring', { error: failureMessage(error) });
    }
  }

  // A keyring that asks to be unlocked and is never answered leaves the
  // first view at "checking" only so long; then the dialog.
  async function stored(): Promise<{ token: string; google?: string } | null> {
    try {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), STORED_SIGN_IN_WAIT_MS)));
      const answer = record(await Promise.race([api.getSignInTokens(envArgs()), late]).finally(() => clearTimeout(timer)));
      const kept = text(answer.token);
      return kept ? { token: kept, google: text(answer.googleAccessToken) } : null;
    } catch (error) {
      if (!isMissingCommand(error))
        log.warn('auth.stored_unreadable', 'The kept sign-in could not be read', { error: failureMessage(error) });
      return null;
    }
  }

  // Reads the user behind `candidate`; signed in, signed out, or the notice.
  // A new sign-in is kept for the next start; a rejected one is forgotten.
  async function adopt(mine: number, candidate: string, method: SignInMethod, google?: string, isNew = true): Promise<boolean> {
    const env = environment();
    let answer: unknown;
    try {
      answer = await api.nemoraCurrentUser({ nemoraAuthBase: env.nemoraAuthBase, token: candidate });
    } catch (error) {
      if (mine !== attempt) return false;
      const message = failureMessage(error);
      if (isMissingCommand(error)) set({ kind: 'notOffered' });
      else if (sessionRejected(message)) {
        set(candidate ? signedOut({ error: message }) : signedOut({}, true));
        if (candidate) await forget();
      } else {
        token = candidate;
        googleAccessToken = google;
        set({ kind: 'unavailable', message });
      }
      return false;
    }
    if (mine !== attempt) return false;
    const user = userFromAnswer(answer);
    if (!user) {
      // The native command refuses a blank token; a side that answers it
      // anyway has no sign-in of its own.
      set(candidate ? signedOut({ error: 'The account service answered without a user.' }) : { kind: 'notOffered' });
      return false;
    }
    token = candidate;
    googleAccessToken = google;
    set({
      kind: 'signedIn',
      account: { base: env.nemoraAuthBase, envKey: env.envKey, token, googleAccessToken, method, ...user },
    });
    if (isNew) void keep(google);
    await commitIdentity('authenticated', user.userId, user.companyId ?? '');
    return true;
  }

  return {
    get: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    async check() {
      const mine = ++attempt;
      if (!offered()) {
        set({ kind: 'notOffered' });
        return;
      }
      const method = state.kind === 'signedIn' ? state.account.method : 'email';
      set(token ? { kind: 'checking' } : quietStart());
      if (!token && environment().configured) {
        const kept = await stored();
        if (mine !== attempt) return;
        if (kept) {
          await adopt(mine, kept.token, kept.google ? 'oauth' : 'email', kept.google, false);
          return;
        }
      }
      await adopt(mine, token, method, googleAccessToken, false);
    },

    async startBrowserSignIn() {
      const mine = ++attempt;
      const env = environment();
      set({ kind: 'waiting' });
      try {
        await api.startLoginFlow({
          cloudWebUrl: env.cloudWebUrl,
          envKey: env.envKey,
          locale: language(),
          authBackend: env.authBackend,
          authFlavor: env.authFlavor,
          nemoraAuthBase: env.nemoraAuthBase,
          deviceId: device(),
        });
      } catch (error) {
        if (mine === attempt) set(signedOut({ error: failureMessage(error) }));
      }
    },

    async cancelBrowserSignIn() {
      ++attempt;
      set(signedOut());
      try {
        await api.cancelLoginFlow();
      } catch (error) {
        log.warn('auth.cancel_failed', 'Cancelling the browser sign-in failed', { error: failureMessage(error) });
      }
    },

    async completeBrowserSignIn(payload) {
      // Only a sign-in this page is waiting for; a stray event changes nothing.
      if (state.kind !== 'waiting') return;
      const mine = ++attempt;
      const method: SignInMethod = payload.hasGoogleToken ? 'oauth' : 'email';
      const google = text(payload.googleAccessToken);
      set({ kind: 'finishing' });
      let candidate = text(payload.token);
      if (!candidate && text(payload.code)) {
        const env = environment();
        try {
          candidate = text(
            await api.exchangeNemoraDesktopCode({
              nemoraAuthBase: env.nemoraAuthBase,
              code: text(payload.code)!,
              state: text(payload.state) ?? '',
              deviceId: device(),
            }),
          );
        } catch (error) {
          if (mine === attempt) set(signedOut({ error: failureMessage(error) }));
          return;
        }
      }
      if (mine !== attempt) return;
      if (!candidate) {
        set(signedOut({ error: '' }));
        return;
      }
      await adopt(mine, candidate, method, google);
    },

    failBrowserSignIn(message) {
      if (state.kind !== 'waiting' && state.kind !== 'finishing') return;
      ++attempt;
      set(signedOut({ error: message }));
    },

    offerSignIn() {
      if (state.kind === 'anonymous') set(signedOut());
    },

    declineSignIn() {
      if (state.kind === 'signedOut' && state.optional) {
        ++attempt;
        set({ kind: 'anonymous' });
      }
    },

    async localLogin(username, password) {
      const mine = ++attempt;
      set(signedOut({ busy: 'local' }));
      let candidate: string | undefined;
      try {
        candidate = text(
          await api.nemoraLocalLogin({ nemoraAuthBase: environment().nemoraAuthBase, username: username.trim(), password }),
        );
      } catch (error) {
        if (mine === attempt) set(signedOut({ localError: failureMessage(error) }));
        return;
      }
      if (mine !== attempt) return;
      if (!candidate) {
        set(signedOut({ localError: '' }));
        return;
      }
      await adopt(mine, candidate, 'email');
    },

    async signOut() {
      ++attempt;
      const ending = token;
      const google = googleAccessToken;
      token = '';
      googleAccessToken = undefined;
      set(signedOut({}, true));
      void forget();
      if (ending) {
        try {
          await api.nemoraLogout({ nemoraAuthBase: environment().nemoraAuthBase, token: ending, googleAccessToken: google });
        } catch (error) {
          log.warn('auth.logout_failed', 'The account service did not end the session', { error: failureMessage(error) });
        }
      }
      await commitIdentity('signed_out');
    },
  };
}

// The native side's two sign-in events, handed to the store.
export async function listenForSignIn(store: SignInStore): Promise<Unlisten> {
  const stops = await Promise.all([
    listen<LoginCallbackPayload>('auth:login-callback', (message) => {
      void store.completeBrowserSignIn(record(message.payload) as LoginCallbackPayload);
    }),
    listen<{ message?: unknown }>('auth:login-error', (message) => {
      const reason = record(message.payload).message;
      store.failBrowserSignIn(typeof reason === 'string' ? reason : '');
    }),
  ]);
  return async () => {
    await Promise.all(stops.map((stop) => stop()));
  };
}
