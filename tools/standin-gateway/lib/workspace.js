'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ok, fail } = require('./protocol');
const { COMMAND_ERRORS } = require('./constants');

// The workspace commands against the real folder the page names: branches,
// worktrees, changes and diffs come from git itself, so what the workspace
// pane shows is what is on disk. A session's worktree lives in the state
// directory (else the temporary one) and is remembered in the workbench
// state; background tasks are only records.

const GIT_FAILED = 'git.command_failed';
const NOT_A_REPOSITORY = 'git.not_a_repository';
const TASK_NOT_FOUND = 'background_task.not_found';

/**
 * @param {{workbench: object, store: object, config: () => object, worktreeRoot: string}} options
 */
function createWorkspace({ workbench, store, config, worktreeRoot }) {
  function git(dir, args) {
    return execFileSync('git', ['-C', dir, ...args], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
      timeout: 10_000,
      env: { ...process.env, GIT_TERMINAL_PROMPT: '0', LC_ALL: 'C' },
    });
  }

  function gitRoot(dir) {
    if (!dir || !isDirectory(dir)) return null;
    try {
      return git(dir, ['rev-parse', '--show-toplevel']).trim();
    } catch {
      return null;
    }
  }

  // Runs `work(root)` in the repository of `dir`; git's own message on failure.
  function inRepository(dir, work) {
    const root = gitRoot(dir);
    if (!root) return fail(NOT_A_REPOSITORY, `Not a git repository: ${dir ?? '(no folder)'}`);
    try {
      return work(root);
    } catch (err) {
      return fail(GIT_FAILED, gitMessage(err));
    }
  }

  // The folder a command means: its own, else the session's, else the current one.
  function folder(params) {
    const session = typeof params.sessionId === 'string' ? store.sessions.get(params.sessionId) : undefined;
    const current = config()['workspace.current'];
    return (
      text(params.workDir) ??
      text(params.rootPath) ??
      text(params.repoRoot) ??
      text(params.workspaceRoot) ??
      text(session?.workDir) ??
      text(current?.path) ??
      null
    );
  }

  function branches(root) {
    const lines = git(root, ['for-each-ref', '--format=%(HEAD)%09%(refname:short)', 'refs/heads']).split('\n');
    const list = lines.filter(Boolean).map((line) => {
      const [head, name] = line.split('\t');
      return { name, current: head === '*' };
    });
    let current = list.find((b) => b.current)?.name ?? null;
    if (!current) {
      // A repository without a commit still names its branch.
      try {
        current = git(root, ['symbolic-ref', '--short', 'HEAD']).trim() || null;
      } catch {
        current = null;
      }
    }
    return { gitRoot: root, branches: list, current };
  }

  // A file git does not track yet, as a diff from nothing; that diff exits 1.
  function newFileDiff(root, file) {
    try {
      return git(root, ['diff', '--no-color', '--no-index', '--', '/dev/null', file]);
    } catch (err) {
      if (err.status === 1 && typeof err.stdout === 'string') return err.stdout;
      throw err;
    }
  }

  function changes(root) {
    return git(root, ['status', '--porcelain=v1', '--untracked-files=all'])
      .split('\n')
      .filter(Boolean)
      .map((line) => ({ status: line.slice(0, 2).trim() || '?', path: line.slice(3) }));
  }

  function worktrees(root) {
    const list = [];
    let entry = null;
    for (const line of git(root, ['worktree', 'list', '--porcelain']).split('\n')) {
      if (line.startsWith('worktree ')) {
        entry = { path: line.slice(9), branch: null, head: null };
        list.push(entry);
      } else if (entry && line.startsWith('branch ')) entry.branch = line.slice(7).replace(/^refs\/heads\//, '');
      else if (entry && line.startsWith('HEAD ')) entry.head = line.slice(5);
    }
    return list;
  }

  function sessionWorktree(sessionId) {
    const known = workbench.worktrees[sessionId];
    if (known && isDirectory(known.worktreePath)) return known;
    if (known) delete workbench.worktrees[sessionId];
    return null;
  }

  function worktreeStatus(sessionId) {
    const known = sessionWorktree(sessionId);
    if (!known) return { sessionId, worktreePath: null, branch: null, dirtyCount: 0 };
    let dirty = 0;
    try {
      dirty = changes(known.worktreePath).length;
    } catch {
      dirty = 0;
    }
    return { sessionId, worktreePath: known.worktreePath, branch: known.branch, repoRoot: known.repoRoot, dirtyCount: dirty };
  }

  function addWorktree(root, name, baseRef) {
    const slug = slugOf(name) || `wt-${Date.now().toString(36)}`;
    const target = uniquePath(path.join(worktreeRoot, `${path.basename(root)}-${slug}`));
    const branch = uniqueBranch(root, `orvex/${slug}`);
    fs.mkdirSync(worktreeRoot, { recursive: true });
    git(root, ['worktree', 'add', '-b', branch, target, ...(baseRef ? [baseRef] : [])]);
    return { worktreePath: target, branch, repoRoot: root };
  }

  function uniqueBranch(root, base) {
    const taken = new Set(branches(root).branches.map((b) => b.name));
    let name = base;
    for (let n = 2; taken.has(name); n++) name = `${base}-${n}`;
    return name;
  }

  function task(params) {
    const id = text(params.taskId);
    return workbench.backgroundTasks.find((t) => t.taskId === id) ?? null;
  }

  const handlers = {
    'git.list_branches': ({ params }) => {
      const dir = folder(params);
      const root = gitRoot(dir);
      if (!root) return ok({ gitRoot: null, workDir: dir, isRepository: false, branches: [], current: null });
      return inRepository(root, (r) => ok(branches(r)));
    },
    'git.create_branch': ({ params }) =>
      inRepository(folder(params), (root) => {
        const name = text(params.branchName);
        if (!name) return fail(COMMAND_ERRORS.PARAMS_INVALID, 'git.create_branch needs a branchName');
        if (params.requireClean === true && changes(root).length > 0) {
          return fail('git.worktree_dirty', 'The workspace has uncommitted changes');
        }
        git(root, ['switch', '-c', name]);
        return ok(branches(root));
      }),
    'git.switch_branch': ({ params }) =>
      inRepository(folder(params), (root) => {
        const name = text(params.branchName);
        if (!name) return fail(COMMAND_ERRORS.PARAMS_INVALID, 'git.switch_branch needs a branchName');
        git(root, ['switch', name]);
        return ok(branches(root));
      }),
    'git.init_repo': ({ params }) => {
      const dir = folder(params);
      if (!dir || !isDirectory(dir)) return fail(NOT_A_REPOSITORY, `No such folder: ${dir ?? '(no folder)'}`);
      try {
        git(dir, ['init', '--quiet']);
      } catch (err) {
        return fail(GIT_FAILED, gitMessage(err));
      }
      return ok({ initialized: true, ...branches(gitRoot(dir)) });
    },
    'git.list_worktrees': ({ params }) => inRepository(folder(params), (root) => ok({ gitRoot: root, worktrees: worktrees(root) })),
    'git.prune_worktrees': ({ params }) =>
      inRepository(folder(params), (root) => {
        git(root, ['worktree', 'prune']);
        return ok({ gitRoot: root, worktrees: worktrees(root) });
      }),
    'git.create_worktree': ({ params }) =>
      inRepository(folder(params), (root) => ok(addWorktree(root, text(params.name) ?? '', text(params.baseRef)))),
    'git.delete_worktree': ({ params }) =>
      inRepository(folder(params) ?? text(params.worktreePath), (root) => {
        const target = text(params.worktreePath);
        if (!target) return fail(COMMAND_ERRORS.PARAMS_INVALID, 'git.delete_worktree needs a worktreePath');
        git(root, ['worktree', 'remove', ...(params.force === true ? ['--force'] : []), target]);
        for (const [id, known] of Object.entries(workbench.worktrees)) {
          if (known.worktreePath === target) delete workbench.worktrees[id];
        }
        return ok({ removed: true, worktreePath: target });
      }),
    'git.ensure_worktree': ({ params }) => {
      const sessionId = text(params.sessionId);
      if (sessionWorktree(sessionId)) return ok(worktreeStatus(sessionId));
      return inRepository(folder(params), (root) => {
        workbench.worktrees[sessionId] = addWorktree(root, text(params.branchName) ?? text(params.title) ?? sessionId, text(params.baseRef));
        return ok(worktreeStatus(sessionId));
      });
    },
    'git.discard_worktree': ({ params }) => {
      const sessionId = text(params.sessionId);
      const known = sessionWorktree(sessionId);
      if (!known) return ok({ sessionId, discarded: false });
      return inRepository(known.repoRoot, (root) => {
        git(root, ['worktree', 'remove', ...(params.discardChanges === true ? ['--force'] : []), known.worktreePath]);
        delete workbench.worktrees[sessionId];
        return ok({ sessionId, discarded: true });
      });
    },
    'git.merge_worktree': ({ params }) => {
      const sessionId = text(params.sessionId);
      const known = sessionWorktree(sessionId);
      if (!known) return fail('git.worktree_not_found', `Session ${sessionId} has no worktree`);
      return inRepository(known.repoRoot, (root) => {
        git(root, ['merge', '--no-edit', known.branch]);
        return ok({ sessionId, merged: true, branch: known.branch });
      });
    },
    'git.worktree_status': ({ params }) => ok(worktreeStatus(text(params.sessionId))),
    'git.probe_workspace': ({ params }) => {
      const dir = folder(params);
      const exists = Boolean(dir) && isDirectory(dir);
      const root = exists ? gitRoot(dir) : null;
      const current = root ? branches(root).current : null;
      return ok({ path: dir, exists, deleted: !exists, isGitRepository: Boolean(root), gitRoot: root, branch: current });
    },
    'git.workspace_changes': ({ params }) => inRepository(folder(params), (root) => ok({ gitRoot: root, changes: changes(root) })),
    'git.workspace_diff': ({ params }) =>
      inRepository(folder(params), (root) => {
        const file = typeof params.filePath === 'string' ? params.filePath : '';
        const untracked = file !== '' && changes(root).some((c) => c.path === file && c.status === '??');
        const diff = untracked ? newFileDiff(root, file) : git(root, ['diff', '--no-color', 'HEAD', '--', ...(file ? [file] : [])]);
        return ok({ gitRoot: root, filePath: file, diff });
      }),
    'git.scan_workspace_repos': ({ params }) => ok({ repos: scanRepos(folder(params), params) }),
    'git.scan_repo_inventory': ({ params }) =>
      ok({
        repos: scanRepos(folder(params), params).map((repo) => {
          try {
            return { ...repo, branch: branches(repo.path).current, changes: changes(repo.path).length };
          } catch {
            return repo;
          }
        }),
      }),

    'background_task.list': ({ params }) => {
      const sessionId = text(params.sessionId);
      const tasks = workbench.backgroundTasks.filter((t) => !sessionId || !t.sessionId || t.sessionId === sessionId);
      return ok({ tasks });
    },
    'background_task.stop': ({ params }) => {
      const found = task(params);
      if (!found) return fail(TASK_NOT_FOUND, `No background task ${params.taskId}`);
      found.status = 'stopped';
      return ok({ ...found });
    },
    'background_task.remove': ({ params }) => {
      const found = task(params);
      if (!found) return fail(TASK_NOT_FOUND, `No background task ${params.taskId}`);
      workbench.backgroundTasks.splice(workbench.backgroundTasks.indexOf(found), 1);
      return ok({ taskId: found.taskId, removed: true });
    },
  };

  return { handlers };
}

// Repositories at most `maxDepth` levels below `root` (default 2), skipping
// hidden folders and the names in `exclude`.
function scanRepos(root, params) {
  if (!root || !isDirectory(root)) return [];
  const maxDepth = Number.isInteger(params.maxDepth) ? params.maxDepth : 2;
  const exclude = new Set(Array.isArray(params.exclude) ? params.exclude : ['node_modules']);
  const found = [];
  const walk = (dir, depth) => {
    if (fs.existsSync(path.join(dir, '.git'))) found.push({ path: dir, name: path.basename(dir) });
    if (depth >= maxDepth || found.length >= 200) return;
    let entries = [];
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      if (entry.isDirectory() && !entry.name.startsWith('.') && !exclude.has(entry.name)) walk(path.join(dir, entry.name), depth + 1);
    }
  };
  walk(root, 0);
  return found;
}

function isDirectory(dir) {
  try {
    return fs.statSync(dir).isDirectory();
  } catch {
    return false;
  }
}

function uniquePath(base) {
  let candidate = base;
  for (let n = 2; fs.existsSync(candidate); n++) candidate = `${base}-${n}`;
  return candidate;
}

function slugOf(name) {
  return String(name)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 40);
}

function gitMessage(err) {
  const stderr = typeof err.stderr === 'string' ? err.stderr.trim() : '';
  return stderr.split('\n').filter(Boolean).pop() ?? err.message;
}

function text(value) {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : undefined;
}

function defaultWorktreeRoot(stateDir) {
  return path.join(stateDir ?? os.tmpdir(), 'worktrees');
}

module.exports = { createWorkspace, defaultWorktreeRoot };
