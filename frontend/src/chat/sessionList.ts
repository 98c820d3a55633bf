// The session sidebar's model: the Gateway's session records, kept current
// by its events, filtered, searched and grouped by project.
import type { GatewayFrame, SessionStatus, SessionSummary } from './types';

export type SidebarFilter = 'all' | 'pinned' | 'running' | 'needsAction';

export const SIDEBAR_FILTERS: SidebarFilter[] = ['all', 'pinned', 'running', 'needsAction'];

export interface ProjectGroup {
  workDir: string;
  name: string;
  pinned: boolean;
  sessions: SessionSummary[];
}

export interface SidebarQuery {
  mode: string;
  filter: SidebarFilter;
  search: string;
  pinnedProjects: ReadonlySet<string>;
  // sessions with a plan, question or permission request open on the page
  awaiting: ReadonlySet<string>;
  // sessions the Gateway found for the search in their messages
  searchHits?: ReadonlySet<string>;
}

function status(value: unknown): SessionStatus {
  return value === 'running' || value === 'waiting' ? value : 'idle';
}

export function sessionFromGateway(raw: unknown): SessionSummary | null {
  if (!raw || typeof raw !== 'object') return null;
  const record = raw as Record<string, unknown>;
  if (typeof record.sessionId !== 'string' || !record.sessionId.trim()) return null;
  if (record.visibility === 'hidden') return null;
  return {
    sessionId: record.sessionId,
    title: typeof record.title === 'string' ? record.title : '',
    mode: typeof record.mode === 'string' ? record.mode : '',
    status: status(record.status),
    workDir: typeof record.workDir === 'string' && record.workDir.trim() ? record.workDir : null,
    preview: typeof record.preview === 'string' ? record.preview : '',
    messageCount: typeof record.messageCount === 'number' ? record.messageCount : 0,
    planning: record.planning === true,
    updatedAtMs: typeof record.updatedAtMs === 'number' ? record.updatedAtMs : 0,
  };
}

// The answer of "list_sessions": {sessions: [...], total, hasMore}.
export function sessionsFromList(data: unknown): SessionSummary[] {
  const list = data && typeof data === 'object' ? (data as Record<string, unknown>).sessions : null;
  if (!Array.isArray(list)) return [];
  return sortSessions(list.map(sessionFromGateway).filter((session): session is SessionSummary => session !== null));
}

function sortSessions(list: SessionSummary[]): SessionSummary[] {
  return list.slice().sort((a, b) => b.updatedAtMs - a.updatedAtMs || a.sessionId.localeCompare(b.sessionId));
}

export function upsertSession(list: SessionSummary[], session: SessionSummary): SessionSummary[] {
  return sortSessions([session, ...list.filter((entry) => entry.sessionId !== session.sessionId)]);
}

// Session events keep the list current between two "list_sessions" calls.
export function applySessionFrame(list: SessionSummary[], frame: GatewayFrame): SessionSummary[] {
  if (frame.type !== 'event' || !frame.payload) return list;
  const data = frame.payload.data as Record<string, unknown> | undefined;
  if (!data || typeof data !== 'object') return list;
  switch (frame.payload.name) {
    case 'session.updated': {
      const raw = data.session as Record<string, unknown> | undefined;
      if (raw && typeof raw === 'object' && raw.visibility === 'hidden') {
        return list.filter((entry) => entry.sessionId !== raw.sessionId);
      }
      const session = sessionFromGateway(raw);
      return session ? upsertSession(list, session) : list;
    }
    case 'session.deleted':
      return list.some((entry) => entry.sessionId === data.sessionId) ? list.filter((entry) => entry.sessionId !== data.sessionId) : list;
    case 'session.status': {
      const at = list.findIndex((entry) => entry.sessionId === data.sessionId);
      if (at < 0 || typeof data.status !== 'string') return list;
      const next = data.status === 'accepted' ? 'running' : status(data.status);
      if (list[at].status === next) return list;
      const copy = list.slice();
      copy[at] = { ...list[at], status: next };
      return copy;
    }
    case 'planning.changed': {
      if (typeof data.enabled !== 'boolean') return list;
      const enabled = data.enabled;
      const everyone = data.sessionId === null || data.sessionId === undefined;
      return list.map((entry) => (everyone || entry.sessionId === data.sessionId ? { ...entry, planning: enabled } : entry));
    }
    default:
      return list;
  }
}

function projectName(workDir: string): string {
  const parts = workDir.split(/[\\/]+/).filter(Boolean);
  return parts.length > 0 ? parts[parts.length - 1] : workDir;
}

export function needsAction(session: SessionSummary, awaiting: ReadonlySet<string>): boolean {
  return session.status === 'waiting' || awaiting.has(session.sessionId);
}

function matchesSearch(session: SessionSummary, words: string[], hits: ReadonlySet<string> | undefined): boolean {
  if (words.length === 0 || hits?.has(session.sessionId)) return true;
  const haystack = [session.title, session.preview, session.workDir ? projectName(session.workDir) : '']
    .join('\n')
    .toLocaleLowerCase();
  return words.every((word) => haystack.includes(word));
}

function searchWords(search: string): string[] {
  return search.trim().toLocaleLowerCase().split(/\s+/u).filter(Boolean);
}

// Sessions of the current mode that pass the filter and the search, newest first.
export function filterSessions(list: SessionSummary[], query: SidebarQuery): SessionSummary[] {
  const words = searchWords(query.search);
  return list.filter((session) => {
    if (session.mode !== query.mode) return false;
    switch (query.filter) {
      case 'pinned':
        if (!session.workDir || !query.pinnedProjects.has(session.workDir)) return false;
        break;
      case 'running':
        if (session.status !== 'running') return false;
        break;
      case 'needsAction':
        if (!needsAction(session, query.awaiting)) return false;
        break;
      case 'all':
        break;
    }
    return matchesSearch(session, words, query.searchHits);
  });
}

// Sessions with a working folder gather under their project, pinned projects
// first; the rest are plain conversations.
export function groupSessions(
  list: SessionSummary[],
  pinnedProjects: ReadonlySet<string>,
): { projects: ProjectGroup[]; conversations: SessionSummary[] } {
  const projects = new Map<string, ProjectGroup>();
  const conversations: SessionSummary[] = [];
  for (const session of list) {
    if (!session.workDir) {
      conversations.push(session);
      continue;
    }
    let group = projects.get(session.workDir);
    if (!group) {
      group = { workDir: session.workDir, name: projectName(session.workDir), pinned: pinnedProjects.has(session.workDir), sessions: [] };
      projects.set(session.workDir, group);
    }
    group.sessions.push(session);
  }
  const ordered = Array.from(projects.values()).sort((a, b) => Number(b.pinned) - Number(a.pinned));
  return { projects: ordered, conversations };
}
