// Plans, questions and permission requests, answered where they appear in
// the conversation.
import { useState } from 'react';
import { questionAnswer, type QuestionPicks } from './answers';
import { MessageText } from './MessageText';
import type { TextKey, Translate } from './texts';
import type { PermissionItem, PlanItem, QuestionItem, RequestState } from './types';

function StateLine({ state, t, error }: { state: RequestState; t: Translate; error?: string }) {
  return (
    <>
      {state === 'answering' && <p className="request-note">{t('request.answering')}</p>}
      {state === 'expired' && <p className="request-note">{t('request.expired')}</p>}
      {error && (
        <p className="request-error" role="alert">
          {error}
        </p>
      )}
    </>
  );
}

export function PlanCard({ item, t, onAnswer }: { item: PlanItem; t: Translate; onAnswer: (approved: boolean, userPlan?: string[]) => void }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const open = item.state === 'open';
  const edited = draft
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean);
  return (
    <section className={`request-card plan state-${item.state}`} aria-label={t('plan.title')} data-request={item.requestId}>
      <header className="request-title">{item.title || t('plan.title')}</header>
      {editing ? (
        <label className="plan-edit">
          <span>{t('plan.editHint')}</span>
          <textarea value={draft} rows={Math.max(3, edited.length + 1)} onChange={(event) => setDraft(event.target.value)} />
        </label>
      ) : item.steps.length > 0 ? (
        <ol className="plan-steps">
          {item.steps.map((step, index) => (
            <li key={index}>{step}</li>
          ))}
        </ol>
      ) : (
        item.markdown && <MessageText text={item.markdown} />
      )}
      {item.state === 'resolved' && <p className="request-note">{item.approved ? t('plan.approved') : t('plan.declined')}</p>}
      <StateLine state={item.state} t={t} error={item.error} />
      {open && !editing && (
        <div className="request-actions">
          <button type="button" className="primary" onClick={() => onAnswer(true)}>
            {t('plan.approve')}
          </button>
          <button type="button" onClick={() => onAnswer(false)}>
            {t('plan.decline')}
          </button>
          <button
            type="button"
            className="quiet"
            onClick={() => {
              setDraft(item.steps.join('\n'));
              setEditing(true);
            }}
          >
            {t('plan.edit')}
          </button>
        </div>
      )}
      {open && editing && (
        <div className="request-actions">
          <button
            type="button"
            className="primary"
            disabled={edited.length === 0}
            onClick={() => {
              setEditing(false);
              onAnswer(true, edited);
            }}
          >
            {t('plan.approveEdited')}
          </button>
          <button type="button" className="quiet" onClick={() => setEditing(false)}>
            {t('plan.cancelEdit')}
          </button>
        </div>
      )}
    </section>
  );
}

export function QuestionCard({
  item,
  t,
  onAnswer,
}: {
  item: QuestionItem;
  t: Translate;
  onAnswer: (answerText: string, answers: unknown) => void;
}) {
  const [picks, setPicks] = useState<QuestionPicks>({});
  const open = item.state === 'open';
  const answer = questionAnswer(item.questions, picks);
  const pick = (id: string, label: string, multi: boolean) =>
    setPicks((known) => {
      const current = known[id] ?? { options: [], other: '' };
      const has = current.options.includes(label);
      const options = multi ? (has ? current.options.filter((entry) => entry !== label) : [...current.options, label]) : [label];
      return { ...known, [id]: { options, other: multi ? current.other : '' } };
    });
  const other = (id: string, text: string, multi: boolean) =>
    setPicks((known) => {
      const current = known[id] ?? { options: [], other: '' };
      return { ...known, [id]: { options: multi || text === '' ? current.options : [], other: text } };
    });
  return (
    <section className={`request-card question state-${item.state}`} aria-label={t('question.title')} data-request={item.requestId}>
      {item.questions.map((question) => (
        <fieldset key={question.id} className="question" disabled={!open}>
          {question.header && <legend>{question.header}</legend>}
          <p className="question-text">{question.question}</p>
          {question.options.map((option) => (
            <label key={option.label} className="question-option">
              <input
                type={question.multiSelect ? 'checkbox' : 'radio'}
                name={`${item.requestId}:${question.id}`}
                checked={picks[question.id]?.options.includes(option.label) ?? false}
                onChange={() => pick(question.id, option.label, question.multiSelect)}
              />
              <span>
                {option.label}
                {option.description && <small>{option.description}</small>}
              </span>
            </label>
          ))}
          <input
            type="text"
            className="question-other"
            placeholder={t('question.other')}
            value={picks[question.id]?.other ?? ''}
            onChange={(event) => other(question.id, event.target.value, question.multiSelect)}
          />
        </fieldset>
      ))}
      {item.state === 'resolved' && <p className="request-note">{t('question.answered', { answer: item.answerText ?? '' })}</p>}
      <StateLine state={item.state} t={t} error={item.error} />
      {open && (
        <div className="request-actions">
          <button type="button" className="primary" disabled={!answer} onClick={() => answer && onAnswer(answer.answerText, answer.answers)}>
            {t('question.send')}
          </button>
        </div>
      )}
    </section>
  );
}

const DECISION_TEXT: Record<string, TextKey> = {
  allow: 'permission.allow',
  allow_session: 'permission.allow_session',
  always: 'permission.always',
  deny: 'permission.deny',
};

// The scope an allowed request was granted for, in the page's words; a scope
// this page doesn't know is shown as the Gateway named it.
const SCOPE_TEXT: Record<string, TextKey> = {
  once: 'permission.allow',
  session: 'permission.allow_session',
  always: 'permission.always',
  full_access: 'permission.full_access',
};

function scopeText(scope: string | undefined, t: Translate): string {
  if (!scope) return '';
  return scope in SCOPE_TEXT ? t(SCOPE_TEXT[scope]) : scope;
}

export function PermissionCard({ item, t, onAnswer }: { item: PermissionItem; t: Translate; onAnswer: (decision: string) => void }) {
  const offered = (item.decisions.length > 0 ? item.decisions : ['allow', 'deny']).filter((decision) => decision in DECISION_TEXT);
  return (
    <section className={`request-card permission state-${item.state}`} aria-label={t('permission.title')} data-request={item.requestId}>
      <header className="request-title">{t('permission.title')}</header>
      {item.description && <p>{item.description}</p>}
      {(item.command || item.toolName) && (
        <pre className="permission-command">
          <code>{item.command || `${item.toolName} ${item.action}`.trim()}</code>
        </pre>
      )}
      {item.state === 'resolved' && (
        <p className="request-note">{item.decision === 'deny' ? t('permission.denied') : t('permission.allowed', { scope: scopeText(item.scope, t) })}</p>
      )}
      <StateLine state={item.state} t={t} error={item.error} />
      {item.state === 'open' && (
        <div className="request-actions">
          {offered.map((decision) => (
            <button key={decision} type="button" className={decision === 'allow' ? 'primary' : decision === 'deny' ? 'danger' : ''} onClick={() => onAnswer(decision)}>
              {t(DECISION_TEXT[decision])}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}
