// The conversation view: the message list and the composer of the current
// mode in the main slot, its session list in the frame's sidebar, and the
// agent's connection state.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { lazyPart } from '../app/lazyPart';
import { setKeywordSearch } from '../app/page-state';
import { pageBridge } from '../bridge';
import { preferences, usePreferences } from '../storage/preferences';
import { StartScreen } from '../start/StartScreen';
import { Composer } from './Composer';
import { readPinnedProjects, writePinnedProjects } from './pinnedProjects';
import { SessionSidebar } from './SessionSidebar';
import type { SidebarFilter } from './sessionList';
import { translator, type Translate } from './texts';
import type { SessionSummary } from './types';
import { useConversation, type Connection } from './useConversation';
import { WorkspacePicker } from '../workspace/WorkspacePicker';
import { chooseWorkspace } from '../workspace/chosenWorkspace';
import { activeTemplate } from '../templates/activeTemplates';
import './chat.css';

// Both need an opened conversation, which the first screen never has: they
// come just after the first frame, each holding its box until then.
const MessageList = lazyPart(() => import('./MessageList').then((module) => module.MessageList), {
  fallback: <div className="message-list" />,
  soon: true,
}).Component;
const WorkspacePanel = lazyPart(() => import('../workspace/WorkspacePanel').then((module) => module.WorkspacePanel), {
  fallback: <div className="workspace-panel" />,
  soon: true,
}).Component;

// The workspace views beside the conversation are drawn again only when their
// own props change, not at every streamed frame.
const ShownWorkspacePanel = memo(WorkspacePanel);
const ShownWorkspacePicker = memo(WorkspacePicker);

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

// The frame's sidebars hold slots for the session list and the workspace
// views while they are open.
function useSidebarSlot(open: boolean, name: string): Element | null {
  const [slot, setSlot] = useState<Element | null>(null);
  useEffect(() => {
    setSlot(open ? document.querySelector(`[data-slot="${name}"]`) : null);
  }, [open, name]);
  return slot;
}

export function ConversationView() {
  const prefs = usePreferences();
  const t = useMemo(() => translator(prefs.language), [prefs.language]);
  const mode = prefs.activeMode;
  const [filter, setFilter] = useState<SidebarFilter>('all');
  const [pinned, setPinned] = useState(readPinnedProjects);
  const searchField = useRef<HTMLInputElement>(null);
  const root = useRef<HTMLElement>(null);
  const model = useConversation(mode, t);
  const slot = useSidebarSlot(prefs.leftSidebarOpen, 'sessions');
  const filesSlot = useSidebarSlot(prefs.rightSidebarOpen, 'files');

  // Mod+F opens the sidebar and puts the cursor in the search.
  useEffect(() => {
    setKeywordSearch(() => {
      preferences().update({ leftSidebarOpen: true });
      requestAnimationFrame(() => searchField.current?.focus());
    });
    return () => setKeywordSearch(null);
  }, []);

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

  // A template chosen for the next conversation (in the Templates view) opens
  // a new one.
  const { selectSession } = model;
  useEffect(() => {
    if (activeTemplate(null)) selectSession(null);
  }, [selectSession]);

  const active = model.sessions.find((session) => session.sessionId === model.activeId);
  const thread = model.thread;
  const { loadSessions } = model;
  // The conversation without a folder takes the chosen one; before there is
  // a conversation, the next one starts in it.
  const activeSessionId = active?.sessionId;
  const choose = useCallback(
    async (path: string) => {
      await chooseWorkspace(path, activeSessionId);
      if (activeSessionId) void loadSessions();
    },
    [activeSessionId, loadSessions],
  );
  return (
    <section className="conversation" aria-label={t('sidebar.conversations')} data-mode={mode} ref={root}>
      {slot &&
        createPortal(
          <SessionSidebar
            t={t}
            mode={mode}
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
          />,
          slot,
        )}
      {filesSlot &&
        createPortal(
          active?.workDir ? (
            <ShownWorkspacePanel sessionId={active.sessionId} workDir={active.workDir} language={prefs.language} />
          ) : (
            <ShownWorkspacePicker language={prefs.language} onChoose={choose} current={active ? null : prefs.workDir ?? null} />
          ),
          filesSlot,
        )}
      <ConnectionBanner connection={model.connection} t={t} />
      {thread ? (
        <>
          <header className="conversation-head" data-orvex-drag-region>
            <h2 data-orvex-drag-region>{active?.title || t('sidebar.untitled')}</h2>
          </header>
          <MessageList
            key={model.activeId ?? ''}
            thread={thread}
            t={t}
            language={prefs.language}
            showThinking={prefs.showThinking}
            showToolCalls={prefs.showToolCalls}
            loadError={model.loadError}
            onReload={model.reloadActive}
            onLoadOlder={model.loadOlder}
            onShowAll={model.loadFullText}
            onRetry={model.retry}
            onPlan={model.answerPlan}
            onQuestion={model.answerQuestion}
            onPermission={model.answerPermission}
          />
        </>
      ) : (
        <StartScreen mode={mode} onPick={(text) => model.send(text, [])} />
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
        sessionId={active?.sessionId}
        connection={model.connection.state}
        models={model.models}
        dropZone={root}
        onSend={model.send}
        onSteer={model.steer}
        onStop={model.stop}
        onForceAnswer={model.forceAnswer}
        onCompact={model.compact}
        onModel={model.chooseModel}
      />
    </section>
  );
}
