'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { ok, fail } = require('./protocol');
const { COMMAND_ERRORS } = require('./constants');

// Skills, scheduled tasks, hooks and agents, kept in the workbench. Lists
// come under their family's key ("skills", "tasks", "hooks", "runs",
// "records", "agents", "configs"); a change emits "<family>.updated".

const NOT_FOUND = 'standin.not_found';

/**
 * @param {{workbench: object, refs: {live: (ref: string, kind: string) => object|null}, now: () => number,
 *   emit: (origin: object, name: string, data: object) => void, skillsRoot: string}} options
 */
function createManaged({ workbench, refs, now, emit, skillsRoot }) {
  const staged = new Map();
  let counter = 0;
  const newId = (prefix) => `${prefix}_${now().toString(36)}${(++counter).toString(36)}`;

  const find = (list, id, what) => {
    const found = list.find((item) => item.id === id);
    return found ? { found } : { refused: fail(NOT_FOUND, `No ${what} ${id ?? '(none)'}`) };
  };
  const withItem = (key, idParam, what, work) => (cmd) => {
    const { found, refused } = find(workbench[key], text(cmd.params[idParam]), what);
    return refused ?? work(found, cmd);
  };
  const summary = ({ files, ...skill }) => skill;

  const skills = {
    'skills.list': () => ok({ skills: workbench.skills.map(summary) }),
    'skills.inventory.list': () => ok({ skills: workbench.skills.map(summary) }),
    'skills.inventory.refresh': () => ok({ skills: workbench.skills.map(summary), refreshedAt: now() }),
    'skills.inventory.detail': withItem('skills', 'skillId', 'skill', (skill) => ok({ ...skill, files: skill.files.map((f) => f.path) })),
    'skills.inventory.file': withItem('skills', 'skillId', 'skill', (skill, { params }) => {
      const file = skill.files.find((f) => f.path === (text(params.path) ?? 'SKILL.md'));
      return file ? ok({ skillId: skill.id, ...file }) : fail(NOT_FOUND, `No file ${params.path} in ${skill.id}`);
    }),
    'skills.inventory.set-enabled': withItem('skills', 'skillId', 'skill', (skill, cmd) => {
      skill.enabled = cmd.params.enabled === true;
      emit(cmd, 'skills.updated', { skillId: skill.id });
      return ok(summary(skill));
    }),
    'skills.inventory.remove': withItem('skills', 'skillId', 'skill', (skill, cmd) => {
      workbench.skills.splice(workbench.skills.indexOf(skill), 1);
      emit(cmd, 'skills.updated', { skillId: skill.id });
      return ok({ skillId: skill.id, removed: true });
    }),
    'skills.location.reveal': ({ params }) => ok({ skillId: text(params.skillId) ?? null, path: path.join(skillsRoot, text(params.skillId) ?? '') }),
    'skills.turn.preflight': ({ params }) => {
      const wanted = Array.isArray(params.skillIds) ? params.skillIds : [];
      const missing = wanted.filter((id) => !workbench.skills.some((s) => s.id === id && s.enabled));
      return ok({ ready: missing.length === 0, missing });
    },
    // A package handed over by reference: its name comes from the file, its
    // text from SKILL.md when that is what was handed over.
    'skills.package.stage': ({ params }) => {
      const ref = refs.live(text(params.sourceFileRef), 'package.source_ref');
      if (!ref) return fail('package.ref_unknown', `Unknown or expired package reference ${params.sourceFileRef}`);
      const fileName = text(params.fileName) ?? path.basename(ref.path);
      const stageId = newId('stage');
      const content = /\.md$/i.test(ref.path) ? readText(ref.path) : `# ${skillName(fileName)}\n`;
      staged.set(stageId, { fileName, content });
      return ok({ stageId, fileName, skill: { name: skillName(fileName) } });
    },
    'skills.package.commit': ({ params }) => commitStage(text(params.stageId), null),
    'skills.package.replace': ({ params }) => commitStage(text(params.stageId), text(params.skillId)),
    'skills.collaboration.attach': ({ params }) => collaboration(params, 'attached'),
    'skills.collaboration.refresh': ({ params }) => collaboration(params, 'current'),
    'skills.collaboration.publish': ({ params }) => collaboration(params, 'published'),
    'skills.collaboration.withdraw': ({ params }) => collaboration(params, 'withdrawn'),
    'skills.collaboration.apply-live': ({ params }) => collaboration(params, 'live'),
  };

  function commitStage(stageId, replaces) {
    const stage = staged.get(stageId);
    if (!stage) return fail(NOT_FOUND, `No staged package ${stageId ?? '(none)'}`);
    staged.delete(stageId);
    const old = replaces ? workbench.skills.find((s) => s.id === replaces) : null;
    const skill = {
      id: old?.id ?? `skill_${slugOf(stage.fileName)}`,
      name: skillName(stage.fileName),
      description: `Installed from ${stage.fileName}`,
      enabled: true,
      source: 'user',
      version: '1.0.0',
      files: [{ path: 'SKILL.md', content: stage.content }],
    };
    const at = workbench.skills.findIndex((s) => s.id === skill.id);
    if (at >= 0) workbench.skills[at] = skill;
    else workbench.skills.push(skill);
    return ok({ skill: summary(skill), installed: true });
  }

  function collaboration(params, state) {
    const id = text(params.skillId);
    const skill = workbench.skills.find((s) => s.id === id);
    if (!skill) return fail(NOT_FOUND, `No skill ${id ?? '(none)'}`);
    skill.collaboration = state;
    return ok({ skillId: id, collaboration: state });
  }

  const tasks = {
    'scheduled_task.list': () => ok({ tasks: workbench.scheduledTasks }),
    'scheduled_task.save': (cmd) => {
      const { params } = cmd;
      const name = text(params.name);
      if (!name) return fail(COMMAND_ERRORS.PARAMS_INVALID, 'A scheduled task needs a name');
      const id = text(params.id) ?? text(params.taskId) ?? newId('task');
      const task = { enabled: true, ...workbench.scheduledTasks.find((t) => t.id === id), ...params, id, name };
      delete task.taskId;
      upsert(workbench.scheduledTasks, task);
      emit(cmd, 'scheduled_task.updated', { taskId: id });
      return ok({ task });
    },
    'scheduled_task.remove': withItem('scheduledTasks', 'taskId', 'scheduled task', (task, cmd) => {
      workbench.scheduledTasks.splice(workbench.scheduledTasks.indexOf(task), 1);
      emit(cmd, 'scheduled_task.updated', { taskId: task.id });
      return ok({ taskId: task.id, removed: true });
    }),
    'scheduled_task.run': withItem('scheduledTasks', 'taskId', 'scheduled task', (task, cmd) => {
      const run = { id: newId('run'), taskId: task.id, name: task.name, status: 'completed', startedAt: now() };
      workbench.taskRuns.unshift(run);
      workbench.taskRuns.splice(50);
      emit(cmd, 'scheduled_task.updated', { taskId: task.id, runId: run.id });
      return ok({ run });
    }),
    'scheduled_task.run_get': ({ params }) => {
      const run = workbench.taskRuns.find((r) => r.id === text(params.runId));
      return run ? ok({ run }) : fail(NOT_FOUND, `No run ${params.runId}`);
    },
    'scheduled_task.history_list': ({ params }) =>
      ok({ runs: workbench.taskRuns.filter((r) => !text(params.taskId) || r.taskId === text(params.taskId)) }),
    'scheduled_task.history_remove': ({ params }) => {
      const before = workbench.taskRuns.length;
      workbench.taskRuns = workbench.taskRuns.filter((r) => r.id !== text(params.runId) && r.taskId !== text(params.taskId));
      return ok({ removed: before - workbench.taskRuns.length });
    },
    'scheduled_task.session_task': ({ params }) =>
      ok({ sessionId: text(params.sessionId) ?? null, task: workbench.scheduledTasks.find((t) => t.sessionId === text(params.sessionId)) ?? null }),
    'scheduled_task.projects_sync': ({ params }) => ok({ projects: Array.isArray(params.projects) ? params.projects : [] }),
    'scheduled_task.template_references': ({ params }) =>
      ok({ templateId: text(params.templateId) ?? null, tasks: workbench.scheduledTasks.filter((t) => t.templateId === text(params.templateId)) }),
    'scheduled_task.template_delete_begin': ({ params }) =>
      ok({ templateId: text(params.templateId) ?? null, token: newId('delete'), references: 0 }),
    'scheduled_task.template_delete_finish': ({ params }) => ok({ templateId: text(params.templateId) ?? null, finished: true }),
  };

  const hooks = {
    'hook.list': () => ok({ hooks: workbench.hooks }),
    'hook.save': (cmd) => {
      const { params } = cmd;
      const event = text(params.event);
      const command = text(params.command);
      if (!event || !command) return fail(COMMAND_ERRORS.PARAMS_INVALID, 'A hook needs an event and a command');
      const id = text(params.id) ?? text(params.hookId) ?? newId('hook');
      const hook = { enabled: true, name: `${event}: ${command}`, ...params, id, event, command };
      delete hook.hookId;
      upsert(workbench.hooks, hook);
      emit(cmd, 'hook.updated', { hookId: id });
      return ok({ hook });
    },
    'hook.remove': withItem('hooks', 'hookId', 'hook', (hook) => {
      workbench.hooks.splice(workbench.hooks.indexOf(hook), 1);
      return ok({ hookId: hook.id, removed: true });
    }),
    'hook.set_enabled': withItem('hooks', 'hookId', 'hook', (hook, { params }) => {
      hook.enabled = params.enabled === true;
      return ok({ hook });
    }),
    'hook.records.get': ({ params }) => ok({ records: workbench.hookRecords.filter((r) => r.hookId === text(params.hookId)) }),
    'hook.records.query': ({ params }) =>
      ok({ records: workbench.hookRecords.filter((r) => !text(params.hookId) || r.hookId === text(params.hookId)) }),
    'hook.records.clear': ({ params }) => {
      const before = workbench.hookRecords.length;
      workbench.hookRecords = workbench.hookRecords.filter((r) => text(params.hookId) && r.hookId !== text(params.hookId));
      return ok({ cleared: before - workbench.hookRecords.length });
    },
    'hook.records.location': () => ok({ path: path.join(skillsRoot, '..', 'hook-records') }),
    'hook.config.preview': () => ok({ hooks: workbench.hooks.filter((h) => h.enabled) }),
  };

  const agents = {
    'agent.snapshot': () => ok({ agents: workbench.agents }),
    'agent.detail': withItem('agents', 'agentId', 'agent', (agent) => ok({ agent, messages: [] })),
    'agent.resume': withItem('agents', 'agentId', 'agent', (agent) => setStatus(agent, 'running')),
    'agent.stop_one': withItem('agents', 'agentId', 'agent', (agent) => setStatus(agent, 'stopped')),
    'agent.stop_all': () => {
      for (const agent of workbench.agents) agent.status = 'stopped';
      return ok({ agents: workbench.agents });
    },
    'agent.steer': withItem('agents', 'agentId', 'agent', (agent) => ok({ agentId: agent.id, steered: true })),
    'agent.send_message': withItem('agents', 'agentId', 'agent', (agent) => ok({ agentId: agent.id, sent: true })),
    'agent.question_list': () => ok({ questions: [] }),
    'agent.question_answer': ({ params }) => fail(NOT_FOUND, `No open agent question ${params.questionId ?? '(none)'}`),
    'agent.config.list': () => ok({ configs: workbench.agentConfigs }),
    'agent.config.save': ({ params }) => {
      const name = text(params.name);
      if (!name) return fail(COMMAND_ERRORS.PARAMS_INVALID, 'An agent configuration needs a name');
      const config = { ...params, id: text(params.id) ?? newId('cfg'), name };
      upsert(workbench.agentConfigs, config);
      return ok({ config });
    },
    'agent.config.remove': withItem('agentConfigs', 'id', 'agent configuration', (config) => {
      workbench.agentConfigs.splice(workbench.agentConfigs.indexOf(config), 1);
      return ok({ id: config.id, removed: true });
    }),
    'agent.config.test': ({ params }) => ok({ ok: true, model: text(params.model) ?? 'standin-echo', latencyMs: 5 }),
    'agent.config.validate': ({ params }) => {
      const errors = text(params.name) ? [] : [{ field: 'name', message: 'A name is needed' }];
      return ok({ valid: errors.length === 0, errors });
    },
  };

  return { handlers: { ...skills, ...tasks, ...hooks, ...agents } };
}

function setStatus(agent, status) {
  agent.status = status;
  return ok({ agent });
}

function upsert(list, item) {
  const at = list.findIndex((entry) => entry.id === item.id);
  if (at >= 0) list[at] = item;
  else list.push(item);
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8').slice(0, 65_536);
  } catch {
    return '';
  }
}

function skillName(fileName) {
  const stem = String(fileName).replace(/\.(zip|md)$/i, '');
  const base = stem.toLowerCase() === 'skill' ? 'New skill' : stem.replace(/[-_]+/g, ' ');
  return base.charAt(0).toUpperCase() + base.slice(1);
}

function slugOf(name) {
  return String(name).toLowerCase().replace(/\.(zip|md)$/i, '').replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '') || 'package';
}

function text(value) {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : undefined;
}

module.exports = { createManaged };
