// The right sidebar: the conversation view puts the workspace's files,
// changes and artifacts into its slot.
import { useI18n } from '../i18n';
import { usePreferences } from '../storage/preferences';
import { clampSidebarWidth } from './layout';
import { SidebarResizer } from './SidebarResizer';

export function FileSidebar() {
  const { t } = useI18n();
  const prefs = usePreferences();
  return (
    <aside className="file-sidebar" aria-label={t('files.label')} style={{ width: clampSidebarWidth(prefs.rightSidebarWidth) }}>
      <SidebarResizer side="right" />
      <h2 className="file-sidebar-title" data-orvex-drag-region>
        {t('files.label')}
      </h2>
      <div className="file-sidebar-content" data-slot="files">
        <p className="file-sidebar-empty">{t('files.empty')}</p>
      </div>
    </aside>
  );
}
