import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { logClient } from '../logging';
import { preferences } from '../storage/preferences';
import { installMockBridge, type MockBridge } from '../test/mock-bridge';
import { HooksView } from './HooksView';
import { McpServersView } from './McpServersView';
import { ScheduledTasksView } from './ScheduledTasksView';
import { SkillHubView } from './SkillHubView';
import { signIn } from '../auth/useSignIn';
import { signInForTest } from '../test/signed-in';
import { click, renderElement as render, typeInto, unmountApps } from '../test/render-app';

beforeEach(() => {
  preferences().update({ language: 'en' });
});

afterEach(() => {
  unmountApps();
  document.body.innerHTML = '';
});

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

async function submit(form: Element) {
  await act(async () => {
    form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  });
  await settle();
}

const byText = (page: HTMLElement, selector: string, text: string) =>
  Array.from(page.querySelectorAll(selector)).find((element) => element.textContent?.includes(text))!;

// The generic relay's calls by Gateway command name.
const gatewayCalls = (mock: MockBridge, command: string) =>
  mock.calls.filter((call) => call.command === command).map((call) => [call.args.name, call.args.params]);

function managed(answers: Record<string, unknown>) {
  return (args: Record<string, unknown>) => {
    const name = String(args.name);
    if (!(name in answers)) throw `managed_skill.error.test.unscripted::${name}`;
    const answer = answers[name];
    return typeof answer === 'function' ? answer(args.params) : answer;
  };
}

describe('SkillHubView', () => {
  it('lists, details, toggles and removes skills through the managed-skill relay', async () => {
    let enabled = true;
    const mock = installMockBridge({
      managed_skill_command: managed({
        'skills.inventory.list': () => ({ skills: [{ id: 'sk1', name: 'Summarise', description: 'Short notes', enabled }] }),
        'skills.inventory.detail': { id: 'sk1', files: ['skill.md'] },
        'skills.inventory.set-enabled': (params: { enabled: boolean }) => { enabled = params.enabled; return null; },
        'skills.inventory.remove': null,
      }),
    });
    const page = await render(<SkillHubView />);
    await settle();
    expect(page.querySelector('[data-testid="skill-list"]')!.textContent).toContain('Summarise');
    await click(byText(page, 'button', 'Summarise'));
    expect(page.querySelector('[data-testid="skill-detail"]')!.textContent).toContain('skill.md');
    await click(page.querySelector('input[type="checkbox"]')!);
    expect(page.querySelector('li[data-enabled]')!.getAttribute('data-enabled')).toBe('false');
    await click(byText(page, 'button', 'Remove'));
    expect(gatewayCalls(mock, 'managed_skill_command').map(([name]) => name)).toEqual([
      'skills.inventory.list', 'skills.inventory.detail', 'skills.inventory.list', 'skills.inventory.set-enabled',
      'skills.inventory.list', 'skills.inventory.remove', 'skills.inventory.list',
    ]);
    expect(gatewayCalls(mock, 'managed_skill_command')[3][1]).toEqual({ skillId: 'sk1', enabled: false });
  });

  it('installs a picked package and a shared one by their references only', async () => {
    await signInForTest();
    const selection = { sourceFileRef: 'sfr_' + 'a'.repeat(32), fileName: 'notes.zip', byteSize: 10 };
    const mock = installMockBridge({
      managed_skill_command: managed({
        'skills.inventory.list': { skills: [] },
        'skills.package.stage': (params: { sourceFileRef: string }) => ({ stageId: `stage-${params.sourceFileRef}` }),
        'skills.package.commit': null,
      }),
      pick_skill_package_file: () => selection,
      download_shared_skill_package: () => ({ ...selection, sourceFileRef: 'sfr_' + 'b'.repeat(32), fileName: 'sfr_c.zip' }),
    });
    const page = await render(<SkillHubView />);
    await click(page.querySelector('[data-testid="skill-install-file"]')!);
    expect(page.querySelector('[data-testid="skill-notice"]')!.textContent).toBe('Installed notes.zip');
    // The shared skill comes for the signed-in account: only its id is asked.
    const inputs = page.querySelectorAll<HTMLInputElement>('form input');
    expect(inputs).toHaveLength(1);
    await typeInto(inputs[0], 'shared-7');
    await submit(page.querySelector('form')!);
    expect(mock.calls.find((call) => call.command === 'download_shared_skill_package')!.args).toEqual({
      skillId: 'shared-7', token: 'tok', nemoraAuthBase: 'http://127.0.0.1:9' });
    const commits = gatewayCalls(mock, 'managed_skill_command').filter(([name]) => name === 'skills.package.commit');
    expect(commits.map(([, params]) => params)).toEqual([
      { stageId: `stage-${selection.sourceFileRef}` }, { stageId: 'stage-sfr_' + 'b'.repeat(32) },
    ]);
  });

  it('offers sign-in for a shared skill while nobody is signed in, and still installs from a file', async () => {
    await act(async () => signIn().signOut());
    const selection = { sourceFileRef: 'sfr_' + 'a'.repeat(32), fileName: 'notes.zip', byteSize: 10 };
    const mock = installMockBridge({
      nemora_logout: () => null,
      managed_skill_command: managed({ 'skills.inventory.list': { skills: [] }, 'skills.package.stage': { stageId: 's' }, 'skills.package.commit': null }),
      pick_skill_package_file: () => selection,
    });
    const page = await render(<SkillHubView />);
    expect(page.querySelector('[data-testid="service-sign-in"]')!.textContent).toContain('Sign in to use shared skills.');
    expect(page.querySelectorAll('input:not([type="checkbox"])')).toHaveLength(0);
    await click(page.querySelector('[data-testid="skill-install-file"]')!);
    expect(page.querySelector('[data-testid="skill-notice"]')!.textContent).toBe('Installed notes.zip');
    expect(mock.calls.some((call) => call.command === 'download_shared_skill_package')).toBe(false);
  });

  it('shows a failure and stays put when the dialog was cancelled', async () => {
    await signInForTest();
    const mock = installMockBridge({
      managed_skill_command: managed({ 'skills.inventory.list': [] }),
      pick_skill_package_file: () => null,
      download_shared_skill_package: () => { throw 'skill.download.integrity_invalid'; },
    });
    const page = await render(<SkillHubView />);
    await click(page.querySelector('[data-testid="skill-install-file"]')!);
    expect(page.querySelector('[data-testid="skill-notice"]')).toBeNull();
    await submit(page.querySelector('form')!);
    expect(page.querySelector('[data-testid="skill-notice"]')!.textContent).toBe('The downloaded skill package did not match its checksum, so it was not installed.');
    expect(gatewayCalls(mock, 'managed_skill_command').some(([name]) => name === 'skills.package.stage')).toBe(false);
  });
});

const PROJECTS = () => ['/p'];

describe('a failing relay', () => {
  it.each([
    ['en', ScheduledTasksView, 'scheduled_task_command', 'managed_skill.error.standin.command_unsupported::The stand-in does not serve scheduled_task.list',
      'The agent runtime could not do this: The stand-in does not serve scheduled_task.list'],
    ['en', HooksView, 'hook_command', 'hook.response_timeout', 'The agent runtime did not answer in time. Try again.'],
    ['zh', SkillHubView, 'managed_skill_command', 'managed_skill.error.skill.invalid::bad name::validation:eyJhIjoxfQ==', '智能体运行时无法完成此操作：bad name'],
  ] as const)('in %s words the failure of %o', async (language, View, command, failure, words) => {
    preferences().update({ language });
    installMockBridge({ [command]: () => { throw failure; }, append_logs: () => null });
    const page = await render(<View projects={PROJECTS} />);
    await settle();
    const notice = page.querySelector('[role="status"]')!;
    expect(notice.textContent).toBe(words);
    expect(notice.textContent).not.toMatch(/managed_skill|::|response_timeout/);
    // The failure is logged; delivered here, it cannot land in a later test's calls.
    await logClient().flush();
  });
});

describe('ScheduledTasksView', () => {
  it('saves, runs, shows history and removes, and reloads on readiness and updates', async () => {
    let tasks = [{ id: 't1', name: 'Morning digest', cron: '0 8 * * *' }];
    const mock = installMockBridge({
      scheduled_task_command: managed({
        'scheduled_task.list': () => ({ tasks }),
        'scheduled_task.save': (params: { name: string }) => { tasks = [...tasks, { id: 't2', name: params.name, cron: '' }]; return null; },
        'scheduled_task.run': null,
        'scheduled_task.history_list': { runs: [{ id: 'r1', status: 'succeeded' }] },
        'scheduled_task.remove': null,
        'scheduled_task.projects_sync': null,
      }),
    });
    const page = await render(<ScheduledTasksView projects={PROJECTS} />);
    await settle();
    expect(page.textContent).toContain('Morning digest');
    const inputs = page.querySelectorAll<HTMLInputElement>('[data-testid="task-form"] input');
    await typeInto(inputs[0], 'Weekly');
    await typeInto(inputs[1], '0 9 * * 1');
    await typeInto(inputs[2], 'sum up');
    await submit(page.querySelector('[data-testid="task-form"]')!);
    expect(page.textContent).toContain('Weekly');
    await click(byText(page, 'li', 'Morning digest').querySelector('button')!);
    await click(byText(byText(page, 'li', 'Morning digest') as HTMLElement, 'button', 'History'));
    expect(page.querySelector('[data-testid="task-history"]')!.textContent).toContain('succeeded');
    await click(byText(byText(page, 'li', 'Weekly') as HTMLElement, 'button', 'Remove'));

    const before = gatewayCalls(mock, 'scheduled_task_command').length;
    await act(async () => mock.fire('gateway:frame', { pid: 1, frame: { type: 'lifecycle', payload: { status: 'ready' } } }));
    await settle();
    await act(async () => mock.fire('gateway:frame', { pid: 1, frame: { type: 'event', payload: { name: 'scheduled_task.updated' } } }));
    await settle();
    const names = gatewayCalls(mock, 'scheduled_task_command');
    expect(names.slice(before).map(([name]) => name)).toEqual([
      'scheduled_task.projects_sync', 'scheduled_task.list', 'scheduled_task.list',
    ]);
    expect(names.find(([name]) => name === 'scheduled_task.save')![1]).toEqual({ name: 'Weekly', cron: '0 9 * * 1', prompt: 'sum up' });
    expect(names.find(([name]) => name === 'scheduled_task.projects_sync')![1]).toEqual({ projects: ['/p'] });
    expect(names.find(([name]) => name === 'scheduled_task.run')![1]).toEqual({ taskId: 't1' });
  });
});

describe('HooksView', () => {
  it('lists, saves, enables and reads records, all through hook_command', async () => {
    const mock = installMockBridge({
      hook_command: managed({
        'hook.list': { hooks: [{ id: 'h1', name: 'lint on save', command: 'npm run lint', enabled: false }] },
        'hook.save': null,
        'hook.set_enabled': null,
        'hook.records.get': { records: [{ id: 'rec1', name: 'exit 0' }] },
      }),
    });
    const page = await render(<HooksView />);
    await settle();
    expect(page.textContent).toContain('lint on save');
    await click(page.querySelector('[data-testid="hook-list"] input[type="checkbox"]')!);
    await click(byText(page, 'button', 'Records'));
    expect(page.querySelector('[data-testid="hook-records"]')!.textContent).toContain('exit 0');
    const inputs = page.querySelectorAll<HTMLInputElement>('[data-testid="hook-form"] input');
    await typeInto(inputs[0], 'turn.end');
    await typeInto(inputs[1], 'echo done');
    await submit(page.querySelector('[data-testid="hook-form"]')!);
    const calls = gatewayCalls(mock, 'hook_command');
    expect(calls.find(([name]) => name === 'hook.set_enabled')![1]).toEqual({ hookId: 'h1', enabled: true });
    expect(calls.find(([name]) => name === 'hook.save')![1]).toEqual({ event: 'turn.end', command: 'echo done', enabled: true });
    expect(new Set(mock.calls.map((call) => call.command))).toEqual(new Set(['hook_command']));
  });
});

describe('McpServersView', () => {
  it('shows the OAuth client summary and the server output, calling no other MCP command', async () => {
    const mock = installMockBridge({
      mcp_get_editable_config: () => ({ name: 'fs', command: 'npx', oauthClient: {
        clientId: 'cid', hasClientSecret: true, scopes: ['repo', 'read'], tokenEndpointAuthMethod: 'client_secret_post' } }),
      mcp_get_stderr: () => null,
    });
    const page = await render(<McpServersView />);
    await typeInto(page.querySelector('input')!, 'fs');
    await submit(page.querySelector('form')!);
    const oauth = page.querySelector('[data-testid="mcp-oauth"]')!.textContent!;
    expect(oauth).toContain('cid');
    expect(oauth).toContain('repo read');
    expect(oauth).toContain('stored');
    expect(page.querySelector('[data-testid="mcp-config"] pre')!.textContent).not.toContain('oauthClient');

    await click(page.querySelector('[data-testid="mcp-stderr"]')!);
    const requestId = mock.calls.find((call) => call.command === 'mcp_get_stderr')!.args.requestId;
    await act(async () => mock.fire('gateway:frame', { pid: 1, frame: { type: 'result', payload: { ok: true, data: { requestId: 'other', lines: ['no'] } } } }));
    await act(async () => mock.fire('gateway:frame', { pid: 1, frame: { type: 'result', payload: { ok: true, data: { name: 'other', lines: ['no'] } } } }));
    await act(async () => mock.fire('gateway:frame', { pid: 1, frame: { type: 'result', payload: { ok: true, data: { requestId, lines: ['listening', 'ready'] } } } }));
    expect(page.querySelector('[data-testid="mcp-output"]')!.textContent).toBe('listening\nready');
    expect(new Set(mock.calls.map((call) => call.command))).toEqual(new Set(['mcp_get_editable_config', 'mcp_get_stderr']));
  });

  it('tells why the configuration could not be opened', async () => {
    installMockBridge({ mcp_get_editable_config: () => { throw 'Current identity is not ready for MCP configuration editing.'; } });
    const page = await render(<McpServersView />);
    await typeInto(page.querySelector('input')!, 'fs');
    await submit(page.querySelector('form')!);
    expect(page.querySelector('[data-testid="mcp-notice"]')!.textContent).toBe('Current identity is not ready for MCP configuration editing.');
  });
});
