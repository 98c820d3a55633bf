// What the marketplace, space, connector and knowledge views send with each
// proxied call: the signed-in account's service address and token, never a
// field the user types. Without an account they say why and offer sign-in.
import { useMemo } from 'react';
import { useI18n } from '../i18n';
import { authEnvironment } from './environment';
import { signIn, useSignIn } from './useSignIn';

export interface ServiceFields {
  nemoraAuthBase: string;
  token: string;
}

export type ServiceAccess =
  | { kind: 'signedIn'; service: ServiceFields; knowledgeBase: string }
  // `canSignIn`: sign-in is offered, only not done yet.
  | { kind: 'signedOut'; canSignIn: boolean };

export function useServiceAccess(): ServiceAccess {
  const auth = useSignIn();
  const account = auth.kind === 'signedIn' ? auth.account : null;
  const base = account?.base ?? '';
  const token = account?.token ?? '';
  const canSignIn = auth.kind !== 'notOffered';
  return useMemo(() => {
    if (!token) return { kind: 'signedOut', canSignIn };
    return { kind: 'signedIn', service: { nemoraAuthBase: base, token }, knowledgeBase: authEnvironment().knowledgeBase ?? base };
  }, [base, token, canSignIn]);
}

// The notice a service view shows in place of its content while no account
// is signed in; `what` names the view's service in a sentence.
export function SignInToUse({ access, what }: { access: Extract<ServiceAccess, { kind: 'signedOut' }>; what: string }) {
  const { t } = useI18n();
  return (
    <div className="service-sign-in" data-testid="service-sign-in">
      <p>{t(access.canSignIn ? 'service.signInToUse' : 'service.noSignIn', { what })}</p>
      {access.canSignIn && (
        <button type="button" onClick={() => signIn().offerSignIn()}>
          {t('auth.signIn')}
        </button>
      )}
    </div>
  );
}
