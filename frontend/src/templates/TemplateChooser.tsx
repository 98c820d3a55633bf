// The composer's template: which one the conversation works with, and a list
// of the local templates to choose from. The choice is kept per conversation
// and sent with each turn.
import { useMemo, useState } from 'react';
import { invokeDirect } from '../bridge/page-bridge';
import { useI18n } from '../i18n';
import { setActiveTemplate, useActiveTemplate, type ActiveTemplate } from './activeTemplates';
import { createLocalTemplateClient, errorCode, titleOf, type ExistingLocalCopy } from './localTemplates';
import { useTemplatesRoot } from './templatesRoot';
import { useSignIn } from '../auth/useSignIn';
import './templates.css';

export function activeTemplateOf(copy: ExistingLocalCopy): ActiveTemplate {
  return {
    kind: /(^|\/)WORKFLOW\.md$/i.test(copy.filePath) ? 'workflow' : 'template',
    templateId: copy.templateId,
    templateInstanceId: copy.templateInstanceId,
    title: titleOf(copy),
  };
}

export function TemplateChooser({ sessionId }: { sessionId?: string }) {
  const { t } = useI18n();
  const active = useActiveTemplate(sessionId);
  const root = useTemplatesRoot();
  const auth = useSignIn();
  // Without a templates folder: nobody is signed in, or the account has no company.
  const noRoot = auth.kind === 'signedIn' ? 'templates.use.noCompany' : 'templates.use.signedOut';
  const client = useMemo(() => createLocalTemplateClient(invokeDirect), []);
  const [choices, setChoices] = useState<ExistingLocalCopy[] | null>(null);
  const [open, setOpen] = useState(false);
  const [failure, setFailure] = useState('');

  async function list() {
    setOpen(true);
    setFailure('');
    setChoices(null);
    if (!root) {
      setChoices([]);
      return;
    }
    try {
      const ids = await client.listIds(root);
      const copies = await Promise.all(ids.map((id) => client.inspect(id).catch(() => null)));
      setChoices(copies.filter((copy): copy is ExistingLocalCopy => !!copy && copy.state === 'complete'));
    } catch (error) {
      setChoices([]);
      setFailure(errorCode(error));
    }
  }

  return (
    <div className="template-chooser" data-testid="template-chooser">
      {active ? (
        <span className="template-chip" data-testid="active-template">
          {t(active.kind === 'workflow' ? 'templates.use.activeWorkflow' : 'templates.use.active', { title: active.title })}
          <button type="button" className="quiet" aria-label={t('templates.use.stop')} title={t('templates.use.stop')}
            onClick={() => setActiveTemplate(sessionId, null)}>
            ×
          </button>
        </span>
      ) : (
        <button type="button" className="quiet" aria-expanded={open} onClick={() => (open ? setOpen(false) : void list())}>
          {t('templates.use.choose')}
        </button>
      )}
      {open && !active && (
        <div className="template-choices" role="dialog" aria-label={t('templates.use.choose')}>
          {choices === null && <p role="status">{t('templates.use.loading')}</p>}
          {choices?.length === 0 && <p>{t(root ? 'templates.use.none' : noRoot)}</p>}
          {failure && <p role="alert">{failure}</p>}
          <ul>
            {(choices ?? []).map((copy) => (
              <li key={copy.templateId}>
                <button type="button" data-template={copy.templateId} onClick={() => {
                  setActiveTemplate(sessionId, activeTemplateOf(copy));
                  setOpen(false);
                }}>
                  {titleOf(copy)}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
