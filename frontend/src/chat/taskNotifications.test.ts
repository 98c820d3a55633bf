import { beforeAll, describe, expect, it } from 'vitest';
import { loadLanguage } from '../i18n';
import { createTaskNotices, finishedTurn, noticeTexts, type TaskNotice } from './taskNotifications';
import { translator } from './texts';
import type { GatewayFrame, SessionSummary } from './types';

const completed = (data: Record<string, unknown>): GatewayFrame => ({ type: 'event', payload: { name: 'turn.completed', data } });

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeAll(() => loadLanguage('en'));

describe('finished turns', () => {
  it.each([
    [completed({ sessionId: 's1', turnId: 't1', status: 'completed' }), { sessionId: 's1', turnId: 't1', stopped: false }],
    [completed({ sessionId: 's1', turnId: 't2', status: 'aborted' }), { sessionId: 's1', turnId: 't2', stopped: true }],
    [completed({ sessionId: 's1', turnId: ' ' }), null],
    [completed({ sessionId: '', turnId: 't1' }), null],
    [{ type: 'event', payload: { name: 'message.delta', data: { sessionId: 's1', turnId: 't1' } } } as GatewayFrame, null],
    [{ type: 'response', payload: { name: 'turn.completed' } } as GatewayFrame, null],
  ])('%j reads as %j', (frame, expected) => {
    expect(finishedTurn(frame)).toEqual(expected);
  });

  it('tells of the turn in the page language with the session title', () => {
    const sessions = [{ sessionId: 's1', title: 'Quarterly report' } as SessionSummary];
    expect(noticeTexts({ sessionId: 's1', turnId: 't', stopped: false }, translator('en'), sessions)).toEqual({
      title: 'Task finished',
      body: '“Quarterly report” is ready',
    });
    expect(noticeTexts({ sessionId: 's2', turnId: 't', stopped: true }, translator('zh'), sessions)).toEqual({
      title: '任务已完成',
      body: '“新对话”已停止',
    });
  });
});

describe('task notices', () => {
  function port(answer: (notice: TaskNotice) => unknown) {
    const shown: TaskNotice[] = [];
    const dismissed: string[][] = [];
    return {
      shown,
      dismissed,
      port: {
        show: (notice: TaskNotice) => {
          shown.push(notice);
          return Promise.resolve().then(() => answer(notice));
        },
        dismiss: (ids: string[]) => {
          dismissed.push(ids);
          return Promise.resolve(null);
        },
      },
    };
  }

  it('shows one notification per turn and withdraws them when the session is opened', async () => {
    const fake = port(() => true);
    const notices = createTaskNotices(fake.port);
    const texts = { title: 'T', body: 'B' };
    notices.finished({ sessionId: 's1', turnId: 't1', stopped: false }, texts);
    notices.finished({ sessionId: 's1', turnId: 't1', stopped: false }, texts);
    notices.finished({ sessionId: 's1', turnId: 't2', stopped: false }, texts);
    notices.finished({ sessionId: 's2', turnId: 't1', stopped: false }, texts);
    await flush();
    expect(fake.shown.map((notice) => notice.id)).toEqual(['turn:s1:t1', 'turn:s1:t2', 'turn:s2:t1']);
    expect(fake.shown[0]).toEqual({ id: 'turn:s1:t1', sessionId: 's1', title: 'T', body: 'B' });
    notices.opened('s1');
    notices.opened('s1');
    notices.opened('s3');
    expect(fake.dismissed).toEqual([['turn:s1:t1', 'turn:s1:t2']]);
  });

  it('has nothing to withdraw for notifications the shell skipped or refused', async () => {
    const fake = port((notice) => (notice.sessionId === 's1' ? false : Promise.reject('unavailable')));
    const notices = createTaskNotices(fake.port);
    notices.finished({ sessionId: 's1', turnId: 't1', stopped: false }, { title: 'T', body: 'B' });
    notices.finished({ sessionId: 's2', turnId: 't1', stopped: false }, { title: 'T', body: 'B' });
    await flush();
    notices.opened('s1');
    notices.opened('s2');
    expect(fake.dismissed).toEqual([]);
  });
});
