// The workspace picker: folders the scan suggests, best first, and the two
// ways to make a folder on the Desktop instead. Choosing one binds it to the
// conversation.
import { useEffect, useMemo, useState } from 'react';
import { invoke } from '../bridge/commands';
import type { Language } from '../i18n';
import { failureText, readFolderSuggestions, type FolderSuggestion } from './records';
import { workspaceTranslator } from './texts';

// The kinds of file that mark a folder as a place of work.
export const PRIMARY_EXTS = ['.pdf', '.docx', '.doc', '.xlsx', '.pptx', '.md', '.ts', '.tsx', '.py', '.cpp', '.rs', '.go'];
export const SECONDARY_EXTS = ['.txt', '.csv', '.json', '.png', '.jpg', '.html', '.css', '.yaml', '.toml'];
const SCAN_CLOUD_KEY = 'orvex_scan_cloud_folders';

interface PickerProps {
  language: Language;
  onChoose: (path: string) => void;
}

export function WorkspacePicker({ language, onChoose }: PickerProps) {
  const t = useMemo(() => workspaceTranslator(language), [language]);
  const [folders, setFolders] = useState<FolderSuggestion[] | null>(null);
  const [name, setName] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    const scanCloud = window.localStorage.getItem(SCAN_CLOUD_KEY) === 'true';
    invoke('scan_workspace_folders', { input: { primary_exts: PRIMARY_EXTS, secondary_exts: SECONDARY_EXTS, scan_cloud: scanCloud } })
      .then((data) => setFolders(readFolderSuggestions(data)))
      .catch((error) => {
        setFolders([]);
        setFailure(failureText(error));
      });
  }, []);

  const created = (work: Promise<unknown>) => {
    setFailure(null);
    work.then(
      (path) => {
        if (typeof path !== 'string') return;
        setNote(t('picker.created', { path }));
        onChoose(path);
      },
      (error) => setFailure(failureText(error)),
    );
  };

  return (
    <div className="workspace-panel">
      <section className="workspace-section workspace-picker" aria-label={t('picker.title')} data-testid="workspace-picker">
        <header>
          <h3>{t('picker.title')}</h3>
        </header>
        {folders === null && <p className="workspace-empty">{t('picker.scanning')}</p>}
        {folders?.length === 0 && <p className="workspace-empty">{t('picker.none')}</p>}
        <ul>
          {(folders ?? []).map((folder) => (
            <li key={folder.path}>
              <button type="button" className="folder-choice" title={folder.path} onClick={() => onChoose(folder.path)}>
                <span className="folder-name">{folder.name}</span>
                <span className="folder-meta">
                  {t('picker.files', { count: folder.primary_count + folder.secondary_count, type: folder.dominant_type })}
                </span>
              </button>
            </li>
          ))}
        </ul>
        <div className="workspace-actions">
          <button type="button" onClick={() => created(invoke('create_workspace_folder'))}>
            {t('picker.createWorkspace')}
          </button>
        </div>
        <form
          className="branch-new"
          onSubmit={(event) => {
            event.preventDefault();
            created(invoke('create_desktop_project_folder', { name }));
          }}
        >
          <input aria-label={t('picker.projectName')} placeholder={t('picker.projectName')} value={name} onChange={(event) => setName(event.target.value)} />
          <button type="submit">{t('picker.createProject')}</button>
        </form>
        {note && <p className="workspace-note">{note}</p>}
        {failure && <p className="workspace-failure" role="alert">{failure}</p>}
      </section>
    </div>
  );
}
