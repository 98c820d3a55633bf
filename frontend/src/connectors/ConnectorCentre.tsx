// The connector centre: the Local tab lists the Gateway's connectors and the
// catalogue, switches them on and off, reconnects, removes and authorizes
// them, imports a package chosen in the shell's picker and exports one to a
// file; the Space tab lists the shared spaces and publishes a connector into
// one. Connector commands go through the relay path; the shared spaces and
// publishing through the native connector proxy.
import { useEffect, useMemo, useState } from 'react';
import { route } from '../bridge/commands';
import { invokeDirect } from '../bridge/page-bridge';
import { useI18n } from '../i18n';
import {
  createConnectorClient, type CatalogEntry, type Connector, type ConnectorClient, type SharedSpace,
} from './connectorClient';
import './connectors.css';

type Tab = 'local' | 'space';
const TAB_KEY = 'orvex_connector_center_tab_v1';

interface ImportPlan {
  fileName: string;
  importPlanId: string;
  packageDigest: string;
  operation: string;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function connectorKey(connector: Connector): string {
  return connector.instanceRef.bindingId ?? connector.instanceRef.readonlySourceId ?? connector.name;
}

export function ConnectorCentre() {
  const { t } = useI18n();
  const [tab, setTab] = useState<Tab>(() => (localStorage.getItem(TAB_KEY) === 'space' ? 'space' : 'local'));
  const [connectors, setConnectors] = useState<Connector[]>([]);
  const [catalog, setCatalog] = useState<CatalogEntry[]>([]);
  const [plan, setPlan] = useState<ImportPlan | null>(null);
  const [notice, setNotice] = useState('');
  const [service, setService] = useState({ nemoraAuthBase: '', token: '' });
  const [spaces, setSpaces] = useState<SharedSpace[]>([]);
  const client: ConnectorClient = useMemo(
    () => createConnectorClient(route, invokeDirect),
    [],
  );

  const report = (error: unknown) => setNotice(errorText(error));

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

  async function loadSpaces() {
    setNotice('');
    try {
      setSpaces(await client.sharedSpaces(service));
    } catch (error) {
      report(error);
    }
  }

  async function publish(connector: Connector, space: SharedSpace) {
    setNotice('');
    try {
      const reference = await client.buildForPublish(connector);
      await client.publish(service, reference, space.id, connector.name);
      setNotice(t('connectors.published', { name: connector.name, space: space.name }));
    } catch (error) {
      report(error);
    }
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
      {tab === 'local' ? (
        <div className="connector-local">
          <div className="connector-actions">
            <button type="button" data-testid="connectors-import" onClick={() => void startImport()}>
              {t('connectors.import')}
            </button>
          </div>
          {plan && (
            <div className="connector-plan" data-testid="connectors-plan">
              <span>{t('connectors.importPlan', { name: plan.fileName })}</span>
              <button type="button" onClick={() => void act(() => client.importCommit(plan).then(() => setPlan(null)))}>
                {t('connectors.importConfirm')}
              </button>
              <button type="button" onClick={() => setPlan(null)}>{t('connectors.cancel')}</button>
            </div>
          )}
          <ul className="connector-list" data-testid="connectors-list">
            {connectors.map((connector) => (
              <li key={connectorKey(connector)} data-status={connector.status}>
                <label>
                  <input type="checkbox" checked={connector.enabled}
                    onChange={(event) => void act(() => client.setEnabled(connector, event.target.checked))} />
                  <span className="connector-name">{connector.name}</span>
                </label>
                <span className="connector-status">{connector.status}</span>
                <button type="button" onClick={() => void act(() => client.reconnect(connector))}>{t('connectors.reconnect')}</button>
                <button type="button" onClick={() => void act(() => client.authStart(connector))}>{t('connectors.authorize')}</button>
                <button type="button" onClick={() => void act(() => client.authCancel(connector))}>{t('connectors.authCancel')}</button>
                <button type="button" onClick={() => void act(() => client.authRevoke(connector))}>{t('connectors.authRevoke')}</button>
                <button type="button" onClick={() => void exportConnector(connector)}>{t('connectors.export')}</button>
                <button type="button" onClick={() => void act(() => client.remove(connector))}>{t('connectors.remove')}</button>
              </li>
            ))}
          </ul>
          <h3>{t('connectors.catalog')}</h3>
          <ul className="connector-catalog" data-testid="connectors-catalog">
            {catalog.map((entry) => <li key={entry.catalogId}>{entry.name}</li>)}
          </ul>
        </div>
      ) : (
        <div className="connector-space">
          <form className="connector-service" onSubmit={(event) => { event.preventDefault(); void loadSpaces(); }}>
            <input placeholder={t('connectors.serviceBase')} value={service.nemoraAuthBase}
              onChange={(event) => setService({ ...service, nemoraAuthBase: event.target.value })} />
            <input type="password" placeholder={t('connectors.token')} value={service.token}
              onChange={(event) => setService({ ...service, token: event.target.value })} />
            <button type="submit">{t('connectors.loadSpaces')}</button>
          </form>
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
        </div>
      )}
    </section>
  );
}
