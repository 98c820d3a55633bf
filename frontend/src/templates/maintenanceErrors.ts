// Clear words for the refusals of a delete or a retry; other codes are shown
// as they are.
import { useI18n } from '../i18n';
import type { MessageKey } from '../i18n/messages';

const MAINTENANCE_ERRORS: Array<[RegExp, MessageKey]> = [
  [/^template\.package\.maintenance_active/, 'templates.maintenance.busy'],
  [/^template\.package\.maintenance_recovery_required/, 'templates.maintenance.recoveryRequired'],
  [/^agent-core\.template_lifecycle\.task_occupied/, 'templates.maintenance.occupied'],
  [/^template\.package\.ref_invalid/, 'templates.maintenance.gone'],
  [/^template\.package\.authoring_recovery_required/, 'templates.local.interrupted'],
];

export function maintenanceErrorKey(code: string): MessageKey | null {
  return MAINTENANCE_ERRORS.find(([pattern]) => pattern.test(code))?.[1] ?? null;
}

// A refusal's clear words with its code, or the code alone.
export function useMaintenanceErrorText() {
  const { t } = useI18n();
  return (code: string) => {
    const key = maintenanceErrorKey(code);
    return key ? t('templates.local.failedWith', { message: t(key), code }) : code;
  };
}
