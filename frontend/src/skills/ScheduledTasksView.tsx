// Scheduled tasks: the list, a form that saves one, running one now, its run
// history and its removal. The list reloads when the Gateway becomes ready
// (the page then sends its project list again) and when a task changes.
import { useEffect, useState } from 'react';
import { listen } from '../bridge';
import { readPinnedProjects } from '../chat/pinnedProjects';
import { useI18n } from '../i18n';
import { errorText, scheduledTasks, type NamedEntry } from './managed';
import { useManagedList } from './useManagedList';
import './skills.css';

interface GatewayFramePayload {
  frame?: { type?: string; payload?: { status?: string; name?: string } };
}

// The projects the page knows of: those pinned in the session sidebar.
const pinnedProjectList = () => Array.from(readPinnedProjects());

export function ScheduledTasksView({ projects = pinnedProjectList }: { projects?: () => string[] }) {
  const { t } = useI18n();
  const { items: tasks, notice, setNotice, reload, act } = useManagedList(scheduledTasks.list);
  const [history, setHistory] = useState<{ taskId: string; runs: NamedEntry[] } | null>(null);
  const [draft, setDraft] = useState({ name: '', cron: '', prompt: '' });
  useEffect(() => {
    const report = (error: unknown) => setNotice(errorText(error));
    const stop = listen<GatewayFramePayload>('gateway:frame', (message) => {
      const frame = message.payload?.frame;
      if (frame?.type === 'lifecycle' && frame.payload?.status === 'ready') {
        void scheduledTasks.syncProjects(projects()).catch(report);
        void reload();
      } else if (frame?.type === 'event' && frame.payload?.name === 'scheduled_task.updated') {
        void reload();
      }
    });
    return () => void stop.then((unlisten) => unlisten());
  }, [reload, setNotice, projects]);

  return (
    <section className="managed-view" aria-label={t('tasks.title')} data-testid="scheduled-tasks">
      <h2>{t('tasks.title')}</h2>
      {notice && <p className="managed-notice" role="status">{notice}</p>}
      <form className="managed-inline" data-testid="task-form" onSubmit={(event) => {
        event.preventDefault();
        void act(async () => {
          await scheduledTasks.save({ ...draft });
          setDraft({ name: '', cron: '', prompt: '' });
        });
      }}>
        <input aria-label={t('tasks.name')} placeholder={t('tasks.name')} value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        <input aria-label={t('tasks.cron')} placeholder={t('tasks.cron')} value={draft.cron} onChange={(e) => setDraft({ ...draft, cron: e.target.value })} />
        <input aria-label={t('tasks.prompt')} placeholder={t('tasks.prompt')} value={draft.prompt} onChange={(e) => setDraft({ ...draft, prompt: e.target.value })} />
        <button type="submit">{t('tasks.save')}</button>
      </form>
      <ul className="managed-list" data-testid="task-list">
        {tasks.length === 0 && <li className="managed-empty">{t('tasks.empty')}</li>}
        {tasks.map((task) => (
          <li key={task.id}>
            <span className="managed-name">{task.name}</span>
            {typeof task.cron === 'string' && <code>{task.cron}</code>}
            <button type="button" onClick={() => void act(() => scheduledTasks.run(task.id))}>{t('tasks.run')}</button>
            <button type="button" onClick={() => void act(async () => setHistory({ taskId: task.id, runs: await scheduledTasks.history(task.id) }))}>
              {t('tasks.history')}
            </button>
            <button type="button" onClick={() => void act(() => scheduledTasks.remove(task.id))}>{t('tasks.remove')}</button>
          </li>
        ))}
      </ul>
      {history && (
        <ul className="managed-list managed-history" data-testid="task-history" aria-label={t('tasks.history')}>
          {history.runs.map((run) => (
            <li key={run.id}>{run.name} {typeof run.status === 'string' ? `· ${run.status}` : ''}</li>
          ))}
        </ul>
      )}
    </section>
  );
}
