// The page's side of the managed-skill, scheduled-task and hook relays and
// of the two MCP commands the page calls. The Gateway's answers are read
// loosely: a list may come bare or under its family's key, and entries name
// themselves by "id" or "name".
import { commands, listen, type Unlisten } from '../bridge';
import { currentLanguage } from '../i18n';
import { failureWords } from '../i18n/failures';

export interface NamedEntry {
  id: string;
  name: string;
  enabled?: boolean;
  description?: string;
  [key: string]: unknown;
}

export interface SkillPackageSelection {
  sourceFileRef: string;
  fileName: string;
  byteSize: number;
}

function asEntries(data: unknown, key: string): NamedEntry[] {
  const list = Array.isArray(data) ? data : (data as Record<string, unknown> | null)?.[key];
  if (!Array.isArray(list)) return [];
  return list
    .filter((item): item is Record<string, unknown> => typeof item === 'object' && item !== null)
    .map((item) => {
      const id = String(item.id ?? item.name ?? '');
      return { ...item, id, name: String(item.name ?? item.title ?? id) } as NamedEntry;
    });
}

export const skillHub = {
  async list(): Promise<NamedEntry[]> {
    return asEntries(await commands.managedSkillCommand({ name: 'skills.inventory.list', params: {} }), 'skills');
  },
  detail: (skillId: string) => commands.managedSkillCommand({ name: 'skills.inventory.detail', params: { skillId } }),
  setEnabled: (skillId: string, enabled: boolean) =>
    commands.managedSkillCommand({ name: 'skills.inventory.set-enabled', params: { skillId, enabled } }),
  remove: (skillId: string) => commands.managedSkillCommand({ name: 'skills.inventory.remove', params: { skillId } }),
  // Stages the handed-over package, then commits what was staged.
  async install(selection: SkillPackageSelection): Promise<unknown> {
    const staged = (await commands.managedSkillCommand({
      name: 'skills.package.stage',
      params: { sourceFileRef: selection.sourceFileRef, fileName: selection.fileName },
      timeoutMs: 120_000,
    })) as Record<string, unknown> | null;
    return commands.managedSkillCommand({
      name: 'skills.package.commit',
      params: { stageId: staged?.stageId ?? staged?.id ?? selection.sourceFileRef },
      timeoutMs: 120_000,
    });
  },
  pickPackage: () => commands.pickSkillPackageFile() as Promise<SkillPackageSelection | null>,
  downloadShared: (skillId: string, token: string, nemoraAuthBase?: string) =>
    commands.downloadSharedSkillPackage({ skillId, token, nemoraAuthBase }) as Promise<SkillPackageSelection>,
};

export const scheduledTasks = {
  async list(): Promise<NamedEntry[]> {
    return asEntries(await commands.scheduledTaskCommand({ name: 'scheduled_task.list', params: {} }), 'tasks');
  },
  save: (task: Record<string, unknown>) => commands.scheduledTaskCommand({ name: 'scheduled_task.save', params: task }),
  run: (taskId: string) => commands.scheduledTaskCommand({ name: 'scheduled_task.run', params: { taskId } }),
  remove: (taskId: string) => commands.scheduledTaskCommand({ name: 'scheduled_task.remove', params: { taskId } }),
  async history(taskId: string): Promise<NamedEntry[]> {
    return asEntries(await commands.scheduledTaskCommand({ name: 'scheduled_task.history_list', params: { taskId } }), 'runs');
  },
  syncProjects: (projects: string[]) =>
    commands.scheduledTaskCommand({ name: 'scheduled_task.projects_sync', params: { projects } }),
};

export const hooks = {
  async list(): Promise<NamedEntry[]> {
    return asEntries(await commands.hookCommand({ name: 'hook.list', params: {} }), 'hooks');
  },
  save: (hook: Record<string, unknown>) => commands.hookCommand({ name: 'hook.save', params: hook }),
  setEnabled: (hookId: string, enabled: boolean) => commands.hookCommand({ name: 'hook.set_enabled', params: { hookId, enabled } }),
  async records(hookId: string): Promise<NamedEntry[]> {
    return asEntries(await commands.hookCommand({ name: 'hook.records.get', params: { hookId } }), 'records');
  },
};

export interface OAuthClientSummary {
  clientId: string;
  hasClientSecret: boolean;
  scopes: string[];
  tokenEndpointAuthMethod: string;
}

export const mcpServers = {
  editableConfig: (name: string) =>
    commands.mcpGetEditableConfig({ name }) as Promise<({ oauthClient?: OAuthClientSummary } & Record<string, unknown>) | null>,
  // The output comes back later as a Gateway frame: the one carrying this
  // request's id, or, when the answer names no request, the server's own.
  async stderr(name: string, onText: (text: string) => void): Promise<Unlisten> {
    const requestId = `stderr-${Date.now()}-${Math.random().toString(16).slice(2)}`;
    const stop = await listen<{ frame?: { payload?: { data?: Record<string, unknown> } } }>('gateway:frame', (message) => {
      const data = message.payload?.frame?.payload?.data;
      if (!data) return;
      const ours = data.requestId === requestId || (data.requestId === undefined && data.name === name && 'lines' in data);
      if (!ours) return;
      const lines = data.lines ?? data.stderr ?? data.text;
      onText(Array.isArray(lines) ? lines.join('\n') : String(lines ?? ''));
    });
    await commands.mcpGetStderr({ name, requestId });
    return stop;
  },
};

// A failure of these relays in the chosen language.
export function errorText(error: unknown): string {
  return failureWords(currentLanguage(), error);
}
