// Templates: the marketplace lists the service's catalogue with its icons and
// opens a template's details through the template proxy; the template space
// lists the shared spaces and publishes a template file into one, chunk by
// chunk with its progress, until it is done or the user cancels it; the
// local tab holds the store's own templates and their imports, and those
// installed from the marketplace here. The service calls are the signed-in
// account's; the marketplace and spaces load as soon as there is one.
import { useEffect, useMemo, useRef, useState } from 'react';
import { SignInToUse, useServiceAccess } from '../auth/useServiceAccess';
import { useSignIn } from '../auth/useSignIn';
import { invokeDirect } from '../bridge/page-bridge';
import { currentLanguage, useI18n } from '../i18n';
import { failureWords } from '../i18n/failures';
import {
  CHUNK_BYTES, createTemplateClient, PUBLISH_CANCELLED, type MarketplaceTemplate, type PublishProgress, type TemplateClient,
  type TemplateDetails, type TemplateSpace,
} from './templateClient';
import type { ServiceFields } from '../auth/useServiceAccess';
import { LocalTemplates } from './LocalTemplates';
import { MarketplaceTemplateDetails } from './MarketplaceTemplateDetails';
import { useTemplatesRoot } from './templatesRoot';
import './templates.css';

type Tab = 'marketplace' | 'space' | 'local';
const TABS: readonly Tab[] = ['marketplace', 'space', 'local'];
const TAB_TEXT = { marketplace: 'templates.marketplace', space: 'templates.space', local: 'templates.local' } as const;
const TAB_KEY = 'orvex_template_space_tab_v1';

function errorText(error: unknown): string {
  return failureWords(currentLanguage(), error);
}

interface Publishing {
  progress: PublishProgress | null;
  cancel(): Promise<void>;
}

// `chunkBytes`: the size of each upload request; tests choose small ones.
// `templatesRoot`: the signed-in identity's templates directory; by default
// the one of whoever is signed in.
export function TemplatesView({ chunkBytes = CHUNK_BYTES, templatesRoot }: { chunkBytes?: number; templatesRoot?: string | null }) {
  const { t, formatNumber } = useI18n();
  const signedInRoot = useTemplatesRoot();
  const root = templatesRoot === undefined ? signedInRoot : templatesRoot;
  const [tab, setTab] = useState<Tab>(() => TABS.find((which) => which === localStorage.getItem(TAB_KEY)) ?? 'marketplace');
  const access = useServiceAccess();
  const service = access.kind === 'signedIn' ? access.service : null;
  // null until the first load has answered
  const [loaded, setLoaded] = useState<boolean | null>(null);
  const [templates, setTemplates] = useState<MarketplaceTemplate[]>([]);
  const [icons, setIcons] = useState<Record<string, string>>({});
  const [details, setDetails] = useState<TemplateDetails | null>(null);
  const [spaces, setSpaces] = useState<TemplateSpace[]>([]);
  const [spaceId, setSpaceId] = useState('');
  const [name, setName] = useState('');
  const [summary, setSummary] = useState('');
  const [file, setFile] = useState<File | null>(null);
  const [publishing, setPublishing] = useState<Publishing | null>(null);
  const [notice, setNotice] = useState('');
  const [installed, setInstalled] = useState<string[]>([]);
  const auth = useSignIn();
  const client: TemplateClient = useMemo(() => createTemplateClient(invokeDirect, chunkBytes), [chunkBytes]);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  function choose(next: Tab) {
    localStorage.setItem(TAB_KEY, next);
    setTab(next);
  }

  useEffect(() => {
    if (service) void load(service);
  }, [service]);

  async function load(service: ServiceFields) {
    setNotice('');
    setLoaded(null);
    try {
      const [catalogue, shared] = await Promise.all([client.marketplace(service), client.spaces(service)]);
      setTemplates(catalogue);
      setSpaces(shared);
      if (!spaceId && shared[0]) setSpaceId(shared[0].id);
      // One fetch per icon path, however many templates share it.
      const paths = Array.from(new Set(catalogue.map((entry) => entry.icon).filter((path): path is string => !!path)));
      const fetched = await Promise.all(paths.map(async (path) => [path, await client.icon(service, path).catch(() => null)] as const));
      if (!mounted.current) return;
      setIcons(Object.fromEntries(fetched.filter((entry): entry is readonly [string, string] => !!entry[1])));
      setLoaded(true);
    } catch (error) {
      if (!mounted.current) return;
      setNotice(errorText(error));
      setLoaded(false);
    }
  }

  async function open(entry: MarketplaceTemplate) {
    if (!service) return;
    setNotice('');
    try {
      setDetails(await client.details(service, entry.id));
    } catch (error) {
      setNotice(errorText(error));
    }
  }

  async function publish() {
    if (!service || !file || !spaceId || !name.trim()) return;
    setNotice('');
    const bytes = new Uint8Array(await file.arrayBuffer());
    const run = client.publish(service, { name: name.trim(), summary: summary.trim(), spaceId, bytes, fileName: file.name },
      (progress) => mounted.current && setPublishing((current) => (current ? { ...current, progress } : current)));
    setPublishing({ progress: null, cancel: run.cancel });
    try {
      await run.done;
      if (mounted.current) setNotice(t('templates.published', { name: name.trim() }));
    } catch (error) {
      if (mounted.current) setNotice(error === PUBLISH_CANCELLED ? t('templates.publishCancelled') : errorText(error));
    } finally {
      if (mounted.current) setPublishing(null);
    }
  }

  const progress = publishing?.progress;
  const percent = progress && progress.totalBytes > 0 ? Math.floor((progress.sentBytes / progress.totalBytes) * 100) : 0;

  return (
    <section className="templates-view" aria-label={t('templates.title')}>
      <header className="templates-tabs" role="tablist">
        <h2>{t('templates.title')}</h2>
        {TABS.map((which) => (
          <button key={which} type="button" role="tab" aria-selected={tab === which} data-testid={`templates-tab-${which}`}
            onClick={() => choose(which)}>
            {t(TAB_TEXT[which])}
          </button>
        ))}
      </header>
      {notice && <p className="templates-notice" data-testid="templates-notice">{notice}</p>}
      {tab === 'local' ? <LocalTemplates templatesRoot={root} publishTarget={service && { service, spaces }} installed={installed} />
        : !service ? <SignInToUse access={access as Extract<typeof access, { kind: 'signedOut' }>} what={t('templates.serviceWhat')} />
        : tab === 'marketplace' ? (
        <div className="templates-marketplace">
          <div className="templates-actions">
            <button type="button" data-testid="templates-load" disabled={loaded === null} onClick={() => void load(service)}>
              {t('templates.reload')}
            </button>
          </div>
          {loaded === null && <p className="templates-empty" role="status">{t('templates.loadingMarketplace')}</p>}
          {loaded && templates.length === 0 && <p className="templates-empty">{t('templates.marketplaceEmpty')}</p>}
          <ul className="templates-grid" data-testid="templates-marketplace">
            {templates.map((entry) => (
              <li key={entry.id}>
                <button type="button" className="template-card" onClick={() => void open(entry)} data-template={entry.id}>
                  {entry.icon && icons[entry.icon]
                    ? <img className="template-icon" src={icons[entry.icon]} alt="" />
                    : <span className="template-icon template-icon-empty" aria-hidden="true" />}
                  <span className="template-name">{entry.name}</span>
                  {entry.summary && <span className="template-summary">{entry.summary}</span>}
                </button>
              </li>
            ))}
          </ul>
          {details && (
            <MarketplaceTemplateDetails key={details.id} details={details} service={service}
              authorUserId={auth.kind === 'signedIn' ? auth.account.userId : null} onClose={() => setDetails(null)}
              onInstalled={(done) => setInstalled((ids) => (ids.includes(done.templateId) ? ids : [...ids, done.templateId]))} />
          )}
        </div>
      ) : (
        <div className="templates-space">
          <ul className="templates-spaces" data-testid="templates-spaces">
            {spaces.map((space) => (
              <li key={space.id}>
                <label>
                  <input type="radio" name="template-space" checked={spaceId === space.id} onChange={() => setSpaceId(space.id)} />
                  {space.name}
                </label>
              </li>
            ))}
          </ul>
          <form className="templates-publish" data-testid="templates-publish"
            onSubmit={(event) => { event.preventDefault(); void publish(); }}>
            <h3>{t('templates.publishTitle')}</h3>
            <input placeholder={t('templates.name')} aria-label={t('templates.name')} value={name}
              onChange={(event) => setName(event.target.value)} />
            <input placeholder={t('templates.summary')} aria-label={t('templates.summary')} value={summary}
              onChange={(event) => setSummary(event.target.value)} />
            <input type="file" aria-label={t('templates.file')} data-testid="templates-file"
              onChange={(event) => setFile(event.target.files?.[0] ?? null)} />
            <div className="templates-actions">
              <button type="submit" disabled={!!publishing || !file || !spaceId || !name.trim()}>{t('templates.publish')}</button>
              {publishing && (
                <button type="button" data-testid="templates-cancel" onClick={() => void publishing.cancel()}>
                  {t('templates.cancel')}
                </button>
              )}
            </div>
            {publishing && (
              <div className="templates-progress" data-testid="templates-progress">
                <progress max={100} value={percent} />
                <span>
                  {progress
                    ? t('templates.progress', {
                      chunk: progress.chunk,
                      chunks: progress.chunks,
                      sent: formatNumber(progress.sentBytes),
                      total: formatNumber(progress.totalBytes),
                    })
                    : t('templates.preparing')}
                </span>
              </div>
            )}
          </form>
        </div>
      )}
    </section>
  );
}
