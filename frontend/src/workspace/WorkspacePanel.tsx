// The file sidebar's workspace sections for the active conversation: the
// agent's changes with undo and a diff view, the session's background
// processes, its worktree and the workspace's branch.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { invoke } from '../bridge/commands';
import { listen } from '../bridge/events';
import type { Language } from '../i18n';
import type { GatewayFrameEvent } from '../chat/types';
import { addChange, lineDiff, markReverted, pendingChanges, type ChangeList, type FileChange } from './changes';
import { failureText, readBackgroundTasks, readBranches, readWorktreeStatus, type BackgroundTask, type BranchList, type WorktreeStatus } from './records';
import { taskStatusText, workspaceTranslator, type WorkspaceTranslate } from './texts';
import './workspace.css';

interface PanelProps {
  sessionId: string;
  workDir: string | null;
  language: Language;
}

function useChanges(sessionId: string) {
  const [list, setList] = useState<ChangeList>({ sessionId, changes: [] });
  useEffect(() => {
    setList({ sessionId, changes: [] });
    const stop = listen<GatewayFrameEvent>('gateway:frame', ({ payload }) => {
      const body = payload?.frame?.payload;
      if (payload?.frame?.type !== 'event' || body?.name !== 'file.changed') return;
      const data = body.data;
      if (data && typeof data === 'object') setList((known) => addChange(known, data as Record<string, unknown>));
    });
    return () => void stop.then((unlisten) => unlisten());
  }, [sessionId]);
  return [list, setList] as const;
}

function DiffView({ change, t, onClose }: { change: FileChange; t: WorkspaceTranslate; onClose: () => void }) {
  const lines = useMemo(() => lineDiff(change.before ?? '', change.after ?? ''), [change]);
  useEffect(() => {
    const close = (event: KeyboardEvent) => event.key === 'Escape' && onClose();
    window.addEventListener('keydown', close);
    return () => window.removeEventListener('keydown', close);
  }, [onClose]);
  const name = change.filePath.split('/').pop() || change.filePath;
  return (
    <div className="diff-view" role="dialog" aria-label={t('diff.title', { file: name })}>
      <header>
        <h3>{t('diff.title', { file: name })}</h3>
        <button type="button" className="link" onClick={onClose} aria-label={t('diff.close')}>
          ×
        </button>
      </header>
      <pre>
        {lines.map((line, index) => (
          <div key={index} className={`diff-line ${line.kind}`}>
            {line.kind === 'added' ? '+ ' : line.kind === 'removed' ? '- ' : '  '}
            {line.text}
          </div>
        ))}
      </pre>
    </div>
  );
}

function ChangesSection({ sessionId, workDir, t }: { sessionId: string; workDir: string | null; t: WorkspaceTranslate }) {
  const [list, setList] = useChanges(sessionId);
  const [diff, setDiff] = useState<FileChange | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const pending = pendingChanges(list);

  const run = useCallback(
    (work: () => Promise<unknown>, reverted: string[]) => {
      setBusy(true);
      setFailure(null);
      work()
        .then(() => setList((known) => markReverted(known, reverted)))
        .catch((error) => setFailure(failureText(error)))
        .finally(() => setBusy(false));
    },
    [setList],
  );
  const undoOne = (change: FileChange) =>
    run(
      () =>
        invoke('undo_change', {
          sessionId,
          filePath: change.filePath,
          before: change.before,
          type: change.type,
          after: change.after,
          workDir: workDir ?? undefined,
        }),
      [change.filePath],
    );
  const undoAll = () =>
    run(
      () =>
        invoke('undo_all', {
          sessionId,
          workDir: workDir ?? undefined,
          // newest first, so a file changed twice goes back in order
          changes: pending
            .slice()
            .reverse()
            .map(({ filePath, type, before, after }) => ({ filePath, type, before, after })),
        }),
      pending.map((change) => change.filePath),
    );

  return (
    <section className="workspace-section" aria-label={t('changes.title')} data-testid="changes">
      <header>
        <h3>{t('changes.title')}</h3>
        {pending.length > 1 && (
          <button type="button" disabled={busy} onClick={undoAll}>
            {t('changes.undoAll')}
          </button>
        )}
      </header>
      {list.changes.length === 0 && <p className="workspace-empty">{t('changes.empty')}</p>}
      <ul>
        {list.changes.map((change) => (
          <li key={change.filePath} className={change.reverted ? 'reverted' : undefined}>
            <span className="change-name" title={change.filePath}>
              {change.filePath}
            </span>
            <span className={`change-type ${change.type}`}>{t(`changes.type.${change.type}`)}</span>
            <button type="button" className="link" onClick={() => setDiff(change)}>
              {t('changes.diff')}
            </button>
            {change.reverted ? (
              <span className="change-done">{t('changes.reverted')}</span>
            ) : (
              <button type="button" disabled={busy} onClick={() => undoOne(change)}>
                {t('changes.undo')}
              </button>
            )}
          </li>
        ))}
      </ul>
      {failure && (
        <p className="workspace-failure" role="alert">
          {failure}
        </p>
      )}
      {diff && <DiffView change={diff} t={t} onClose={() => setDiff(null)} />}
    </section>
  );
}

function BackgroundSection({ sessionId, t }: { sessionId: string; t: WorkspaceTranslate }) {
  const [tasks, setTasks] = useState<BackgroundTask[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const refresh = useCallback(() => {
    invoke('list_background_tasks', { sessionId })
      .then((data) => setTasks(readBackgroundTasks(data)))
      .catch((error) => setFailure(failureText(error)));
  }, [sessionId]);
  useEffect(refresh, [refresh]);
  const act = (work: Promise<unknown>) => work.then(refresh, (error) => setFailure(failureText(error)));
  return (
    <section className="workspace-section" aria-label={t('background.title')} data-testid="background">
      <header>
        <h3>{t('background.title')}</h3>
        <button type="button" className="link" onClick={refresh}>
          {t('background.refresh')}
        </button>
      </header>
      {tasks.length === 0 && <p className="workspace-empty">{t('background.empty')}</p>}
      <ul>
        {tasks.map((task) => (
          <li key={task.taskId}>
            <code className="task-command">{task.command}</code>
            <span className={`task-status ${task.status}`}>{taskStatusText(task.status, t)}</span>
            {task.status === 'running' ? (
              <button type="button" onClick={() => act(invoke('stop_background_task', { taskId: task.taskId, sessionId, pid: task.pid }))}>
                {t('background.stop')}
              </button>
            ) : (
              <button type="button" onClick={() => act(invoke('remove_background_task', { sessionId, taskId: task.taskId, pid: task.pid }))}>
                {t('background.remove')}
              </button>
            )}
          </li>
        ))}
      </ul>
      {failure && <p className="workspace-failure" role="alert">{failure}</p>}
    </section>
  );
}

// "get_worktree_status" answers nothing itself: the Gateway's result frame
// for it carries the status.
const WORKTREE_STATUS_IDS = 'cmd_desktop_worktree_status_';

function WorktreeSection({ sessionId, workDir, t }: { sessionId: string; workDir: string | null; t: WorkspaceTranslate }) {
  const [status, setStatus] = useState<WorktreeStatus | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    const stop = listen<GatewayFrameEvent>('gateway:frame', ({ payload }) => {
      const frame = payload?.frame;
      if (frame?.type !== 'result' || !frame.commandId?.startsWith(WORKTREE_STATUS_IDS)) return;
      if (frame.payload?.ok === false) setFailure(failureText(frame.payload.error));
      else setStatus(readWorktreeStatus(frame.payload?.data));
    });
    return () => void stop.then((unlisten) => unlisten());
  }, []);
  const refresh = useCallback(() => {
    invoke('get_worktree_status', { sessionId }).catch((error) => setFailure(failureText(error)));
  }, [sessionId]);
  useEffect(refresh, [refresh]);
  const act = (work: Promise<unknown>) =>
    work.then(
      (answer) => {
        const known = readWorktreeStatus(answer);
        if (known) setStatus(known);
        refresh();
      },
      (error) => setFailure(failureText(error)),
    );
  return (
    <section className="workspace-section" aria-label={t('worktree.title')} data-testid="worktree">
      <header>
        <h3>{t('worktree.title')}</h3>
      </header>
      {status ? (
        <div className="worktree-status">
          <p>{t('worktree.branch', { branch: status.branch ?? '—' })}</p>
          <p className="worktree-path" title={status.path}>
            {t('worktree.path', { path: status.path })}
          </p>
          {status.dirty > 0 && <p>{t('worktree.dirty', { count: status.dirty })}</p>}
        </div>
      ) : (
        <p className="workspace-empty">{t('worktree.none')}</p>
      )}
      {workDir && (
        <div className="workspace-actions">
          <button type="button" onClick={() => act(invoke('ensure_worktree', { sessionId, workDir }))}>
            {t('worktree.ensure')}
          </button>
          <button type="button" onClick={() => act(invoke('create_worktree', { repoRoot: workDir }))}>
            {t('worktree.create')}
          </button>
        </div>
      )}
      {failure && <p className="workspace-failure" role="alert">{failure}</p>}
    </section>
  );
}

export function BranchPicker({ workDir, t }: { workDir: string; t: WorkspaceTranslate }) {
  const [branches, setBranches] = useState<BranchList | null>(null);
  const [name, setName] = useState('');
  const [failure, setFailure] = useState<string | null>(null);
  const refresh = useCallback(() => {
    invoke('list_git_branches', { workDir })
      .then((data) => setBranches(readBranches(data)))
      .catch((error) => setFailure(failureText(error)));
  }, [workDir]);
  useEffect(refresh, [refresh]);
  const act = (work: Promise<unknown>) => {
    setFailure(null);
    return work.then(refresh, (error) => setFailure(failureText(error)));
  };
  const noRepo = branches !== null && branches.gitRoot === '';
  return (
    <section className="workspace-section" aria-label={t('branches.title')} data-testid="branches">
      <header>
        <h3>{t('branches.title')}</h3>
      </header>
      {noRepo ? (
        <>
          <p className="workspace-empty">{t('branches.noRepo')}</p>
          <button type="button" onClick={() => act(invoke('init_git_repo', { path: workDir }))}>
            {t('branches.init')}
          </button>
        </>
      ) : (
        <>
          <label className="branch-select">
            {t('branches.current')}
            <select
              value={branches?.current ?? ''}
              onChange={(event) => act(invoke('switch_branch', { branchName: event.target.value, rootPath: workDir }))}
            >
              {(branches?.branches ?? []).map((branch) => (
                <option key={branch} value={branch}>
                  {branch}
                </option>
              ))}
            </select>
          </label>
          <form
            className="branch-new"
            onSubmit={(event) => {
              event.preventDefault();
              if (!name.trim()) return;
              void act(invoke('create_branch', { branchName: name.trim(), rootPath: workDir })).then(() => setName(''));
            }}
          >
            <input aria-label={t('branches.new')} placeholder={t('branches.new')} value={name} onChange={(event) => setName(event.target.value)} />
            <button type="submit">{t('branches.create')}</button>
          </form>
        </>
      )}
      {failure && <p className="workspace-failure" role="alert">{failure}</p>}
    </section>
  );
}

export function WorkspacePanel({ sessionId, workDir, language }: PanelProps) {
  const t = useMemo(() => workspaceTranslator(language), [language]);
  return (
    <div className="workspace-panel">
      <ChangesSection sessionId={sessionId} workDir={workDir} t={t} />
      {workDir && <BranchPicker workDir={workDir} t={t} />}
      <WorktreeSection sessionId={sessionId} workDir={workDir} t={t} />
      <BackgroundSection sessionId={sessionId} t={t} />
    </div>
  );
}
