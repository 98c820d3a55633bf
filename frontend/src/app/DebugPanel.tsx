// A small panel (Mod+Shift+D) with the page's own state, for diagnosis.
import { useEffect, useState } from 'react';
import { useGatewayStatus } from '../bridge';
import { useI18n } from '../i18n';
import { logClient } from '../logging';
import { GLOBAL_SHORTCUTS } from './start';

export function DebugPanel() {
  const { t, formatNumber } = useI18n();
  const gateway = useGatewayStatus();
  const [stats, setStats] = useState(() => logClient().stats());
  useEffect(() => {
    const timer = setInterval(() => setStats(logClient().stats()), 1_000);
    return () => clearInterval(timer);
  }, []);
  return (
    <aside className="debug-panel" aria-label={t('debug.title')}>
      <h2>{t('debug.title')}</h2>
      <p>{t(`status.gateway.${gateway}`)}</p>
      <p>{t('debug.logQueue', { queued: formatNumber(stats.queued), dropped: formatNumber(stats.dropped) })}</p>
      <p>{t('debug.screenshotShortcut', { state: GLOBAL_SHORTCUTS.availability() })}</p>
    </aside>
  );
}
