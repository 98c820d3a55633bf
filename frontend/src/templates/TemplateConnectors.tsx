// The connector dependencies of a local template in its details: one row per
// connector with its name, reloaded when the native side says the check of
// this template changed; "Check again" asks for a new check; "Set up" asks
// the user first, in the page, then stages the dependency's package and hands
// its source reference to the connector import, which the user confirms.
import { useEffect, useMemo, useRef, useState } from 'react';
import { route } from '../bridge/commands';
import { listen } from '../bridge/events';
import { invokeDirect } from '../bridge/page-bridge';
import { createConnectorClient, type ConnectorClient, type ImportPreview } from '../connectors/connectorClient';
import { useI18n } from '../i18n';
import { dependenciesOf, errorCode, type Dependency, type ExistingLocalCopy, type LocalTemplateClient } from './localTemplates';
import { createTemplateConnectorClient, type ConnectorCheckUpdate, type TemplateConnectorClient } from './templateConnectors';

const connectorsOf = (manifest: unknown) => dependenciesOf(manifest).filter((dependency) => dependency.kind === 'connector');

type Step =
  | { step: 'confirm'; dependency: Dependency }
  | { step: 'staging'; dependency: Dependency }
  | { step: 'import'; dependency: Dependency; plan: ImportPreview };

export function TemplateConnectors({ client, copy, connectors: givenConnectors, templateConnectors: givenTemplateConnectors }: {
  client: LocalTemplateClient;
  copy: ExistingLocalCopy;
  connectors?: ConnectorClient;
  templateConnectors?: TemplateConnectorClient;
}) {
  const { t } = useI18n();
  const templateConnectors = useMemo(() => givenTemplateConnectors ?? createTemplateConnectorClient(invokeDirect), [givenTemplateConnectors]);
  const connectorClient = useMemo(() => givenConnectors ?? createConnectorClient(route, invokeDirect), [givenConnectors]);
  const [rows, setRows] = useState<Dependency[]>(() => connectorsOf(copy.dependencyManifest));
  const [checking, setChecking] = useState(false);
  const [step, setStep] = useState<Step | null>(null);
  const [notice, setNotice] = useState('');
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (!givenConnectors) connectorClient.close();
    };
  }, [connectorClient, givenConnectors]);

  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    void listen<ConnectorCheckUpdate>('template-connector-check-updated', ({ payload }) => {
      if (payload?.templateId !== copy.templateId || payload?.templateInstanceId !== copy.templateInstanceId) return;
      void (async () => {
        try {
          const fresh = await client.inspect(copy.templateId);
          if (!mounted.current) return;
          setRows(connectorsOf(fresh?.dependencyManifest));
          setChecking(false);
          setNotice(t('templates.connectors.checked'));
        } catch (error) {
          if (mounted.current) setNotice(errorCode(error));
        }
      })();
    }).then((unlisten) => {
      if (gone) void unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      void stop?.();
    };
  }, [client, copy.templateId, copy.templateInstanceId, t]);

  if (rows.length === 0) return null;

  async function checkAgain() {
    setNotice('');
    setChecking(true);
    try {
      await templateConnectors.check(copy.templateId, copy.templateInstanceId);
    } catch (error) {
      if (mounted.current) {
        setChecking(false);
        setNotice(errorCode(error));
      }
    }
  }

  async function stage(dependency: Dependency) {
    setNotice('');
    setStep({ step: 'staging', dependency });
    try {
      const staged = await templateConnectors.stage(copy.templateId, dependency.id);
      const plan = await connectorClient.importPreviewOf({ sourceFileRef: staged.sourceFileRef, fileName: staged.fileName });
      if (mounted.current) setStep({ step: 'import', dependency, plan });
    } catch (error) {
      if (mounted.current) {
        setStep(null);
        setNotice(errorCode(error));
      }
    }
  }

  async function commit(dependency: Dependency, plan: ImportPreview) {
    setNotice('');
    try {
      await connectorClient.importCommit(plan);
      if (mounted.current) setNotice(t('templates.connectors.imported', { name: dependency.name }));
    } catch (error) {
      if (mounted.current) setNotice(errorCode(error));
    } finally {
      if (mounted.current) setStep(null);
    }
  }

  return (
    <section className="template-connectors" data-testid="template-connectors">
      <h4>{t('templates.connectors.title')}</h4>
      <ul>
        {rows.map((dependency) => (
          <li key={dependency.id} data-connector={dependency.id}>
            <span className="template-connector-name">{dependency.name}</span>
            <button type="button" data-testid="template-connector-setup" disabled={step !== null}
              onClick={() => setStep({ step: 'confirm', dependency })}>
              {t('templates.connectors.setUp')}
            </button>
          </li>
        ))}
      </ul>
      <div className="templates-actions">
        <button type="button" data-testid="template-connectors-check" disabled={checking} onClick={() => void checkAgain()}>
          {t('templates.connectors.checkAgain')}
        </button>
        {checking && <span data-testid="template-connectors-checking">{t('templates.connectors.checking')}</span>}
      </div>
      {step?.step === 'confirm' && (
        <div className="template-connector-confirm" role="dialog" data-testid="template-connector-confirm">
          <p>{t('templates.connectors.confirm', { name: step.dependency.name })}</p>
          <p>{t('templates.local.consent')}</p>
          <div className="templates-actions">
            <button type="button" data-testid="template-connector-continue" onClick={() => void stage(step.dependency)}>
              {t('templates.local.continue')}
            </button>
            <button type="button" data-testid="template-connector-cancel" onClick={() => setStep(null)}>
              {t('connectors.cancel')}
            </button>
          </div>
        </div>
      )}
      {step?.step === 'staging' && (
        <p data-testid="template-connector-staging">{t('templates.connectors.staging', { name: step.dependency.name })}</p>
      )}
      {step?.step === 'import' && (
        <div className="template-connector-confirm" data-testid="template-connector-import">
          <p>{t('connectors.importPlan', { name: step.plan.fileName })}</p>
          <div className="templates-actions">
            <button type="button" data-testid="template-connector-import-confirm" onClick={() => void commit(step.dependency, step.plan)}>
              {t('connectors.importConfirm')}
            </button>
            <button type="button" data-testid="template-connector-import-cancel" onClick={() => setStep(null)}>
              {t('connectors.cancel')}
            </button>
          </div>
        </div>
      )}
      {notice && <p className="templates-notice" data-testid="template-connectors-notice">{notice}</p>}
    </section>
  );
}
