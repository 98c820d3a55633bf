import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { click, typeInto } from '../test/render-app';
import { WorkspacePanel } from './WorkspacePanel';
import { WorkspacePicker } from './WorkspacePicker';
import { startFileDrops } from '../drops/file-drops';

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const MISMATCH = '文件已在 Orvex 外部被修改。为了避免覆盖你的修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。';

let root: Root;
let page: HTMLElement;
let mock: MockBridge;
let tasks: Array<Record<string, unknown>>;
let undoFails: string | null;

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

async function frame(name: string, data: Record<string, unknown>) {
  await act(async () =>
    mock.fire('gateway:frame', { pid: 7, frame: { type: 'event', protocolVersion: '1', id: `event_${name}`, payload: { name, data } } }),
  );
}

function button(text: string, within: ParentNode = page): HTMLButtonElement {
  const found = Array.from(within.querySelectorAll('button')).find((entry) => entry.textContent?.trim() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

const section = (id: string) => page.querySelector(`[data-testid="${id}"]`)!;

beforeEach(() => {
  tasks = [
    { taskId: 'bg_1', pid: 4100, command: 'npm run dev', status: 'running' },
    { taskId: 'bg_2', pid: 4200, command: 'pytest -x', status: 'exited' },
  ];
  undoFails = null;
  mock = installMockBridge({
    get_gateway_diagnostics: () => ({ status: 'ready' }),
    list_background_tasks: () => ({ tasks }),
    stop_background_task: (args) => {
      tasks = tasks.map((task) => (task.taskId === args.taskId ? { ...task, status: 'exited' } : task));
      return null;
    },
    remove_background_task: (args) => {
      tasks = tasks.filter((task) => task.taskId !== args.taskId);
      return null;
    },
    get_worktree_status: () => {
      // the status comes as the Gateway's result frame, the call answers nothing
      setTimeout(() =>
        mock.fire('gateway:frame', {
          pid: 7,
          frame: { type: 'result', commandId: 'cmd_desktop_worktree_status_1_1', payload: { ok: true, data: { worktreePath: '/w/.orvex-worktrees/s1', branch: 'orvex/s1', dirtyCount: 2 } } },
        }),
      );
      return null;
    },
    ensure_worktree: () => ({ worktreePath: '/w/.orvex-worktrees/s1' }),
    list_git_branches: () => ({ branches: ['main', { name: 'feature', current: true }], gitRoot: '/w' }),
    switch_branch: () => null,
    create_branch: () => null,
    undo_change: () => {
      if (undoFails) throw undoFails;
      return { ok: true, status: 'success' };
    },
    undo_all: (args) => ({ ok: true, status: 'success', reverted: (args.changes as unknown[]).length }),
    scan_workspace_folders: () => [
      { path: '/home/me/Desktop/report', name: 'report', score: 9, primary_count: 3, secondary_count: 1, dominant_type: '.pdf' },
    ],
    create_workspace_folder: () => '/home/me/Desktop/Orvex Workspace',
    create_desktop_project_folder: (args) => {
      if (String(args.name).includes('/')) throw 'invalid project folder name';
      return `/home/me/Desktop/${String(args.name).trim()}`;
    },
  });
  page = document.createElement('div');
  document.body.append(page);
  root = createRoot(page);
});

afterEach(() => {
  act(() => root.unmount());
  page.remove();
});

describe('the file sidebar', () => {
  it('lists the changes of the session, undoes one and all, and shows a refusal as it comes', async () => {
    await act(async () => root.render(<WorkspacePanel sessionId="s1" workDir="/w" language="en" />));
    await settle();
    await frame('file.changed', { sessionId: 's1', filePath: 'src/a.txt', type: 'edit', before: 'one\ntwo', after: 'one\n2' });
    await frame('file.changed', { sessionId: 's1', filePath: 'notes.md', type: 'create', after: '# notes' });
    await frame('file.changed', { sessionId: 's2', filePath: 'other.txt', type: 'edit' });
    await frame('file.changed', { sessionId: 's1', filePath: 'old.txt', type: 'delete', before: 'gone', after: '' });
    await settle();
    const names = Array.from(section('changes').querySelectorAll('.change-name')).map((entry) => entry.textContent);
    expect(names).toEqual(['src/a.txt', 'notes.md', 'old.txt']);

    await click(button('Diff', section('changes').querySelectorAll('li')[0]));
    const lines = Array.from(page.querySelectorAll('.diff-line')).map((line) => line.textContent);
    expect(lines).toEqual(['  one', '- two', '+ 2']);
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(page.querySelector('.diff-view')).toBeNull();

    undoFails = MISMATCH;
    await click(button('Undo', section('changes').querySelectorAll('li')[0]));
    expect(section('changes').querySelector('[role="alert"]')?.textContent).toBe(MISMATCH);
    expect(mock.calls.find((call) => call.command === 'undo_change')?.args).toEqual({
      sessionId: 's1',
      filePath: 'src/a.txt',
      before: 'one\ntwo',
      type: 'edit',
      after: 'one\n2',
      workDir: '/w',
    });

    undoFails = null;
    await click(button('Undo', section('changes').querySelectorAll('li')[1]));
    expect(section('changes').querySelector('[role="alert"]')).toBeNull();
    expect(section('changes').querySelectorAll('li')[1].textContent).toContain('Reverted');

    await click(button('Undo all'));
    const all = mock.calls.find((call) => call.command === 'undo_all')!.args;
    expect(all.workDir).toBe('/w');
    expect((all.changes as Array<{ filePath: string }>).map((change) => change.filePath)).toEqual(['old.txt', 'src/a.txt']);
    expect(Array.from(section('changes').querySelectorAll('li')).every((item) => item.className === 'reverted')).toBe(true);
  });

  it('lists, stops and removes background processes, and shows the worktree and the branches', async () => {
    await act(async () => root.render(<WorkspacePanel sessionId="s1" workDir="/w" language="en" />));
    await settle();
    const commands = () => Array.from(section('background').querySelectorAll('.task-command')).map((entry) => entry.textContent);
    expect(commands()).toEqual(['npm run dev', 'pytest -x']);
    await click(button('Stop', section('background')));
    expect(mock.calls.find((call) => call.command === 'stop_background_task')?.args).toEqual({ taskId: 'bg_1', sessionId: 's1', pid: 4100 });
    await click(button('Remove', section('background').querySelectorAll('li')[1]));
    expect(mock.calls.find((call) => call.command === 'remove_background_task')?.args).toEqual({ sessionId: 's1', taskId: 'bg_2', pid: 4200 });
    expect(commands()).toEqual(['npm run dev']);

    expect(section('worktree').textContent).toContain('Branch orvex/s1');
    expect(section('worktree').textContent).toContain('2 uncommitted changes');
    await click(button('Use a worktree', section('worktree')));
    expect(mock.calls.find((call) => call.command === 'ensure_worktree')?.args).toEqual({ sessionId: 's1', workDir: '/w' });

    const select = section('branches').querySelector('select')!;
    expect(select.value).toBe('feature');
    await act(async () => {
      select.value = 'main';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(mock.calls.find((call) => call.command === 'switch_branch')?.args).toEqual({ branchName: 'main', rootPath: '/w' });
  });

  it.each([
    ['en', ['running', 'stopped', 'exited', 'paused']],
    ['zh', ['运行中', '已停止', '已退出', 'paused']],
  ] as const)('tells each background process status in the chosen language (%s), an unknown one as it came', async (language, words) => {
    tasks = ['running', 'stopped', 'exited', 'paused'].map((status, index) => ({ taskId: `bg_${index}`, command: `task ${index}`, status }));
    await act(async () => root.render(<WorkspacePanel sessionId="s1" workDir="/w" language={language} />));
    await settle();
    expect(Array.from(section('background').querySelectorAll('.task-status')).map((entry) => entry.textContent)).toEqual(words);
  });

  it('offers to initialise a repository where there is none', async () => {
    mock = installMockBridge({ list_git_branches: () => ({ branches: [], gitRoot: '' }), init_git_repo: () => null, get_worktree_status: () => null, list_background_tasks: () => null });
    await act(async () => root.render(<WorkspacePanel sessionId="s1" workDir="/w" language="zh" />));
    await settle();
    expect(section('branches').textContent).toContain('此工作区不是 git 仓库。');
    await click(button('初始化仓库', section('branches')));
    expect(mock.calls.find((call) => call.command === 'init_git_repo')?.args).toEqual({ path: '/w' });
  });
});

describe('the workspace picker', () => {
  it('shows the scanned folders and creates folders on the Desktop', async () => {
    const chosen: string[] = [];
    await act(async () => root.render(<WorkspacePicker language="en" onChoose={(path) => chosen.push(path)} />));
    await settle();
    const scan = mock.calls.find((call) => call.command === 'scan_workspace_folders')!.args.input as Record<string, unknown>;
    expect(scan.scan_cloud).toBe(false);
    expect(section('workspace-picker').textContent).toContain('4 files · .pdf');
    await click(button('report4 files · .pdf'));
    await click(button('Create the workspace folder'));
    const field = section('workspace-picker').querySelector('input')!;
    await typeInto(field, 'a/b');
    await click(button('Create a project folder'));
    expect(section('workspace-picker').querySelector('[role="alert"]')?.textContent).toBe('invalid project folder name');
    await typeInto(field, ' Plan ');
    await click(button('Create a project folder'));
    expect(chosen).toEqual(['/home/me/Desktop/report', '/home/me/Desktop/Orvex Workspace', '/home/me/Desktop/Plan']);
  });

  it('opens an existing folder by its path or dropped on it, and only a folder', async () => {
    const folders = new Set(['/home/me/Projects/report']);
    mock = installMockBridge({
      scan_workspace_folders: () => [],
      renderer_fs_allow_paths: () => null,
      renderer_fs_stat: (args) => {
        if (String(args.path).includes('missing')) throw 'resolve path failed: No such file or directory (os error 2)';
        return { isFile: !folders.has(String(args.path)), isDirectory: folders.has(String(args.path)), size: 1 };
      },
    });
    const stopDrops = await startFileDrops();
    const chosen: string[] = [];
    await act(async () => root.render(<WorkspacePicker language="en" onChoose={(path) => chosen.push(path)} current="/home/me/old" />));
    await settle();
    expect(section('workspace-current').textContent).toBe('New conversations work in /home/me/old.');
    const form = section('workspace-open-path');
    const field = form.querySelector('input')!;
    const submit = async (path: string) => {
      await typeInto(field, path);
      await click(form.querySelector('button')!);
      await settle();
    };
    const failure = () => section('workspace-picker').querySelector('[role="alert"]')?.textContent ?? null;
    await submit('Projects/report');
    expect(failure()).toBe('Give the folder\'s full path, starting with /.');
    await submit('/home/me/missing');
    expect(failure()).toBe('There is no folder at /home/me/missing.');
    await submit('/home/me/notes.txt');
    expect(failure()).toBe('There is no folder at /home/me/notes.txt.');
    await submit(' /home/me/Projects/report ');
    expect(failure()).toBeNull();
    expect(section('workspace-picker').textContent).toContain('Working in /home/me/Projects/report.');
    expect(mock.calls.find((call) => call.command === 'renderer_fs_allow_paths')!.args).toEqual({ items: [{ path: '/home/me/missing', recursive: false }] });

    const box = section('workspace-picker').getBoundingClientRect();
    (section('workspace-picker') as HTMLElement).getBoundingClientRect = () => ({ ...box, left: 0, top: 0, right: 200, bottom: 200, width: 200, height: 200 });
    folders.add('/home/me/Dropped');
    await act(async () => mock.fire('orvex://drag-drop', { paths: ['/home/me/Dropped', '/home/me/other'], position: { x: 10, y: 10 } }));
    await settle();
    expect(chosen).toEqual(['/home/me/Projects/report', '/home/me/Dropped']);
    await stopDrops();
  });
});
