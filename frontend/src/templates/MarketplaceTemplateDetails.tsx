// A marketplace template's details: its document, the dependencies of the
// published version previewed from its package, and its install, or the
// update of the local copy already there. When the package holds connector
// packages that need the user's agreement, the page asks first and installs
// again with that agreement; a cancel installs nothing.
import { useEffect, useMemo, useRef, useState } from 'react';
import { invokeDirect } from '../bridge/page-bridge';
import { useI18n } from '../i18n';
import type { MessageKey } from '../i18n/messages';
import {
  CONNECTOR_CONFIRMATION_REQUIRED, createEnterpriseTemplateClient, installArguments, installErrorKey, publishedTemplateOf,
  type EnterpriseTemplateClient, type InstalledTemplate,
} from './enterpriseTemplates';
import { createLocalTemplateClient, dependenciesOf, errorCode, type Dependency, type ExistingLocalCopy, type LocalTemplateClient } from './localTemplates';
import type { Service, TemplateDetails } from './templateClient';
import { MessageText } from '../chat/MessageText';

// The template document without its front matter, which holds settings
// rather than text for the reader.
export function documentBody(markdown: string): string {
  const front = /^---\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/.exec(markdown);
  return front ? markdown.slice(front[0].length) : markdown;
}

const KIND_TEXT: Record<string, MessageKey> = { connector: 'templates.enterprise.kind.connector', skill: 'templates.enterprise.kind.skill' };

type Installing = { step: 'running' } | { step: 'confirm' };

export function MarketplaceTemplateDetails({ details, service, authorUserId, onClose, onInstalled, client: givenClient, local: givenLocal }: {
  details: TemplateDetails;
  service: Service;
  // The signed-in user the template is installed for; null while signed out.
  authorUserId: string | null;
  onClose(): void;
  onInstalled?(installed: InstalledTemplate): void;
  client?: EnterpriseTemplateClient;
  local?: LocalTemplateClient;
}) {
  const { t } = useI18n();
  const client = useMemo(() => givenClient ?? createEnterpriseTemplateClient(invokeDirect), [givenClient]);
  const local = useMemo(() => givenLocal ?? createLocalTemplateClient(invokeDirect), [givenLocal]);
  const published = useMemo(() => publishedTemplateOf(details), [details]);
  const [existing, setExisting] = useState<ExistingLocalCopy | null>(null);
  const [dependencies, setDependencies] = useState<Dependency[] | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [installing, setInstalling] = useState<Installing | null>(null);
  const [notice, setNotice] = useState('');
  const mounted = useRef(true);

  const failure = (error: unknown) => {
    const code = errorCode(error);
    const key = installErrorKey(code);
    return key ? t('templates.local.failedWith', { message: t(key), code }) : code;
  };

  // The copy an install would replace; none when the store has no such template.
  async function loadExisting(templateId: string) {
    const copy = await local.inspect(templateId).catch(() => null);
    if (mounted.current) setExisting(copy);
  }

  useEffect(() => {
    mounted.current = true;
    if (published) void loadExisting(published.templateId);
    return () => {
      mounted.current = false;
    };
  }, [published, local]);

  async function preview() {
    if (!published) return;
    setNotice('');
    setPreviewing(true);
    try {
      const manifest = await client.dependencyManifest(service, published);
      if (mounted.current) setDependencies(dependenciesOf(manifest));
    } catch (error) {
      if (mounted.current) setNotice(failure(error));
    } finally {
      if (mounted.current) setPreviewing(false);
    }
  }

  async function install(allowConnectorConfirmation: boolean) {
    if (!published) return;
    setNotice('');
    if (!authorUserId) {
      setNotice(t('templates.enterprise.signedOut'));
      return;
    }
    const updating = existing !== null;
    setInstalling({ step: 'running' });
    try {
      const installed = await client.install(installArguments(service, published, authorUserId, existing, allowConnectorConfirmation));
      if (!mounted.current) return;
      setInstalling(null);
      setNotice(t(updating ? 'templates.enterprise.updated' : 'templates.enterprise.installed', { name: details.name }));
      onInstalled?.(installed);
      await loadExisting(published.templateId);
    } catch (error) {
      if (!mounted.current) return;
      if (!allowConnectorConfirmation && errorCode(error) === CONNECTOR_CONFIRMATION_REQUIRED) {
        setInstalling({ step: 'confirm' });
      } else {
        setInstalling(null);
        setNotice(failure(error));
      }
    }
  }

  const connectors = (dependencies ?? []).filter((dependency) => dependency.kind === 'connector');

  return (
    <article className="template-details" data-testid="template-details">
      <header>
        <h3>{details.name}</h3>
        <button type="button" onClick={onClose}>{t('templates.close')}</button>
      </header>
      {details.summary && <p>{details.summary}</p>}
      {details.markdown && (
        <div className="template-markdown" data-testid="template-document">
          <MessageText text={documentBody(details.markdown)} settled />
        </div>
      )}
      {published && (
        <section className="template-enterprise" data-testid="template-enterprise">
          {existing && <p data-testid="template-installed-copy">{t('templates.enterprise.installedCopy')}</p>}
          <div className="templates-actions">
            <button type="button" data-testid="template-dependencies-preview" disabled={previewing} onClick={() => void preview()}>
              {t('templates.enterprise.preview')}
            </button>
            <button type="button" data-testid="template-install" disabled={installing !== null} onClick={() => void install(false)}>
              {t(existing ? 'templates.enterprise.update' : 'templates.enterprise.install')}
            </button>
          </div>
          {previewing && <p data-testid="template-dependencies-loading">{t('templates.enterprise.previewing')}</p>}
          {dependencies && (
            <div className="template-dependencies" data-testid="template-dependencies">
              <h4>{t('templates.local.dependencies')}</h4>
              {dependencies.length === 0 ? <p>{t('templates.enterprise.noDependencies')}</p> : (
                <ul>
                  {dependencies.map((dependency) => (
                    <li key={dependency.id} data-dependency={dependency.id}>
                      <span className="template-dependency-name">{dependency.name}</span>
                      {' · '}
                      <span className="template-dependency-kind">{KIND_TEXT[dependency.kind] ? t(KIND_TEXT[dependency.kind]) : dependency.kind}</span>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
          {installing?.step === 'running' && (
            <p data-testid="template-installing">{t(existing ? 'templates.enterprise.updating' : 'templates.enterprise.installing')}</p>
          )}
          {installing?.step === 'confirm' && (
            <div className="template-connector-confirm" role="dialog" data-testid="template-install-confirm">
              <p>{t('templates.enterprise.confirm')}</p>
              {connectors.length > 0 && (
                <ul>{connectors.map((connector) => <li key={connector.id}>{connector.name}</li>)}</ul>
              )}
              <p>{t('templates.local.consent')}</p>
              <div className="templates-actions">
                <button type="button" data-testid="template-install-continue" onClick={() => void install(true)}>
                  {t('templates.local.continue')}
                </button>
                <button type="button" data-testid="template-install-cancel" onClick={() => setInstalling(null)}>
                  {t('connectors.cancel')}
                </button>
              </div>
            </div>
          )}
        </section>
      )}
      {notice && <p className="templates-notice" role="alert" data-testid="template-details-notice">{notice}</p>}
    </article>
  );
}
