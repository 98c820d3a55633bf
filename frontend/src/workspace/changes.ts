// The agent's file changes of one conversation, as the page keeps them for
// undo: each with the file's content before and after the agent's change.
// Event frames named "file.changed" add or update a change; an undo marks
// it reverted.

export type ChangeType = 'edit' | 'create' | 'delete';

export interface FileChange {
  filePath: string;
  type: ChangeType;
  before?: string;
  after?: string;
  reverted?: boolean;
}

export interface ChangeList {
  sessionId: string | null;
  changes: FileChange[];
}

function changeType(value: unknown): ChangeType {
  return value === 'create' || value === 'delete' ? value : 'edit';
}

function optionalText(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

// A later change of the same file keeps the first `before`, so undo goes back
// to what the file held before the agent touched it; a file the agent created
// and then edited stays a creation.
export function addChange(list: ChangeList, data: Record<string, unknown>): ChangeList {
  if (typeof data.filePath !== 'string' || data.sessionId !== list.sessionId) return list;
  const incoming: FileChange = {
    filePath: data.filePath,
    type: changeType(data.type),
    before: optionalText(data.before),
    after: optionalText(data.after),
  };
  const index = list.changes.findIndex((change) => change.filePath === incoming.filePath && !change.reverted);
  if (index < 0) return { ...list, changes: [...list.changes, incoming] };
  const earlier = list.changes[index];
  const merged: FileChange = {
    filePath: incoming.filePath,
    type: earlier.type === 'create' ? 'create' : incoming.type,
    before: earlier.before,
    after: incoming.after,
  };
  const changes = list.changes.slice();
  changes[index] = merged;
  return { ...list, changes };
}

export function markReverted(list: ChangeList, paths: string[]): ChangeList {
  const done = new Set(paths);
  return { ...list, changes: list.changes.map((change) => (done.has(change.filePath) ? { ...change, reverted: true } : change)) };
}

export function pendingChanges(list: ChangeList): FileChange[] {
  return list.changes.filter((change) => !change.reverted);
}

export interface DiffLine {
  kind: 'same' | 'removed' | 'added';
  text: string;
}

// A line diff by longest common subsequence; changes are small text files,
// and a very long one is shown as all removed and all added.
export function lineDiff(before: string, after: string): DiffLine[] {
  const a = before === '' ? [] : before.split('\n');
  const b = after === '' ? [] : after.split('\n');
  if (a.length * b.length > 4_000_000) {
    return [...a.map((text) => ({ kind: 'removed' as const, text })), ...b.map((text) => ({ kind: 'added' as const, text }))];
  }
  const lengths = Array.from({ length: a.length + 1 }, () => new Uint32Array(b.length + 1));
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--)
      lengths[i][j] = a[i] === b[j] ? lengths[i + 1][j + 1] + 1 : Math.max(lengths[i + 1][j], lengths[i][j + 1]);
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) {
    if (a[i] === b[j]) {
      out.push({ kind: 'same', text: a[i] });
      i++;
      j++;
    } else if (lengths[i + 1][j] >= lengths[i][j + 1]) {
      out.push({ kind: 'removed', text: a[i++] });
    } else {
      out.push({ kind: 'added', text: b[j++] });
    }
  }
  while (i < a.length) out.push({ kind: 'removed', text: a[i++] });
  while (j < b.length) out.push({ kind: 'added', text: b[j++] });
  return out;
}
