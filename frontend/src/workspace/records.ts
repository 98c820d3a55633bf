// Reading the Gateway's answers for the workspace views leniently: the
// relays hand its data over unchanged, so a field may be missing or shaped
// a little differently from one Gateway to the next.

export interface BackgroundTask {
  taskId: string;
  pid?: number;
  command: string;
  status: string;
}

export interface BranchList {
  gitRoot: string;
  branches: string[];
  current: string | null;
}

export interface WorktreeStatus {
  path: string;
  branch: string | null;
  dirty: number;
}

export interface FolderSuggestion {
  path: string;
  name: string;
  score: number;
  primary_count: number;
  secondary_count: number;
  dominant_type: string;
}

type Loose = Record<string, unknown>;

const isObject = (value: unknown): value is Loose => typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

export function readBackgroundTasks(data: unknown): BackgroundTask[] {
  const items = Array.isArray(data) ? data : isObject(data) && Array.isArray(data.tasks) ? data.tasks : [];
  return items.filter(isObject).flatMap((item) => {
    const taskId = text(item.taskId) ?? text(item.id);
    if (!taskId) return [];
    const pid = typeof item.pid === 'number' ? item.pid : undefined;
    return [{ taskId, pid, command: text(item.command) ?? text(item.title) ?? taskId, status: text(item.status) ?? 'running' }];
  });
}

export function readBranches(data: unknown): BranchList {
  if (!isObject(data)) return { gitRoot: '', branches: [], current: null };
  const names: string[] = [];
  let current = text(data.current) ?? text(data.currentBranch) ?? null;
  for (const entry of Array.isArray(data.branches) ? data.branches : []) {
    const name = text(entry) ?? (isObject(entry) ? text(entry.name) : undefined);
    if (!name) continue;
    names.push(name);
    if (isObject(entry) && entry.current === true) current = name;
  }
  return { gitRoot: text(data.gitRoot) ?? '', branches: names, current };
}

export function readWorktreeStatus(data: unknown): WorktreeStatus | null {
  if (!isObject(data)) return null;
  const path = text(data.worktreePath) ?? text(data.path);
  if (!path) return null;
  const dirty = typeof data.dirtyCount === 'number' ? data.dirtyCount : Array.isArray(data.changes) ? data.changes.length : 0;
  return { path, branch: text(data.branch) ?? text(data.branchName) ?? null, dirty };
}

export function readFolderSuggestions(data: unknown): FolderSuggestion[] {
  if (!Array.isArray(data)) return [];
  return data.filter(isObject).flatMap((item) => {
    const path = text(item.path);
    if (!path) return [];
    return [{
      path,
      name: text(item.name) ?? path,
      score: typeof item.score === 'number' ? item.score : 0,
      primary_count: typeof item.primary_count === 'number' ? item.primary_count : 0,
      secondary_count: typeof item.secondary_count === 'number' ? item.secondary_count : 0,
      dominant_type: text(item.dominant_type) ?? 'mixed',
    }];
  });
}

// A rejection's text: the native side rejects with the sentence itself.
export function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (isObject(error) && typeof error.message === 'string') return error.message;
  return String(error);
}
