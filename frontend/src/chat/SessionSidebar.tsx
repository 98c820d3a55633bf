// The session list in the frame's sidebar: a new conversation, search,
// filters, and the conversations of the current mode grouped by project.
import { memo, type RefObject } from 'react';
import { filterSessions, groupSessions, needsAction, SIDEBAR_FILTERS, type SidebarFilter } from './sessionList';
import type { TextKey, Translate } from './texts';
import type { Mode, SessionSummary } from './types';

export interface SessionSidebarProps {
  t: Translate;
  mode: Mode;
  sessions: SessionSummary[];
  loading: boolean;
  error: string | null;
  onRetry: () => void;
  activeId: string | null;
  onSelect: (sessionId: string | null) => void;
  onDelete: (session: SessionSummary) => void;
  filter: SidebarFilter;
  onFilter: (filter: SidebarFilter) => void;
  search: string;
  onSearch: (search: string) => void;
  searchField: RefObject<HTMLInputElement | null>;
  searchHits?: ReadonlySet<string>;
  awaiting: ReadonlySet<string>;
  pinnedProjects: ReadonlySet<string>;
  onTogglePin: (workDir: string) => void;
}

const FILTER_TEXT: Record<SidebarFilter, TextKey> = {
  all: 'sidebar.filter.all',
  pinned: 'sidebar.filter.pinned',
  running: 'sidebar.filter.running',
  needsAction: 'sidebar.filter.needsAction',
};

function SessionRow({ session, props }: { session: SessionSummary; props: SessionSidebarProps }) {
  const { t } = props;
  const waiting = needsAction(session, props.awaiting);
  const state = waiting ? 'waiting' : session.status === 'running' ? 'running' : 'idle';
  return (
    <li className={`session${session.sessionId === props.activeId ? ' active' : ''}`}>
      <button
        type="button"
        className="session-open"
        aria-current={session.sessionId === props.activeId ? 'true' : undefined}
        onClick={() => props.onSelect(session.sessionId)}
      >
        <span className="session-title">
          {state !== 'idle' && (
            <span
              className={`status-dot ${state}`}
              role="img"
              aria-label={state === 'waiting' ? t('sidebar.status.waiting') : t('sidebar.status.running')}
            />
          )}
          {session.title || t('sidebar.untitled')}
        </span>
        {session.preview && <span className="session-preview">{session.preview}</span>}
      </button>
      <button type="button" className="session-delete" aria-label={t('sidebar.delete')} title={t('sidebar.delete')} onClick={() => props.onDelete(session)}>
        ×
      </button>
    </li>
  );
}

// Drawn again only when its own props change, not at every streamed frame.
export const SessionSidebar = memo(function SessionSidebar(props: SessionSidebarProps) {
  const { t } = props;
  const shown = filterSessions(props.sessions, {
    mode: props.mode,
    filter: props.filter,
    search: props.search,
    pinnedProjects: props.pinnedProjects,
    awaiting: props.awaiting,
    searchHits: props.searchHits,
  });
  const { projects, conversations } = groupSessions(shown, props.pinnedProjects);
  const narrowed = props.filter !== 'all' || props.search.trim() !== '';
  return (
    <div className="session-panel">
      <button type="button" className="new-session" onClick={() => props.onSelect(null)}>
        + {t('sidebar.new')}
      </button>
      <input
        ref={props.searchField}
        type="search"
        className="session-search"
        placeholder={t('sidebar.search')}
        aria-label={t('sidebar.search')}
        value={props.search}
        onChange={(event) => props.onSearch(event.target.value)}
      />
      <div className="session-filters" role="group">
        {SIDEBAR_FILTERS.map((filter) => (
          <button key={filter} type="button" aria-pressed={filter === props.filter} onClick={() => props.onFilter(filter)}>
            {t(FILTER_TEXT[filter])}
          </button>
        ))}
      </div>
      <div className="session-lists">
        {props.error && (
          <p className="notice error" role="alert">
            {t('sidebar.loadFailed', { message: props.error })}{' '}
            <button type="button" className="link" onClick={props.onRetry}>
              {t('sidebar.retry')}
            </button>
          </p>
        )}
        {projects.length > 0 && (
          <section>
            <h3>{t('sidebar.projects')}</h3>
            {projects.map((project) => (
              <div key={project.workDir} className="project">
                <div className="project-head" title={project.workDir}>
                  <span>{project.name}</span>
                  <button
                    type="button"
                    className={`pin${project.pinned ? ' pinned' : ''}`}
                    aria-pressed={project.pinned}
                    aria-label={project.pinned ? t('sidebar.unpin') : t('sidebar.pin')}
                    title={project.pinned ? t('sidebar.unpin') : t('sidebar.pin')}
                    onClick={() => props.onTogglePin(project.workDir)}
                  >
                    ★
                  </button>
                </div>
                <ul>
                  {project.sessions.map((session) => (
                    <SessionRow key={session.sessionId} session={session} props={props} />
                  ))}
                </ul>
              </div>
            ))}
          </section>
        )}
        {conversations.length > 0 && (
          <section>
            {projects.length > 0 && <h3>{t('sidebar.conversations')}</h3>}
            <ul>
              {conversations.map((session) => (
                <SessionRow key={session.sessionId} session={session} props={props} />
              ))}
            </ul>
          </section>
        )}
        {shown.length === 0 && !props.loading && !props.error && (
          <p className="sidebar-empty">{narrowed ? t('sidebar.noMatch') : t('sidebar.empty')}</p>
        )}
      </div>
    </div>
  );
});
