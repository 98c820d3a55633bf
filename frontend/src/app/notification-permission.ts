// The task-notification permission as the native side answers it, read
// defensively: anything that is not one of its records reads as none.
import type { MessageKey } from '../i18n';

export const PERMISSION_STATUSES = ['not_requested', 'blocked', 'limited', 'allowed', 'unavailable'] as const;
export const PERMISSION_REASONS = ['user_disabled', 'alerts_disabled', 'provisional', 'missing_identity'] as const;

// The short reasons the permission commands fail with.
export const PERMISSION_FAILURES = ['query_failed', 'query_timeout', 'request_failed', 'open_settings_failed'] as const;

export type PermissionStatus = (typeof PERMISSION_STATUSES)[number];
export type PermissionReason = (typeof PERMISSION_REASONS)[number];

export interface NotificationPermission {
  status: PermissionStatus;
  reason: PermissionReason | null;
  canRequest: boolean;
  canOpenSettings: boolean;
  settingsPath: string;
}

export function readPermission(value: unknown): NotificationPermission | null {
  if (!value || typeof value !== 'object') return null;
  const record = value as Record<string, unknown>;
  const status = PERMISSION_STATUSES.find((each) => each === record.status);
  if (!status) return null;
  const reason = PERMISSION_REASONS.find((each) => each === record.reason) ?? null;
  return {
    status,
    reason,
    canRequest: record.canRequest === true,
    canOpenSettings: record.canOpenSettings === true,
    settingsPath: typeof record.settingsPath === 'string' ? record.settingsPath : '',
  };
}

export function statusKey(status: PermissionStatus): MessageKey {
  return `notifications.status.${status}`;
}

export function reasonKey(reason: PermissionReason | null): MessageKey | null {
  return reason ? `notifications.reason.${reason}` : null;
}

// The native record words the path in English; its steps are told in the
// page's language, the application's name kept as it came.
const SETTINGS_PATH_STEPS = 'System Settings → Notifications → ';

export function settingsPathText(path: string, t: (key: MessageKey, params: Record<string, string>) => string): string {
  return path.startsWith(SETTINGS_PATH_STEPS) ? t('notifications.settingsPath', { name: path.slice(SETTINGS_PATH_STEPS.length) }) : path;
}

// A known failure reason in words; anything else is shown as it came.
export function failureKey(reason: string): MessageKey | null {
  const known = PERMISSION_FAILURES.find((each) => each === reason.trim());
  return known ? `notifications.failure.${known}` : null;
}
