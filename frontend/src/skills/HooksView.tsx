// Hooks: the list, saving one, enabling and disabling, and a hook's records,
// all through "hook_command".
import { useState } from 'react';
import { useI18n } from '../i18n';
import { hooks, type NamedEntry } from './managed';
import { useManagedList } from './useManagedList';
import './skills.css';

export function HooksView() {
  const { t } = useI18n();
  const { items: list, notice, act } = useManagedList(hooks.list);
  const [records, setRecords] = useState<{ hookId: string; records: NamedEntry[] } | null>(null);
  const [draft, setDraft] = useState({ event: '', command: '' });
  return (
    <section className="managed-view" aria-label={t('hooks.title')} data-testid="hooks-view">
      <h2>{t('hooks.title')}</h2>
      {notice && <p className="managed-notice" role="status">{notice}</p>}
      <form className="managed-inline" data-testid="hook-form" onSubmit={(event) => {
        event.preventDefault();
        void act(async () => {
          await hooks.save({ ...draft, enabled: true });
          setDraft({ event: '', command: '' });
        });
      }}>
        <input aria-label={t('hooks.event')} placeholder={t('hooks.event')} value={draft.event} onChange={(e) => setDraft({ ...draft, event: e.target.value })} />
        <input aria-label={t('hooks.command')} placeholder={t('hooks.command')} value={draft.command} onChange={(e) => setDraft({ ...draft, command: e.target.value })} />
        <button type="submit">{t('hooks.save')}</button>
      </form>
      <ul className="managed-list" data-testid="hook-list">
        {list.length === 0 && <li className="managed-empty">{t('hooks.empty')}</li>}
        {list.map((hook) => (
          <li key={hook.id} data-enabled={hook.enabled !== false}>
            <span className="managed-name">{hook.name}</span>
            {typeof hook.command === 'string' && <code>{hook.command}</code>}
            <label className="managed-toggle">
              <input type="checkbox" checked={hook.enabled !== false} aria-label={t('hooks.enabled', { name: hook.name })}
                onChange={(e) => void act(() => hooks.setEnabled(hook.id, e.target.checked))} />
              {t('hooks.enabledLabel')}
            </label>
            <button type="button" onClick={() => void act(async () => setRecords({ hookId: hook.id, records: await hooks.records(hook.id) }))}>
              {t('hooks.records')}
            </button>
          </li>
        ))}
      </ul>
      {records && (
        <ul className="managed-list managed-history" data-testid="hook-records" aria-label={t('hooks.records')}>
          {records.records.map((record) => <li key={record.id}>{record.name}</li>)}
        </ul>
      )}
    </section>
  );
}
