// The workspace picker: folders the scan suggests, best first, the two ways
// to make a folder on the Desktop instead, a folder dropped on the picker and
// one opened by its path. Choosing one hands it to `onChoose`.
import { useEffect, useMemo, useRef, useState } from 'react';
import { invoke } from '../bridge/commands';
import { registerDropZone } from '../drops/file-drops';
import { isFolder } from './chosenWorkspace';
import type { Language } from '../i18n';
import { failureText, readFolderSuggestions, type FolderSuggestion } from './records';
import { workspaceTranslator } from './texts';

// The kinds of file that mark a folder as a place of work.
export const PRIMARY_EXTS = ['.pdf', '.docx', '.doc', '.xlsx', '.pptx', '.md', '.ts', '.tsx', '.py', '.cpp', '.rs', '.go'];
export const SECONDARY_EXTS = ['.txt', '.csv', '.json', '.png', '.jpg', '.html', '.css', '.yaml', '.toml'];
const SCAN_CLOUD_KEY = 'orvex_scan_cloud_folders';

interface PickerProps {
  language: Language;
  onChoose: (path: string) => unknown;
  // The folder new conversations work in, when one was chosen.
  current?: string | null;
}

export function WorkspacePicker({ language, onChoose, current = null }: PickerProps) {
  const t = useMemo(() => workspaceTranslator(language), [language]);
  const [folders, setFolders] = useState<FolderSuggestion[] | null>(null);
  const [name, setName] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [typed, setTyped] = useState('');
  const [over, setOver] = useState(false);
  const section = useRef<HTMLElement>(null);

  useEffect(() => {
    const scanCloud = window.localStorage.getItem(SCAN_CLOUD_KEY) === 'true';
    invoke('scan_workspace_folders', { input: { primary_exts: PRIMARY_EXTS, secondary_exts: SECONDARY_EXTS, scan_cloud: scanCloud } })
      .then((data) => setFolders(readFolderSuggestions(data)))
      .catch((error) => {
        setFolders([]);
        setFailure(failureText(error));
      });
  }, []);

  const choose = async (path: string, done: string) => {
    try {
      await onChoose(path);
      setNote(done);
    } catch (error) {
      setFailure(failureText(error));
    }
  };

  const created = (work: Promise<unknown>) => {
    setFailure(null);
    work.then(
      (path) => {
        if (typeof path === 'string') void choose(path, t('picker.created', { path }));
      },
      (error) => setFailure(failureText(error)),
    );
  };

  // A dropped or typed path is taken only when it names a folder.
  const open = async (raw: string) => {
    const path = raw.trim();
    setFailure(null);
    setNote(null);
    if (!path.startsWith('/')) {
      setFailure(t('picker.relative'));
      return;
    }
    if (!(await isFolder(path))) {
      setFailure(t('picker.notFolder', { path }));
      return;
    }
    await choose(path, t('picker.chosen', { path }));
  };
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    const element = section.current;
    if (!element) return;
    return registerDropZone({ element, onDrop: (paths) => void openRef.current(paths[0]), onHover: setOver });
  }, []);

  return (
    <div className="workspace-panel">
      <section className="workspace-section workspace-picker" aria-label={t('picker.title')} data-testid="workspace-picker"
        data-drop-over={over || undefined} ref={section}>
        <header>
          <h3>{t('picker.title')}</h3>
        </header>
        {current && <p className="workspace-note" data-testid="workspace-current">{t('picker.current', { path: current })}</p>}
        {folders === null && <p className="workspace-empty">{t('picker.scanning')}</p>}
        {folders?.length === 0 && <p className="workspace-empty">{t('picker.none')}</p>}
        <ul>
          {(folders ?? []).map((folder) => (
            <li key={folder.path}>
              <button type="button" className="folder-choice" title={folder.path}
                onClick={() => void choose(folder.path, t('picker.chosen', { path: folder.path }))}>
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
        <form
          className="branch-new"
          data-testid="workspace-open-path"
          onSubmit={(event) => {
            event.preventDefault();
            void open(typed);
          }}
        >
          <input aria-label={t('picker.openPath')} placeholder={t('picker.openPath')} value={typed} onChange={(event) => setTyped(event.target.value)} />
          <button type="submit">{t('picker.open')}</button>
        </form>
        <p className="workspace-empty">{t('picker.drop')}</p>
        {note && <p className="workspace-note">{note}</p>}
        {failure && <p className="workspace-failure" role="alert">{failure}</p>}
      </section>
    </div>
  );
}
