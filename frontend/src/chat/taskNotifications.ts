// A finished turn becomes a task notification: one id per turn, title and
// body in the page's language. The shell shows it only while the main window
// lacks the focus (it answers false otherwise); opening the session
// withdraws the notifications of its turns.
import { eventOf } from './streamReducer';
import type { Translate } from './texts';
import type { GatewayFrame, SessionSummary } from './types';

export interface FinishedTurn {
  sessionId: string;
  turnId: string;
  stopped: boolean;
}

export interface TaskNotice {
  id: string;
  sessionId: string;
  title: string;
  body: string;
}

export interface TaskNoticePort {
  show(notice: TaskNotice): Promise<unknown>;
  dismiss(ids: string[]): Promise<unknown>;
}

export function finishedTurn(frame: GatewayFrame): FinishedTurn | null {
  const event = eventOf(frame);
  if (!event || event.name !== 'turn.completed') return null;
  const turnId = typeof event.data.turnId === 'string' && event.data.turnId.trim() ? event.data.turnId : null;
  if (!turnId) return null;
  return { sessionId: event.sessionId, turnId, stopped: event.data.status === 'aborted' };
}

export function noticeId(turn: FinishedTurn): string {
  return `turn:${turn.sessionId}:${turn.turnId}`;
}

export function noticeTexts(turn: FinishedTurn, t: Translate, sessions: SessionSummary[]): { title: string; body: string } {
  const title = sessions.find((session) => session.sessionId === turn.sessionId)?.title || t('sidebar.untitled');
  return { title: t('notice.title'), body: t(turn.stopped ? 'notice.stopped' : 'notice.body', { title }) };
}

export function createTaskNotices(port: TaskNoticePort) {
  const asked = new Set<string>();
  const shown = new Map<string, Set<string>>();
  return {
    finished(turn: FinishedTurn, texts: { title: string; body: string }) {
      const id = noticeId(turn);
      if (asked.has(id)) return;
      asked.add(id);
      port.show({ id, sessionId: turn.sessionId, ...texts }).then(
        (handedOn) => {
          if (handedOn !== true) return;
          const ids = shown.get(turn.sessionId) ?? new Set<string>();
          ids.add(id);
          shown.set(turn.sessionId, ids);
        },
        () => undefined,
      );
    },
    opened(sessionId: string) {
      const ids = shown.get(sessionId);
      if (!ids) return;
      shown.delete(sessionId);
      port.dismiss([...ids]).catch(() => undefined);
    },
  };
}
