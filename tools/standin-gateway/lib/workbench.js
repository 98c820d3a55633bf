'use strict';

const os = require('node:os');
const path = require('node:path');
const { createManaged } = require('./managed');
const { createSettings } = require('./settings');
const { createWorkspace, defaultWorktreeRoot } = require('./workspace');

// What the stand-in keeps besides conversations, saved in the same state
// file: skills, scheduled tasks and their runs, hooks and their records,
// agents and their configurations, MCP servers, memory, background tasks and
// the sessions' worktrees. A small plausible seed stands in for a first start.

const SEED = Object.freeze({
  skills: [
    {
      id: 'skill_release_notes',
      name: 'Release notes',
      description: 'Writes release notes from the commits since the last tag.',
      enabled: true,
      source: 'bundled',
      version: '1.2.0',
      files: [{ path: 'SKILL.md', content: '# Release notes\n\nCollect the commits since the last tag and group them.\n' }],
    },
    {
      id: 'skill_tidy_imports',
      name: 'Tidy imports',
      description: 'Sorts and groups the imports of the files it is given.',
      enabled: false,
      source: 'user',
      version: '0.3.1',
      files: [{ path: 'SKILL.md', content: '# Tidy imports\n\nSort imports: standard library, packages, then local.\n' }],
    },
  ],
  scheduledTasks: [
    { id: 'task_daily_digest', name: 'Daily digest', cron: '0 9 * * 1-5', prompt: 'Summarise yesterday\'s changes.', enabled: true },
    { id: 'task_weekly_cleanup', name: 'Weekly clean-up', cron: '0 17 * * 5', prompt: 'List stale branches.', enabled: true },
  ],
  taskRuns: [
    { id: 'run_1', taskId: 'task_daily_digest', name: 'Daily digest', status: 'completed', startedAt: 1765962000000 },
  ],
  hooks: [
    { id: 'hook_format_on_edit', name: 'Format on edit', event: 'file.changed', command: 'npx prettier --write "$FILE"', enabled: true },
    { id: 'hook_notify_done', name: 'Notify when done', event: 'turn.completed', command: 'notify-send "Turn done"', enabled: false },
  ],
  hookRecords: [
    { id: 'rec_1', hookId: 'hook_format_on_edit', name: 'src/app.ts formatted', exitCode: 0, at: 1765962300000 },
  ],
  agents: [{ id: 'agent_reviewer', name: 'Reviewer', status: 'idle', configId: 'cfg_reviewer' }],
  agentConfigs: [{ id: 'cfg_reviewer', name: 'Reviewer', model: 'standin-careful', prompt: 'Review the diff for faults.' }],
  mcpServers: [
    { name: 'filesystem', command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem', '.'], enabled: true, status: 'connected' },
    { name: 'issue-tracker', url: 'https://tracker.example.test/mcp', enabled: false, status: 'disconnected' },
  ],
  memories: [
    { slug: 'prefers-short-answers', name: 'Prefers short answers', type: 'preference', body: 'Answer in a few lines unless asked for more.' },
    { slug: 'project-uses-pnpm', name: 'Project uses pnpm', type: 'note', body: 'Install packages with pnpm, not npm.' },
  ],
  rollupProposals: [{ id: 'prop_1', summary: 'Merge two notes about the package manager.', slugs: ['project-uses-pnpm'] }],
  personality: 'Direct and brief; explains a choice in one sentence.',
  backgroundTasks: [
    { taskId: 'bg_dev_server', command: 'npm run dev', status: 'running', pid: 4242, startedAt: 1765962000000 },
    { taskId: 'bg_test_watch', command: 'npm test -- --watch', status: 'stopped', pid: 4243, startedAt: 1765961000000 },
  ],
  worktrees: {},
});

const KEYS = Object.keys(SEED);

/** The workbench an earlier life saved, each part it lacks taken from the seed. */
function createWorkbench(saved) {
  const workbench = {};
  for (const key of KEYS) {
    const value = saved && typeof saved === 'object' ? saved[key] : undefined;
    const seed = SEED[key];
    const fits = Array.isArray(seed) ? Array.isArray(value) : typeof value === typeof seed && value !== null;
    workbench[key] = structuredClone(fits ? value : seed);
  }
  return workbench;
}

/**
 * Every workbench command, each taking the parsed command and giving one reply.
 * @param {{workbench: object, store: object, config: () => object, refs: object, now: () => number,
 *   emit: Function, stateDir: string|null, appHome: string|null}} options
 */
function workbenchCommands({ workbench, store, config, refs, now, emit, stateDir, appHome }) {
  const home = appHome ?? path.join(os.homedir(), '.orvex-enterprise');
  return {
    ...createManaged({ workbench, refs, now, emit, skillsRoot: path.join(home, 'skills') }).handlers,
    ...createSettings({ workbench, now, emit, appHome: home }).handlers,
    ...createWorkspace({ workbench, store, config, worktreeRoot: defaultWorktreeRoot(stateDir) }).handlers,
  };
}

const WORKBENCH_COMMANDS = Object.freeze(
  Object.keys(
    workbenchCommands({
      workbench: createWorkbench(null),
      store: { sessions: new Map() },
      config: () => ({}),
      refs: { live: () => null },
      now: () => 0,
      emit: () => {},
      stateDir: null,
      appHome: null,
    }),
  ),
);

module.exports = { createWorkbench, workbenchCommands, WORKBENCH_COMMANDS };
