// One local template: its copy state, what changed since it was imported, a
// dependency's files read window by window, the main document's editor,
// whose save is refused when the file changed under it, and its delete once
// the user confirmed; the template's package and the edited document's
// validation.
import { useState } from 'react';
import { showConversation } from '../app/page-state';
import { setActiveTemplate } from './activeTemplates';
import { activeTemplateOf } from './TemplateChooser';
import { useI18n } from '../i18n';
import { TemplateAuthoring } from './TemplateAuthoring';
import { TemplateConnectors } from './TemplateConnectors';
import { TemplatePackageActions, type PublishTarget } from './TemplatePackageActions';
import type { MessageKey } from '../i18n/messages';
import {
  dependenciesOf, errorCode, PREVIEW_BINARY, PREVIEW_CHANGED, type BaselineComparison, type Dependency, type ExistingLocalCopy,
  type LocalTemplateClient, type Preview, type PreviewFile, titleOf,
} from './localTemplates';
import { useMaintenanceErrorText } from './maintenanceErrors';

const CHANGED_OUTSIDE = /^template changed during synchronization|^template attachment changed during synchronization/;

interface Reading {
  dependency: Dependency;
  listing: Preview;
  file: PreviewFile | null;
  text: string;
  nextOffset: number;
  totalBytes: number;
  binary: boolean;
}

export function LocalTemplateDetails({ client, copy, onClose, onSaved, onDeleted, publishTarget = null }: {
  client: LocalTemplateClient;
  copy: ExistingLocalCopy;
  onClose(): void;
  onSaved(): void;
  onDeleted?(): void;
  publishTarget?: PublishTarget | null;
}) {
  const { t, formatNumber } = useI18n();
  const [changes, setChanges] = useState<BaselineComparison | null>(null);
  const [reading, setReading] = useState<Reading | null>(null);
  const [expected, setExpected] = useState(copy.templateMarkdown);
  const [draft, setDraft] = useState(copy.templateMarkdown);
  const [notice, setNotice] = useState('');
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState<'confirm' | 'running' | null>(null);
  const dependencies = dependenciesOf(copy.dependencyManifest);
  const deleteErrorText = useMaintenanceErrorText();

  async function compare() {
    setNotice('');
    try {
      setChanges(await client.compare(copy.templateId));
    } catch (error) {
      setNotice(errorCode(error));
    }
  }

  async function list(dependency: Dependency, notice = '') {
    setNotice(notice);
    try {
      const listing = await client.preview({ templateId: copy.templateId, dependencyId: dependency.id });
      setReading({ dependency, listing, file: null, text: '', nextOffset: 0, totalBytes: 0, binary: false });
    } catch (error) {
      setReading(null);
      setNotice(errorCode(error));
    }
  }

  // The first window of a file, or the next one after what is shown.
  async function read(current: Reading, file: PreviewFile, more: boolean) {
    setNotice('');
    try {
      const window = await client.preview({
        templateId: copy.templateId,
        dependencyId: current.dependency.id,
        packageDigest: current.listing.packageDigest,
        path: file.path,
        entry: file.entry,
        offset: more ? current.nextOffset : 0,
      });
      setReading({
        ...current,
        file,
        text: (more ? current.text : '') + (window.text ?? ''),
        nextOffset: window.nextOffset,
        totalBytes: window.totalBytes,
        binary: false,
      });
    } catch (error) {
      const code = errorCode(error);
      if (code === PREVIEW_CHANGED) await list(current.dependency, t('templates.local.previewChanged'));
      else if (code === PREVIEW_BINARY) setReading({ ...current, file, text: '', nextOffset: 0, totalBytes: 0, binary: true });
      else setNotice(code);
    }
  }

  async function save() {
    setSaving(true);
    setNotice('');
    try {
      await client.save(copy, expected, draft);
      setExpected(draft);
      setNotice(t('templates.local.saved'));
      onSaved();
    } catch (error) {
      const code = errorCode(error);
      setNotice(CHANGED_OUTSIDE.test(code) ? t('templates.local.changedOutside') : code);
    } finally {
      setSaving(false);
    }
  }

  async function remove() {
    setDeleting('running');
    setNotice('');
    try {
      await client.deleteTemplate(copy.templateId, copy.filePath);
      setDeleting(null);
      onDeleted?.();
    } catch (error) {
      setNotice(deleteErrorText(errorCode(error)));
      setDeleting(null);
    }
  }

  const changeLists: Array<[MessageKey, string[]]> = changes
    ? [['templates.local.changed', changes.changedFiles], ['templates.local.added', changes.addedFiles], ['templates.local.deleted', changes.deletedFiles]]
    : [];

  return (
    <article className="template-details" data-testid="local-template-details">
      <header>
        <h3>{titleOf(copy)}</h3>
        <span className="template-details-actions">
          <button type="button" data-testid="template-delete" disabled={deleting !== null} onClick={() => setDeleting('confirm')}>
            {t('templates.maintenance.delete')}
          </button>
          <button type="button" onClick={onClose}>{t('templates.close')}</button>
        </span>
      </header>
      {deleting === 'confirm' && (
        <div className="template-import-confirm" role="dialog" aria-label={t('templates.maintenance.deleteTitle')}
          data-testid="template-delete-confirm">
          <p>{t('templates.maintenance.deleteConfirm', { title: titleOf(copy) })}</p>
          <p><code data-testid="template-delete-path">{copy.filePath}</code></p>
          <div className="templates-actions">
            <button type="button" data-testid="template-delete-continue" onClick={() => void remove()}>
              {t('templates.maintenance.delete')}
            </button>
            <button type="button" data-testid="template-delete-decline" onClick={() => setDeleting(null)}>
              {t('templates.maintenance.keep')}
            </button>
          </div>
        </div>
      )}
      <dl className="template-copy-state" data-testid="template-copy-state">
        <dt>{t('templates.local.copyState')}</dt>
        <dd>{t(`templates.local.state.${copy.state}` as MessageKey)}</dd>
        <dt>{t('templates.local.copyOrigin')}</dt>
        <dd>{t(`templates.local.origin.${copy.copyOrigin}` as MessageKey)}</dd>
        {/* Only an installed copy is weighed against its package; an imported
            one is compared with its import baseline below. */}
        {copy.copyOrigin === 'installed' && copy.packageUnmodified !== null && (
          <>
            <dt>{t('templates.local.package')}</dt>
            <dd>{t(copy.packageUnmodified ? 'templates.local.unmodified' : 'templates.local.modified')}</dd>
          </>
        )}
      </dl>
      {notice && <p className="templates-notice" role="alert" data-testid="local-template-notice">{notice}</p>}
      {copy.state === 'complete' && (
        <div className="templates-actions">
          <button type="button" data-testid="template-use" onClick={() => {
            setActiveTemplate(null, activeTemplateOf(copy));
            showConversation();
          }}>
            {t('templates.use.inConversation')}
          </button>
        </div>
      )}
      <TemplatePackageActions templateId={copy.templateId} title={titleOf(copy)} target={publishTarget} />
      <TemplateConnectors client={client} copy={copy} />

      {copy.copyOrigin === 'imported' && (
        <section className="template-changes">
          <button type="button" data-testid="template-compare" onClick={() => void compare()}>{t('templates.local.compare')}</button>
          {changes && (
            <div data-testid="template-changes">
              {changeLists.every(([, paths]) => paths.length === 0) && <p>{t('templates.local.noChanges')}</p>}
              {changeLists.filter(([, paths]) => paths.length > 0).map(([label, paths]) => (
                <div key={label} data-list={label}>
                  <h4>{t(label)}</h4>
                  <ul>{paths.map((path) => <li key={path}><code>{path}</code></li>)}</ul>
                </div>
              ))}
            </div>
          )}
        </section>
      )}

      {dependencies.length > 0 && (
        <section className="template-dependencies">
          <h4>{t('templates.local.dependencies')}</h4>
          <ul>
            {dependencies.map((dependency) => (
              <li key={dependency.id}>
                <button type="button" data-dependency={dependency.id} onClick={() => void list(dependency)}>{dependency.name}</button>
              </li>
            ))}
          </ul>
          {reading && (
            <div className="template-preview" data-testid="template-preview">
              <ul className="template-preview-files">
                {reading.listing.files.map((file) => (
                  <li key={`${file.path}\n${file.entry ?? ''}`}>
                    <button type="button" data-path={file.path} data-entry={file.entry ?? ''} onClick={() => void read(reading, file, false)}>
                      {file.entry ? `${file.path} › ${file.entry}` : file.path} ({formatNumber(file.size)})
                    </button>
                  </li>
                ))}
              </ul>
              {reading.file && (reading.binary
                ? <p data-testid="template-preview-binary">{t('templates.local.binary')}</p>
                : (
                  <>
                    <pre className="template-markdown" data-testid="template-preview-text">{reading.text}</pre>
                    <p>{t('templates.local.previewShown', { shown: formatNumber(reading.nextOffset), total: formatNumber(reading.totalBytes) })}</p>
                    {reading.nextOffset < reading.totalBytes && (
                      <button type="button" data-testid="template-preview-more" onClick={() => void read(reading, reading.file!, true)}>
                        {t('templates.local.previewMore')}
                      </button>
                    )}
                  </>
                ))}
            </div>
          )}
        </section>
      )}

      <section className="template-editor">
        <h4>{t('templates.local.document')}</h4>
        <textarea aria-label={t('templates.local.document')} data-testid="template-editor" value={draft} rows={12}
          onChange={(event) => setDraft(event.target.value)} />
        <div className="templates-actions">
          <button type="button" data-testid="template-save" disabled={saving || draft === expected} onClick={() => void save()}>
            {t('templates.local.save')}
          </button>
        </div>
      </section>
      <TemplateAuthoring copy={copy} draft={draft} />
    </article>
  );
}
