// The file sidebar's workspace texts, kept in the frame's dictionary.
// Refusals of the undo commands are the native side's own sentences and are
// shown as they come.
import { translate, type Language, type MessageKey } from '../i18n';

type Key = MessageKey;

export type WorkspaceTextKey = Key;

const TASK_STATUSES = ['running', 'stopped', 'exited', 'failed', 'completed'] as const;

// A task's status in words; one the Gateway adds later is shown as it came.
export function taskStatusText(status: string, t: WorkspaceTranslate): string {
  const known = TASK_STATUSES.find((each) => each === status);
  return known ? t(`background.status.${known}`) : status;
}
export type WorkspaceTranslate = (key: Key, values?: Record<string, string | number>) => string;

export function workspaceTranslator(language: Language): WorkspaceTranslate {
  return (key, values = {}) => translate(language, key, values);
}
