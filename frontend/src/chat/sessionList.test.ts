import { describe, expect, it } from 'vitest';
import { applySessionFrame, filterSessions, groupSessions, sessionsFromList, type SidebarQuery } from './sessionList';
import type { GatewayFrame, SessionSummary } from './types';

function session(sessionId: string, fields: Partial<SessionSummary> = {}): SessionSummary {
  return {
    sessionId,
    title: sessionId,
    mode: 'cowork',
    status: 'idle',
    workDir: null,
    preview: '',
    messageCount: 0,
    planning: false,
    updatedAtMs: 0,
    ...fields,
  };
}

const LIST = [
  session('welcome', { title: 'Welcome to Orvex', preview: 'How can I help?', updatedAtMs: 50 }),
  session('build', { title: 'Fix the build', status: 'running', workDir: '/home/me/orvex', updatedAtMs: 40 }),
  session('review', { title: 'Review notes', status: 'waiting', workDir: '/home/me/notes/', updatedAtMs: 30 }),
  session('asked', { title: 'Trip plan', preview: 'Which city?', updatedAtMs: 20 }),
  session('coding', { title: 'Refactor parser', mode: 'code', workDir: '/home/me/orvex', updatedAtMs: 10 }),
];

function query(fields: Partial<SidebarQuery>): SidebarQuery {
  return { mode: 'cowork', filter: 'all', search: '', pinnedProjects: new Set(), awaiting: new Set(['asked']), ...fields };
}

const ids = (list: SessionSummary[]) => list.map((entry) => entry.sessionId);

describe('filterSessions', () => {
  it.each<[string, Partial<SidebarQuery>, string[]]>([
    ['all sessions of the mode, newest first', {}, ['welcome', 'build', 'review', 'asked']],
    ['another mode', { mode: 'code' }, ['coding']],
    ['running ones', { filter: 'running' }, ['build']],
    ['those waiting on the Gateway or on an open request', { filter: 'needsAction' }, ['review', 'asked']],
    ['those in pinned projects', { filter: 'pinned', pinnedProjects: new Set(['/home/me/orvex']) }, ['build']],
    ['nothing pinned', { filter: 'pinned' }, []],
    ['search in titles, any case', { search: '  FIX ' }, ['build']],
    ['search in previews', { search: 'city' }, ['asked']],
    ['search by project name', { search: 'notes' }, ['review']],
    ['every word must match', { search: 'trip city' }, ['asked']],
    ['sessions the Gateway found in their messages', { search: 'itinerary', searchHits: new Set(['welcome']) }, ['welcome']],
    ['search within a filter', { search: 'review', filter: 'running' }, []],
  ])('%s', (_, fields, expected) => {
    expect(ids(filterSessions(LIST, query(fields)))).toEqual(expected);
  });

});

describe('groupSessions', () => {
  it('gathers sessions under their project, pinned projects first', () => {
    const { projects, conversations } = groupSessions(filterSessions(LIST, query({})), new Set(['/home/me/notes/']));
    expect(projects.map((project) => [project.name, project.pinned, ids(project.sessions)])).toEqual([
      ['notes', true, ['review']],
      ['orvex', false, ['build']],
    ]);
    expect(ids(conversations)).toEqual(['welcome', 'asked']);
  });
});

describe('the session list follows the Gateway', () => {
  const raw = (sessionId: string, fields: Record<string, unknown> = {}) => ({
    sessionId,
    title: 'T',
    mode: 'chat',
    visibility: 'visible',
    status: 'idle',
    workDir: null,
    messageCount: 2,
    preview: 'p',
    updatedAtMs: 5,
    ...fields,
  });
  const frame = (name: string, data: Record<string, unknown>): GatewayFrame => ({ type: 'event', payload: { name, data } });

  it('reads "list_sessions" answers, leaving out hidden and broken records', () => {
    const list = sessionsFromList({
      sessions: [raw('a', { updatedAtMs: 1 }), raw('b', { visibility: 'hidden' }), { title: 'no id' }, 'text', raw('c', { updatedAtMs: 9, status: 'bogus' })],
      total: 5,
    });
    expect(ids(list)).toEqual(['c', 'a']);
    expect(list[0].status).toBe('idle');
    expect(sessionsFromList(null)).toEqual([]);
  });

  it('adds, moves up, updates and removes sessions by their events', () => {
    let list = sessionsFromList({ sessions: [raw('a', { updatedAtMs: 2 }), raw('b', { updatedAtMs: 1 })] });
    list = applySessionFrame(list, frame('session.updated', { session: raw('b', { title: 'Renamed', updatedAtMs: 3 }) }));
    expect(ids(list)).toEqual(['b', 'a']);
    expect(list[0].title).toBe('Renamed');
    list = applySessionFrame(list, frame('session.status', { sessionId: 'a', turnId: 't', status: 'waiting' }));
    expect(list[1].status).toBe('waiting');
    list = applySessionFrame(list, frame('planning.changed', { sessionId: null, enabled: true }));
    expect(list.every((entry) => entry.planning)).toBe(true);
    list = applySessionFrame(list, frame('session.updated', { session: raw('a', { visibility: 'hidden' }) }));
    list = applySessionFrame(list, frame('session.deleted', { sessionId: 'b' }));
    expect(list).toEqual([]);
  });

  it('returns the same list for events that change nothing', () => {
    const list = sessionsFromList({ sessions: [raw('a')] });
    for (const unused of [frame('message.delta', { sessionId: 'a' }), frame('session.deleted', { sessionId: 'zzz' }), { type: 'result', payload: {} }]) {
      expect(applySessionFrame(list, unused)).toBe(list);
    }
  });
});
