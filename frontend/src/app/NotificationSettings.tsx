// The task-notification part of the settings: the permission as the system
// holds it, where to change it by hand, and the two ways to change it (the
// system's prompt while it has never been asked, and its settings pane).
import { useEffect, useState } from 'react';
import { commands, failureMessage } from '../bridge';
import { useI18n } from '../i18n';
import { readPermission, reasonKey, statusKey, type NotificationPermission } from './notification-permission';

type PermissionState =
  | { kind: 'loading' }
  | { kind: 'known'; permission: NotificationPermission }
  | { kind: 'failed'; text: string };

export function NotificationSettings() {
  const { t } = useI18n();
  const [state, setState] = useState<PermissionState>({ kind: 'loading' });
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);

  const show = (answer: unknown) => {
    const permission = readPermission(answer);
    setState(permission ? { kind: 'known', permission } : { kind: 'failed', text: String(answer) });
  };

  useEffect(() => {
    let live = true;
    commands.getTaskNotificationPermission().then(
      (answer) => live && show(answer),
      (error) => live && setState({ kind: 'failed', text: failureMessage(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const act = async (action: () => Promise<unknown>, answersPermission: boolean) => {
    setBusy(true);
    setActionError(null);
    try {
      const answer = await action();
      show(answersPermission ? answer : await commands.getTaskNotificationPermission());
    } catch (error) {
      setActionError(failureMessage(error));
    } finally {
      setBusy(false);
    }
  };

  if (state.kind === 'loading') return <p className="setting-hint">{t('notifications.loading')}</p>;
  if (state.kind === 'failed') {
    return (
      <p className="setting-notice error" role="status" data-testid="notification-permission-failure">
        {t('notifications.failed', { message: state.text })}
      </p>
    );
  }
  const { permission } = state;
  const reason = reasonKey(permission.reason);
  return (
    <div className="notification-permission">
      <dl className="facts">
        <dt>{t('notifications.statusLabel')}</dt>
        <dd data-testid="notification-status">{t(statusKey(permission.status))}</dd>
        <dt>{t('notifications.where')}</dt>
        <dd data-testid="notification-settings-path">{permission.settingsPath}</dd>
      </dl>
      {reason && <p className="setting-hint">{t(reason)}</p>}
      <div className="setting-actions">
        {permission.canRequest && (
          <button type="button" disabled={busy} onClick={() => void act(() => commands.requestTaskNotificationPermission(), true)}>
            {t('notifications.request')}
          </button>
        )}
        {permission.canOpenSettings && (
          <button type="button" disabled={busy} onClick={() => void act(() => commands.openTaskNotificationSettings(), false)}>
            {t('notifications.openSettings')}
          </button>
        )}
      </div>
      {actionError && (
        <p className="setting-notice error" role="status">
          {t('notifications.actionFailed', { message: actionError })}
        </p>
      )}
    </div>
  );
}
