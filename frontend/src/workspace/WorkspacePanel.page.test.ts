// @vitest-environment node
// The file sidebar in a real browser: a conversation bound to a workspace gets
// the agent's file changes from a turn, shows a diff, undoes one change and
// all of them (one refusal shown as the native side words it), lists, stops
// and removes background processes, shows its worktree and branches; a
// conversation without a workspace offers the scanned folders instead.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { callsOf, openPageBrowser, openScriptedPage, SCREENSHOTS, type PageBrowser, type ScriptedBridge } from '../test/page-browser';

let pages: PageBrowser;
// A loaded machine can take seconds to render a step.
const poll = <T>(value: () => T | Promise<T>) => expect.poll(value, { timeout: 10_000 });

function installWorkspaceBridge() {
  const { fire, frame, later, serve } = (window as unknown as { __scriptedBridge: ScriptedBridge }).__scriptedBridge;
  const MISMATCH = '文件已在 Orvex 外部被修改。为了避免覆盖你的修改，暂时无法撤回。请刷新变更或手动处理该文件后再试。';
  const sessions = [
    { sessionId: 'work', title: 'Fix the parser', mode: 'cowork', visibility: 'visible', status: 'idle', workDir: '/home/me/orvex', messageCount: 0, preview: '', planning: false, updatedAtMs: 2 },
    { sessionId: 'loose', title: 'Plan a trip', mode: 'cowork', visibility: 'visible', status: 'idle', workDir: null, messageCount: 0, preview: '', planning: false, updatedAtMs: 1 },
  ];
  let tasks = [
    { taskId: 'bg_1', pid: 4100, command: 'npm run dev', status: 'running' },
    { taskId: 'bg_2', pid: 4200, command: 'pytest -x tests/parser', status: 'exited' },
  ];
  let branch = 'main';
  let worktree: Record<string, unknown> | null = null;
  let statusCalls = 0;

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_gateway_diagnostics: () => ({ status: 'ready', runtimeInstanceId: 'life-1' }),
    get_config: () => ({ model: 'standin-echo', models: ['standin-echo'] }),
    list_sessions: () => ({ sessions, total: sessions.length, hasMore: false }),
    load_session: () => ({ items: [], hasMore: false, nextCursor: null, totalItems: 0 }),
    send_message: (args) => {
      const sessionId = String(args.sessionId);
      const turnId = String(args.sessionTurnId);
      later([
        () => frame('session.status', { sessionId, turnId, status: 'running' }),
        () => frame('message.delta', { sessionId, turnId, messageId: 'a1', index: 0, delta: 'I changed three files.' }),
        () => frame('file.changed', { sessionId, turnId, filePath: 'src/parser.ts', type: 'edit',
          before: 'export function parse(text: string) {\n  return text.split(",");\n}\n',
          after: 'export function parse(text: string) {\n  return text.split(",").map((part) => part.trim());\n}\n' }),
        () => frame('file.changed', { sessionId, turnId, filePath: 'src/parser.test.ts', type: 'create', after: 'test("trims", () => {});\n' }),
        () => frame('file.changed', { sessionId, turnId, filePath: 'NOTES.md', type: 'edit', before: '# Notes\n', after: '# Notes\n- parser trims\n' }),
        () => frame('message.completed', { sessionId, turnId, messageId: 'a1', role: 'assistant', text: 'I changed three files.', status: 'completed' }),
        () => frame('turn.completed', { sessionId, turnId, status: 'completed' }),
        () => frame('session.status', { sessionId, turnId, status: 'idle' }),
      ]);
      return null;
    },
    undo_change: (args) => {
      if (args.filePath === 'NOTES.md') return Promise.reject(MISMATCH);
      return { ok: true, status: 'success', filePath: args.filePath, type: args.type };
    },
    undo_all: (args) => ({ ok: true, status: 'success', reverted: (args.changes as unknown[]).length }),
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
      later([() => fire('gateway:frame', { pid: 4242, frame: { type: 'result', commandId: `cmd_desktop_worktree_status_${++statusCalls}`, payload: { ok: true, data: worktree } } })]);
      return null;
    },
    ensure_worktree: () => {
      worktree = { worktreePath: '/home/me/orvex/.orvex/worktrees/work', branch: 'orvex/fix-the-parser', dirtyCount: 3 };
      return worktree;
    },
    list_git_branches: () => ({ branches: ['main', 'release/3.14', 'orvex/fix-the-parser'].map((name) => ({ name, current: name === branch })), gitRoot: '/home/me/orvex' }),
    switch_branch: (args) => {
      branch = String(args.branchName);
      return null;
    },
    create_branch: (args) => {
      branch = String(args.branchName);
      return null;
    },
    scan_workspace_folders: () => [
      { path: '/home/me/Desktop/thesis', name: 'thesis', score: 31.5, primary_count: 9, secondary_count: 4, dominant_type: '.docx', most_recent_mtime_ms: 1, recent_7d: 3, recent_30d: 2, recent_90d: 0 },
      { path: '/home/me/Documents/orvex', name: 'orvex', score: 22, primary_count: 8, secondary_count: 2, dominant_type: '.ts', most_recent_mtime_ms: 1, recent_7d: 1, recent_30d: 0, recent_90d: 0 },
      { path: '/home/me/Downloads/receipts', name: 'receipts', score: 4.3, primary_count: 2, secondary_count: 0, dominant_type: '.pdf', most_recent_mtime_ms: 1, recent_7d: 0, recent_30d: 0, recent_90d: 1 },
    ],
    create_workspace_folder: () => '/home/me/Desktop/Orvex Workspace',
    create_desktop_project_folder: (args) => `/home/me/Desktop/${String(args.name).trim()}`,
    update_session: (args) => {
      const session = sessions.find((entry) => entry.sessionId === args.sessionId)!;
      session.workDir = String((args.updates as { workDir: string }).workDir);
      return { session };
    },
  };

  serve(commands);
}

beforeAll(async () => {
  pages = await openPageBrowser();
}, 60_000);

afterAll(async () => {
  await pages?.close();
});

describe('the file sidebar in a browser', () => {
  it('shows a turn\'s changes, a diff, undo of one and of all, background processes, the worktree and the branches', async () => {
    const { page, errors } = await openScriptedPage(pages, installWorkspaceBridge, { width: 1280, height: 800 });

    await page.locator('.session-title', { hasText: 'Fix the parser' }).click();
    const sidebar = page.locator('.file-sidebar');
    await poll(() => sidebar.locator('[data-testid="background"] .task-command').allTextContents()).toEqual(['npm run dev', 'pytest -x tests/parser']);
    await poll(() => sidebar.locator('[data-testid="branches"] select').inputValue()).toBe('main');

    const composer = page.getByRole('textbox', { name: 'Message the agent' });
    await composer.fill('Make the parser trim its fields');
    await composer.press('Enter');
    const changes = sidebar.locator('[data-testid="changes"]');
    await poll(() => changes.locator('.change-name').allTextContents()).toEqual(['src/parser.ts', 'src/parser.test.ts', 'NOTES.md']);

    await changes.locator('li', { hasText: 'src/parser.ts' }).getByRole('button', { name: 'Diff' }).click();
    await poll(() => page.locator('.diff-line.added').allTextContents()).toEqual(['+   return text.split(",").map((part) => part.trim());']);
    await page.screenshot({ path: `${SCREENSHOTS}/file-sidebar-diff.png` });
    await page.keyboard.press('Escape');
    await poll(() => page.locator('.diff-view').count()).toBe(0);

    await changes.locator('li', { hasText: 'NOTES.md' }).getByRole('button', { name: 'Undo' }).click();
    await poll(() => changes.locator('[role="alert"]').textContent()).toContain('文件已在 Orvex 外部被修改');
    await page.screenshot({ path: `${SCREENSHOTS}/file-sidebar-mismatch.png` });
    await changes.locator('li', { hasText: 'src/parser.test.ts' }).getByRole('button', { name: 'Undo' }).click();
    await poll(() => changes.locator('li', { hasText: 'src/parser.test.ts' }).textContent()).toContain('Reverted');
    expect((await callsOf(page, 'undo_change')).at(-1)).toEqual({ sessionId: 'work', filePath: 'src/parser.test.ts', type: 'create', after: 'test("trims", () => {});\n', workDir: '/home/me/orvex' });

    await sidebar.locator('[data-testid="background"]').getByRole('button', { name: 'Stop' }).click();
    await poll(() => sidebar.locator('[data-testid="background"] .task-status').allTextContents()).toEqual(['exited', 'exited']);
    await sidebar.locator('[data-testid="background"] li', { hasText: 'pytest' }).getByRole('button', { name: 'Remove' }).click();
    await poll(() => sidebar.locator('[data-testid="background"] .task-command').allTextContents()).toEqual(['npm run dev']);

    await sidebar.getByRole('button', { name: 'Use a worktree' }).click();
    await poll(() => sidebar.locator('[data-testid="worktree"]').textContent()).toContain('Branch orvex/fix-the-parser');
    await sidebar.locator('[data-testid="branches"] select').selectOption('release/3.14');
    expect(await callsOf(page, 'switch_branch')).toEqual([{ branchName: 'release/3.14', rootPath: '/home/me/orvex' }]);
    await poll(() => sidebar.locator('[data-testid="branches"] select').inputValue()).toBe('release/3.14');
    await page.screenshot({ path: `${SCREENSHOTS}/file-sidebar-changes.png` });

    await changes.getByRole('button', { name: 'Undo all' }).click();
    const [all] = await callsOf(page, 'undo_all');
    expect((all.changes as Array<{ filePath: string }>).map((change) => change.filePath)).toEqual(['NOTES.md', 'src/parser.ts']);
    await poll(() => changes.locator('li.reverted').count()).toBe(3);
    // the page never calls these; they are proven headless
    for (const command of ['list_worktrees', 'prune_worktrees', 'merge_worktree', 'delete_worktree', 'discard_worktree']) {
      expect(await callsOf(page, command)).toEqual([]);
    }
    expect(errors).toEqual([]);
    await page.close();
  }, 60_000);

  it('offers the scanned folders to a conversation without a workspace and makes a project folder', async () => {
    const { page, errors } = await openScriptedPage(pages, installWorkspaceBridge, { width: 1280, height: 800 });
    await page.locator('.session-title', { hasText: 'Plan a trip' }).click();
    const picker = page.locator('[data-testid="workspace-picker"]');
    await poll(() => picker.locator('.folder-name').allTextContents()).toEqual(['thesis', 'orvex', 'receipts']);
    await page.screenshot({ path: `${SCREENSHOTS}/workspace-picker.png` });
    await picker.getByRole('textbox', { name: 'Project folder name' }).fill('  Summer trip ');
    await picker.getByRole('button', { name: 'Create a project folder' }).click();
    await poll(() => callsOf(page, 'update_session')).toEqual([{ sessionId: 'loose', updates: { workDir: '/home/me/Desktop/Summer trip' } }]);
    expect(await callsOf(page, 'create_desktop_project_folder')).toEqual([{ name: '  Summer trip ' }]);
    // bound now: the sidebar shows the workspace's sections instead
    await page.locator('[data-testid="changes"]').waitFor();
    expect(await page.locator('[data-testid="workspace-picker"]').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  }, 60_000);
});
