// The local templates: the store's templates with their copy state, an import
// through the native picker that the user confirms before anything is
// committed, its four phases as the native side reports them, and the
// acknowledgement once the user dismisses the result. A template left in an
// unfinished authoring transaction is offered its recovery; deletes and
// installs that stopped half way are listed with their retry.
import { useEffect, useMemo, useRef, useState } from 'react';
import { listen } from '../bridge/events';
import { invokeDirect } from '../bridge/page-bridge';
import { useI18n } from '../i18n';
import type { MessageKey } from '../i18n/messages';
import {
  AUTHORING_RECOVERY_REQUIRED, createLocalTemplateClient, errorCode, IDENTITY_NOT_READY, IMPORT_PHASES, titleOf, type ExistingLocalCopy,
  type ImportOperation, type ImportPhase, type ImportProgress, type ImportReceipt, type LocalTemplateClient,
} from './localTemplates';
import { LocalTemplateDetails } from './LocalTemplateDetails';
import { MaintenancePanel } from './MaintenancePanel';
import { useMaintenanceErrorText } from './maintenanceErrors';
import type { PublishTarget } from './TemplatePackageActions';

type Row = { templateId: string; copy: ExistingLocalCopy | null; error: string | null };

type Importing =
  | { step: 'confirm'; operation: ImportOperation }
  | { step: 'running'; operation: ImportOperation; phases: ImportPhase[] }
  | { step: 'done'; operation: ImportOperation; receipt: ImportReceipt; title: string; refreshing: boolean };

// Clear words for the refusals a user meets; other codes are shown as they are.
const IMPORT_ERRORS: Array<[RegExp, MessageKey]> = [
  [IDENTITY_NOT_READY, 'templates.local.signedOut'],
  [/^template\.package\.identity_changed/, 'templates.local.identityChanged'],
  [/^template\.package\.(invalid_zip|manifest_invalid|digest_mismatch|legacy_invalid)/, 'templates.local.invalidPackage'],
];

export function useImportErrorText() {
  const { t } = useI18n();
  return (error: unknown) => {
    const code = errorCode(error);
    const known = IMPORT_ERRORS.find(([pattern]) => pattern.test(code));
    return known ? t('templates.local.failedWith', { message: t(known[1]), code }) : code;
  };
}

// `templatesRoot`: the signed-in identity's templates directory when the host
// knows it; without it the list holds the templates imported here.
// `publishTarget`: the service and template spaces a template is published to.
// `installed`: the templates installed from the marketplace in this session.
export function LocalTemplates({ templatesRoot = null, client: given, publishTarget = null, installed = [] }: {
  templatesRoot?: string | null;
  client?: LocalTemplateClient;
  publishTarget?: PublishTarget | null;
  installed?: string[];
}) {
  const { t } = useI18n();
  const client = useMemo(() => given ?? createLocalTemplateClient(invokeDirect), [given]);
  const importErrorText = useImportErrorText();
  const rowErrorText = useMaintenanceErrorText();
  const [rows, setRows] = useState<Row[]>([]);
  const [known, setKnown] = useState<string[]>(installed);
  const [importing, setImporting] = useState<Importing | null>(null);
  const [notice, setNotice] = useState('');
  const [openId, setOpenId] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Reloads in flight; the list says it is busy until each has landed.
  const [reloading, setReloading] = useState(0);
  const mounted = useRef(true);
  const directories = useRef(new Map<string, string>());

  async function reload(extra: string[] = known) {
    setReloading((count) => count + 1);
    try {
      let ids: string[] = [];
      if (templatesRoot) {
        try {
          ids = await client.listIds(templatesRoot);
        } catch (error) {
          if (mounted.current) setNotice(errorCode(error));
        }
      }
      const all = Array.from(new Set([...ids, ...extra])).sort();
      const next = await Promise.all(all.map(async (templateId): Promise<Row> => {
        try {
          const copy = await client.inspect(templateId);
          if (copy) directories.current.set(templateId, copy.filePath.slice(0, copy.filePath.lastIndexOf('/')));
          return { templateId, copy, error: null };
        } catch (error) {
          return { templateId, copy: null, error: errorCode(error) };
        }
      }));
      if (mounted.current) setRows(next.filter((row) => row.copy || row.error));
    } finally {
      if (mounted.current) setReloading((count) => count - 1);
    }
  }

  useEffect(() => {
    mounted.current = true;
    void reload();
    return () => {
      mounted.current = false;
    };
    // The list follows the root; the ids imported here are added by the import itself.
  }, [templatesRoot, client]);

  async function begin() {
    setNotice('');
    setBusy(true);
    try {
      const operation = await client.beginImport();
      if (operation && mounted.current) setImporting({ step: 'confirm', operation });
    } catch (error) {
      if (mounted.current) setNotice(importErrorText(error));
    } finally {
      if (mounted.current) setBusy(false);
    }
  }

  async function decline(operation: ImportOperation) {
    setImporting(null);
    try {
      await client.cancelImport(operation.operationId);
    } catch (error) {
      if (mounted.current) setNotice(importErrorText(error));
    }
  }

  async function confirm(operation: ImportOperation) {
    setImporting({ step: 'running', operation, phases: [] });
    // Phases arrive while the commit runs, before it answers.
    const stop = await listen<ImportProgress>('template-import-progress', ({ payload }) => {
      if (!payload || payload.operationId !== operation.operationId || !IMPORT_PHASES.includes(payload.phase)) return;
      setImporting((current) => (current?.step === 'running' && current.operation.operationId === operation.operationId
        ? { ...current, phases: current.phases.includes(payload.phase) ? current.phases : [...current.phases, payload.phase] }
        : current));
    });
    try {
      const receipt = await client.commitImport(operation.operationId);
      if (!mounted.current) return;
      const title = operation.title ?? receipt.templateId;
      setImporting({ step: 'done', operation, receipt, title, refreshing: true });
      const ids = Array.from(new Set([...known, receipt.templateId]));
      setKnown(ids);
      await reload(ids);
      if (mounted.current) setImporting((current) => (current?.step === 'done' ? { ...current, refreshing: false } : current));
    } catch (error) {
      if (mounted.current) {
        setImporting(null);
        setNotice(importErrorText(error));
      }
    } finally {
      await stop();
    }
  }

  async function dismiss(operation: ImportOperation) {
    setImporting(null);
    try {
      await client.acknowledgeImport(operation.operationId);
    } catch (error) {
      if (mounted.current) setNotice(errorCode(error));
    }
  }

  async function recover(templateId: string) {
    const directory = directories.current.get(templateId) ?? (templatesRoot ? `${templatesRoot}/${templateId}` : null);
    if (!directory) return;
    setNotice('');
    try {
      await client.recoverAuthoring(templateId, directory);
      if (mounted.current) setNotice(t('templates.local.recovered', { id: templateId }));
      await reload();
    } catch (error) {
      if (mounted.current) setNotice(errorCode(error));
    }
  }

  // The details edit and save what the copy holds now, not what the list saw.
  async function openFresh(templateId: string) {
    let row: Row;
    try {
      row = { templateId, copy: await client.inspect(templateId), error: null };
    } catch (error) {
      row = { templateId, copy: null, error: errorCode(error) };
    }
    if (!mounted.current) return;
    setRows((current) => current.map((known) => (known.templateId === templateId ? row : known)).filter((known) => known.copy || known.error));
    if (row.copy) setOpenId(templateId);
  }

  const open = rows.find((row) => row.templateId === openId)?.copy ?? null;
  // The operation learns its title only when it is verified; the copy has it.
  const importedTitle = (done: { receipt: ImportReceipt; title: string }) => {
    const copy = rows.find((row) => row.templateId === done.receipt.templateId)?.copy;
    return copy ? titleOf(copy) : done.title;
  };

  return (
    <div className="templates-local" data-testid="templates-local">
      <div className="templates-actions">
        <button type="button" data-testid="templates-import" disabled={busy || (!!importing && importing.step !== 'done')}
          onClick={() => void begin()}>
          {t('templates.local.import')}
        </button>
      </div>
      {notice && <p className="templates-notice" role="alert" data-testid="templates-local-notice">{notice}</p>}
      <MaintenancePanel client={client} onRecovered={() => void reload()} />
      {importing?.step === 'confirm' && (
        <div className="template-import-confirm" role="dialog" aria-label={t('templates.local.confirmTitle')} data-testid="template-import-confirm">
          <h3>{t('templates.local.confirmTitle')}</h3>
          {importing.operation.title && <p className="template-import-title">{importing.operation.title}</p>}
          <p>{t('templates.local.consent')}</p>
          <div className="templates-actions">
            <button type="button" data-testid="template-import-continue" onClick={() => void confirm(importing.operation)}>
              {t('templates.local.continue')}
            </button>
            <button type="button" data-testid="template-import-decline" onClick={() => void decline(importing.operation)}>
              {t('templates.local.decline')}
            </button>
          </div>
        </div>
      )}
      {importing?.step === 'running' && (
        <ol className="template-import-phases" data-testid="template-import-phases" aria-live="polite">
          {IMPORT_PHASES.map((phase) => (
            <li key={phase} data-phase={phase} data-reached={importing.phases.includes(phase)}>
              {t(`templates.local.phase.${phase}` as MessageKey)}
            </li>
          ))}
        </ol>
      )}
      {importing?.step === 'done' && (
        <div className="template-import-result" data-testid="template-import-result" role="status">
          <p>{importing.refreshing ? t('templates.local.refreshing') : t('templates.local.imported', { title: importedTitle(importing) })}</p>
          <div className="templates-actions">
            <button type="button" onClick={() => void openFresh(importing.receipt.templateId)} disabled={importing.refreshing}>
              {t('templates.local.openImported')}
            </button>
            <button type="button" data-testid="template-import-dismiss" onClick={() => void dismiss(importing.operation)}>
              {t('templates.local.dismiss')}
            </button>
          </div>
        </div>
      )}
      <ul className="templates-local-list" data-testid="templates-local-list" aria-busy={reloading > 0}>
        {rows.length === 0 && <li className="templates-empty">{t('templates.local.empty')}</li>}
        {rows.map((row) => (
          <li key={row.templateId} data-template={row.templateId}>
            {row.copy ? (
              <button type="button" className="template-card" onClick={() => void openFresh(row.templateId)}>
                <span className="template-name">{titleOf(row.copy)}</span>
                <span className="template-summary">
                  {t(`templates.local.origin.${row.copy.copyOrigin}` as MessageKey)} · {t(`templates.local.state.${row.copy.state}` as MessageKey)}
                </span>
              </button>
            ) : row.error === AUTHORING_RECOVERY_REQUIRED ? (
              <div className="template-card template-recovery">
                <span className="template-name">{row.templateId}</span>
                <span className="template-summary">{t('templates.local.interrupted')}</span>
                <button type="button" data-testid="template-recover" onClick={() => void recover(row.templateId)}>
                  {t('templates.local.recover')}
                </button>
              </div>
            ) : (
              <div className="template-card">
                <span className="template-name">{row.templateId}</span>
                <span className="template-summary">{rowErrorText(row.error ?? '')}</span>
              </div>
            )}
          </li>
        ))}
      </ul>
      {open && (
        <LocalTemplateDetails key={open.templateId} client={client} copy={open} onClose={() => setOpenId(null)}
          onSaved={() => void reload()} publishTarget={publishTarget} onDeleted={() => {
            setOpenId(null);
            void reload(known.filter((id) => id !== open.templateId));
          }} />
      )}
    </div>
  );
}
