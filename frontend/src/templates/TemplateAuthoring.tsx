// A local template's package and its edited document in the details:
// "Prepare package" has the native side build and stage the template as a
// managed package and shows its digests and sizes; the attachments the user
// picks are granted for reading and go with the edited document into its
// validation, which shows the size of the package built for it. Nothing here
// writes the template: saving a copy or merging one is not the page's.
import { useEffect, useMemo, useRef, useState } from 'react';
import { invokeDirect } from '../bridge/page-bridge';
import { useI18n } from '../i18n';
import type { MessageKey } from '../i18n/messages';
import { errorCode, IDENTITY_NOT_READY, type ExistingLocalCopy } from './localTemplates';
import {
  addAttachments, candidateOf, createTemplateAuthoringClient, type CandidateAttachment, type CandidateValidation,
  type ManagedTemplatePackage, type TemplateAuthoringClient,
} from './templateAuthoring';

// Clear words for the refusals of a preparation or a validation; other codes
// are shown as they are.
const AUTHORING_ERRORS: Array<[RegExp, MessageKey]> = [
  [IDENTITY_NOT_READY, 'templates.authoring.signedOut'],
  [/^local Gateway command channel is not ready/, 'templates.authoring.gatewayNotReady'],
  [/^template\.package\.identity_changed/, 'templates.authoring.identityChanged'],
  [/^template\.package\.authoring_recovery_required/, 'templates.local.interrupted'],
  [/^template\.package\.ref_invalid/, 'templates.authoring.refInvalid'],
  [/^template\.package\.path_invalid/, 'templates.authoring.pathInvalid'],
  [/^template\.package\.manifest_invalid/, 'templates.authoring.manifestInvalid'],
  [/^template\.package\.stage_failed/, 'templates.authoring.stageFailed'],
  [/^template\.package\.attachment_access_denied/, 'templates.authoring.accessDenied'],
  [/^template\.package\.symlink_forbidden/, 'templates.authoring.symlink'],
  [/^template\.package\.file_too_large/, 'templates.authoring.tooLarge'],
  [/^template\.package\.digest_mismatch/, 'templates.authoring.digestMismatch'],
];

type Run<T> = { state: 'running' } | { state: 'done'; value: T } | null;

interface Validated {
  markdown: string;
  attachments: CandidateAttachment[];
  answer: CandidateValidation;
}

export function TemplateAuthoring({ copy, draft, client: given }: {
  copy: ExistingLocalCopy;
  // The editor's current text of the main document.
  draft: string;
  client?: TemplateAuthoringClient;
}) {
  const { t, language, formatNumber } = useI18n();
  const client = useMemo(() => given ?? createTemplateAuthoringClient(invokeDirect), [given]);
  const [prepared, setPrepared] = useState<Run<ManagedTemplatePackage>>(null);
  const [attachments, setAttachments] = useState<CandidateAttachment[]>([]);
  const [validation, setValidation] = useState<Run<Validated>>(null);
  const [notice, setNotice] = useState('');
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const failure = (error: unknown) => {
    const code = errorCode(error);
    const key = AUTHORING_ERRORS.find(([pattern]) => pattern.test(code))?.[1];
    return key ? t('templates.local.failedWith', { message: t(key), code }) : code;
  };
  const bytes = (size: number) => t('templates.authoring.bytes', { size: formatNumber(size) });

  async function prepare() {
    setNotice('');
    setPrepared({ state: 'running' });
    try {
      const value = await client.prepareLocal(copy.templateId);
      if (mounted.current) setPrepared({ state: 'done', value });
    } catch (error) {
      if (mounted.current) {
        setPrepared(null);
        setNotice(failure(error));
      }
    }
  }

  async function pick() {
    setNotice('');
    try {
      const paths = await client.pickAttachments(language);
      if (mounted.current && paths.length > 0) setAttachments((list) => addAttachments(list, paths));
    } catch (error) {
      if (mounted.current) setNotice(failure(error));
    }
  }

  async function validate() {
    setNotice('');
    const markdown = draft;
    const chosen = attachments;
    setValidation({ state: 'running' });
    try {
      const answer = await client.validate(copy, candidateOf(copy, markdown, chosen));
      if (mounted.current) setValidation({ state: 'done', value: { markdown, attachments: chosen, answer } });
    } catch (error) {
      if (mounted.current) {
        setValidation(null);
        setNotice(failure(error));
      }
    }
  }

  // A result speaks of the document and attachments it was given only.
  const current = validation?.state === 'done' && validation.value.markdown === draft && validation.value.attachments === attachments
    ? validation.value.answer
    : null;
  const managed = prepared?.state === 'done' ? prepared.value : null;

  return (
    <section className="template-authoring" data-testid="template-authoring">
      <h4>{t('templates.authoring.title')}</h4>
      <div className="templates-actions">
        <button type="button" data-testid="template-prepare-local" disabled={prepared?.state === 'running'} onClick={() => void prepare()}>
          {t('templates.authoring.prepare')}
        </button>
        {prepared?.state === 'running' && <span data-testid="template-prepare-running">{t('templates.authoring.preparing')}</span>}
      </div>
      {managed && (
        <dl className="template-authoring-facts" data-testid="template-prepared">
          <dt>{t('templates.authoring.managedRef')}</dt>
          <dd data-field="managedPackageRef"><code>{managed.managedPackageRef}</code></dd>
          <dt>{t('templates.authoring.packageDigest')}</dt>
          <dd data-field="packageDigest"><code>{managed.packageDigest}</code></dd>
          <dt>{t('templates.authoring.manifestDigest')}</dt>
          <dd data-field="dependencyManifestDigest"><code>{managed.dependencyManifestDigest}</code></dd>
          <dt>{t('templates.authoring.fileCount')}</dt>
          <dd data-field="fileCount">{formatNumber(managed.fileCount)}</dd>
          <dt>{t('templates.authoring.extractedBytes')}</dt>
          <dd data-field="extractedBytes">{bytes(managed.extractedBytes)}</dd>
        </dl>
      )}

      <h5>{t('templates.authoring.attachments')}</h5>
      {attachments.length === 0
        ? <p data-testid="template-attachments-empty">{t('templates.authoring.noAttachments')}</p>
        : (
          <ul className="template-authoring-attachments" data-testid="template-attachments">
            {attachments.map((attachment) => (
              <li key={attachment.path} data-attachment={attachment.path}>
                <code>{attachment.path}</code>
                <span className="template-authoring-source">{attachment.sourcePath}</span>
                <button type="button" data-testid="template-attachment-remove"
                  onClick={() => setAttachments((list) => list.filter((entry) => entry.path !== attachment.path))}>
                  {t('templates.authoring.remove')}
                </button>
              </li>
            ))}
          </ul>
        )}
      <div className="templates-actions">
        <button type="button" data-testid="template-attachments-add" onClick={() => void pick()}>
          {t('templates.authoring.addAttachments')}
        </button>
        <button type="button" data-testid="template-validate" disabled={validation?.state === 'running'} onClick={() => void validate()}>
          {t('templates.authoring.validate')}
        </button>
        {validation?.state === 'running' && <span data-testid="template-validate-running">{t('templates.authoring.validating')}</span>}
      </div>
      {current && (
        <dl className="template-authoring-facts" data-testid="template-validation">
          <dt>{t('templates.authoring.fileCount')}</dt>
          <dd data-field="fileCount">{formatNumber(current.fileCount)}</dd>
          <dt>{t('templates.authoring.extractedBytes')}</dt>
          <dd data-field="extractedBytes">{bytes(current.extractedBytes)}</dd>
          <dt>{t('templates.authoring.compressedBytes')}</dt>
          <dd data-field="compressedBytes">{bytes(current.compressedBytes)}</dd>
        </dl>
      )}
      {notice && <p className="templates-notice" role="alert" data-testid="template-authoring-notice">{notice}</p>}
    </section>
  );
}
