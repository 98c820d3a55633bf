// The template changes that stopped half way (a delete or an install the
// application did not finish) and the Gateway core's pending ones, with a
// retry for those that can go on now. The list is loaded again whenever the
// native side reports that a maintenance operation settled.
import { useEffect, useRef, useState } from 'react';
import { listen } from '../bridge/events';
import { useI18n } from '../i18n';
import type { MessageKey } from '../i18n/messages';
import { errorCode, IDENTITY_NOT_READY, MAINTENANCE_SETTLED, type LocalTemplateClient, type PendingMaintenance, type PendingMaintenanceList } from './localTemplates';
import { useMaintenanceErrorText } from './maintenanceErrors';

export function MaintenancePanel({ client, onRecovered }: { client: LocalTemplateClient; onRecovered?(): void }) {
  const { t } = useI18n();
  const [list, setList] = useState<PendingMaintenanceList | null>(null);
  const [notice, setNotice] = useState('');
  const [retrying, setRetrying] = useState<string | null>(null);
  const mounted = useRef(true);

  const errorText = useMaintenanceErrorText();
  const describe = (error: unknown) => errorText(errorCode(error));

  async function load() {
    try {
      const answer = await client.listPendingMaintenance();
      if (mounted.current) setList(answer);
    } catch (error) {
      if (!mounted.current) return;
      setList(null);
      // Signed out there is nothing to list or retry, and the Local tab
      // already says so; a refusal would only repeat it in native words.
      setNotice(IDENTITY_NOT_READY.test(errorCode(error)) ? '' : describe(error));
    }
  }

  useEffect(() => {
    mounted.current = true;
    void load();
    let stop: (() => void) | null = null;
    void listen(MAINTENANCE_SETTLED, () => void load()).then((unlisten) => {
      if (mounted.current) stop = unlisten;
      else unlisten();
    });
    return () => {
      mounted.current = false;
      stop?.();
    };
  }, [client]);

  async function retry(entry: PendingMaintenance, revision: number) {
    setRetrying(entry.operationId);
    setNotice('');
    try {
      const receipt = await client.retryMaintenance(entry, revision);
      if (!mounted.current) return;
      setNotice(t(receipt.requiresReinstall ? 'templates.maintenance.reinstall' : 'templates.maintenance.completed',
        { id: entry.templateId }));
      onRecovered?.();
    } catch (error) {
      if (mounted.current) setNotice(describe(error));
    } finally {
      if (mounted.current) setRetrying(null);
    }
    await load();
  }

  if (!notice && (!list || list.operations.length === 0)) return null;
  return (
    <section className="template-maintenance" data-testid="template-maintenance" aria-label={t('templates.maintenance.title')}>
      <h3>{t('templates.maintenance.title')}</h3>
      {notice && <p className="templates-notice" role="status" data-testid="template-maintenance-notice">{notice}</p>}
      {list && list.operations.length > 0 && (
        <ul>
          {list.operations.map((entry) => (
            <li key={`${entry.templateId}\n${entry.operationId}`} data-template={entry.templateId} data-operation={entry.operationId}>
              <span className="template-name">{entry.templateId}</span>
              <span className="template-summary">
                {t(`templates.maintenance.operation.${entry.operation}` as MessageKey)}
                {' · '}
                {t(`templates.maintenance.phase.${entry.phase}` as MessageKey)}
                {entry.running && ` · ${t('templates.maintenance.running')}`}
                {!entry.recoverable && !entry.running && ` · ${t('templates.maintenance.notRecoverable')}`}
              </span>
              <button type="button" data-testid="template-maintenance-retry"
                disabled={!entry.recoverable || retrying !== null} onClick={() => void retry(entry, list.identityRevision)}>
                {t('templates.maintenance.retry')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
