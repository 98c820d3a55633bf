// The conversation view: the session sidebar, the message list and the
// composer of the current mode, and the agent's connection state.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { pageBridge } from '../bridge';
import { Composer } from './Composer';
import { MessageList } from './MessageList';
import { keyAction, visibleModes } from './modes';
import { readPinnedProjects, readPreferences, writePinnedProjects } from './preferences';
import { SessionSidebar } from './SessionSidebar';
import type { SidebarFilter } from './sessionList';
import { translator, type Translate } from './texts';
import type { Mode, SessionSummary } from './types';
import { useConversation, type Connection } from './useConversation';
import './chat.css';

function ConnectionBanner({ connection, t }: { connection: Connection; t: Translate }) {
  if (connection.state === 'ready') return null;
  const reason = connection.reason?.trim() || t('connection.unknownReason');
  const text =
    connection.state === 'restarting'
      ? t('connection.restarting', { attempt: connection.attempt ?? 1 })
      : connection.state === 'failed'
        ? t('connection.restartFailed', { reason })
        : t('connection.disabled');
  return (
    <div className={`connection-banner ${connection.state}`} role="status" data-testid="connection-state">
      {text}
    </div>
  );
}

function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || target.tagName === 'TEXTAREA' || target.tagName === 'INPUT' || target.tagName === 'SELECT';
}

export function ConversationView() {
  const preferences = useMemo(readPreferences, []);
  const t = useMemo(() => translator(preferences.language), [preferences.language]);
  const [mode, setMode] = useState<Mode>(preferences.activeMode);
  const [filter, setFilter] = useState<SidebarFilter>('all');
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [pinned, setPinned] = useState(readPinnedProjects);
  const searchField = useRef<HTMLInputElement>(null);
  const main = useRef<HTMLElement>(null);
  const model = useConversation(mode, t);
  const modes = visibleModes(preferences.showCuaEntry);

  const togglePin = useCallback((workDir: string) => {
    setPinned((known) => {
      const next = new Set(known);
      if (!next.delete(workDir)) next.add(workDir);
      writePinnedProjects(next);
      return next;
    });
  }, []);

  const { deleteSession } = model;
  const confirmDelete = useCallback(
    (session: SessionSummary) => {
      const question = `${t('sidebar.delete')}: ${session.title || t('sidebar.untitled')}?`;
      const dialog = pageBridge()?.dialog;
      const asked = dialog ? dialog.confirm(question, { title: t('sidebar.delete'), kind: 'warning' }) : Promise.resolve(window.confirm(question));
      void asked.then((yes) => yes && deleteSession(session.sessionId)).catch(() => undefined);
    },
    [deleteSession, t],
  );

  const { stop, stopCua } = model;
  const turnRunning = model.thread?.turn != null;
  useEffect(() => {
    const isMac = /mac/i.test(navigator.platform);
    const onKey = (event: KeyboardEvent) => {
      const action = keyAction(event, { isMac, showCuaEntry: preferences.showCuaEntry, mode, inTextField: isTextField(event.target) });
      if (!action) return;
      event.preventDefault();
      switch (action.type) {
        case 'mode':
          setMode(action.mode);
          break;
        case 'search':
          setSidebarOpen(true);
          requestAnimationFrame(() => searchField.current?.focus());
          break;
        case 'toggleSidebar':
          setSidebarOpen((open) => !open);
          break;
        case 'abortCua':
          stopCua();
          break;
        case 'abortTurn':
          if (turnRunning) stop();
          break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [mode, preferences.showCuaEntry, stop, stopCua, turnRunning]);

  const active = model.sessions.find((session) => session.sessionId === model.activeId);
  const thread = model.thread;
  return (
    <section className="conversation-view" aria-label={t('sidebar.conversations')} data-mode={mode}>
      {sidebarOpen && (
        <SessionSidebar
          t={t}
          mode={mode}
          modes={modes}
          onMode={setMode}
          sessions={model.sessions}
          loading={model.listLoading}
          error={model.listError}
          onRetry={model.loadSessions}
          activeId={model.activeId}
          onSelect={model.selectSession}
          onDelete={confirmDelete}
          filter={filter}
          onFilter={setFilter}
          search={model.search}
          onSearch={model.setSearch}
          searchField={searchField}
          searchHits={model.searchHits}
          awaiting={model.awaiting}
          pinnedProjects={pinned}
          onTogglePin={togglePin}
        />
      )}
      <main className="conversation-main" ref={main}>
        <ConnectionBanner connection={model.connection} t={t} />
        <header className="conversation-head" data-orvex-drag-region>
          <h2 data-orvex-drag-region>{thread ? active?.title || t('sidebar.untitled') : ''}</h2>
        </header>
        {thread ? (
          <MessageList
            thread={thread}
            t={t}
            language={preferences.language}
            showThinking={preferences.showThinking}
            showToolCalls={preferences.showToolCalls}
            loadError={model.loadError}
            onReload={model.reloadActive}
            onLoadOlder={model.loadOlder}
            onShowAll={model.loadFullText}
            onRetry={model.retry}
            onPlan={model.answerPlan}
            onQuestion={model.answerQuestion}
            onPermission={model.answerPermission}
          />
        ) : (
          <div className="conversation-start">
            <h1 className="start-heading" data-orvex-drag-region>
              {t('thread.start')}
            </h1>
          </div>
        )}
        {model.actionError && (
          <p className="action-error" role="alert">
            {model.actionError}
            <button type="button" className="link" onClick={model.dismissActionError} aria-label="×">
              ×
            </button>
          </p>
        )}
        <Composer
          key={mode}
          t={t}
          mode={mode}
          turn={thread?.turn ?? null}
          hasSession={Boolean(active)}
          connection={model.connection.state}
          models={model.models}
          dropZone={main}
          onSend={model.send}
          onSteer={model.steer}
          onStop={model.stop}
          onForceAnswer={model.forceAnswer}
          onCompact={model.compact}
          onModel={model.chooseModel}
        />
      </main>
    </section>
  );
}
