// Choosing a workspace, whichever way the user names the folder: one the scan
// suggests, one just created, one dropped on the window or one whose path was
// typed. The page may read exactly that path to learn that it is a folder;
// the chosen folder becomes the page's writable workspace root and the
// folder new conversations start in.
import { invoke } from '../bridge/commands';
import { preferences } from '../storage/preferences';

export async function isFolder(path: string): Promise<boolean> {
  try {
    await invoke('renderer_fs_allow_paths', { items: [{ path, recursive: false }] });
    const status = (await invoke('renderer_fs_stat', { path })) as { isDirectory?: unknown } | null;
    return status?.isDirectory === true;
  } catch {
    return false;
  }
}

// `sessionId`: the conversation that works there from now on, if any.
export async function chooseWorkspace(path: string, sessionId?: string): Promise<void> {
  await invoke('renderer_fs_set_workspace_root', { path });
  preferences().update({ workDir: path });
  if (sessionId) await invoke('update_session', { sessionId, updates: { workDir: path } });
}
