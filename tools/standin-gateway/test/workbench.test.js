'use strict';

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { inProcess } = require('../test-support/harness');
const { COMMAND_NAMES } = require('../lib/commands');
const { parseState } = require('../lib/state-file');

// Every Gateway command the application can send, read from the sources
// that build its frames: the builders' literal names, the relays' names and
// the allow-lists of the managed families. A command added there without an
// answer here fails the first test.
const SOURCES = path.join(__dirname, '..', '..', '..', 'src');
const NAME = String.raw`"([a-z_]+(?:\.[a-z_-]+)+)"`;
const CALL_SHAPES = [
  // a builder whose first argument is the command (build_config_set_frame's is a configuration key)
  new RegExp(String.raw`\b(?!build_config_set_frame)\w*_frame\(\s*` + NAME, 'g'),
  new RegExp(String.raw`\brelay_\w+\(\s*state,\s*"[^"]*",\s*` + NAME, 'g'),
  new RegExp(String.raw`\bcommand\s*=\s*` + NAME, 'g'),
  new RegExp(String.raw`\?\s*` + NAME + String.raw`\s*:\s*` + NAME, 'g'),
];

function sentCommandNames() {
  const names = new Set();
  const files = ['gateway/client', 'gateway_commands'].flatMap((dir) =>
    fs
      .readdirSync(path.join(SOURCES, dir))
      .filter((f) => f.endsWith('.cpp') && !f.endsWith('_test.cpp'))
      .map((f) => path.join(SOURCES, dir, f)),
  );
  for (const file of files) {
    const text = fs.readFileSync(file, 'utf8');
    for (const shape of CALL_SHAPES) {
      for (const match of text.matchAll(shape)) for (const name of match.slice(1)) if (name) names.add(name);
    }
    for (const list of text.matchAll(/_COMMANDS\s*=\s*\{([^}]*)\}/g)) {
      for (const entry of list[1].matchAll(new RegExp(NAME, 'g'))) names.add(entry[1]);
    }
  }
  const handshake = fs.readFileSync(path.join(SOURCES, 'gateway', 'runtime', 'process_handshake.h'), 'utf8');
  for (const row of handshake.matchAll(/\{\s*"([a-z_.]+)",\s*"cmd_gateway_/g)) names.add(row[1]);
  return [...names].sort();
}

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-workbench-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function git(dir, ...args) {
  return execFileSync('git', ['-C', dir, ...args], { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C' } });
}

function repository(t) {
  const dir = path.join(tempDir(t), 'project');
  fs.mkdirSync(dir);
  git(dir, 'init', '--quiet', '--initial-branch=main');
  git(dir, 'config', 'user.email', 'standin@example.test');
  git(dir, 'config', 'user.name', 'Stand-in');
  fs.writeFileSync(path.join(dir, 'README.md'), 'hello\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '--quiet', '-m', 'first');
  return dir;
}

const data = (h, name, params) => {
  const result = h.result(h.send(name, params));
  assert.equal(result.payload.ok, true, `${name}: ${JSON.stringify(result.payload.error)}`);
  return result.payload.data;
};

describe('every command the application sends', () => {
  it('has an answer', () => {
    const sent = sentCommandNames();
    assert.ok(sent.length > 150, `only ${sent.length} command names were found in the sources`);
    const unserved = sent.filter((name) => !COMMAND_NAMES.includes(name));
    assert.deepEqual(unserved, []);
  });

  it('is answered without "does not serve", whatever its params', () => {
    const h = inProcess();
    for (const name of sentCommandNames()) {
      const result = h.result(h.send(name, {}));
      assert.ok(result, `${name} got no result`);
      assert.notEqual(result.payload.error?.code, 'standin.command_unsupported', name);
      assert.notEqual(result.payload.error?.code, 'standin.internal_error', `${name}: ${result.payload.error?.message}`);
    }
  });
});

describe('the workbench', () => {
  it('lists, changes and keeps skills, tasks, hooks, MCP servers and memory across a restart', () => {
    const writes = [];
    const state = { saved: null, save: (text) => writes.push(text) };
    const h = inProcess({}, { state });
    assert.ok(data(h, 'skills.inventory.list').skills.length >= 2);
    data(h, 'skills.inventory.set-enabled', { skillId: 'skill_tidy_imports', enabled: true });
    data(h, 'scheduled_task.save', { name: 'Nightly build', cron: '0 2 * * *', prompt: 'Build it' });
    data(h, 'hook.save', { event: 'turn.completed', command: 'echo done' });
    data(h, 'mcp.config.upsert', { name: 'search', config: { command: 'search-mcp' } });
    data(h, 'memory.write', { name: 'Uses tabs', body: 'Indent with tabs.', type: 'preference' });
    assert.equal(h.events('scheduled_task.updated').length, 1);

    const again = inProcess({}, { state: { saved: parseState(writes.at(-1)), save: () => {} } });
    const skill = data(again, 'skills.inventory.list').skills.find((s) => s.id === 'skill_tidy_imports');
    assert.equal(skill.enabled, true);
    assert.ok(data(again, 'scheduled_task.list').tasks.some((t) => t.name === 'Nightly build' && t.cron === '0 2 * * *'));
    assert.ok(data(again, 'hook.list').hooks.some((x) => x.command === 'echo done' && x.enabled));
    assert.equal(data(again, 'mcp.config.editable_path', { name: 'search' }).config.command, 'search-mcp');
    assert.ok(data(again, 'memory.search', { query: 'tabs' }).results.some((m) => m.slug === 'uses-tabs'));
  });

  it('refuses what names nothing it has, with the reason', () => {
    const h = inProcess();
    const cases = [
      ['skills.inventory.detail', { skillId: 'nope' }, 'standin.not_found'],
      ['scheduled_task.save', { cron: '* * * * *' }, 'standin.params_invalid'],
      ['mcp.config.editable_path', { name: 'nope' }, 'standin.not_found'],
      ['skills.package.stage', { sourceFileRef: 'sfr_unknown', fileName: 'x.zip' }, 'package.ref_unknown'],
      ['background_task.stop', { taskId: 'nope' }, 'background_task.not_found'],
      ['git.list_worktrees', { workDir: '/nonexistent/folder' }, 'git.not_a_repository'],
    ];
    for (const [name, params, code] of cases) {
      assert.equal(h.result(h.send(name, params)).payload.error?.code, code, name);
    }
  });

  it('installs a skill package handed over by reference', (t) => {
    const file = path.join(tempDir(t), 'SKILL.md');
    fs.writeFileSync(file, '# Changelog helper\n');
    const h = inProcess();
    const control = { type: 'control', name: 'package.source_ref', ref: 'sfr_1', path: file, expiresAt: h.timers.now() + 60_000 };
    h.sendLine(`${JSON.stringify(control)}\n`);
    const staged = data(h, 'skills.package.stage', { sourceFileRef: 'sfr_1', fileName: 'SKILL.md' });
    const committed = data(h, 'skills.package.commit', { stageId: staged.stageId });
    const detail = data(h, 'skills.inventory.file', { skillId: committed.skill.id, path: 'SKILL.md' });
    assert.equal(detail.content, '# Changelog helper\n');
  });

  it('answers branches and worktrees of the real folder', (t) => {
    const dir = repository(t);
    const h = inProcess({ STANDIN_STATE_DIR: tempDir(t) });
    assert.deepEqual(data(h, 'git.list_branches', { workDir: dir }).branches, [{ name: 'main', current: true }]);
    data(h, 'git.create_branch', { branchName: 'feature', rootPath: dir });
    assert.equal(git(dir, 'branch', '--show-current').trim(), 'feature');
    data(h, 'git.switch_branch', { branchName: 'main', rootPath: dir });
    assert.equal(data(h, 'git.list_branches', { workDir: dir }).current, 'main');

    data(h, 'session.create', { sessionId: 's1', mode: 'code', workDir: dir });
    assert.equal(data(h, 'git.worktree_status', { sessionId: 's1' }).worktreePath, null);
    const ensured = data(h, 'git.ensure_worktree', { sessionId: 's1', workDir: dir });
    assert.ok(fs.existsSync(path.join(ensured.worktreePath, 'README.md')));
    fs.writeFileSync(path.join(ensured.worktreePath, 'new.txt'), 'x');
    const status = data(h, 'git.worktree_status', { sessionId: 's1' });
    assert.equal(status.dirtyCount, 1);
    assert.equal(git(dir, 'worktree', 'list').trim().split('\n').length, 2);
    assert.deepEqual(data(h, 'git.workspace_changes', { rootPath: ensured.worktreePath }).changes, [{ status: '??', path: 'new.txt' }]);
    assert.match(data(h, 'git.workspace_diff', { rootPath: ensured.worktreePath, filePath: 'new.txt' }).diff, /^\+x$/m);
    fs.writeFileSync(path.join(dir, 'README.md'), 'hello\nworld\n');
    assert.match(data(h, 'git.workspace_diff', { rootPath: dir, filePath: 'README.md' }).diff, /^\+world$/m);
    data(h, 'git.discard_worktree', { sessionId: 's1', discardChanges: true });
    assert.equal(fs.existsSync(ensured.worktreePath), false);
  });

  it('a folder that is no repository lists no branches, and can be made one', (t) => {
    const dir = tempDir(t);
    const h = inProcess();
    assert.deepEqual(data(h, 'git.list_branches', { workDir: dir }).branches, []);
    data(h, 'git.init_repo', { rootPath: dir });
    assert.ok(fs.existsSync(path.join(dir, '.git')));
  });
});
