'use strict';

const path = require('node:path');
const { ok, fail, isObject } = require('./protocol');
const { COMMAND_ERRORS } = require('./constants');

// MCP servers with their editable configuration, memory and the user
// profile, runtime dependencies, template dependency bindings, workspace
// suggestions and the retired bridges, kept in the workbench.

const NOT_FOUND = 'standin.not_found';

/**
 * @param {{workbench: object, now: () => number, emit: Function, appHome: string}} options
 */
function createSettings({ workbench, now, emit, appHome }) {
  const bindings = new Map();
  const server = (name) => workbench.mcpServers.find((s) => s.name === text(name));
  const withServer = (work) => (cmd) => {
    const found = server(cmd.params.name);
    return found ? work(found, cmd) : fail(NOT_FOUND, `No MCP server ${cmd.params.name ?? '(none)'}`);
  };
  const configOf = ({ status, ...config }) => config;
  const checkConfig = (config) => {
    const problems = [];
    if (!text(config.command) && !text(config.url)) problems.push('a command or a url is needed');
    return problems;
  };

  const mcp = {
    'mcp.list': () => ok({ servers: workbench.mcpServers }),
    'mcp.add': ({ params }) => {
      const config = objectOr(params.config);
      const name = text(config.name);
      if (!name) return fail(COMMAND_ERRORS.PARAMS_INVALID, 'An MCP server needs a name');
      const problems = checkConfig(config);
      if (problems.length) return fail(COMMAND_ERRORS.PARAMS_INVALID, problems.join('; '));
      const entry = { enabled: true, ...config, name, status: 'connected' };
      replaceServer(entry);
      return ok({ server: entry });
    },
    'mcp.remove': withServer((found) => {
      workbench.mcpServers.splice(workbench.mcpServers.indexOf(found), 1);
      return ok({ name: found.name, removed: true });
    }),
    'mcp.reconnect': withServer((found) => {
      found.status = found.enabled ? 'connected' : 'disconnected';
      return ok({ server: found });
    }),
    'mcp.set_enabled': withServer((found, { params }) => {
      found.enabled = params.enabled === true;
      found.status = found.enabled ? 'connected' : 'disconnected';
      return ok({ server: found });
    }),
    'mcp.oauth.start': withServer((found) => ok({ name: found.name, authorizationUrl: `https://auth.example.test/authorize?server=${encodeURIComponent(found.name)}` })),
    'mcp.oauth.cancel': withServer((found) => ok({ name: found.name, cancelled: true })),
    'mcp.which': ({ params }) => {
      const command = text(params.command) ?? '';
      return ok({ command, path: command ? `/usr/bin/${path.basename(command)}` : null, found: Boolean(command) });
    },
    'mcp.stderr': withServer((found, { params }) =>
      ok({
        name: found.name,
        requestId: params.requestId ?? null,
        lines: [`[${found.name}] started`, `[${found.name}] ${found.status === 'connected' ? 'listening on stdio' : 'not running'}`],
      }),
    ),
    'mcp.dry_run': ({ params }) => {
      const problems = checkConfig(objectOr(params.config));
      return ok({ ok: problems.length === 0, problems, tools: problems.length ? [] : ['read_file', 'list_directory'] });
    },
    'mcp.test_config': ({ params }) => {
      const problems = checkConfig(objectOr(params.config));
      return ok({ ok: problems.length === 0, problems, latencyMs: 12 });
    },
    'mcp.config.editable_path': withServer((found) =>
      ok({ name: found.name, path: path.join(appHome, 'mcp', 'mcp.json'), config: configOf(found) }),
    ),
    'mcp.config.upsert': ({ params }) => {
      const name = text(params.name) ?? text(objectOr(params.config).name);
      if (!name) return fail(COMMAND_ERRORS.PARAMS_INVALID, 'mcp.config.upsert needs a server name');
      const entry = { enabled: true, ...server(name), ...objectOr(params.config), name };
      entry.status = entry.enabled ? 'connected' : 'disconnected';
      replaceServer(entry);
      return ok({ server: entry, oauthClientSaved: isObject(params.oauthClient) });
    },
    'mcp.approval.respond': ({ params }) => ok({ name: text(params.name) ?? null, decision: params.decision ?? null }),
  };

  function replaceServer(entry) {
    const at = workbench.mcpServers.findIndex((s) => s.name === entry.name);
    if (at >= 0) workbench.mcpServers[at] = entry;
    else workbench.mcpServers.push(entry);
  }

  const memory = {
    'memory.list': () => ok({ memories: workbench.memories }),
    'memory.write': (cmd) => {
      const { name, body, type } = cmd.params;
      if (!text(name)) return fail(COMMAND_ERRORS.PARAMS_INVALID, 'A memory needs a name');
      const slug = slugOf(name);
      const entry = { slug, name: text(name), type: text(type) ?? 'note', body: typeof body === 'string' ? body : '' };
      const at = workbench.memories.findIndex((m) => m.slug === slug);
      if (at >= 0) workbench.memories[at] = entry;
      else workbench.memories.push(entry);
      emit(cmd, 'memory.updated', { slug });
      return ok({ memory: entry });
    },
    'memory.delete': ({ params }) => {
      const at = workbench.memories.findIndex((m) => m.slug === text(params.slug));
      if (at < 0) return fail(NOT_FOUND, `No memory ${params.slug}`);
      workbench.memories.splice(at, 1);
      return ok({ slug: params.slug, deleted: true });
    },
    'memory.search': ({ params }) => {
      const query = (text(params.query) ?? '').toLowerCase();
      return ok({ results: workbench.memories.filter((m) => `${m.name} ${m.body}`.toLowerCase().includes(query)) });
    },
    'memory.rollup_proposals.list': () => ok({ proposals: workbench.rollupProposals }),
    'memory.rollup.run_now': () => ok({ started: true, proposals: workbench.rollupProposals.length }),
    'memory.rollup_proposal.apply': ({ params }) => takeProposal(params.id, 'applied'),
    'memory.rollup_proposal.reject': ({ params }) => takeProposal(params.id, 'rejected'),
    'profile.personality.read': () => ok({ text: workbench.personality }),
    'profile.personality.write': ({ params }) => {
      workbench.personality = typeof params.text === 'string' ? params.text : '';
      return ok({ text: workbench.personality });
    },
    'profile.understand_user.run': ({ params }) =>
      ok({ requestId: params.requestId ?? null, status: 'completed', summary: 'Works on web front-ends; prefers short answers.' }),
    'profile.understand_user.cancel': ({ params }) => ok({ requestId: params.requestId ?? null, cancelled: true }),
  };

  function takeProposal(id, outcome) {
    const at = workbench.rollupProposals.findIndex((p) => p.id === text(id));
    if (at < 0) return fail(NOT_FOUND, `No rollup proposal ${id}`);
    workbench.rollupProposals.splice(at, 1);
    return ok({ id, outcome });
  }

  const runtime = {
    'runtime.deps.status': () =>
      ok({ node: { available: true, version: process.version }, python: { available: false, version: null }, missing: [] }),
    'runtime.deps.gc': () => ok({ removed: 0, freedBytes: 0 }),
    'template.snapshot.prepare': ({ params }) =>
      ok({ templateId: text(params.templateId) ?? null, snapshotId: `snap_${now().toString(36)}`, prepared: true }),
    'template.dependencies.sync': ({ params }) => {
      const templateId = text(params.templateId);
      const deps = Array.isArray(params.dependencies) ? params.dependencies : [];
      bindings.set(templateId, deps);
      return ok({ templateId, bound: deps.length, bindings: deps });
    },
    'template.dependencies.bindings.get': ({ params }) => {
      const wanted = Array.isArray(params.dependencyIds) ? params.dependencyIds : [];
      return ok({ bindings: wanted.map((id) => ({ dependencyId: id, bound: false })) });
    },
    'workspace.suggestions.generate': ({ params }) => {
      const zh = params.lang === 'zh';
      const count = Number.isInteger(params.count) && params.count > 0 ? Math.min(params.count, 3) : 3;
      const ideas = zh
        ? ['整理本周的提交记录', '为最近改动的文件补测试', '列出需要更新的依赖']
        : ['Summarise this week\'s commits', 'Add tests for the files changed lately', 'List the dependencies to update'];
      return ok({ suggestions: ideas.slice(0, count).map((title, i) => ({ id: `sugg_${i + 1}`, title, mode: params.mode ?? 'cowork' })) });
    },
    'legacy.bridge.disabled': ({ params }) => ok({ disabled: true, bridge: params.bridge ?? null }),
  };

  return { handlers: { ...mcp, ...memory, ...runtime } };
}

function objectOr(value) {
  return isObject(value) ? value : {};
}

function slugOf(name) {
  return String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'memory';
}

function text(value) {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : undefined;
}

module.exports = { createSettings };
