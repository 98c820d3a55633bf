// The conversation view's state and its traffic with the native side: the
// session list, the message list of each session fed by "gateway:frame"
// events, the Gateway's connection state, and every command the view sends.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { setActiveSession, type ActiveSession } from '../app/page-state';
import { commands, failureMessage, listen, onConnectionLost, onGatewayResync, type Unlisten } from '../bridge';
import { preferences } from '../storage/preferences';
import { activeTemplate, adoptNextTemplate, templateContext } from '../templates/activeTemplates';
import { modelsFromConfig, type Models } from './answers';
import { MODES } from './modes';
import { gatewayAttachment, newSessionId, newTurnId, type Attachment, type ConnectionState } from './composer';
import { applySessionFrame, sessionFromGateway, sessionsFromList, upsertSession } from './sessionList';
import { createFrameBatcher } from './frameBatches';
import { createTaskNotices, finishedTurn, noticeTexts } from './taskNotifications';
import { EMPTY_THREAD, threadsReducer, type HistoryItem, type ThreadAction } from './streamReducer';
import type { Translate } from './texts';
import type { GatewayFrameEvent, Mode, SessionSummary } from './types';

export interface Connection {
  state: ConnectionState;
  attempt?: number;
  reason?: string;
}

const PAGE_SIZE = 50;
const LIST_LIMIT = 200;

function subscribe(subscriptions: Array<Promise<Unlisten>>): () => void {
  return () => {
    for (const subscription of subscriptions) void subscription.then((unlisten) => unlisten()).catch(() => undefined);
  };
}

function historyPage(data: unknown): { items: HistoryItem[]; olderCursor: string | null } {
  const record = data && typeof data === 'object' ? (data as Record<string, unknown>) : {};
  const items = Array.isArray(record.items) ? (record.items as HistoryItem[]) : [];
  const olderCursor = record.hasMore === true && typeof record.nextCursor === 'string' ? record.nextCursor : null;
  return { items, olderCursor };
}

// A fresh list of one mode replaces what was known of that mode.
function mergeListed(known: SessionSummary[], listed: SessionSummary[], mode: Mode): SessionSummary[] {
  const others = known.filter((session) => session.mode !== mode && !listed.some((entry) => entry.sessionId === session.sessionId));
  return [...listed, ...others].sort((a, b) => b.updatedAtMs - a.updatedAtMs);
}

function connectionFromStatus(status: unknown): Connection {
  const value = typeof status === 'string' ? status.trim().toLowerCase() : '';
  if (value === 'disabled') return { state: 'disabled' };
  if (value === 'restarting') return { state: 'restarting' };
  return { state: 'ready' };
}

export function useConversation(mode: Mode, t: Translate) {
  const [threads, dispatch] = useReducer(threadsReducer, {});
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const notices = useMemo(
    () =>
      createTaskNotices({
        show: (notice) => commands.showTaskEventNotification({ notice }),
        dismiss: (ids) => commands.dismissTaskEventNotifications({ ids }),
      }),
    [],
  );
  // A finished turn is told in the words and with the titles of the moment.
  const sessionsRef = useRef(sessions);
  sessionsRef.current = sessions;
  const translateRef = useRef(t);
  translateRef.current = t;
  const batcher = useMemo(
    () =>
      createFrameBatcher((frames) => {
        dispatch({ type: 'frames', frames });
        setSessions((list) => frames.reduce(applySessionFrame, list));
        for (const frame of frames) {
          const turn = finishedTurn(frame);
          if (turn) notices.finished(turn, noticeTexts(turn, translateRef.current, sessionsRef.current));
        }
      }),
    [notices],
  );
  useEffect(() => () => batcher.dispose(), [batcher]);
  // the page's own actions come after the frames that came before them
  const act = useCallback(
    (action: ThreadAction) => {
      batcher.flush();
      dispatch(action);
    },
    [batcher],
  );
  const [listError, setListError] = useState<string | null>(null);
  const [listLoading, setListLoading] = useState(true);
  const [search, setSearch] = useState('');
  const [searchHits, setSearchHits] = useState<Set<string> | undefined>(undefined);
  const [activeByMode, setActiveByMode] = useState<Partial<Record<Mode, string | null>>>({});
  const [connection, setConnection] = useState<Connection>({ state: 'ready' });
  const [models, setModels] = useState<Models>({ current: null, choices: [] });
  const [loadErrors, setLoadErrors] = useState<Record<string, string>>({});
  const [actionError, setActionError] = useState<string | null>(null);
  const retries = useRef(new Map<string, Attachment[]>());
  const lostMessage = useRef(t('connection.lost'));
  lostMessage.current = t('connection.lost');

  const activeId = activeByMode[mode] ?? null;
  useEffect(() => {
    if (activeId) notices.opened(activeId);
  }, [activeId, notices]);

  // Switching sessions lets go of the messages of those no longer shown.
  const shownSessions = JSON.stringify(MODES.map((each) => activeByMode[each] ?? null));
  useEffect(() => {
    act({ type: 'release', keep: (JSON.parse(shownSessions) as Array<string | null>).filter((id): id is string => id !== null) });
  }, [shownSessions, act]);
  const thread = activeId ? (threads[activeId] ?? EMPTY_THREAD) : null;

  // The frame's keys and native events act on the active session of a mode;
  // it hears of a change only, not of every streamed piece.
  const reported = JSON.stringify(
    MODES.map((each) => {
      const sessionId = activeByMode[each] ?? null;
      return sessionId ? { sessionId, streaming: threads[sessionId]?.turn != null } : null;
    }),
  );
  useEffect(() => {
    (JSON.parse(reported) as Array<ActiveSession | null>).forEach((session, at) => setActiveSession(MODES[at], session));
  }, [reported]);
  useEffect(() => () => MODES.forEach((each) => setActiveSession(each, null)), []);

  // A task notification brings its session forward in its own mode.
  const sessionsNow = useRef(sessions);
  sessionsNow.current = sessions;
  useEffect(() => {
    const subscription = listen<{ sessionId?: unknown } | null>('task-notification:open-session', ({ payload }) => {
      const sessionId = typeof payload?.sessionId === 'string' ? payload.sessionId : '';
      if (!sessionId.trim()) return;
      const found = sessionsNow.current.find((session) => session.sessionId === sessionId)?.mode;
      const target = found && (MODES as readonly string[]).includes(found) ? (found as Mode) : preferences().get().activeMode;
      setActiveByMode((active) => ({ ...active, [target]: sessionId }));
      preferences().update({ activeMode: target });
    });
    return subscribe([subscription]);
  }, []);

  const loadSessions = useCallback(() => {
    setListLoading(true);
    commands
      .listSessions({ mode, limit: LIST_LIMIT })
      .then((data) => {
        setSessions((known) => mergeListed(known, sessionsFromList(data), mode));
        setListError(null);
      })
      .catch((error) => setListError(failureMessage(error)))
      .finally(() => setListLoading(false));
  }, [mode]);

  const loadModels = useCallback(() => {
    commands
      .getConfig()
      .then((config) => setModels(modelsFromConfig(config)))
      .catch(() => setModels({ current: null, choices: [] }));
  }, []);

  useEffect(loadSessions, [loadSessions]);
  useEffect(loadModels, [loadModels]);

  // The Gateway's search also looks inside the messages.
  useEffect(() => {
    const query = search.trim();
    if (!query) {
      setSearchHits(undefined);
      return;
    }
    let current = true;
    const timer = window.setTimeout(() => {
      commands
        .listSessions({ mode, query, limit: LIST_LIMIT })
        .then((data) => {
          if (!current) return;
          const found = sessionsFromList(data);
          setSessions((known) => found.reduce(upsertSession, known));
          setSearchHits(new Set(found.map((session) => session.sessionId)));
        })
        .catch(() => current && setSearchHits(undefined));
    }, 250);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [search, mode]);

  useEffect(() => {
    commands
      .getGatewayDiagnostics()
      .then((snapshot) => setConnection(connectionFromStatus((snapshot as { status?: unknown } | null)?.status)))
      .catch(() => undefined);
    return subscribe([
      listen<GatewayFrameEvent>('gateway:frame', ({ payload }) => {
        const frame = payload?.frame;
        if (frame && typeof frame === 'object') batcher.push(frame);
      }),
      listen<{ attempt?: number; reason?: string }>('gateway:restarting', ({ payload }) => {
        setConnection({ state: 'restarting', attempt: payload?.attempt, reason: payload?.reason });
        // a turn of the stopped Gateway never finishes: end its stream now
        act({ type: 'connectionLost', message: lostMessage.current });
      }),
      listen<{ attempts?: number; reason?: string }>('gateway:restartFailed', ({ payload }) => {
        setConnection({ state: 'failed', attempt: payload?.attempts, reason: payload?.reason });
        act({ type: 'connectionLost', message: lostMessage.current });
      }),
      listen('gateway:disabled', () => {
        setConnection({ state: 'disabled' });
        act({ type: 'connectionLost', message: lostMessage.current });
      }),
      listen('gateway:ready', () => setConnection({ state: 'ready' })),
    ]);
  }, []);

  // The relay path tells of a native side or Gateway that went away.
  useEffect(() => onConnectionLost((message) => act({ type: 'connectionLost', message })), []);

  // After a restart the Gateway is asked again for what the view shows; a
  // failed list makes the resynchronisation try again.
  useEffect(
    () =>
      onGatewayResync(async () => {
        act({ type: 'stale' });
        loadModels();
        const data = await commands.listSessions({ mode, limit: LIST_LIMIT });
        setSessions((known) => mergeListed(known, sessionsFromList(data), mode));
        setListError(null);
      }),
    [mode, loadModels],
  );

  // Opening a conversation reads its latest page of history.
  useEffect(() => {
    // a load under way or failed is in loadErrors; a retry removes it
    if (!activeId || !thread || thread.loaded || activeId in loadErrors) return;
    const sessionId = activeId;
    setLoadErrors((errors) => ({ ...errors, [sessionId]: '' }));
    commands
      .loadSession({ sessionId, limit: PAGE_SIZE })
      .then((data) => {
        act({ type: 'history', sessionId, ...historyPage(data), older: false });
        setLoadErrors(({ [sessionId]: _, ...rest }) => rest);
      })
      .catch((error) => setLoadErrors((errors) => ({ ...errors, [sessionId]: failureMessage(error) })));
  }, [activeId, thread, loadErrors]);

  const selectSession = useCallback(
    (sessionId: string | null) => setActiveByMode((active) => ({ ...active, [mode]: sessionId })),
    [mode],
  );

  const reloadActive = useCallback(() => {
    if (!activeId) return;
    setLoadErrors(({ [activeId]: _, ...rest }) => rest);
  }, [activeId]);

  const loadOlder = useCallback(() => {
    if (!activeId || !thread?.olderCursor) return;
    const sessionId = activeId;
    commands
      .loadSession({ sessionId, cursor: thread.olderCursor, limit: PAGE_SIZE })
      .then((data) => act({ type: 'history', sessionId, ...historyPage(data), older: true }))
      .catch((error) => setActionError(failureMessage(error)));
  }, [activeId, thread?.olderCursor]);

  const loadFullText = useCallback(
    async (key: string, cursor: string) => {
      if (!activeId) return;
      const sessionId = activeId;
      let text = '';
      try {
        const seen = new Set<string>();
        for (let next: string | null = cursor; next && !seen.has(next); ) {
          seen.add(next);
          const part = (await commands.loadSessionContent({ sessionId, cursor: next })) as { text?: unknown; nextCursor?: unknown } | null;
          text += typeof part?.text === 'string' ? part.text : '';
          next = typeof part?.nextCursor === 'string' ? part.nextCursor : null;
        }
        act({ type: 'fullText', sessionId, key, text });
      } catch (error) {
        setActionError(failureMessage(error));
      }
    },
    [activeId],
  );

  const startTurn = useCallback(
    async (sessionId: string, isNew: boolean, text: string, attachments: Attachment[]) => {
      const turnId = newTurnId();
      retries.current.set(turnId, attachments);
      act({ type: 'sent', sessionId, turnId, text, attachments: attachments.map((attachment) => attachment.name) });
      try {
        if (isNew) {
          // A new conversation starts in the workspace the user chose.
          const workDir = preferences().get().workDir || undefined;
          const created = (await commands.newChat({ mode, sessionId, workDir })) as { session?: unknown } | null;
          const session = sessionFromGateway(created?.session);
          if (session) setSessions((list) => upsertSession(list, session));
        }
        const template = isNew ? adoptNextTemplate(sessionId) : activeTemplate(sessionId);
        await commands.sendMessage({
          message: text,
          mode,
          sessionId,
          sessionTurnId: turnId,
          attachments: attachments.map(gatewayAttachment),
          ...(template ? { templateDependencyContext: templateContext(template) } : {}),
        });
        retries.current.delete(turnId);
        act({ type: 'sendAccepted', sessionId, turnId });
      } catch (error) {
        act({ type: 'sendFailed', sessionId, turnId, error: failureMessage(error) });
      }
    },
    [mode],
  );

  const send = useCallback(
    (text: string, attachments: Attachment[]) => {
      const isNew = activeId === null;
      const sessionId = activeId ?? newSessionId();
      if (isNew) {
        act({ type: 'history', sessionId, items: [], olderCursor: null, older: false });
        selectSession(sessionId);
      }
      void startTurn(sessionId, isNew, text, attachments);
    },
    [activeId, selectSession, startTurn],
  );

  const runAction = useCallback(
    (action: string, call: () => Promise<unknown>, onFailure?: () => void) => {
      setActionError(null);
      call().catch((error) => {
        setActionError(t('composer.actionFailed', { action, message: failureMessage(error) }));
        onFailure?.();
      });
    },
    [t],
  );

  const steerCount = useRef(0);
  const steer = useCallback(
    (text: string) => {
      if (!activeId) return;
      const sessionId = activeId;
      const key = `s:${++steerCount.current}`;
      act({ type: 'steered', sessionId, key, text });
      commands
        .steer({ message: text, mode, sessionId })
        .then(() => act({ type: 'steerSettled', sessionId, key }))
        .catch((error) => act({ type: 'steerSettled', sessionId, key, error: failureMessage(error) }));
    },
    [activeId, mode],
  );

  // A message that was not taken goes again: into the running turn if there
  // is one, else as a new turn.
  const retry = useCallback(
    (key: string, text: string, turnId: string | null) => {
      if (!activeId) return;
      act({ type: 'discard', sessionId: activeId, key });
      if (thread?.turn) {
        steer(text);
        return;
      }
      const attachments = (turnId && retries.current.get(turnId)) || [];
      if (turnId) retries.current.delete(turnId);
      const known = sessions.some((session) => session.sessionId === activeId);
      void startTurn(activeId, !known, text, attachments);
    },
    [activeId, thread?.turn, sessions, startTurn, steer],
  );

  const stop = useCallback(() => {
    if (!activeId || !thread?.turn) return;
    const sessionId = activeId;
    const turnId = thread.turn.turnId;
    runAction(t('composer.stop'), () => commands.abort({ sessionId, turnId }));
  }, [activeId, thread?.turn, runAction, t]);

  const forceAnswer = useCallback(() => {
    if (!activeId) return;
    const sessionId = activeId;
    runAction(t('composer.forceAnswer'), () => commands.forceAnswer({ mode, sessionId }));
  }, [activeId, mode, runAction, t]);

  const compact = useCallback(() => {
    if (!activeId) return;
    const sessionId = activeId;
    runAction(t('composer.compact'), () => commands.compact({ mode, sessionId }));
  }, [activeId, mode, runAction, t]);

  const answer = useCallback(
    (requestId: string, call: () => Promise<unknown>) => {
      if (!activeId) return;
      const sessionId = activeId;
      act({ type: 'answering', sessionId, requestId });
      call().catch((error) => act({ type: 'answerFailed', sessionId, requestId, error: failureMessage(error) }));
    },
    [activeId],
  );

  const answerPlan = useCallback(
    (requestId: string, approved: boolean, userPlan?: string[]) =>
      answer(requestId, () => commands.planResponse({ id: requestId, approved, ...(userPlan ? { userPlan } : {}) })),
    [answer],
  );

  const answerQuestion = useCallback(
    (requestId: string, turnId: string | null, answerText: string, answers: unknown, questions: unknown) =>
      answer(requestId, () =>
        commands.questionResponse({ id: requestId, answerText, answers, questions, sessionId: activeId, turnId }),
      ),
    [answer, activeId],
  );

  const answerPermission = useCallback(
    (requestId: string, decision: string) => answer(requestId, () => commands.permissionResponse({ id: requestId, decision })),
    [answer],
  );

  const chooseModel = useCallback(
    (model: string) => {
      setModels((known) => ({ ...known, current: model }));
      runAction(t('composer.model'), () => commands.switchModel({ model }));
    },
    [runAction, t],
  );

  const deleteSession = useCallback(
    (sessionId: string) => {
      setSessions((list) => list.filter((session) => session.sessionId !== sessionId));
      setActiveByMode((active) => (active[mode] === sessionId ? { ...active, [mode]: null } : active));
      // a refused deletion brings the session back
      runAction(t('sidebar.delete'), () => commands.deleteSession({ sessionId }), loadSessions);
    },
    [mode, runAction, t, loadSessions],
  );

  // Sessions where the page holds an open request for the user; the same set
  // while that does not change, so a streamed frame leaves the sidebar alone.
  const awaitingRef = useRef<Set<string>>(new Set());
  const awaiting = useMemo(() => {
    const ids = new Set<string>();
    for (const [sessionId, entry] of Object.entries(threads)) {
      if (entry.items.some((item) => (item.kind === 'plan' || item.kind === 'question' || item.kind === 'permission') && item.state === 'open')) {
        ids.add(sessionId);
      }
    }
    const known = awaitingRef.current;
    if (ids.size === known.size && [...ids].every((id) => known.has(id))) return known;
    awaitingRef.current = ids;
    return ids;
  }, [threads]);

  return {
    sessions,
    listError,
    listLoading,
    loadSessions,
    search,
    setSearch,
    searchHits,
    awaiting,
    activeId,
    thread,
    loadError: activeId ? (loadErrors[activeId] || null) : null,
    reloadActive,
    selectSession,
    loadOlder,
    loadFullText,
    connection,
    models,
    chooseModel,
    actionError,
    dismissActionError: () => setActionError(null),
    send,
    retry,
    steer,
    stop,
    forceAnswer,
    compact,
    answerPlan,
    answerQuestion,
    answerPermission,
    deleteSession,
  };
}

export type ConversationModel = ReturnType<typeof useConversation>;
