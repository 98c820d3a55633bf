// The left sidebar: the modes, and below them the session list of the
// conversation view.
import { useI18n } from '../i18n';
import type { MessageKey } from '../i18n';
import { preferences, usePreferences } from '../storage/preferences';
import type { Mode } from '../storage/ui-preferences';
import { clampSidebarWidth } from './layout';
import type { MainViewName } from './MainView';
import { SidebarResizer } from './SidebarResizer';

export const MODE_LABELS: Record<Mode, MessageKey> = {
  chat: 'mode.chat',
  cowork: 'mode.cowork',
  code: 'mode.code',
  cua: 'mode.cua',
};

const VIEW_BUTTONS: Array<[MainViewName, MessageKey]> = [
  ['templates', 'templates.open'],
  ['knowledge', 'knowledge.open'],
  ['connectors', 'connectors.open'],
  ['skills', 'skills.open'],
  ['tasks', 'tasks.open'],
  ['hooks', 'hooks.open'],
  ['mcp', 'mcp.open'],
];

export function Sidebar({ onOpenSettings, view = 'conversation', onView = () => {} }: {
  onOpenSettings(): void;
  view?: MainViewName;
  onView?(view: MainViewName): void;
}) {
  const { t } = useI18n();
  const prefs = usePreferences();
  const modes: Mode[] = prefs.showCuaEntry ? ['cowork', 'code', 'cua'] : ['cowork', 'code'];
  return (
    <aside className="sidebar" aria-label={t('sidebar.label')} style={{ width: clampSidebarWidth(prefs.leftSidebarWidth) }}>
      <nav className="mode-switch" aria-label={t('sidebar.modes')}>
        {modes.map((mode) => (
          <button
            key={mode}
            type="button"
            className={view === 'conversation' && mode === prefs.activeMode ? 'mode active' : 'mode'}
            aria-pressed={view === 'conversation' && mode === prefs.activeMode}
            onClick={() => {
              preferences().update({ activeMode: mode });
              onView('conversation');
            }}
          >
            {t(MODE_LABELS[mode])}
          </button>
        ))}
        {VIEW_BUTTONS.map(([name, label]) => (
          <button
            key={name}
            type="button"
            className={view === name ? 'mode active' : 'mode'}
            aria-pressed={view === name}
            data-testid={`open-${name}`}
            onClick={() => onView(name)}
          >
            {t(label)}
          </button>
        ))}
      </nav>
      <div className="sidebar-sessions" data-slot="sessions" />
      <button type="button" className="sidebar-settings" onClick={onOpenSettings}>
        {t('settings.open')}
      </button>
      <SidebarResizer side="left" />
    </aside>
  );
}
