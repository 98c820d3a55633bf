// The Knowledge Base: spaces and their namespaces, a folder's folders and
// documents, uploads that can be cancelled, and downloads into a file the
// user names. Every request goes through the native proxy, with the
// signed-in account's token at the environment's knowledge address.
import { useEffect, useMemo, useState } from 'react';
import { SignInToUse, useServiceAccess } from '../auth/useServiceAccess';
import { invokeDirect } from '../bridge/page-bridge';
import { currentLanguage, useI18n } from '../i18n';
import { failureWords } from '../i18n/failures';
import {
  createKnowledgeClient, isCancelled, newOperationId, type Entry, type Namespace, type Space, type KnowledgeClient,
} from './knowledgeClient';
import './knowledge.css';

interface Upload {
  operationId: string;
  name: string;
  size: number;
  sent: number;
  state: 'running' | 'done' | 'cancelled' | 'failed';
  message?: string;
}

interface Folder {
  namespace: Namespace;
  folderId: string;
  path: string[];
}

function errorText(error: unknown): string {
  return failureWords(currentLanguage(), error);
}

export function KnowledgeView() {
  const { t } = useI18n();
  const access = useServiceAccess();
  const gatewayBase = access.kind === 'signedIn' ? access.knowledgeBase : '';
  const token = access.kind === 'signedIn' ? access.service.token : '';
  // null while the spaces load
  const [loaded, setLoaded] = useState<boolean | null>(null);
  const [spaces, setSpaces] = useState<Space[]>([]);
  const [namespaces, setNamespaces] = useState<Namespace[]>([]);
  const [folder, setFolder] = useState<Folder | null>(null);
  const [entries, setEntries] = useState<Entry[]>([]);
  const [uploads, setUploads] = useState<Upload[]>([]);
  const [saveTo, setSaveTo] = useState('');
  const [notice, setNotice] = useState('');
  const client: KnowledgeClient = useMemo(() => createKnowledgeClient({ gatewayBase, token }, invokeDirect), [gatewayBase, token]);

  const report = (error: unknown) => setNotice(errorText(error));

  useEffect(() => {
    if (token) void connect();
  }, [client, token]);

  async function connect() {
    setNotice('');
    setLoaded(null);
    try {
      setSpaces(await client.spaces());
      setNamespaces(await client.namespaces());
      setLoaded(true);
    } catch (error) {
      report(error);
      setLoaded(false);
    }
  }

  async function open(next: Folder) {
    setNotice('');
    try {
      setEntries(await client.children(next.namespace.id, next.folderId));
      setFolder(next);
    } catch (error) {
      report(error);
    }
  }

  const patch = (operationId: string, change: Partial<Upload>) =>
    setUploads((list) => list.map((upload) => (upload.operationId === operationId ? { ...upload, ...change } : upload)));

  async function upload(files: FileList | null) {
    if (!folder || !files) return;
    for (const file of Array.from(files)) {
      const operationId = newOperationId();
      setUploads((list) => [...list, { operationId, name: file.name, size: file.size, sent: 0, state: 'running' }]);
      const bytes = new Uint8Array(await file.arrayBuffer());
      client
        .upload({ name: file.name, bytes }, { namespaceId: folder.namespace.id, folderId: folder.folderId }, operationId, (sent) => patch(operationId, { sent }))
        .then(
          () => {
            patch(operationId, { state: 'done', sent: bytes.length });
            void open(folder);
          },
          (error: unknown) => patch(operationId, isCancelled(error) ? { state: 'cancelled' } : { state: 'failed', message: errorText(error) }),
        );
    }
  }

  async function download(entry: Entry) {
    const destination = saveTo.trim();
    if (!destination) {
      setNotice(t('knowledge.chooseDestination'));
      return;
    }
    const target = destination.endsWith('/') ? destination + entry.name : destination;
    try {
      await client.download(entry.id, target);
      setNotice(t('knowledge.downloaded', { path: target }));
    } catch (error) {
      report(error);
    }
  }

  return (
    <section className="knowledge-view" aria-label={t('knowledge.title')} data-testid="knowledge-view">
      <h2>{t('knowledge.title')}</h2>
      {access.kind === 'signedOut' ? <SignInToUse access={access} what={t('knowledge.serviceWhat')} /> : (
      <>
      <div className="knowledge-connect">
        <button type="button" disabled={loaded === null} onClick={() => void connect()}>{t('templates.reload')}</button>
      </div>
      {loaded === null && <p className="knowledge-empty" role="status">{t('knowledge.loading')}</p>}
      {loaded && spaces.length === 0 && <p className="knowledge-empty">{t('knowledge.empty')}</p>}
      {notice && <p className="knowledge-notice" role="status" data-testid="knowledge-notice">{notice}</p>}
      <div className="knowledge-columns">
        <nav className="knowledge-spaces" aria-label={t('knowledge.spaces')}>
          {spaces.map((space) => (
            <div key={space.id} className="knowledge-space">
              <h3>{space.name}</h3>
              {namespaces.filter((ns) => ns.spaceId === space.id).map((ns) => (
                <button key={ns.id} type="button" className="knowledge-namespace" aria-pressed={folder?.namespace.id === ns.id}
                  onClick={() => void open({ namespace: ns, folderId: ns.rootFolderId, path: [ns.name] })}>
                  {ns.name}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <div className="knowledge-folder">
          {folder ? (
            <>
              <div className="knowledge-path" data-testid="knowledge-path">{folder.path.join(' / ')}</div>
              <ul className="knowledge-entries">
                {entries.map((entry) => (
                  <li key={entry.id} data-kind={entry.kind}>
                    {entry.kind === 'folder' ? (
                      <button type="button" onClick={() => void open({ ...folder, folderId: entry.id, path: [...folder.path, entry.name] })}>
                        ▸ {entry.name}
                      </button>
                    ) : (
                      <>
                        <span>{entry.name}</span>
                        <button type="button" onClick={() => void download(entry)}>{t('knowledge.download')}</button>
                      </>
                    )}
                  </li>
                ))}
              </ul>
              <div className="knowledge-actions">
                <label>
                  {t('knowledge.upload')}
                  <input type="file" multiple data-testid="knowledge-upload" onChange={(e) => void upload(e.target.files)} />
                </label>
                <input aria-label={t('knowledge.saveTo')} placeholder={t('knowledge.saveTo')} value={saveTo} onChange={(e) => setSaveTo(e.target.value)} />
              </div>
            </>
          ) : (
            namespaces.length > 0 && <p className="knowledge-empty">{t('knowledge.pickNamespace')}</p>
          )}
          {uploads.length > 0 && (
            <ul className="knowledge-uploads" aria-label={t('knowledge.uploads')}>
              {uploads.map((upload) => (
                <li key={upload.operationId} data-state={upload.state}>
                  <span>{upload.name}</span>
                  <progress max={Math.max(upload.size, 1)} value={upload.sent} />
                  <span className="knowledge-upload-state">{t(`knowledge.upload.${upload.state}`)}{upload.message ? `: ${upload.message}` : ''}</span>
                  {upload.state === 'running' && (
                    <button type="button" onClick={() => void client.cancel(upload.operationId).catch(report)}>{t('knowledge.cancel')}</button>
                  )}
                </li>
              ))}
            </ul>
          )}
        </div>
      </div>
      </>
      )}
    </section>
  );
}
