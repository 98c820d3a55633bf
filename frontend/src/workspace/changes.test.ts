import { describe, expect, it } from 'vitest';
import { addChange, lineDiff, markReverted, pendingChanges, type ChangeList } from './changes';
import { readBackgroundTasks, readBranches, readFolderSuggestions, readWorktreeStatus } from './records';

const empty: ChangeList = { sessionId: 's1', changes: [] };

describe('the change list', () => {
  it.each([
    ['a first edit', [{ filePath: 'a.txt', type: 'edit', before: 'b0', after: 'a1' }], [{ filePath: 'a.txt', type: 'edit', before: 'b0', after: 'a1' }]],
    [
      'a second edit keeps the first before',
      [
        { filePath: 'a.txt', type: 'edit', before: 'b0', after: 'a1' },
        { filePath: 'a.txt', type: 'edit', before: 'a1', after: 'a2' },
      ],
      [{ filePath: 'a.txt', type: 'edit', before: 'b0', after: 'a2' }],
    ],
    [
      'a created file edited later stays a creation',
      [
        { filePath: 'n.txt', type: 'create', after: 'x' },
        { filePath: 'n.txt', type: 'edit', before: 'x', after: 'y' },
      ],
      [{ filePath: 'n.txt', type: 'create', before: undefined, after: 'y' }],
    ],
    ['another session is ignored', [{ sessionId: 'other', filePath: 'a.txt', type: 'edit' }], []],
    ['a change without a path is ignored', [{ type: 'edit', before: 'x' }], []],
    ['an unknown type reads as an edit', [{ filePath: 'a', type: 'rename', before: 1 }], [{ filePath: 'a', type: 'edit', before: undefined, after: undefined }]],
  ])('%s', (_what, frames, expected) => {
    let list = empty;
    for (const data of frames) list = addChange(list, { sessionId: 's1', ...data });
    expect(list.changes).toEqual(expected);
  });

  it('marks reverted changes and starts a new record for a file changed again', () => {
    let list = addChange(empty, { sessionId: 's1', filePath: 'a.txt', type: 'edit', before: 'b0', after: 'a1' });
    list = markReverted(list, ['a.txt']);
    expect(pendingChanges(list)).toEqual([]);
    list = addChange(list, { sessionId: 's1', filePath: 'a.txt', type: 'edit', before: 'b0', after: 'a3' });
    expect(pendingChanges(list)).toEqual([{ filePath: 'a.txt', type: 'edit', before: 'b0', after: 'a3' }]);
  });
});

describe('the line diff', () => {
  it.each([
    ['equal texts', 'a\nb', 'a\nb', [' a', ' b']],
    ['a line changed', 'a\nb\nc', 'a\nB\nc', [' a', '-b', '+B', ' c']],
    ['a created file', '', 'x\ny', ['+x', '+y']],
    ['a deleted file', 'x', '', ['-x']],
  ])('%s', (_what, before, after, expected) => {
    const sign = { same: ' ', removed: '-', added: '+' } as const;
    expect(lineDiff(before, after).map((line) => sign[line.kind] + line.text)).toEqual(expected);
  });
});

describe('reading the Gateway answers', () => {
  it('takes what it can and leaves the rest', () => {
    expect(readBackgroundTasks({ tasks: [{ taskId: 't1', pid: 9, command: 'npm run dev', status: 'running' }, { pid: 3 }, 'x'] })).toEqual([
      { taskId: 't1', pid: 9, command: 'npm run dev', status: 'running' },
    ]);
    expect(readBackgroundTasks(null)).toEqual([]);
    expect(readBranches({ branches: ['main', { name: 'fix', current: true }, 3], gitRoot: '/w' })).toEqual({
      gitRoot: '/w',
      branches: ['main', 'fix'],
      current: 'fix',
    });
    expect(readBranches({ branches: [], gitRoot: '' })).toEqual({ gitRoot: '', branches: [], current: null });
    expect(readWorktreeStatus({ worktreePath: '/w/.wt/s1', branch: 'orvex/s1', dirtyCount: 2 })).toEqual({ path: '/w/.wt/s1', branch: 'orvex/s1', dirty: 2 });
    expect(readWorktreeStatus(null)).toBeNull();
    expect(readFolderSuggestions([{ path: '/d/p', name: 'p', score: 4, primary_count: 2, secondary_count: 0, dominant_type: '.pdf' }, {}])).toHaveLength(1);
  });
});
