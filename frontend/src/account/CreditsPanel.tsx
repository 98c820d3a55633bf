// Settings' credits panel: plan, add-ons and the member's usage. Without a
// company member's account it says why and asks nothing of the services.
import { useEffect, useState } from 'react';
import { failureMessage } from '../bridge';
import { useI18n } from '../i18n';
import { loadCredits, type Credits, type CreditsHolder } from './credits';

type State = { kind: 'loading' } | { kind: 'ready'; credits: Credits } | { kind: 'failed'; message: string };

export function CreditsPanel({ account }: { account: CreditsHolder }) {
  const { t, formatNumber } = useI18n();
  const [state, setState] = useState<State>({ kind: 'loading' });

  useEffect(() => {
    if (!account || account === 'noCompany') return;
    let live = true;
    setState({ kind: 'loading' });
    loadCredits(account).then(
      (credits) => live && setState({ kind: 'ready', credits }),
      (error: unknown) => live && setState({ kind: 'failed', message: failureMessage(error) }),
    );
    return () => {
      live = false;
    };
  }, [account]);

  if (!account) return <p className="setting-hint">{t('credits.signedOut')}</p>;
  if (account === 'noCompany') return <p className="setting-hint">{t('credits.noCompany')}</p>;
  if (state.kind === 'loading') return <p className="setting-hint">{t('credits.loading')}</p>;
  if (state.kind === 'failed') return <p className="setting-notice error" role="status">{t('credits.failed', { message: state.message })}</p>;
  const { plan, addOns, used, limit } = state.credits;
  return (
    <dl className="credits">
      <dt>{t('credits.plan')}</dt>
      <dd>{plan ?? '—'}</dd>
      <dt>{t('credits.addOns')}</dt>
      <dd>{addOns.length ? addOns.join(', ') : '—'}</dd>
      <dt>{t('credits.usage')}</dt>
      <dd>
        {used === null ? '—' : formatNumber(used)}
        {limit === null ? '' : ` / ${formatNumber(limit)}`}
      </dd>
    </dl>
  );
}
