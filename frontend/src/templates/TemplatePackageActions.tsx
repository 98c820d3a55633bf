// A local template's package actions in its details: "Export…" writes the
// package where the user says in the native save dialog and tells what went
// wrong step by step when it fails; "Publish…" has the native side prepare
// the package, then uploads it into a template space chunk by chunk, the
// native side reading each chunk itself.
import { useEffect, useMemo, useRef, useState } from 'react';
import { invokeDirect } from '../bridge/page-bridge';
import { useI18n } from '../i18n';
import type { MessageKey } from '../i18n/messages';
import { createTemplateClient, PUBLISH_CANCELLED, type PublishProgress, type Service, type TemplateClient, type TemplateSpace } from './templateClient';
import {
  createTemplatePackageClient, exportFailure, type ExportedTemplatePackage, type PreparedTemplatePackageUpload, type TemplatePackageClient,
} from './templatePackages';

const STEPS = ['prepare', 'copy', 'sync', 'backup', 'install', 'cleanup_backup'];
const REF_EXPIRED = 'template.package.ref_expired';
// The build's self-check refuses a package past the 100 MiB an import takes.
const TOO_LARGE = 'template.package.compressed_size_exceeded';

export interface PublishTarget {
  service: Service;
  spaces: TemplateSpace[];
}

function codeOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

type Preparing = { state: 'running' } | { state: 'none' } | { state: 'ready'; upload: PreparedTemplatePackageUpload };

export function TemplatePackageActions({ templateId, title, target = null, packages: givenPackages, templates: givenTemplates }: {
  templateId: string;
  title: string;
  target?: PublishTarget | null;
  packages?: TemplatePackageClient;
  templates?: TemplateClient;
}) {
  const { t, formatNumber } = useI18n();
  const packages = useMemo(() => givenPackages ?? createTemplatePackageClient(invokeDirect), [givenPackages]);
  const templates = useMemo(() => givenTemplates ?? createTemplateClient(invokeDirect), [givenTemplates]);
  const [exporting, setExporting] = useState(false);
  const [exported, setExported] = useState<ExportedTemplatePackage | null>(null);
  const [exportError, setExportError] = useState<string | null>(null);
  const [preparing, setPreparing] = useState<Preparing | null>(null);
  const [spaceId, setSpaceId] = useState('');
  const [name, setName] = useState(title);
  const [summary, setSummary] = useState('');
  const [uploading, setUploading] = useState<{ progress: PublishProgress | null; cancel(): Promise<void> } | null>(null);
  const [notice, setNotice] = useState('');
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const spaces = target?.spaces ?? [];
  const chosenSpace = spaces.some((space) => space.id === spaceId) ? spaceId : spaces[0]?.id ?? '';
  const refusalText = (code: string) => (code === TOO_LARGE ? t('templates.package.tooLarge') : code);

  async function exportPackage() {
    setExporting(true);
    setExported(null);
    setExportError(null);
    try {
      const answer = await packages.exportPackage(templateId, title);
      if (mounted.current) setExported(answer);
    } catch (error) {
      if (mounted.current) setExportError(codeOf(error));
    } finally {
      if (mounted.current) setExporting(false);
    }
  }

  async function prepare() {
    setNotice('');
    setPreparing({ state: 'running' });
    try {
      const upload = await packages.preparePublish(templateId);
      if (mounted.current) setPreparing(upload ? { state: 'ready', upload } : { state: 'none' });
    } catch (error) {
      if (mounted.current) {
        setPreparing(null);
        setNotice(refusalText(codeOf(error)));
      }
    }
  }

  async function upload(prepared: PreparedTemplatePackageUpload) {
    if (!target || !chosenSpace || !name.trim()) return;
    setNotice('');
    const run = templates.publish(target.service, {
      name: name.trim(), summary: summary.trim(), spaceId: chosenSpace, fileName: prepared.fileName,
      prepared: { uploadRef: prepared.uploadRef, sizeBytes: prepared.sizeBytes },
    }, (progress) => mounted.current && setUploading((current) => (current ? { ...current, progress } : current)));
    setUploading({ progress: null, cancel: run.cancel });
    try {
      await run.done;
      if (mounted.current) {
        setNotice(t('templates.published', { name: name.trim() }));
        setPreparing(null);
      }
    } catch (error) {
      if (!mounted.current) return;
      const code = codeOf(error);
      if (error === PUBLISH_CANCELLED) setNotice(t('templates.publishCancelled'));
      else if (code.startsWith(REF_EXPIRED)) {
        setNotice(t('templates.package.expired'));
        setPreparing(null);
      } else setNotice(code);
    } finally {
      if (mounted.current) setUploading(null);
    }
  }

  const failure = exportError === null ? null : exportFailure(exportError);
  const stepText = (step: string) => (STEPS.includes(step) ? t(`templates.package.step.${step}` as MessageKey) : step);
  const progress = uploading?.progress;

  return (
    <section className="template-package" data-testid="template-package">
      <h4>{t('templates.package.title')}</h4>
      <div className="templates-actions">
        <button type="button" data-testid="template-export" disabled={exporting} onClick={() => void exportPackage()}>
          {t('templates.package.export')}
        </button>
        <button type="button" data-testid="template-publish-prepare" disabled={preparing?.state === 'running' || !!uploading}
          onClick={() => void prepare()}>
          {t('templates.package.publish')}
        </button>
      </div>
      {exported && (
        <div data-testid="template-export-result">
          <p>{t('templates.package.exported', { path: exported.targetPath })}</p>
          {exported.overImportLimit && (
            <p className="template-package-warning" role="alert" data-testid="template-export-over-limit">
              {t('templates.package.overImportLimit')}
            </p>
          )}
        </div>
      )}
      {exportError !== null && (
        <div className="template-package-failure" role="alert" data-testid="template-export-failure">
          {failure ? (
            <>
              <p>{t('templates.package.exportFailed', { step: stepText(failure.step), cause: failure.cause })}</p>
              {failure.installed && failure.backupPath !== null
                ? <p>{t('templates.package.installedKept', { path: failure.backupPath })}</p>
                : failure.backupPath !== null
                  ? <p>{t('templates.package.recoveryFailed', { path: failure.backupPath })}</p>
                  : !failure.installed && <p>{t('templates.package.previousKept')}</p>}
              {failure.partialPath !== null && <p>{t('templates.package.partialLeft', { path: failure.partialPath })}</p>}
            </>
          ) : <p>{refusalText(exportError)}</p>}
        </div>
      )}
      {preparing?.state === 'running' && <p data-testid="template-publish-preparing">{t('templates.package.preparing')}</p>}
      {preparing?.state === 'none' && <p data-testid="template-publish-nothing">{t('templates.package.nothingToPublish')}</p>}
      {preparing?.state === 'ready' && (
        <form className="templates-publish template-package-publish" data-testid="template-publish"
          onSubmit={(event) => { event.preventDefault(); void upload(preparing.upload); }}>
          <p data-testid="template-publish-ready">
            {t('templates.package.ready', { file: preparing.upload.fileName, size: formatNumber(preparing.upload.sizeBytes) })}
          </p>
          {spaces.length === 0 ? <p data-testid="template-publish-no-spaces">{t('templates.package.noSpaces')}</p> : (
            <ul className="templates-spaces">
              {spaces.map((space) => (
                <li key={space.id}>
                  <label>
                    <input type="radio" name={`template-package-space-${templateId}`} checked={chosenSpace === space.id}
                      onChange={() => setSpaceId(space.id)} />
                    {space.name}
                  </label>
                </li>
              ))}
            </ul>
          )}
          <input placeholder={t('templates.name')} aria-label={t('templates.name')} value={name}
            onChange={(event) => setName(event.target.value)} />
          <input placeholder={t('templates.summary')} aria-label={t('templates.summary')} value={summary}
            onChange={(event) => setSummary(event.target.value)} />
          <div className="templates-actions">
            <button type="submit" data-testid="template-publish-upload" disabled={!!uploading || !chosenSpace || !name.trim()}>
              {t('templates.package.upload')}
            </button>
            {uploading && (
              <button type="button" data-testid="template-publish-cancel" onClick={() => void uploading.cancel()}>
                {t('templates.cancel')}
              </button>
            )}
          </div>
          {uploading && (
            <div className="templates-progress" data-testid="template-publish-progress">
              <progress max={100} value={progress && progress.totalBytes > 0 ? Math.floor((progress.sentBytes / progress.totalBytes) * 100) : 0} />
              <span>
                {progress
                  ? t('templates.progress', {
                    chunk: progress.chunk, chunks: progress.chunks, sent: formatNumber(progress.sentBytes), total: formatNumber(progress.totalBytes),
                  })
                  : t('templates.preparing')}
              </span>
            </div>
          )}
        </form>
      )}
      {notice && <p className="templates-notice" data-testid="template-publish-notice">{notice}</p>}
    </section>
  );
}
