// The file sidebar's workspace texts in both languages. Refusals of the undo
// commands are the native side's own sentences and are shown as they come.
import type { Language } from '../i18n';

const EN = {
  'changes.title': 'Changes',
  'changes.empty': 'No file changes in this conversation yet.',
  'changes.undo': 'Undo',
  'changes.undoAll': 'Undo all',
  'changes.diff': 'Diff',
  'changes.reverted': 'Reverted',
  'changes.type.edit': 'edited',
  'changes.type.create': 'created',
  'changes.type.delete': 'deleted',
  'diff.title': 'Diff of {file}',
  'diff.close': 'Close the diff',
  'background.title': 'Background processes',
  'background.empty': 'No background processes.',
  'background.stop': 'Stop',
  'background.remove': 'Remove',
  'background.refresh': 'Refresh',
  'background.status.running': 'running',
  'background.status.stopped': 'stopped',
  'background.status.exited': 'exited',
  'background.status.failed': 'failed',
  'background.status.completed': 'completed',
  'worktree.title': 'Worktree',
  'worktree.none': 'This conversation works in the workspace itself.',
  'worktree.ensure': 'Use a worktree',
  'worktree.create': 'New worktree',
  'worktree.branch': 'Branch {branch}',
  'worktree.path': 'At {path}',
  'worktree.dirty': '{count} uncommitted changes',
  'branches.title': 'Branch',
  'branches.current': 'Current branch',
  'branches.new': 'New branch name',
  'branches.create': 'Create',
  'branches.init': 'Initialise a repository',
  'branches.noRepo': 'This workspace is not a git repository.',
  'picker.title': 'Choose a workspace',
  'picker.scanning': 'Looking for folders you work in…',
  'picker.none': 'No suggestions found.',
  'picker.files': '{count} files · {type}',
  'picker.createWorkspace': 'Create the workspace folder',
  'picker.projectName': 'Project folder name',
  'picker.createProject': 'Create a project folder',
  'picker.created': 'Created {path}',
  'picker.openPath': 'Folder path, such as /home/me/Projects/report',
  'picker.open': 'Open the folder',
  'picker.drop': 'Or drop a folder here.',
  'picker.notFolder': 'There is no folder at {path}.',
  'picker.relative': 'Give the folder\'s full path, starting with /.',
  'picker.current': 'New conversations work in {path}.',
  'picker.chosen': 'Working in {path}.',
};

type Key = keyof typeof EN;

const ZH: Record<Key, string> = {
  'changes.title': '改动',
  'changes.empty': '本次对话还没有文件改动。',
  'changes.undo': '撤回',
  'changes.undoAll': '全部撤回',
  'changes.diff': '对比',
  'changes.reverted': '已撤回',
  'changes.type.edit': '已修改',
  'changes.type.create': '已新建',
  'changes.type.delete': '已删除',
  'diff.title': '{file} 的改动',
  'diff.close': '关闭对比',
  'background.title': '后台进程',
  'background.empty': '没有后台进程。',
  'background.stop': '停止',
  'background.remove': '移除',
  'background.refresh': '刷新',
  'background.status.running': '运行中',
  'background.status.stopped': '已停止',
  'background.status.exited': '已退出',
  'background.status.failed': '失败',
  'background.status.completed': '已完成',
  'worktree.title': '工作树',
  'worktree.none': '本次对话直接在工作区中进行。',
  'worktree.ensure': '使用工作树',
  'worktree.create': '新建工作树',
  'worktree.branch': '分支 {branch}',
  'worktree.path': '位于 {path}',
  'worktree.dirty': '{count} 处未提交的改动',
  'branches.title': '分支',
  'branches.current': '当前分支',
  'branches.new': '新分支名称',
  'branches.create': '创建',
  'branches.init': '初始化仓库',
  'branches.noRepo': '此工作区不是 git 仓库。',
  'picker.title': '选择工作区',
  'picker.scanning': '正在查找你常用的文件夹…',
  'picker.none': '没有找到建议。',
  'picker.files': '{count} 个文件 · {type}',
  'picker.createWorkspace': '创建工作区文件夹',
  'picker.projectName': '项目文件夹名称',
  'picker.createProject': '创建项目文件夹',
  'picker.created': '已创建 {path}',
  'picker.openPath': '文件夹路径，例如 /home/me/Projects/report',
  'picker.open': '打开文件夹',
  'picker.drop': '也可以把文件夹拖到这里。',
  'picker.notFolder': '{path} 不是文件夹。',
  'picker.relative': '请填写以 / 开头的完整文件夹路径。',
  'picker.current': '新对话将在 {path} 中工作。',
  'picker.chosen': '正在 {path} 中工作。',
};

export type WorkspaceTextKey = Key;

const TASK_STATUSES = ['running', 'stopped', 'exited', 'failed', 'completed'] as const;

// A task's status in words; one the Gateway adds later is shown as it came.
export function taskStatusText(status: string, t: WorkspaceTranslate): string {
  const known = TASK_STATUSES.find((each) => each === status);
  return known ? t(`background.status.${known}`) : status;
}
export type WorkspaceTranslate = (key: Key, values?: Record<string, string | number>) => string;

export function workspaceTranslator(language: Language): WorkspaceTranslate {
  const table: Record<Key, string> = language === 'zh' ? ZH : EN;
  return (key, values = {}) =>
    table[key].replace(/\{(\w+)\}/g, (whole, name: string) => (name in values ? String(values[name]) : whole));
}
