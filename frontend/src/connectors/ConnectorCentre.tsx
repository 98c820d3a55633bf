// The connector centre: the Local tab lists the Gateway's connectors and the
// catalogue, switches them on and off, reconnects, removes and authorizes
// them, writes or imports their configuration, imports a package chosen in
// the shell's picker and exports one to a file, and shows the publication
// attached to each; the Space tab lists the shared spaces and the shared
// connectors with their collaboration details, publishes a connector or a
// new version of a shared one (then attaches the publication to the local
// connector), withdraws a waiting request and installs a connector the
// company publishes: the native side downloads its package and registers it
// with the Gateway, whose import the user then agrees to like any other.
// Connector commands go through the relay path; the service through the
// native connector proxy, with the signed-in account. A connector offers the
// actions its status allows, and each says what it did.
import { useEffect, useMemo, useState } from 'react';
import { SignInToUse, useServiceAccess } from '../auth/useServiceAccess';
import { route } from '../bridge/commands';
import { invokeDirect } from '../bridge/page-bridge';
import { currentLanguage, useI18n, type MessageKey } from '../i18n';
import { failureWords } from '../i18n/failures';
import {
  ConnectorClientClosed, createConnectorClient, enterprisePackageOf, publicationOf, type CatalogEntry, type Collaboration, type Connector,
  type ConnectorClient, type Publication, type SharedResource, type SharedSpace,
} from './connectorClient';
import './connectors.css';

type Tab = 'local' | 'space';
const TAB_KEY = 'orvex_connector_center_tab_v1';

interface ImportPlan {
  fileName: string;
  importPlanId: string;
  packageDigest: string;
  operation: string;
  // The shared connector being installed, for the notice once it is.
  installing?: string;
}

// Clear words for what stops an enterprise connector install; other texts are
// shown as they are.
const INSTALL_ERRORS: Array<[RegExp, MessageKey]> = [
  [/source verification failed$/, 'connectors.enterprise.source'],
  [/digest verification failed$/, 'connectors.enterprise.digest'],
  [/response size is invalid$|response exceeds the size limit$|response is empty$/, 'connectors.enterprise.size'],
  [/^package\.enterprise_lineage_invalid/, 'connectors.enterprise.lineage'],
  [/^package\.invalid_file_type/, 'connectors.enterprise.fileType'],
  [/^package\.source_ref_dispatch_failed/, 'connectors.enterprise.noGateway'],
];

function installErrorKey(text: string): MessageKey | null {
  return INSTALL_ERRORS.find(([pattern]) => pattern.test(text))?.[1] ?? null;
}

function errorText(error: unknown): string {
  return failureWords(currentLanguage(), error);
}

function connectorKey(connector: Connector): string {
  return connector.instanceRef.bindingId ?? connector.instanceRef.readonlySourceId ?? connector.name;
}

const STATUS_WORDS = ['connected', 'disconnected', 'connecting', 'authorizing', 'needs_auth', 'error', 'disabled'] as const;

function statusKey(status: string): MessageKey | null {
  return (STATUS_WORDS as readonly string[]).includes(status) ? (`connectors.status.${status}` as MessageKey) : null;
}

type Action = 'reconnect' | 'authorize' | 'authCancel' | 'authRevoke' | 'export' | 'remove' | 'configure';
const ALL_ACTIONS: Action[] = ['reconnect', 'authorize', 'authCancel', 'authRevoke', 'export', 'remove', 'configure'];
const ACTIONS_BY_STATUS: Record<string, Action[]> = {
  connected: ['authRevoke', 'export', 'remove', 'configure'],
  disconnected: ['reconnect', 'authorize', 'export', 'remove', 'configure'],
  error: ['reconnect', 'authorize', 'export', 'remove', 'configure'],
  needs_auth: ['authorize', 'export', 'remove', 'configure'],
  authorizing: ['authCancel'],
  connecting: ['remove'],
  disabled: ['export', 'remove', 'configure'],
};

export function connectorActions(connector: Connector): Action[] {
  if (!connector.enabled) return ACTIONS_BY_STATUS.disabled;
  return ACTIONS_BY_STATUS[connector.status] ?? ALL_ACTIONS.filter((action) => action !== 'authCancel');
}

const ROLE_WORDS: Record<string, MessageKey> = {
  owner: 'connectors.role.owner', editor: 'connectors.role.editor', viewer: 'connectors.role.viewer',
};

// The configuration text as an object, or null when it is not one.
function configObject(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function ConnectorCentre() {
  const { t } = useI18n();
  const [tab, setTab] = useState<Tab>(() => (localStorage.getItem(TAB_KEY) === 'space' ? 'space' : 'local'));
  const [connectors, setConnectors] = useState<Connector[]>([]);
  const [catalog, setCatalog] = useState<CatalogEntry[]>([]);
  const [plan, setPlan] = useState<ImportPlan | null>(null);
  const [notice, setNotice] = useState('');
  const access = useServiceAccess();
  const service = access.kind === 'signedIn' ? access.service : null;
  // null while the shared spaces load
  const [spacesLoaded, setSpacesLoaded] = useState<boolean | null>(null);
  const [spaces, setSpaces] = useState<SharedSpace[]>([]);
  const [resources, setResources] = useState<SharedResource[]>([]);
  const [collaboration, setCollaboration] = useState<Record<string, Collaboration>>({});
  const [publications, setPublications] = useState<Record<string, Publication>>({});
  const [configuring, setConfiguring] = useState<string | null>(null);
  const [configText, setConfigText] = useState('{}');
  const [dryRun, setDryRun] = useState(false);
  const client: ConnectorClient = useMemo(
    () => createConnectorClient(route, invokeDirect),
    [],
  );

  const report = (error: unknown) => {
    if (!(error instanceof ConnectorClientClosed)) setNotice(errorText(error));
  };

  async function reload() {
    try {
      setConnectors(await client.list());
      setCatalog(await client.catalog());
    } catch (error) {
      report(error);
    }
  }

  useEffect(() => {
    void reload();
    return () => client.close();
  }, [client]);

  function choose(next: Tab) {
    localStorage.setItem(TAB_KEY, next);
    setTab(next);
  }

  async function act(work: () => Promise<unknown>, done?: string) {
    setNotice('');
    try {
      await work();
      if (done) setNotice(done);
      await reload();
    } catch (error) {
      report(error);
    }
  }

  async function startImport() {
    setNotice('');
    try {
      setPlan(await client.importPreview());
    } catch (error) {
      report(error);
    }
  }

  async function exportConnector(connector: Connector) {
    setNotice('');
    try {
      const fileName = await client.exportTo(connector);
      if (fileName) setNotice(t('connectors.exported', { name: fileName }));
    } catch (error) {
      report(error);
    }
  }

  useEffect(() => {
    if (tab === 'space' && service) void loadSpaces();
  }, [tab, service]);

  async function loadSpaces() {
    if (!service) return;
    setNotice('');
    setSpacesLoaded(null);
    try {
      setSpaces(await client.sharedSpaces(service));
      const shared = await client.sharedResources(service);
      setResources(shared);
      const details = await client.collaboration(service, shared.map((resource) => resource.id));
      setCollaboration(Object.fromEntries(details.map((entry) => [entry.resource_id, entry])));
      setSpacesLoaded(true);
    } catch (error) {
      report(error);
      setSpacesLoaded(false);
    }
  }

  // The built package goes to the service, then the publication it answers
  // is attached to the local connector.
  async function publishAnd(connector: Connector, send: (exportFileRef: string) => Promise<unknown>, done: string,
    resourceId?: string) {
    if (!service) return;
    setNotice('');
    try {
      const built = await client.buildForPublish(connector);
      const publication = publicationOf(await send(built.exportFileRef), resourceId);
      if (publication) {
        await client.attachPublication(connector, built, publication);
        setPublications((current) => ({ ...current, [connectorKey(connector)]: publication }));
      }
      setNotice(done);
    } catch (error) {
      report(error);
    }
  }

  const publish = (connector: Connector, space: SharedSpace) =>
    publishAnd(connector, (reference) => client.publish(service!, reference, space.id, connector.name),
      t('connectors.published', { name: connector.name, space: space.name }));

  function publishVersion(connector: Connector, resource: SharedResource) {
    const details = collaboration[resource.id];
    return publishAnd(connector, (reference) => client.publishVersion(service!, reference, {
      resourceId: resource.id,
      baseLiveVersionId: details?.live_version_id ?? '',
      expectedResourceRevision: details?.revision ?? 1,
      title: resource.title || connector.name,
    }), t('connectors.versionPublished', { name: connector.name, resource: resource.title }), resource.id);
  }

  async function install(resource: SharedResource) {
    const wanted = enterprisePackageOf(resource, collaboration[resource.id]);
    if (!wanted || !service) return;
    setNotice(t('connectors.installing', { resource: resource.title }));
    try {
      const downloaded = await client.downloadEnterprise(service, wanted);
      const preview = await client.importPreviewOf(downloaded);
      setNotice('');
      setPlan({ ...preview, installing: resource.title });
    } catch (error) {
      if (error instanceof ConnectorClientClosed) return;
      const text = errorText(error);
      const key = installErrorKey(text);
      setNotice(key ? t('templates.local.failedWith', { message: t(key), code: text }) : text);
    }
  }

  async function withdraw(resource: SharedResource, requestId: string) {
    if (!service) return;
    await act(async () => {
      await client.withdrawRequest(service, requestId);
      setCollaboration((current) => ({ ...current, [resource.id]: { ...current[resource.id], pending_request: null } }));
    }, t('connectors.withdrawn', { resource: resource.title }));
  }

  function openConfig(connector: Connector) {
    const key = connectorKey(connector);
    setConfiguring(configuring === key ? null : key);
    setConfigText('{}');
    setDryRun(false);
  }

  async function writeConfig(connector: Connector, how: 'upsert' | 'import') {
    const value = configObject(configText);
    if (!value) {
      setNotice(t('connectors.configInvalid'));
      return;
    }
    await act(async () => {
      if (how === 'upsert') await client.configUpsert(connector, value);
      else await client.configImport(connector, value, dryRun);
      if (how === 'upsert' || !dryRun) setConfiguring(null);
    }, t(how === 'upsert' ? 'connectors.configSaved' : dryRun ? 'connectors.configChecked' : 'connectors.configImported',
      { name: connector.name }));
  }

  return (
    <section className="connector-centre" aria-label={t('connectors.title')}>
      <header className="connector-tabs" role="tablist">
        <h2>{t('connectors.title')}</h2>
        {(['local', 'space'] as const).map((name) => (
          <button key={name} type="button" role="tab" aria-selected={tab === name} data-testid={`connectors-tab-${name}`}
            onClick={() => choose(name)}>
            {t(name === 'local' ? 'connectors.local' : 'connectors.space')}
          </button>
        ))}
      </header>
      {notice && <p className="connector-notice" data-testid="connectors-notice">{notice}</p>}
      {plan && (
        <div className="connector-plan" data-testid="connectors-plan">
          <span>{t('connectors.importPlan', { name: plan.fileName })}</span>
          <button type="button" data-testid="connectors-plan-confirm"
            onClick={() => void act(() => client.importCommit(plan).then(() => setPlan(null)),
              plan.installing ? t('connectors.installed', { name: plan.installing }) : undefined)}>
            {t('connectors.importConfirm')}
          </button>
          <button type="button" data-testid="connectors-plan-cancel" onClick={() => setPlan(null)}>{t('connectors.cancel')}</button>
        </div>
      )}
      {tab === 'local' ? (
        <div className="connector-local">
          <div className="connector-actions">
            <button type="button" data-testid="connectors-import" onClick={() => void startImport()}>
              {t('connectors.import')}
            </button>
          </div>
          <ul className="connector-list" data-testid="connectors-list">
            {connectors.map((connector) => (
              <li key={connectorKey(connector)} data-status={connector.status}>
                <label>
                  <input type="checkbox" checked={connector.enabled}
                    onChange={(event) => {
                      const enabled = event.target.checked;
                      void act(() => client.setEnabled(connector, enabled),
                        t(enabled ? 'connectors.enabledNow' : 'connectors.disabledNow', { name: connector.name }));
                    }} />
                  <span className="connector-name">{connector.name}</span>
                </label>
                <span className="connector-status" data-status={connector.status}>
                  {statusKey(connector.status) ? t(statusKey(connector.status)!) : connector.status}
                </span>
                {publications[connectorKey(connector)] && (
                  <span className="connector-publication" data-testid="connector-publication">
                    {t(publications[connectorKey(connector)].publicationStatus === 'pending'
                      ? 'connectors.publicationPending' : 'connectors.publicationAttached', {
                      resource: resources.find((resource) => resource.id === publications[connectorKey(connector)].resourceId)?.title
                        ?? connector.name,
                    })}
                  </span>
                )}
                {connectorActions(connector).map((action) => {
                  const name = { name: connector.name };
                  const run: Record<Action, () => void> = {
                    reconnect: () => void act(() => client.reconnect(connector), t('connectors.reconnected', name)),
                    authorize: () => void act(() => client.authStart(connector), t('connectors.authStarted', name)),
                    authCancel: () => void act(() => client.authCancel(connector), t('connectors.authCancelled', name)),
                    authRevoke: () => void act(() => client.authRevoke(connector), t('connectors.authRevoked', name)),
                    export: () => void exportConnector(connector),
                    remove: () => void act(() => client.remove(connector), t('connectors.removed', name)),
                    configure: () => openConfig(connector),
                  };
                  return (
                    <button key={action} type="button" data-action={action} onClick={run[action]}
                      aria-expanded={action === 'configure' ? configuring === connectorKey(connector) : undefined}>
                      {t(`connectors.${action}`)}
                    </button>
                  );
                })}
                {configuring === connectorKey(connector) && (
                  <div className="connector-config" data-testid="connector-config">
                    <label>
                      <span>{t('connectors.configLabel', { name: connector.name })}</span>
                      <textarea rows={4} spellCheck={false} value={configText}
                        onChange={(event) => setConfigText(event.target.value)} />
                    </label>
                    <div className="connector-actions">
                      <button type="button" onClick={() => void writeConfig(connector, 'upsert')}>{t('connectors.configSave')}</button>
                      <button type="button" onClick={() => void writeConfig(connector, 'import')}>{t('connectors.configImport')}</button>
                      <label>
                        <input type="checkbox" checked={dryRun} onChange={(event) => setDryRun(event.target.checked)} />
                        {t('connectors.configDryRun')}
                      </label>
                    </div>
                  </div>
                )}
              </li>
            ))}
          </ul>
          <h3>{t('connectors.catalog')}</h3>
          <ul className="connector-catalog" data-testid="connectors-catalog">
            {catalog.map((entry) => <li key={entry.catalogId}>{entry.name}</li>)}
          </ul>
        </div>
      ) : (
        access.kind === 'signedOut' ? <SignInToUse access={access} what={t('connectors.serviceWhat')} /> : (
        <div className="connector-space">
          <div className="connector-actions connector-service">
            <button type="button" disabled={spacesLoaded === null} onClick={() => void loadSpaces()}>{t('templates.reload')}</button>
          </div>
          <h3>{t('connectors.spaces')}</h3>
          {spacesLoaded === null && <p className="connector-empty" role="status">{t('connectors.loadingSpaces')}</p>}
          {spacesLoaded && spaces.length === 0 && <p className="connector-empty">{t('connectors.spacesEmpty')}</p>}
          <ul className="connector-spaces" data-testid="connectors-spaces">
            {spaces.map((space) => (
              <li key={space.id}>
                <span>{space.name}</span>
                {connectors.map((connector) => (
                  <button key={connectorKey(connector)} type="button" onClick={() => void publish(connector, space)}>
                    {t('connectors.publish', { name: connector.name })}
                  </button>
                ))}
              </li>
            ))}
          </ul>
          <h3>{t('connectors.shared')}</h3>
          <ul className="connector-spaces" data-testid="connectors-shared">
            {resources.map((resource) => {
              const details = collaboration[resource.id];
              const pending = details?.pending_request;
              return (
                <li key={resource.id} data-resource={resource.id}>
                  <span className="connector-name">{resource.title}</span>
                  {details && (
                    <span className="connector-status" data-testid="connector-collaboration">
                      {t('connectors.collaboration', {
                        role: details.role && ROLE_WORDS[details.role] ? t(ROLE_WORDS[details.role]) : details.role ?? '—',
                        version: resource.version_no ? t('connectors.liveVersion', { version: resource.version_no })
                          : details.live_version_id ? t('connectors.live') : t('connectors.notLive'),
                        revision: details.revision ?? '—',
                      })}
                      {pending ? ` · ${t('connectors.pendingReview')}` : ''}
                    </span>
                  )}
                  {pending && (
                    <button type="button" onClick={() => void withdraw(resource, pending.id)}>{t('connectors.withdraw')}</button>
                  )}
                  {enterprisePackageOf(resource, details) && (
                    <button type="button" data-testid="connector-install" onClick={() => void install(resource)}>
                      {t('connectors.install')}
                    </button>
                  )}
                  {connectors.map((connector) => (
                    <button key={connectorKey(connector)} type="button" onClick={() => void publishVersion(connector, resource)}>
                      {t('connectors.publishVersion', { name: connector.name })}
                    </button>
                  ))}
                </li>
              );
            })}
          </ul>
        </div>
        )
      )}
    </section>
  );
}
