// A panel (Mod+Shift+D) with the Gateway's diagnostics and the page's own
// state, for diagnosis.
import { useCallback, useEffect, useState } from 'react';
import { commands, failureMessage, useGatewayStatus } from '../bridge';
import { useI18n } from '../i18n';
import { logClient } from '../logging';
import { GLOBAL_SHORTCUTS } from './start';

export const DIAGNOSTICS_REFRESH_MS = 2_000;

type Diagnostics = { answer: unknown } | { error: string } | null;

export function DebugPanel() {
  const { t, formatNumber } = useI18n();
  const gateway = useGatewayStatus();
  const [stats, setStats] = useState(() => logClient().stats());
  const [diagnostics, setDiagnostics] = useState<Diagnostics>(null);

  const refresh = useCallback(() => {
    commands.getGatewayDiagnostics().then(
      (answer) => setDiagnostics({ answer }),
      (error: unknown) => setDiagnostics({ error: failureMessage(error) }),
    );
    setStats(logClient().stats());
  }, []);

  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, DIAGNOSTICS_REFRESH_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  return (
    <aside className="debug-panel" aria-label={t('debug.title')} data-testid="debug-panel">
      <header className="debug-header">
        <h2>{t('debug.title')}</h2>
        <button type="button" onClick={refresh}>
          {t('debug.refresh')}
        </button>
      </header>
      <p>{t(`status.gateway.${gateway}`)}</p>
      <h3>{t('debug.gatewayDiagnostics')}</h3>
      {diagnostics === null ? (
        <p>{t('debug.loading')}</p>
      ) : 'error' in diagnostics ? (
        <p className="debug-error" role="alert">
          {t('debug.diagnosticsFailed', { message: diagnostics.error })}
        </p>
      ) : (
        <pre className="debug-json" data-testid="gateway-diagnostics">
          {JSON.stringify(diagnostics.answer, null, 2)}
        </pre>
      )}
      <p>{t('debug.logQueue', { queued: formatNumber(stats.queued), dropped: formatNumber(stats.dropped) })}</p>
      <p>{t('debug.screenshotShortcut', { state: t(`debug.shortcut.${GLOBAL_SHORTCUTS.availability()}`) })}</p>
    </aside>
  );
}
