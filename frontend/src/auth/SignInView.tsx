// The sign-in views shown instead of the application until a user is signed
// in: checking the stored sign-in, the sign-in dialog (browser and local
// login), waiting for the browser, and the notice when the session is
// unavailable.
import { useState, type FormEvent } from 'react';
import { useI18n } from '../i18n';
import type { SignInState, SignInStore } from './session';

export function SignInView({ state, store }: { state: SignInState; store: SignInStore }) {
  const { t } = useI18n();
  return (
    <div className="sign-in" data-orvex-drag-region>
      <section className="sign-in-card" role="dialog" aria-modal="true" aria-labelledby="sign-in-title" data-phase={state.kind}>
        <h1 id="sign-in-title" className="sign-in-title" data-orvex-drag-region>
          {state.kind === 'unavailable' ? t('auth.unavailableTitle') : t('auth.title')}
        </h1>
        {state.kind === 'checking' && <Progress text={t('auth.checking')} />}
        {state.kind === 'finishing' && <Progress text={t('auth.finishing')} />}
        {state.kind === 'waiting' && (
          <>
            <Progress text={t('auth.waiting')} />
            <p className="sign-in-hint">{t('auth.waitingHint')}</p>
            <button type="button" className="sign-in-secondary" onClick={() => void store.cancelBrowserSignIn()}>
              {t('auth.cancel')}
            </button>
          </>
        )}
        {state.kind === 'unavailable' && (
          <>
            <p className="sign-in-error" role="alert">
              {t('auth.unavailable', { message: state.message })}
            </p>
            <div className="sign-in-actions">
              <button type="button" className="sign-in-primary" onClick={() => void store.check()}>
                {t('auth.retry')}
              </button>
              <button type="button" className="sign-in-secondary" onClick={() => void store.signOut()}>
                {t('auth.signOut')}
              </button>
            </div>
          </>
        )}
        {state.kind === 'signedOut' && <SignInDialog state={state} store={store} />}
      </section>
    </div>
  );
}

function Progress({ text }: { text: string }) {
  return (
    <p className="sign-in-progress" role="status">
      <span className="sign-in-spinner" aria-hidden="true" />
      {text}
    </p>
  );
}

function SignInDialog({ state, store }: { state: Extract<SignInState, { kind: 'signedOut' }>; store: SignInStore }) {
  const { t } = useI18n();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const busy = state.busy === 'local';

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!username.trim() || !password || busy) return;
    void store.localLogin(username, password);
  };

  return (
    <>
      <p className="sign-in-hint">{t('auth.subtitle')}</p>
      {state.error !== undefined && (
        <p className="sign-in-error" role="alert" data-testid="sign-in-error">
          {state.error || t('auth.failedFallback')}
        </p>
      )}
      <button type="button" className="sign-in-primary" onClick={() => void store.startBrowserSignIn()} disabled={busy}>
        {t('auth.browser')}
      </button>
      <p className="sign-in-or">{t('auth.or')}</p>
      <form className="sign-in-local" onSubmit={submit}>
        <label>
          <span>{t('auth.username')}</span>
          <input name="username" autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label>
          <span>{t('auth.password')}</span>
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {state.localError !== undefined && (
          <p className="sign-in-error" role="alert" data-testid="local-sign-in-error">
            {state.localError || t('auth.localFailedFallback')}
          </p>
        )}
        <button type="submit" className="sign-in-secondary" disabled={busy || !username.trim() || !password}>
          {t('auth.localSignIn')}
        </button>
      </form>
      {state.optional && (
        <button type="button" className="text-link sign-in-link" onClick={() => store.declineSignIn()}>
          {t('auth.notNow')}
        </button>
      )}
    </>
  );
}
